// Second process for the runtime tests.
//   ipc_test_peer serve PATH          serves handle 0: code 1 echo, code 2 exit mid-call, code 3 hang
//   ipc_test_peer client PATH MODE    hands a callback object to PATH (code 10) and then serves it:
//                                     MODE "ok" answers, "die" exits mid-call, "hang" never answers
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_runtime.h"
#include "ipc_types.h"
#include "iremote_stub.h"

using namespace OHOS;

namespace {
// pause() comes back after a handled signal, so the loop is what keeps this from returning.
[[noreturn]] void Forever()
{
    for (;;) {
        pause();
    }
}

// Unreadable input and a failed reply write both give IPC_ERR_INVALID_DATA, so a caller can't tell
// them apart by the code.
int32_t Echo(MessageParcel &data, MessageParcel &reply)
{
    std::vector<uint8_t> bytes;
    if (!data.ReadUInt8Vector(&bytes)) {
        return IPC_ERR_INVALID_DATA;
    }
    return reply.WriteUInt8Vector(bytes) ? 0 : IPC_ERR_INVALID_DATA;
}

class Callback : public IPCObjectStub {
public:
    explicit Callback(std::string mode) : m_mode(std::move(mode)) {}
    int32_t OnRemoteRequest(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &) override
    {
        if (m_mode == "die") {
            // _exit ends the whole process at once, with no destructors or exit handlers, so this
            // call never returns a reply.
            _exit(3);
        }
        if (m_mode == "hang") {
            Forever();
        }
        (void)code;
        // Any mode other than "die" or "hang" ends up here, and every request code is echoed
        // alike.
        return Echo(data, reply);
    }

private:
    std::string m_mode;
};

// Returns only when Start fails, with 1; otherwise server stays in scope until the process ends.
int Serve(const std::string &path)
{
    IpcServer server;
    bool ok = server.Start(path, [](uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &) -> int32_t {
        if (code == 2) {
            _exit(2);
        }
        if (code == 3) {
            Forever();
        }
        return code == 1 ? Echo(data, reply) : IPC_ERR_UNKNOWN_CODE;
    });
    if (!ok) {
        return 1;
    }
    printf("ready\n");
    // Stdout is fully buffered on a pipe, and Forever never reaches the flush at exit, so a reader
    // would wait for "ready" without this.
    fflush(stdout);
    Forever();
}

int Client(const std::string &path, const std::string &mode)
{
    sptr<IRemoteObject> service = IpcClient::Connect(path);
    if (service == nullptr) {
        return 1;
    }
    sptr<IRemoteObject> callback(new Callback(mode));
    MessageParcel data;
    MessageParcel reply;
    MessageOption option;
    data.WriteRemoteObject(callback);
    if (service->SendRequest(10, data, reply, option) != 0) {
        return 1;
    }
    // Staying here keeps the local references to service and callback held while requests arrive.
    Forever();
}
} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "serve") == 0) {
        return Serve(argv[2]);
    }
    if (argc >= 4 && strcmp(argv[1], "client") == 0) {
        return Client(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: ipc_test_peer serve PATH | client PATH ok|die|hang\n");
    return 2;
}
