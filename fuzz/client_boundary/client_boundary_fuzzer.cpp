// An untrusted peer at the real client boundary: every input is one connection to an IPC server
// serving the bound driver as kiv_host does (the driver's Dispatch, SbufToParcel, the interface
// stub, KivHdiService with its ownership checks, the client registry and its death recipients).
//
// The input is a list of operations, each an op byte then its fields:
//   op & 3 == 0  synchronous request: handle byte, code byte, u16 length, payload (object table
//                and parcel); op & 4 sends it in two frames, op & 8 puts the client id this
//                connection obtained last after the interface token
//   op & 3 == 1  the same, one-way
//   op & 3 == 2  u16 length and a raw frame, sent as it is
//   op & 3 == 3  op & 4: an oversized synchronous frame; else a release: handle byte, count byte
// Oracles: exactly one reply per synchronous request, with its transaction id, and none for a
// one-way one; the service calls back only objects the peer handed it; a closing connection
// leaves no registration, ownership record or exported object behind.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/modemlog_api.h"
#include "clients/kiv_client_ownership.h"
#include "clients/kiv_service_manager.h"
#include "driver/kiv_service_driver.h"
#include "fuzz/engine/engine_fuzz_env.h"
#include "hdf_sbuf_ipc.h"
#include "ipc_runtime.h"
#include "ipc_types.h"
#include "v1_0/kiv_interface_codes.h"

namespace {
constexpr uint8_t KIND_REQUEST = 1;
constexpr uint8_t KIND_REPLY = 2;
constexpr uint8_t KIND_RELEASE = 3;
constexpr uint8_t FLAG_ONEWAY = 0x01;
constexpr uint8_t FLAG_MORE = 0x02;
constexpr size_t HEAD_SIZE = 24;
// Transaction ids the harness gives its own requests; raw frames never carry one of them.
constexpr uint32_t OWN_TX = 0x40000000u;
constexpr int WAIT_MS = 8000; // within the run's 10-second timeout, with room for a loaded machine

[[noreturn]] void Fail(const char *what, uint32_t value)
{
    fprintf(stderr, "client boundary oracle: %s (%u)\n", what, value);
    abort();
}

uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::vector<uint8_t> Frame(uint8_t kind, uint8_t flags, uint32_t txId, uint32_t handle, uint32_t code,
                           const uint8_t *payload, size_t len)
{
    std::vector<uint8_t> f(HEAD_SIZE + len, 0);
    f[0] = kind;
    f[1] = flags;
    PutU32(&f[4], txId);
    PutU32(&f[8], handle);
    PutU32(&f[12], code);
    PutU32(&f[20], static_cast<uint32_t>(len));
    if (len > 0) {
        memcpy(&f[HEAD_SIZE], payload, len);
    }
    return f;
}

// The driver bound as kiv_host binds it, published on a socket in a folder of its own.
struct Host {
    HdfDeviceObject device {};
    OHOS::IpcServer server;
    std::string dir;
    std::string path;

    int32_t Dispatch(uint32_t code, OHOS::MessageParcel &data, OHOS::MessageParcel &reply)
    {
        HdfSBuf *dataBuf = ParcelToSbuf(&data);
        HdfSBuf *replyBuf = ParcelToSbuf(&reply);
        HdfDeviceIoClient client {&device, nullptr};
        int32_t ret = HDF_ERR_INVALID_PARAM;
        if (dataBuf != nullptr && replyBuf != nullptr) {
            ret = device.service->Dispatch(&client, static_cast<int>(code), dataBuf, replyBuf);
        }
        HdfSbufRecycle(dataBuf);
        HdfSbufRecycle(replyBuf);
        return ret;
    }
};

Host *g_host = nullptr;

void StopHost()
{
    if (g_host == nullptr) {
        return;
    }
    g_host->server.Stop();
    OHOS::IpcShutdown();
    // A modem-log service still running would end the process in its worker's destructor.
    ZeKivService::ModemlogApi::StopModemlog();
    ZeKivService::ModemlogApi::UninitService();
}

// One connection of the peer: what it sent and what it may still be answered.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd) {}
    ~Peer() { close(m_fd); }

    // False when the frame did not go out whole (no memory for a large one): then no answer is due.
    bool Send(const std::vector<uint8_t> &frame)
    {
        ssize_t sent = send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(frame.size());
    }

    void NoteExports(const uint8_t *payload, size_t len)
    {
        if (len < 4) {
            return;
        }
        uint32_t count = GetU32(payload);
        for (uint32_t i = 0; i < count && 4 + (i + 1) * 8 <= len && i < 64; ++i) {
            if (GetU32(payload + 4 + i * 8 + 4) == 0) {
                m_exported.insert(GetU32(payload + 4 + i * 8));
            }
        }
    }

