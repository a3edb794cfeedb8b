// An untrusted peer at the real client boundary: every input is a session of up to two
// connections to an IPC server serving the bound driver as kiv_host does (the driver's Dispatch,
// SbufToParcel, the interface stub, KivHdiService with its ownership checks, the client registry,
// its delivery queues and death recipients).
//
// The input is a list of operations, each an op byte then its fields. Op bytes below 0x10 send
// frames the input spells out:
//   op & 3 == 0  synchronous request: handle byte, code byte, u16 length, payload (object table
//                and parcel); op & 4 sends it in two frames, op & 8 puts the client id this
//                connection obtained last after the interface token
//   op & 3 == 1  the same, one-way
//   op & 3 == 2  u16 length and a raw frame, sent as it is
//   op & 3 == 3  op & 4: an oversized synchronous frame; else a release: handle byte, count byte
// From 0x10 up the harness builds the calls of the interface (op >> 4 picks one, the low bits
// modify it; see Operate): 1 GetClientId, 2 RegisterKivCallback, 3 UnregisterKivCallback, 4 and 5
// SendKivMsg, 6 how the peer answers the service's calls to its callbacks (see Answer), 7 drain
// the socket, 8 a burst of one-way calls, 9 a split request broken into, 10 close (mid-call);
// 0xb0 switches to the other connection. A connection closed by the peer is replaced.
// Oracles: exactly one reply per synchronous request, with its transaction id, and none for a
// one-way one; the service calls back only objects the peer handed it; closed connections leave
// no registration, ownership record or exported object behind.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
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

