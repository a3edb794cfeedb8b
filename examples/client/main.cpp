// kiv_example_client: the smallest client of the service. It gets a client id, registers a
// callback, asks for the service version (request 0x1000), prints the answer and leaves.
//
// Usage: kiv_example_client [SOCKET]
// SOCKET defaults to $KIV_SERVICE_SOCKET, else ${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock.
// Exit status: 0 answered, 1 usage, 2 service not reachable or call refused, 3 no answer in time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ipc_runtime.h"
#include "v1_0/ikiv_callback.h"
#include "v1_0/ikiv_interface.h"
#include "v1_0/kiv_client_msg.h"

namespace {
using OHOS::sptr;
using OHOS::HDI::Kiv::V1_0::IKivCallback;
using OHOS::HDI::Kiv::V1_0::IKivInterface;
using namespace ZeKivService;

constexpr auto ANSWER_WAIT = std::chrono::seconds(5);
// Sent with the request and compared in PrintAnswer, to tell the answer to this request from a
// foreign one.
constexpr KitFlag EXAMPLE_KIT_FLAG = {{'e', 'x', 'a', 'm', 'p', 'l', 'e', '1'}};

// Keeps the first 0x1000 answer; the service calls it on its own threads.
class VersionCallback : public IKivCallback {
public:
    // Both length checks come before ReadMsgHead, so the head is read only when it is wholly
    // there. Messages that are ignored also return 0.
    int32_t OnCtrlMsgRecv(const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        if (msgLen < ZE_MSG_HEAD_LEN || msgLen > msgData.size() || ReadMsgHead(msgData.data()).msgId != MSG_ID_VERSION) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answer.empty()) {
            // Only msgLen bytes are kept, because PrintAnswer compares the stored size with the
            // length in the head. Later answers are dropped, so the stored one never changes.
            m_answer.assign(msgData.begin(), msgData.begin() + msgLen);
            m_ready.notify_all();
        }
        return 0;
    }
    int32_t OnDataMsgRecv(const std::vector<uint8_t> &, uint32_t) override { return 0; }

    // The answer may arrive before this is called, since the request goes out first; the predicate
    // then succeeds without waiting. On a time-out the caller's vector is left untouched.
    bool Wait(std::vector<uint8_t> &answer)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_for(lock, ANSWER_WAIT, [this] { return !m_answer.empty(); })) {
            return false;
        }
        answer = m_answer;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<uint8_t> m_answer;
};

// Head, KitFlag and four zero bytes.
std::vector<uint8_t> VersionRequest()
{
    std::vector<uint8_t> req(ZE_MIN_REQ_LEN, 0);
    // The length in the head counts the body alone: 8 bytes of KitFlag and 4 zero bytes make 12.
    WriteMsgHead(req.data(), ZeMsgPacket {ZE_MSG_MAGIC, MSG_ID_VERSION, 0, ZE_MIN_REQ_LEN - ZE_MSG_HEAD_LEN});
    std::copy(std::begin(EXAMPLE_KIT_FLAG.data), std::end(EXAMPLE_KIT_FLAG.data), req.begin() + ZE_MSG_HEAD_LEN);
    return req;
}

// The answer: head, the request's KitFlag, then the version as two 32-bit words.
bool PrintAnswer(const std::vector<uint8_t> &answer)
{
    // Reading the head needs at least ZE_MSG_HEAD_LEN bytes, which OnCtrlMsgRecv has checked
    // before storing the answer.
    ZeMsgPacket head = ReadMsgHead(answer.data());
    const uint8_t *body = answer.data() + ZE_MSG_HEAD_LEN;
    // The body must fill the rest of the message exactly and hold the KitFlag and two words, 8 + 8
    // = 16 bytes; a longer body is accepted. This check must precede the reads below.
    if (head.msgLen + ZE_MSG_HEAD_LEN != answer.size() || head.msgLen < ZE_KIT_FLAG_LEN + 8) {
        std::fprintf(stderr, "kiv_example_client: malformed version answer (%zu bytes)\n", answer.size());
        return false;
    }
    // A foreign flag does not stop the printing, but the false result makes Run report status 3.
    bool ownFlag = std::memcmp(body, EXAMPLE_KIT_FLAG.data, ZE_KIT_FLAG_LEN) == 0;
    std::printf("answer 0x%04x, %u bytes, kitFlag %s\n", head.msgId, head.msgLen, ownFlag ? "echoed" : "foreign");
    std::printf("service version %u.%u\n", ReadLe32(body + ZE_KIT_FLAG_LEN), ReadLe32(body + ZE_KIT_FLAG_LEN + 4));
    return ownFlag;
}

// The callback is registered before the request is sent, so that the answer cannot come while
// nobody listens. Failures up to the registration return at once, as there is nothing to undo;
// later ones only set the status, so that the callback is still unregistered.
int Run(const sptr<IKivInterface> &service)
{
    uint32_t clientId = service->GetClientId();
    sptr<VersionCallback> callback = new (std::nothrow) VersionCallback();
    // A client id of 0 counts as failure.
    if (clientId == 0 || callback == nullptr) {
        std::fprintf(stderr, "kiv_example_client: no client id\n");
        return 2;
    }
    std::printf("client id %u\n", clientId);
    int32_t ret = service->RegisterKivCallback(clientId, ZE_FUNC_FILTER_RAW, callback);
    if (ret != 0) {
        std::fprintf(stderr, "kiv_example_client: registration refused (%d)\n", ret);
        return 2;
    }
    std::vector<uint8_t> req = VersionRequest();
    int status = 0;
    std::vector<uint8_t> answer;
    ret = service->SendKivMsg(clientId, req, static_cast<uint32_t>(req.size()));
    if (ret != 0) {
        std::fprintf(stderr, "kiv_example_client: request refused (%d)\n", ret);
        status = 2;
    } else if (!callback->Wait(answer)) {
        std::fprintf(stderr, "kiv_example_client: no answer within %lld s\n",
                     static_cast<long long>(ANSWER_WAIT.count()));
        status = 3;
    } else if (!PrintAnswer(answer)) {
        status = 3;
    }
    ret = service->UnregisterKivCallback(clientId);
    std::printf("unregistered (%d)\n", ret);
    // A failed unregistration overrides the earlier status, so even an answered request then ends
    // with 2.
    return ret == 0 ? status : 2;
}
} // namespace

int main(int argc, char **argv)
{
    // A single argument that begins with '-' is taken for an option, and there are none, so it
    // prints the usage.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: kiv_example_client [SOCKET]\n");
        return 1;
    }
    std::string socketPath = argc == 2 ? argv[1] : OHOS::DefaultServiceSocketPath();
    // This value stands when the service cannot be reached, because Run is then skipped.
    int status = 2;
    {
        // The inner block ends the life of this reference before IpcShutdown is called.
        sptr<IKivInterface> service = IKivInterface::Get(socketPath);
        if (service == nullptr) {
            std::fprintf(stderr, "kiv_example_client: service not reachable at %s\n", socketPath.c_str());
        } else {
            status = Run(service);
        }
    }
    // No callback runs after this.
    OHOS::IpcShutdown();
    return status;
}