    // Reads until the reply of txId is complete (0: only until the socket is quiet), answering
    // the service's calls on the way.
    void Await(uint32_t txId)
    {
        std::vector<uint8_t> buf(OHOS::IPC_MAX_FRAME_SIZE);
        for (;;) {
            pollfd p {m_fd, POLLIN, 0};
            int ready = poll(&p, 1, txId == 0 ? 0 : WAIT_MS);
            if (ready <= 0) {
                if (txId != 0) {
                    Fail("no reply to a synchronous request", txId);
                }
                return;
            }
            ssize_t got = recv(m_fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                if (txId != 0) {
                    Fail("connection closed before the reply", txId);
                }
                return;
            }
            if (static_cast<size_t>(got) < HEAD_SIZE) {
                Fail("frame shorter than its head from the service", static_cast<uint32_t>(got));
            }
            if (Take(buf.data(), static_cast<size_t>(got), txId)) {
                return;
            }
        }
    }

private:
    // True when the frame completes the reply awaited.
    bool Take(const uint8_t *f, size_t size, uint32_t txId)
    {
        uint32_t tx = GetU32(f + 4);
        uint8_t flags = f[1];
        if (GetU32(f + 20) != size - HEAD_SIZE) {
            Fail("frame length disagrees with its head", tx);
        }
        if (f[0] == KIND_REPLY) {
            if ((tx & OWN_TX) == 0) {
                return false; // the answer to a raw frame
            }
            if (tx != txId) {
                Fail("reply nobody waits for (a one-way request or a second reply)", tx);
            }
            m_lastReply.assign(f + HEAD_SIZE, f + size);
            return (flags & FLAG_MORE) == 0;
        }
        if (f[0] == KIND_REQUEST) {
            uint32_t handle = GetU32(f + 8);
            if (m_exported.count(handle) == 0) {
                Fail("service called an object the peer never handed it", handle);
            }
            if ((flags & (FLAG_ONEWAY | FLAG_MORE)) == 0) {
                static const uint8_t noObjects[4] = {0, 0, 0, 0};
                (void)Send(Frame(KIND_REPLY, 0, tx, 0, 0, noObjects, sizeof(noObjects)));
            }
            return false;
        }
        if (f[0] != KIND_RELEASE) {
            Fail("frame of unknown kind from the service", f[0]);
        }
        return false;
    }

    int m_fd;
    std::set<uint32_t> m_exported;

public:
    // The payload of the last reply (its last frame) and the client id this peer last obtained.
    std::vector<uint8_t> m_lastReply;
    uint32_t m_clientId = 0;
    int m_oversized = 0;
};

// op & 8: the request acts under the id this connection obtained last (ids grow from input to
// input, so a fixed one would be another connection's). It follows the interface token.
void UseOwnClientId(std::vector<uint8_t> &payload, uint32_t clientId)
{
    if (payload.size() < 8) {
        return;
    }
    size_t at = 4 + static_cast<size_t>(std::min<uint32_t>(GetU32(payload.data()), 64)) * 8;
    if (at + 4 > payload.size()) {
        return;
    }
    at += 4 + static_cast<size_t>(GetU32(payload.data() + at)) * 2;
    if (at <= payload.size() && payload.size() - at >= 4) {
        PutU32(payload.data() + at, clientId);
    }
}

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    const uint8_t *Bytes(size_t &len)
    {
        len = std::min(len, m_size - std::min(m_at, m_size));
        const uint8_t *p = m_data + m_at;
        m_at += len;
        return p;
    }
    size_t Len16()
    {
        size_t lo = Byte();
        return lo | (static_cast<size_t>(Byte()) << 8);
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

int Connect()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, g_host->path.c_str(), sizeof(addr.sun_path) - 1);
    // Room for the oversized frame in one piece.
    int bufSize = static_cast<int>(OHOS::IPC_MAX_FRAME_SIZE) * 2;
    if (fd >= 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    }
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        Fail("cannot connect to the service", 0);
    }
    return fd;
}

void Request(Peer &peer, Reader &in, uint8_t op, uint32_t &nextTx)
{
    bool oneway = (op & 3) == 1;
    uint32_t handle = in.Byte() % 4;
    uint32_t code = in.Byte() % 8;
    size_t len = in.Len16();
    const uint8_t *raw = in.Bytes(len);
    std::vector<uint8_t> bytes(raw, raw + len);
    if ((op & 8) != 0) {
        UseOwnClientId(bytes, peer.m_clientId);
    }
    const uint8_t *payload = bytes.data();
    uint32_t tx = OWN_TX | ++nextTx;
    uint8_t flags = oneway ? FLAG_ONEWAY : 0;
    peer.NoteExports(payload, len);
    bool sent = false;
    if ((op & 4) != 0 && len >= 2) {
        size_t half = len / 2;
        sent = peer.Send(Frame(KIND_REQUEST, flags | FLAG_MORE, tx, handle, code, payload, half)) &&
               peer.Send(Frame(KIND_REQUEST, flags, tx, handle, code, payload + half, len - half));
    } else {
        sent = peer.Send(Frame(KIND_REQUEST, flags, tx, handle, code, payload, len));
    }
    if (!oneway && sent) {
        peer.Await(tx);
        const std::vector<uint8_t> &reply = peer.m_lastReply;
        if (handle == 0 && code == OHOS::HDI::Kiv::V1_0::CMD_KIV_INTERFACE_GET_CLIENT_ID && reply.size() == 8 &&
            GetU32(reply.data()) == 0) {
            peer.m_clientId = GetU32(reply.data() + 4);
        }
    }
}

