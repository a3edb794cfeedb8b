// Frames into a host connection (decoder, object table, handle 0 through KivInterfaceStub,
// callback objects, releases, replies) and the same bytes through a walk of parcel reads.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc_connection.h"
#include "ipc_socket.h"
#include "log_capture.h"
#include "message_parcel.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
// Takes and drops whatever it is handed; never calls back (no reader runs to answer).
struct QuietService : public IKivInterface {
    uint32_t GetClientId() override { return ++m_ids; }
    int32_t RegisterKivCallback(uint32_t, uint32_t, const sptr<IKivCallback> &cb) override { return cb ? 0 : -1; }
    int32_t UnregisterKivCallback(uint32_t) override { return 0; }
    int32_t SendKivMsg(uint32_t, const std::vector<uint8_t> &msgData, uint32_t msgLen) override
    {
        return msgData.size() == msgLen ? 0 : -1;
    }
    int32_t GetVersion(uint32_t &majorVer, uint32_t &minorVer) override
    {
        majorVer = 1;
        minorVer = 65536;
        return 0;
    }
    uint32_t m_ids = 0;
};

struct Harness {
    Harness()
    {
        KivPlatform::MuteLog();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            abort();
        }
        IpcSocket::Configure(fds[0], 1);
        peer = fds[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
        sptr<IKivInterface> impl(new QuietService());
        connection = IpcConnection::Create(fds[0], sptr<IRemoteObject>(new KivInterfaceStub(impl)), nullptr);
        connection->SetInlineServing(true);
    }
    void Drain()
    {
        std::vector<uint8_t> buf(IPC_MAX_FRAME_SIZE);
        while (recv(peer, buf.data(), buf.size(), 0) > 0) {
        }
    }
    std::shared_ptr<IpcConnection> connection;
    int peer = -1;
};

void WalkParcel(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return;
    }
    MessageParcel parcel;
    if (!parcel.SetContents(data + 1, size - 1, {})) {
        return;
    }
    uint8_t selector = data[0];
    for (int step = 0; step < 32 && parcel.GetReadableBytes() > 0; ++step) {
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        std::vector<uint8_t> vec;
        std::string str;
        std::u16string str16;
        sptr<IRemoteObject> object;
        switch ((selector >> (step % 4) * 2) & 3) {
            case 0: (void)parcel.ReadUint32(u32); break;
            case 1: (void)parcel.ReadUInt8Vector(&vec); break;
            case 2: (void)parcel.ReadString16(str16); break;
            default: (void)parcel.ReadRemoteObject(object); (void)parcel.ReadString(str); (void)parcel.ReadUint64(u64); break;
        }
        if (parcel.HasReadError()) {
            break;
        }
    }
}

// The input is one frame or several back to back, each as long as its head says (the last one
// takes the rest), so split messages are fed frame by frame as the reader would.
void FeedFrames(IpcConnection &connection, const uint8_t *data, size_t size)
{
    constexpr size_t lengthAt = 20;
    for (int frames = 0; size > 0 && frames < 128; ++frames) {
        size_t take = size;
        if (size >= IpcFrame::HEAD_SIZE) {
            size_t len = static_cast<size_t>(data[lengthAt]) | (static_cast<size_t>(data[lengthAt + 1]) << 8) |
                         (static_cast<size_t>(data[lengthAt + 2]) << 16) |
                         (static_cast<size_t>(data[lengthAt + 3]) << 24);
            if (len <= size - IpcFrame::HEAD_SIZE) {
                take = IpcFrame::HEAD_SIZE + len;
            }
        }
        connection.HandleFrame(data, take);
        data += take;
        size -= take;
    }
    connection.ResetAssembly();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *harness = new Harness();
    FeedFrames(*harness->connection, data, size);
    harness->Drain();
    WalkParcel(data, size);
    return 0;
}