// poll() for POLLIN on fd up to ms, through signals: libFuzzer's timeout alarm (SIGALRM, every
// few seconds) interrupts whichever thread it lands on, and an interrupted wait is no time-out.
int PollFor(int fd, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p {fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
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

// How the peer answers the service's calls to its callbacks (Answer op, kept until changed).
enum class Answer : uint8_t {
    OK,          // at once, status 0
    ERROR,       // at once, an error status
    WRONG_TX,    // first a reply to a transaction nobody waits for, then the right one
    TWICE,       // the reply, then the same reply again
    SPLIT,       // the reply in two frames
    BAD_PAYLOAD, // a reply whose object table does not parse
    WITH_OBJECT, // a reply carrying a new object of the peer's, or the service's own handle 0
    UNKNOWN_OBJ, // a reply naming a service object that does not exist
    LATE,        // after the peer's next operation has gone out (never while it waits itself)
    NESTED,      // after a call of its own into the service, made from inside the callback
    CLOSE,       // not at all: the peer closes the connection in the middle of the call
    COUNT
};

constexpr uint8_t FLAG_NESTED = 0x04;
constexpr uint32_t CALLBACK_HANDLE_BASE = 0x10; // the objects the peer hands out as callbacks
constexpr uint32_t REPLY_OBJECT_BASE = 0x40;    // objects it hands back in replies
constexpr size_t MAX_IDS = 8;
constexpr int QUIET_MS = 1;      // a drain ends when the socket stays quiet this long
constexpr int DRAIN_MAX_MS = 20; // and in any case after this long
constexpr int MAX_WAITING_DRAINS = 8;
constexpr size_t MAX_SERVICE_MSG = 65536; // the longest client message the service takes

const uint8_t TOKEN[] = "ohos.hdi.kiv.v1_0.IKivInterface";

// A request payload built as the interface's proxy would: object table, token, then fields.
class Payload {
public:
    explicit Payload(const std::vector<uint32_t> &objects = {})
    {
        PutWord(static_cast<uint32_t>(objects.size()));
        for (uint32_t handle : objects) {
            PutWord(handle);
            PutWord(0); // the sender's own object
        }
        PutWord(sizeof(TOKEN) - 1);
        for (size_t i = 0; i + 1 < sizeof(TOKEN); ++i) {
            m_bytes.push_back(TOKEN[i]);
            m_bytes.push_back(0);
        }
    }
    Payload &PutWord(uint32_t v)
    {
        uint8_t b[4];
        PutU32(b, v);
        m_bytes.insert(m_bytes.end(), b, b + 4);
        return *this;
    }
    Payload &PutBytes(const uint8_t *p, size_t n)
    {
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }
    const std::vector<uint8_t> &Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// One connection of the peer: what it sent and what it may still be answered.
class Peer {
public:
    explicit Peer(int fd) : m_fd(fd), m_buf(OHOS::IPC_MAX_FRAME_SIZE) {}
    ~Peer() { close(m_fd); }

    // False when the frame did not go out whole (no memory for a large one, or the peer closed
    // its side): then no answer is due.
    bool Send(const std::vector<uint8_t> &frame)
    {
        if (m_closed) {
            return false;
        }
        ssize_t sent = 0;
        do {
            sent = send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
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

    // A synchronous request of the peer's: its reply is due exactly once.
    uint32_t Expect(uint32_t &nextTx)
    {
        uint32_t tx = OWN_TX | ++nextTx;
        m_outstanding.insert(tx);
        return tx;
    }
    void Unexpect(uint32_t tx) { m_outstanding.erase(tx); }

    // Reads until the reply of txId is complete (0: only until the socket is quiet for quietMs),
    // answering the service's calls on the way. Late answers go out first: the peer never waits
    // while it holds one. False when the peer closed the connection meanwhile.
    bool Await(uint32_t txId, int quietMs = 0)
    {
        SendLate();
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            auto done = m_answered.find(txId);
            if (txId != 0 && done != m_answered.end()) {
                m_lastReply = std::move(done->second);
                m_answered.erase(done);
                m_lastStatus = m_status[txId];
                m_status.erase(txId);
                return true;
            }
            if (m_closed) {
                return false;
            }
            int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
            if (txId == 0 && quietMs > 0 && waited >= DRAIN_MAX_MS) {
                return true;
            }
            int ready = PollFor(m_fd, txId == 0 ? quietMs : WAIT_MS);
            if (ready <= 0) {
                if (txId != 0) {
                    Fail("no reply to a synchronous request", txId);
                }
                return true;
            }
            ssize_t got = 0;
            do {
                got = recv(m_fd, m_buf.data(), m_buf.size(), 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                if (txId != 0) {
                    Fail("connection closed before the reply", txId);
                }
                return true;
            }
            if (static_cast<size_t>(got) < HEAD_SIZE) {
                Fail("frame shorter than its head from the service", static_cast<uint32_t>(got));
            }
            Take(m_buf.data(), static_cast<size_t>(got));
        }
    }

    // The peer shuts its side: what it waits for is no longer due.
    void CloseNow()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_closed = true;
        m_outstanding.clear();
        m_late.clear();
    }

    void SendLate()
    {
        std::vector<uint32_t> late;
        late.swap(m_late);
        for (uint32_t tx : late) {
            Reply(tx, 0);
        }
    }

private:
    void Reply(uint32_t tx, int32_t status)
    {
        static const uint8_t noObjects[4] = {0, 0, 0, 0};
        std::vector<uint8_t> f = Frame(KIND_REPLY, 0, tx, 0, 0, noObjects, sizeof(noObjects));
        PutU32(&f[16], static_cast<uint32_t>(status));
        (void)Send(f);
    }

    void Take(const uint8_t *f, size_t size)
    {
        uint32_t tx = GetU32(f + 4);
        uint8_t flags = f[1];
        if (GetU32(f + 20) != size - HEAD_SIZE) {
            Fail("frame length disagrees with its head", tx);
        }
        if (f[0] == KIND_REPLY) {
            if ((tx & OWN_TX) == 0) {
                return; // the answer to a raw frame
            }
            if (m_outstanding.count(tx) == 0) {
                Fail("reply nobody waits for (a one-way request or a second reply)", tx);
            }
            if ((flags & FLAG_MORE) == 0) {
                m_outstanding.erase(tx);
                m_answered[tx].assign(f + HEAD_SIZE, f + size);
                m_status[tx] = static_cast<int32_t>(GetU32(f + 16));
            }
            return;
        }
        if (f[0] == KIND_REQUEST) {
            uint32_t handle = GetU32(f + 8);
            if (m_exported.count(handle) == 0) {
                Fail("service called an object the peer never handed it", handle);
            }
            if ((flags & (FLAG_ONEWAY | FLAG_MORE)) == 0) {
                AnswerCall(tx, handle);
            }
            return;
        }
        if (f[0] != KIND_RELEASE) {
            Fail("frame of unknown kind from the service", f[0]);
        }
    }

    void AnswerCall(uint32_t tx, uint32_t handle);

    int m_fd;
    std::vector<uint8_t> m_buf;
    std::set<uint32_t> m_exported;
    std::set<uint32_t> m_outstanding;
    std::map<uint32_t, std::vector<uint8_t>> m_answered;
    std::map<uint32_t, int32_t> m_status;
    std::vector<uint32_t> m_late;

public:
    // The payload of the last reply (its last frame) and the client id this peer last obtained.
    std::vector<uint8_t> m_lastReply;
    int32_t m_lastStatus = 0;
    uint32_t m_clientId = 0;
    std::vector<uint32_t> m_ids;
    std::map<uint32_t, uint32_t> m_callbackOf; // callback handle -> client id
    int m_oversized = 0;
    int m_bulk = 0;
    int m_drains = 0;
    Answer m_answer = Answer::OK;
    uint8_t m_answerArg = 0;
    int m_nesting = 0;
    uint32_t *m_nextTx = nullptr;
    bool m_closed = false;
};

// A synchronous call built by the harness; false when the peer closed meanwhile.
bool Call(Peer &peer, uint32_t code, const Payload &payload, bool oneway = false, uint8_t extraFlags = 0)
{
    const std::vector<uint8_t> &bytes = payload.Bytes();
    peer.NoteExports(bytes.data(), bytes.size());
    if (oneway) {
        uint32_t tx = OWN_TX | ++*peer.m_nextTx;
        (void)peer.Send(Frame(KIND_REQUEST, FLAG_ONEWAY | extraFlags, tx, 0, code, bytes.data(), bytes.size()));
        return true;
    }
    uint32_t tx = peer.Expect(*peer.m_nextTx);
    if (!peer.Send(Frame(KIND_REQUEST, extraFlags, tx, 0, code, bytes.data(), bytes.size()))) {
        peer.Unexpect(tx);
        return false;
    }
    return peer.Await(tx);
}

namespace Codes = OHOS::HDI::Kiv::V1_0;

void Peer::AnswerCall(uint32_t tx, uint32_t handle)
{
    static const uint8_t noObjects[4] = {0, 0, 0, 0};
    Answer answer = m_nesting > 0 && m_answer == Answer::NESTED ? Answer::OK : m_answer;
    switch (answer) {
        case Answer::ERROR:
            Reply(tx, -1 - static_cast<int32_t>(m_answerArg % 4));
            return;
        case Answer::WRONG_TX:
            Reply(tx ^ (1u + m_answerArg), 0);
            Reply(tx, 0);
            return;
        case Answer::TWICE:
            Reply(tx, 0);
            Reply(tx, static_cast<int32_t>(m_answerArg & 1));
            return;
        case Answer::SPLIT:
            (void)Send(Frame(KIND_REPLY, FLAG_MORE, tx, 0, 0, noObjects, 2));
            if ((m_answerArg & 1) != 0) {
                // Broken into by another frame: the reply is refused, its tail then answers nobody.
                (void)Send(Frame(KIND_RELEASE, 0, 0, REPLY_OBJECT_BASE, 1, nullptr, 0));
            }
            (void)Send(Frame(KIND_REPLY, 0, tx, 0, 0, noObjects + 2, 2));
            return;
        case Answer::BAD_PAYLOAD: {
            static const uint8_t bad[8] = {3, 0, 0, 0, 1, 0, 0, 0};
            (void)Send(Frame(KIND_REPLY, 0, tx, 0, 0, bad, sizeof(bad)));
            return;
        }
        case Answer::WITH_OBJECT:
        case Answer::UNKNOWN_OBJ: {
            uint8_t ref[12] = {1, 0, 0, 0};
            bool own = answer == Answer::WITH_OBJECT && (m_answerArg & 1) == 0;
            uint32_t object = own ? REPLY_OBJECT_BASE + m_answerArg % 4 : (answer == Answer::WITH_OBJECT ? 0 : 0x7777);
            PutU32(ref + 4, object);
            PutU32(ref + 8, own ? 0 : 1);
            if (own) {
                m_exported.insert(object);
            }
            (void)Send(Frame(KIND_REPLY, 0, tx, 0, 0, ref, sizeof(ref)));
            return;
        }
        case Answer::LATE:
            m_late.push_back(tx);
            return;
        case Answer::NESTED:
            break;
        case Answer::CLOSE:
            CloseNow();
            return;
        default:
            Reply(tx, 0);
            return;
    }
    // From inside the callback: a call back into the service, marked nested as the runtime marks
    // it; the callback's own client may remove itself here.
    auto of = m_callbackOf.find(handle);
    uint32_t clientId = of != m_callbackOf.end() ? of->second : m_clientId;
    ++m_nesting;
    bool open = true;
    switch (m_answerArg % 4) {
        case 0:
            open = Call(*this, Codes::CMD_KIV_INTERFACE_GET_VERSION, Payload(), false, FLAG_NESTED);
            break;
        case 1:
            open = Call(*this, Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, Payload().PutWord(clientId), false,
                        FLAG_NESTED);
            break;
        case 2: {
            static const uint8_t version[24] = {0x9f, 0x9f, 0x9f, 0x9f, 0x00, 0x10, 0, 0, 12, 0, 0, 0};
            open = Call(*this, Codes::CMD_KIV_INTERFACE_SEND_KIV_MSG,
                        Payload().PutWord(clientId).PutWord(sizeof(version)).PutBytes(version, sizeof(version))
                            .PutWord(sizeof(version)),
                        false, FLAG_NESTED);
            break;
        }
        default:
            // One-way: the callback returns before the service has looked at it.
            open = Call(*this, Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, Payload().PutWord(clientId), true,
                        FLAG_NESTED);
            break;
    }
    --m_nesting;
    if (open) {
        Reply(tx, 0);
    }
}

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
    int rc = -1;
    do {
        // A local connect interrupted by the fuzzer's alarm is left undone: it is made again.
        rc = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (fd >= 0 && rc != 0 && errno == EINTR);
    if (rc != 0) {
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
    uint32_t tx = oneway ? (OWN_TX | ++nextTx) : peer.Expect(nextTx);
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
    if (!oneway && !sent) {
        peer.Unexpect(tx);
    }
    if (!oneway && sent && peer.Await(tx)) {
        const std::vector<uint8_t> &reply = peer.m_lastReply;
        if (handle == 0 && code == Codes::CMD_KIV_INTERFACE_GET_CLIENT_ID && reply.size() == 8 &&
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
        if (frame.size() > HEAD_SIZE) {
            peer.NoteExports(frame.data() + HEAD_SIZE, frame.size() - HEAD_SIZE);
        }
        (void)peer.Send(frame);
        (void)peer.Await(0);
    } else if ((op & 4) != 0) {
        // Larger than any frame: the receive is truncated and the request refused. One a
        // connection: each takes the kernel a quarter-megabyte allocation on both sides.
        if (peer.m_oversized++ > 0) {
            return;
        }
        uint32_t tx = peer.Expect(nextTx);
        size_t len = OHOS::IPC_MAX_FRAME_SIZE + 1 - HEAD_SIZE;
        std::vector<uint8_t> filler(len, op);
        if (peer.Send(Frame(KIND_REQUEST, 0, tx, 0, 0, filler.data(), len))) {
            (void)peer.Await(tx);
        } else {
            peer.Unexpect(tx);
        }
    } else {
        uint32_t handle = in.Byte();
        uint32_t count = in.Byte();
        (void)peer.Send(Frame(KIND_RELEASE, 0, 0, handle, count, nullptr, 0));
    }
}

// A client id for a call: one this connection obtained (by index), the last one, or a foreign one.
uint32_t PickId(Peer &peer, uint8_t sel)
{
    if (sel >= 0xf0) {
        return sel == 0xff ? 0 : peer.m_clientId + (sel & 0x0f); // not (yet) this connection's
    }
    if (peer.m_ids.empty()) {
        return peer.m_clientId;
    }
    return peer.m_ids[sel % peer.m_ids.size()];
}

// mods & 1: one-way; & 2: first more one-way ones than a connection may hold ids.
void GetClientId(Peer &peer, uint8_t mods)
{
    // One such run a connection: it costs as much as all other operations of an input.
    bool many = (mods & 2) != 0 && peer.m_bulk++ == 0;
    for (size_t i = 0; many && i < ZeKivService::KivClientOwnership::MAX_IDS_PER_CONNECTION + 2; ++i) {
        (void)Call(peer, Codes::CMD_KIV_INTERFACE_GET_CLIENT_ID, Payload(), true);
    }
    if (!Call(peer, Codes::CMD_KIV_INTERFACE_GET_CLIENT_ID, Payload(), (mods & 1) != 0) || (mods & 1) != 0) {
        return;
    }
    const std::vector<uint8_t> &reply = peer.m_lastReply;
    if (reply.size() == 8 && GetU32(reply.data()) == 0) {
        peer.m_clientId = GetU32(reply.data() + 4);
        if (peer.m_ids.size() < MAX_IDS) {
            peer.m_ids.push_back(peer.m_clientId);
        }
    }
}

// mods & 1: one-way; & 2: no callback object; & 4: in two frames; & 8: a second callback object
// in the table.
void Register(Peer &peer, Reader &in, uint8_t mods)
{
    uint32_t clientId = PickId(peer, in.Byte());
    // AMC (4) only in two: each start of its report tries its device for a while.
    static const uint32_t filters[8] = {1, 0, 2, 3, 1, 5, 0x100, 4};
    uint32_t filter = filters[in.Byte() % 8];
    uint32_t handle = CALLBACK_HANDLE_BASE + in.Byte() % 8;
    std::vector<uint32_t> objects;
    if ((mods & 2) == 0) {
        objects.push_back(handle);
        if ((mods & 8) != 0) {
            objects.push_back(handle + 8);
        }
        peer.m_callbackOf[handle] = clientId;
    }
    Payload payload(objects);
    payload.PutWord(clientId).PutWord(filter).PutWord((mods & 2) == 0 ? 0 : 0xffffffffu);
    if ((mods & 4) == 0) {
        (void)Call(peer, Codes::CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK, payload, (mods & 1) != 0);
        return;
    }
    const std::vector<uint8_t> &bytes = payload.Bytes();
    peer.NoteExports(bytes.data(), bytes.size());
    uint32_t tx = peer.Expect(*peer.m_nextTx);
    size_t half = bytes.size() / 2;
    uint32_t code = Codes::CMD_KIV_INTERFACE_REGISTER_KIV_CALLBACK;
    if (peer.Send(Frame(KIND_REQUEST, FLAG_MORE, tx, 0, code, bytes.data(), half)) &&
        peer.Send(Frame(KIND_REQUEST, 0, tx, 0, code, bytes.data() + half, bytes.size() - half))) {
        (void)peer.Await(tx);
    } else {
        peer.Unexpect(tx);
    }
}

void Unregister(Peer &peer, Reader &in, uint8_t mods)
{
    uint32_t clientId = PickId(peer, in.Byte());
    (void)Call(peer, Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, Payload().PutWord(clientId), (mods & 1) != 0);
}

// A client message to the engine or the modem-log bridge, well formed unless mods say otherwise.
// mods & 1: one-way; & 2: the call's length disagrees with the vector; & 4: the head's msgLen
// runs past the message; & 8: no message at all, or with & 4 one beyond the service's bound.
void SendMsg(Peer &peer, Reader &in, uint8_t mods)
{
    static const uint16_t ids[16] = {0x1000, 0x1001, 0x1003, 0x1007, 0x1009, 0x1011, 0x1013, 0x1021,
                                     0x1023, 0x1027, 0x1101, 0x1100, 0x0001, 0x0002, 0x0003, 0x0fff};
    uint32_t clientId = PickId(peer, in.Byte());
    uint16_t msgId = ids[in.Byte() % 16];
    size_t extra = in.Byte() % 64;
    const uint8_t *body = in.Bytes(extra);
    std::vector<uint8_t> msg(12, 0);
    PutU32(&msg[0], 0x9f9f9f9fu);
    msg[4] = static_cast<uint8_t>(msgId);
    msg[5] = static_cast<uint8_t>(msgId >> 8);
    msg.insert(msg.end(), body, body + extra);
    msg.resize(std::max<size_t>(msg.size(), 24), 0);
    if ((mods & 8) != 0) {
        msg.resize((mods & 4) != 0 ? MAX_SERVICE_MSG + 1 : 0);
    }
    if (msg.size() >= 12) {
        PutU32(&msg[8], static_cast<uint32_t>(msg.size() - 12 + ((mods & 4) != 0 ? 1 : 0)));
    }
    uint32_t msgLen = static_cast<uint32_t>(msg.size()) + ((mods & 2) != 0 ? 1 : 0);
    (void)Call(peer, Codes::CMD_KIV_INTERFACE_SEND_KIV_MSG,
               Payload().PutWord(clientId).PutWord(static_cast<uint32_t>(msg.size())).PutBytes(msg.data(), msg.size())
                   .PutWord(msgLen),
               (mods & 1) != 0);
}

// Many one-way messages at once, then one synchronous call: the connection's share of IPC threads,
// its queue and its bound on requests in flight.
void Burst(Peer &peer, Reader &in, uint8_t mods)
{
    uint32_t clientId = PickId(peer, in.Byte());
    size_t count = 16 + static_cast<size_t>(in.Byte()) * 2;
    if (peer.m_bulk++ > 0) {
        count = 4; // one long burst a connection
    }
    static const uint8_t version[24] = {0x9f, 0x9f, 0x9f, 0x9f, 0x00, 0x10, 0, 0, 12, 0, 0, 0};
    Payload msg;
    msg.PutWord(clientId).PutWord(sizeof(version)).PutBytes(version, sizeof(version)).PutWord(sizeof(version));
    Payload none;
    for (size_t i = 0; i < count && !peer.m_closed; ++i) {
        bool versionCall = (mods & 1) != 0 && i % 2 == 1;
        (void)Call(peer, versionCall ? Codes::CMD_KIV_INTERFACE_GET_VERSION : Codes::CMD_KIV_INTERFACE_SEND_KIV_MSG,
                   versionCall ? none : msg, true);
    }
    (void)Call(peer, Codes::CMD_KIV_INTERFACE_GET_CLIENT_ID, none);
}

// A split request broken into by another message: the broken one is refused (its raw
// transaction id is answered, not awaited), the one in between is served.
void Interrupted(Peer &peer, Reader &in, uint8_t mods)
{
    uint32_t clientId = PickId(peer, in.Byte());
    Payload payload;
    payload.PutWord(clientId);
    const std::vector<uint8_t> &bytes = payload.Bytes();
    uint32_t rawTx = 0x1000u + in.Byte();
    uint8_t flags = FLAG_MORE | ((mods & 1) != 0 ? FLAG_ONEWAY : 0);
    (void)peer.Send(Frame(KIND_REQUEST, flags, rawTx, 0, Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK, bytes.data(),
                          bytes.size() / 2));
    if ((mods & 2) != 0) {
        // Another split message: it starts an assembly of its own.
        (void)peer.Send(Frame(KIND_REQUEST, FLAG_MORE, rawTx + 1, 0, 0, bytes.data(), 8));
    }
    if ((mods & 4) != 0) {
        (void)peer.Send(Frame(KIND_RELEASE, 0, 0, 0, 1, nullptr, 0));
    }
    (void)Call(peer, Codes::CMD_KIV_INTERFACE_GET_VERSION, Payload());
    // The tail on its own is a whole message of a raw transaction.
    (void)peer.Send(Frame(KIND_REQUEST, flags & FLAG_ONEWAY, rawTx, 0, Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK,
                          bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2));
    (void)peer.Await(0);
}

// The peer goes while a call of its is with the service (mods & 1) or as it is.
void Abandon(Peer &peer, Reader &in, uint8_t mods)
{
    if ((mods & 1) != 0) {
        uint32_t clientId = PickId(peer, in.Byte());
        static const uint8_t version[24] = {0x9f, 0x9f, 0x9f, 0x9f, 0x00, 0x10, 0, 0, 12, 0, 0, 0};
        Payload msg;
        msg.PutWord(clientId).PutWord(sizeof(version)).PutBytes(version, sizeof(version)).PutWord(sizeof(version));
        const std::vector<uint8_t> &bytes = msg.Bytes();
        uint32_t code = (mods & 2) != 0 ? Codes::CMD_KIV_INTERFACE_UNREGISTER_KIV_CALLBACK
                                        : Codes::CMD_KIV_INTERFACE_SEND_KIV_MSG;
        (void)peer.Send(Frame(KIND_REQUEST, 0, OWN_TX | ++*peer.m_nextTx, 0, code, bytes.data(), bytes.size()));
    }
    peer.CloseNow();
}

// GetVersion: its reply marks the end of the input and holds known values.
void Barrier(Peer &peer)
{
    if (peer.m_closed) {
        return;
    }
    // Refused while the peer's earlier one-way requests still fill its share: asked again once
    // they have had time to run, for as long as a call waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        if (!Call(peer, Codes::CMD_KIV_INTERFACE_GET_VERSION, Payload())) {
            return; // closed by the peer on the way (an answer policy)
        }
        if (peer.m_lastStatus != OHOS::IPC_ERR_BUSY || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        (void)peer.Await(0, QUIET_MS);
    }
    static const std::vector<uint8_t> version = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    if (peer.m_lastReply != version) {
        Fail("GetVersion answered other values", static_cast<uint32_t>(peer.m_lastStatus));
    }
}

// One of the harness's operations (op >= 0x10).
void Operate(Peer &peer, Reader &in, uint8_t op)
{
    uint8_t mods = op & 0x0f;
    switch (op >> 4) {
        case 1:
            GetClientId(peer, mods);
            break;
        case 2:
            Register(peer, in, mods);
            break;
        case 3:
            Unregister(peer, in, mods);
            break;
        case 4:
            SendMsg(peer, in, mods & 7);
            break;
        case 5:
            SendMsg(peer, in, mods);
            break;
        case 6:
            peer.m_answer = static_cast<Answer>(in.Byte() % static_cast<uint8_t>(Answer::COUNT));
            peer.m_answerArg = mods;
            break;
        case 7:
            // Waiting costs the run most: a few drains an input wait, the rest only read.
            (void)peer.Await(0, peer.m_drains++ < MAX_WAITING_DRAINS ? QUIET_MS + (mods & 1) : 0);
            break;
        case 8:
            Burst(peer, in, mods);
            break;
        case 9:
            Interrupted(peer, in, mods);
            break;
        case 10:
            Abandon(peer, in, mods);
            break;
        default:
            // Further codes: the calls above with the last id, so short inputs reach them.
            Register(peer, in, mods);
            SendMsg(peer, in, mods & 1);
            break;
    }
}

// After the peer has gone its registrations, ownership records and exports must follow.
void AwaitCleanUp()
{
    auto &clients = ZeKivService::KivServiceManager::GetInstance();
    auto &ownership = ZeKivService::KivClientOwnership::GetInstance();
    for (int i = 0; i < 2000; ++i) {
        if (ownership.RegisteredCount() == 0 && clients.ClientCount() == 0 && ownership.ConnectionCount() == 0 &&
            ownership.IdCount() == 0) {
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
        // Two connections of the peer; op 0xb0..0xbf on a fresh one switches between them, and a
        // connection the peer closed is replaced by a new one (at most four in all).
        std::unique_ptr<Peer> peers[2];
        int current = 0;
        int opened = 0;
        auto open = [&](int which) {
            peers[which].reset(new Peer(Connect()));
            peers[which]->m_nextTx = &nextTx;
            ++opened;
        };
        open(0);
        Reader in(data, size);
        for (int ops = 0; !in.Empty() && ops < 64; ++ops) {
            uint8_t op = in.Byte();
            if (op == 0xb0 && opened < 4) {
                current = 1 - current;
                if (peers[current] == nullptr || peers[current]->m_closed) {
                    open(current);
                }
                continue;
            }
            Peer &peer = *peers[current];
            if (op < 0x10) {
                if ((op & 3) < 2) {
                    Request(peer, in, op, nextTx);
                } else {
                    Other(peer, in, op, nextTx);
                }
            } else {
                Operate(peer, in, op);
            }
            peer.SendLate();
            if (peer.m_closed) {
                if (opened >= 4) {
                    break;
                }
                open(current);
            }
        }
        for (auto &peer : peers) {
            if (peer != nullptr) {
                Barrier(*peer);
            }
        }
    }
    AwaitCleanUp();
    return 0;
}