void Other(Peer &peer, Reader &in, uint8_t op, uint32_t &nextTx)
{
    if ((op & 3) == 2) {
        size_t len = in.Len16();
        const uint8_t *raw = in.Bytes(len);
        std::vector<uint8_t> frame(raw, raw + len);
        if (frame.empty()) {
            return; // an empty message reads as the end of the connection
        }
        if (frame.size() >= 8) {
            frame[7] = static_cast<uint8_t>(frame[7] & ~(OWN_TX >> 24));
        }
        (void)peer.Send(frame);
        peer.Await(0);
    } else if ((op & 4) != 0) {
        // Larger than any frame: the receive is truncated and the request refused. One a
        // connection: each takes the kernel a quarter-megabyte allocation on both sides.
        if (peer.m_oversized++ > 0) {
            return;
        }
        uint32_t tx = OWN_TX | ++nextTx;
        size_t len = OHOS::IPC_MAX_FRAME_SIZE + 1 - HEAD_SIZE;
        std::vector<uint8_t> filler(len, op);
        if (peer.Send(Frame(KIND_REQUEST, 0, tx, 0, 0, filler.data(), len))) {
            peer.Await(tx);
        }
    } else {
        uint32_t handle = in.Byte();
        uint32_t count = in.Byte();
        (void)peer.Send(Frame(KIND_RELEASE, 0, 0, handle, count, nullptr, 0));
    }
}

// GetVersion: its reply marks the end of the input and holds known values.
void Barrier(Peer &peer, uint32_t &nextTx)
{
    static const uint8_t token[] = "ohos.hdi.kiv.v1_0.IKivInterface";
    std::vector<uint8_t> parcel(8, 0); // no objects, then the token: its length and its UTF-16 units
    PutU32(&parcel[4], sizeof(token) - 1);
    for (size_t i = 0; i + 1 < sizeof(token); ++i) {
        parcel.push_back(token[i]);
        parcel.push_back(0);
    }
    uint32_t tx = OWN_TX | ++nextTx;
    if (!peer.Send(Frame(KIND_REQUEST, 0, tx, 0, OHOS::HDI::Kiv::V1_0::CMD_KIV_INTERFACE_GET_VERSION,
                         parcel.data(), parcel.size()))) {
        Fail("the closing request could not be sent", tx);
    }
    peer.Await(tx);
    static const std::vector<uint8_t> version = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    if (peer.m_lastReply != version) {
        Fail("GetVersion answered other values", static_cast<uint32_t>(peer.m_lastReply.size()));
    }
}

// After the peer has gone its registrations, ownership records and exports must follow.
void AwaitCleanUp()
{
    auto &clients = ZeKivService::KivServiceManager::GetInstance();
    auto &ownership = ZeKivService::KivClientOwnership::GetInstance();
    for (int i = 0; i < 2000; ++i) {
        if (clients.ClientCount() == 0 && ownership.ConnectionCount() == 0 && ownership.IdCount() == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fail("a closed connection left registrations behind", static_cast<uint32_t>(clients.ClientCount()));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    KivEngineFuzz::SetUpEngine();
    // Kept mapped: libFuzzer reads the library's counters after a stop has unloaded it.
    (void)dlopen(ZeKivService::MODEMLOG_LIB_NAME, RTLD_NOW | RTLD_NODELETE);
    ZeKivService::ModemlogApi::SetReplySink([](uint32_t clientId, const uint8_t *msg, uint32_t len) {
        ZeKivService::KivServiceManager::GetInstance().PostProcCnfMsg(clientId, msg, len);
    });
    ZeKivService::KivServiceManager::GetInstance().ResetState(); // only remote clients from here on
    g_host = new Host();
    if (HdfKivInterfaceDriverBind(&g_host->device) != HDF_SUCCESS) {
        abort();
    }
    g_host->dir = KivFuzz::TempDir("client");
    g_host->path = g_host->dir + "/kiv.sock";
    Host *host = g_host;
    bool started = g_host->server.Start(g_host->path, [host](uint32_t code, OHOS::MessageParcel &data,
                                                             OHOS::MessageParcel &reply, OHOS::MessageOption &) {
        return host->Dispatch(code, data, reply);
    });
    if (!started) {
        abort();
    }
    atexit(StopHost);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ZeKivService::KivServer::GetInstance().ResetState();
    uint32_t nextTx = 0;
    {
        Peer peer(Connect());
        Reader in(data, size);
        for (int ops = 0; !in.Empty() && ops < 64; ++ops) {
            uint8_t op = in.Byte();
            if ((op & 3) < 2) {
                Request(peer, in, op, nextTx);
            } else {
                Other(peer, in, op, nextTx);
            }
        }
        Barrier(peer, nextTx);
    }
    AwaitCleanUp();
    return 0;
}
