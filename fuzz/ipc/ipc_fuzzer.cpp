// Frames into a host connection of their own (decoder, object table, handle 0 through
// KivInterfaceStub, callback objects, releases, replies, the connection's close and death) and
// the same bytes through a walk of parcel reads.
// Oracles: no reply but to a synchronous request of the input, never more replies to a
// transaction id than it had synchronous frames, and exactly one to an input that is one whole
// synchronous request; values read from a parcel, written to another and read back, are equal;
// a call to a callback the peer handed over returns the peer's answer; callbacks the service lets
// go of go back to the peer, those it holds die with the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc_connection.h"
#include "ipc_object_proxy.h"
#include "ipc_socket.h"
#include "log_capture.h"
#include "message_parcel.h"
#include "v1_0/kiv_callback_proxy.h"
#include "v1_0/kiv_interface_stub.h"

using namespace OHOS;
using namespace OHOS::HDI::Kiv::V1_0;

namespace {
uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Counts the obituaries of the objects it watches. They may come from the death thread: once a
// call has read its own reply, the connection's reading is parked in the read watch, which sees
// the close as well and has the death run there.
struct DeathCounter : public IRemoteObject::DeathRecipient {
    void OnRemoteDied(const wptr<IRemoteObject> &) override { m_deaths.fetch_add(1); }
    std::atomic<int> m_deaths {0};
};

// Keeps the callbacks it is handed (watched for their death) and drops everything else; never
// calls back (no reader runs to answer).
struct QuietService : public IKivInterface {
    uint32_t GetClientId() override { return ++m_ids; }
    int32_t RegisterKivCallback(uint32_t, uint32_t, const sptr<IKivCallback> &cb) override
    {
        if (cb == nullptr) {
            return -1;
        }
        sptr<IRemoteObject> object = KivCallbackToObject(cb);
        if (object != nullptr && object->IsProxyObject()) {
            m_callbacks.push_back(cb);
            (void)object->AddDeathRecipient(m_deaths);
        }
        return 0;
    }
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
    std::vector<sptr<IKivCallback>> m_callbacks;
    sptr<DeathCounter> m_deaths = new DeathCounter();
};

[[noreturn]] void Fail(const char *what, uint32_t value);

// A connection of its own for every input, to the same service.
struct Harness {
    Harness()
    {
        KivPlatform::MuteLog();
        service = new QuietService();
        stub = new KivInterfaceStub(service);
    }
    void Open()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            abort();
        }
        IpcSocket::Configure(fds[0], 1);
        peer = fds[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
        connection = IpcConnection::Create(fds[0], stub, nullptr);
        if (connection == nullptr) {
            abort();
        }
        connection->SetInlineServing(true);
    }
    // The transaction ids of the replies the connection sent; releases counted by handle.
    std::map<uint32_t, int> Drain(std::map<uint32_t, uint32_t> *releases = nullptr)
    {
        std::map<uint32_t, int> replies;
        std::vector<uint8_t> buf(IPC_MAX_FRAME_SIZE);
        ssize_t got;
        while ((got = recv(peer, buf.data(), buf.size(), 0)) > 0) {
            if (static_cast<size_t>(got) >= IpcFrame::HEAD_SIZE && buf[0] == IpcFrame::KIND_REPLY &&
                (buf[1] & IpcFrame::FLAG_MORE) == 0) {
                ++replies[GetU32(buf.data() + 4)];
            }
            if (releases != nullptr && static_cast<size_t>(got) >= IpcFrame::HEAD_SIZE &&
                buf[0] == IpcFrame::KIND_RELEASE) {
                (*releases)[GetU32(buf.data() + 8)] += GetU32(buf.data() + 12);
            }
        }
        return replies;
    }
    // The peer's side of one call to its object handle: the request arrives as a synchronous
    // one for that handle and is answered with status.
    bool Answer(uint32_t handle, int32_t status)
    {
        pollfd p {peer, POLLIN, 0};
        std::vector<uint8_t> buf(IPC_MAX_FRAME_SIZE);
        if (poll(&p, 1, 5000) != 1) {
            return false;
        }
        ssize_t got = recv(peer, buf.data(), buf.size(), 0);
        if (got < static_cast<ssize_t>(IpcFrame::HEAD_SIZE) || buf[0] != IpcFrame::KIND_REQUEST ||
            (buf[1] & IpcFrame::FLAG_ONEWAY) != 0 || GetU32(buf.data() + 8) != handle) {
            return false;
        }
        uint8_t reply[IpcFrame::HEAD_SIZE] = {IpcFrame::KIND_REPLY};
        memcpy(reply + 4, buf.data() + 4, 4);
        for (int i = 0; i < 4; ++i) {
            reply[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(status) >> (8 * i));
        }
        return send(peer, reply, sizeof(reply), 0) == static_cast<ssize_t>(sizeof(reply));
    }
    // The service calls (a few of) the callbacks it holds: each call returns what the peer answered.
    void CallBack(int32_t status)
    {
        for (size_t i = 0; i < service->m_callbacks.size() && i < 4; ++i) {
            const sptr<IKivCallback> &cb = service->m_callbacks[i];
            uint32_t handle = static_cast<IpcObjectProxy *>(KivCallbackToObject(cb).GetRefPtr())->GetHandle();
            bool answered = false;
            std::thread peerSide([this, handle, status, &answered] { answered = Answer(handle, status); });
            int32_t got = cb->OnCtrlMsgRecv({1, 2, 3}, 3);
            peerSide.join();
            if (!answered || got != status) {
                Fail("a call to the peer's callback did not return the peer's answer", handle);
            }
        }
    }
    // The service lets go of the peer's callbacks while the connection lives (each handle but 0
    // goes back to the peer), or (keepCallbacks) holds them through the connection's end: then
    // each dies, its recipient hears of it once, and a call to it fails at once.
    void Close(bool keepCallbacks)
    {
        size_t held = service->m_callbacks.size();
        int deaths = service->m_deaths->m_deaths.load();
        if (!keepCallbacks) {
            std::map<uint32_t, uint32_t> handles;
            for (const auto &cb : service->m_callbacks) {
                auto *proxy = static_cast<IpcObjectProxy *>(KivCallbackToObject(cb).GetRefPtr());
                handles[proxy->GetHandle()] = 1;
            }
            service->m_callbacks.clear();
            std::map<uint32_t, uint32_t> releases;
            (void)Drain(&releases);
            for (const auto &h : handles) {
                // Handle 0 names a connection's service and is never given back.
                if (h.first != 0 && releases.count(h.first) == 0) {
                    Fail("a callback the service let go of was not released to the peer", h.first);
                }
            }
        }
        connection->Close();
        connection->RunDeath();
        uint8_t byte = 0;
        if (recv(peer, &byte, sizeof(byte), 0) != 0) {
            Fail("the peer was not told that its connection closed", 0);
        }
        if (keepCallbacks) {
            int expected = deaths + static_cast<int>(held);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (service->m_deaths->m_deaths.load() < expected && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (service->m_deaths->m_deaths.load() != expected) {
                Fail("not every callback of a closed connection was reported dead once", static_cast<uint32_t>(held));
            }
            for (const auto &cb : service->m_callbacks) {
                if (!KivCallbackToObject(cb)->IsObjectDead() || cb->OnCtrlMsgRecv({1, 2}, 2) == 0) {
                    Fail("a callback of a closed connection still takes calls", 0);
                }
            }
            service->m_callbacks.clear();
        }
        connection.reset();
        close(peer);
        peer = -1;
    }
    sptr<QuietService> service;
    sptr<IRemoteObject> stub;
    std::shared_ptr<IpcConnection> connection;
    int peer = -1;
};

[[noreturn]] void Fail(const char *what, uint32_t value)
{
    fprintf(stderr, "ipc oracle: %s (%u)\n", what, value);
    abort();
}

// What was read, in order, so that it can be written and read back.
struct Value {
    int kind = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    std::vector<uint8_t> vec;
    std::string str;
    std::u16string str16;
};

bool ReadValue(MessageParcel &parcel, int kind, Value &v)
{
    v.kind = kind;
    switch (kind) {
        case 0: return parcel.ReadUint32(v.u32);
        case 1: return parcel.ReadUInt8Vector(&v.vec);
        case 2: return parcel.ReadString16(v.str16);
        case 3: return parcel.ReadString(v.str);
        default: return parcel.ReadUint64(v.u64);
    }
}

bool WriteValue(MessageParcel &parcel, const Value &v)
{
    switch (v.kind) {
        case 0: return parcel.WriteUint32(v.u32);
        case 1: return parcel.WriteUInt8Vector(v.vec);
        case 2: return parcel.WriteString16(v.str16);
        case 3: return parcel.WriteString(v.str);
        default: return parcel.WriteUint64(v.u64);
    }
}

bool SameValue(const Value &a, const Value &b)
{
    return a.kind == b.kind && a.u32 == b.u32 && a.u64 == b.u64 && a.vec == b.vec && a.str == b.str &&
           a.str16 == b.str16;
}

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
    std::vector<Value> values;
    for (int step = 0; step < 32 && parcel.GetReadableBytes() > 0; ++step) {
        int kind = (selector >> (step % 4) * 2) & 3;
        if (kind == 3) {
            sptr<IRemoteObject> object;
            (void)parcel.ReadRemoteObject(object);
            kind = 3 + step % 2; // a string or a 64-bit value after the object
        }
        Value v;
        if (!ReadValue(parcel, kind, v) || parcel.HasReadError()) {
            break;
        }
        values.push_back(std::move(v));
    }
    MessageParcel copy;
    for (const Value &v : values) {
        if (!WriteValue(copy, v)) {
            Fail("a value read from a parcel cannot be written", static_cast<uint32_t>(v.kind));
        }
    }
    for (const Value &v : values) {
        Value back;
        if (!ReadValue(copy, v.kind, back) || !SameValue(v, back)) {
            Fail("a value written and read back differs", static_cast<uint32_t>(v.kind));
        }
    }
}

// Synchronous request frames of the input by transaction id.
std::map<uint32_t, int> SyncFrames(const uint8_t *data, size_t size)
{
    std::map<uint32_t, int> frames;
    constexpr size_t lengthAt = 20;
    for (int n = 0; size >= IpcFrame::HEAD_SIZE && n < 128; ++n) {
        size_t len = GetU32(data + lengthAt);
        size_t take = len <= size - IpcFrame::HEAD_SIZE ? IpcFrame::HEAD_SIZE + len : size;
        if (data[0] == IpcFrame::KIND_REQUEST && (data[1] & IpcFrame::FLAG_ONEWAY) == 0) {
            ++frames[GetU32(data + 4)];
        }
        data += take;
        size -= take;
    }
    return frames;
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
    harness->Open();
    FeedFrames(*harness->connection, data, size);
    std::map<uint32_t, int> replies = harness->Drain();
    std::map<uint32_t, int> requests = SyncFrames(data, size);
    for (const auto &r : replies) {
        auto it = requests.find(r.first);
        if (it == requests.end() || r.second > it->second) {
            Fail("a reply nobody asked for, or more replies than requests", r.first);
        }
    }
    bool wholeSync = size >= IpcFrame::HEAD_SIZE && data[0] == IpcFrame::KIND_REQUEST && (data[1] & 0x03) == 0 &&
                     GetU32(data + 4) != 0 && GetU32(data + 20) == size - IpcFrame::HEAD_SIZE;
    if (wholeSync && (replies.size() != 1 || replies.begin()->first != GetU32(data + 4))) {
        Fail("a whole synchronous request did not get exactly one reply", GetU32(data + 4));
    }
    // Inputs of even length keep the callbacks through the close.
    harness->CallBack(-static_cast<int32_t>(size % 5));
    harness->Close(size % 2 == 0);
    WalkParcel(data, size);
    return 0;
}
