// The IPC runtime over real sockets: this process is host and client; ipc_test_peer plays a
// second process that dies or stops answering.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc_connection.h"
#include "ipc_frame.h"
#include "ipc_runtime.h"
#include "ipc_runtime_core.h"
#include "ipc_skeleton.h"
#include "ipc_socket.h"
#include "ipc_types.h"
#include "iremote_stub.h"
#include "log_capture.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the peer process
// inherits the environment.
extern char **environ;

using namespace OHOS;

namespace {
constexpr auto kBound = std::chrono::seconds(15); // a bound against hangs, not a timing check

// Request codes that Dispatch understands. EchoStub ignores the code it is given, so CODE_ECHO
// works both on the service and on a callback object.
enum Code : uint32_t {
    CODE_ECHO = 1,
    CODE_IDENTITY = 4,
    CODE_BARRIER = 5,
    CODE_HOLD = 10,
    CODE_CALL_BACK = 11,
    CODE_DROP = 12,
    CODE_PARK = 13,
    CODE_GIVE = 14,
};

// One synchronous echo. The result of reading the reply is not checked, so a caller has to look at
// status as well as at the returned bytes to know that the call worked.
std::vector<uint8_t> EchoOf(const sptr<IRemoteObject> &target, const std::vector<uint8_t> &bytes, int32_t &status,
                            int waitSeconds = MessageOption::TF_WAIT_TIME, uint32_t code = CODE_ECHO)
{
    MessageParcel data;
    MessageParcel reply;
    MessageOption option(MessageOption::TF_SYNC, waitSeconds);
    data.WriteUInt8Vector(bytes);
    status = target->SendRequest(code, data, reply, option);
    std::vector<uint8_t> out;
    reply.ReadUInt8Vector(&out);
    return out;
}

// A local object that echoes and counts its calls.
class EchoStub : public IPCObjectStub {
public:
    int32_t OnRemoteRequest(uint32_t, MessageParcel &data, MessageParcel &reply, MessageOption &) override
    {
        // Counted before the data is parsed, so a request with unreadable data counts as a call
        // too. The counter is atomic because the handler may run on another thread than the test
        // that reads it.
        calls.fetch_add(1);
        std::vector<uint8_t> bytes;
        if (!data.ReadUInt8Vector(&bytes)) {
            return IPC_ERR_INVALID_DATA;
        }
        return reply.WriteUInt8Vector(bytes) ? 0 : IPC_ERR_INVALID_DATA;
    }
    std::atomic<int> calls {0};
};

// Records each death notice in order, duplicates included, so a recipient attached twice to one
// object yields two entries. The stored pointers hold no reference and serve only for comparing
// identity.
class Recipient : public IRemoteObject::DeathRecipient {
public:
    void OnRemoteDied(const wptr<IRemoteObject> &object) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_died.push_back(object.GetRefPtr());
        m_cv.notify_all();
    }
    bool WaitDeaths(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate looks at the stored list, so a notice that came before the wait began is
        // not lost.
        return m_cv.wait_for(lock, kBound, [&] { return m_died.size() >= n; });
    }
    size_t Deaths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_died.size();
    }
    std::vector<IRemoteObject *> Died()
    {
        // Returns a copy made under the lock, because another notice may grow the list while the
        // caller looks at it. Wait with WaitDeaths before indexing the result.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_died;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<IRemoteObject *> m_died;
};

// Runs an IpcServer in the test process, with Dispatch as its handler. The test bodies steer the
// handlers and observe them through the counters and lists guarded by m_mutex: a handler records
// that it has arrived and signals m_cv, and the test waits for that before it takes its next step.
class IpcRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kiv_ipc_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Neither run nor run/kiv exists yet: Start has to create both, and
        // SocketAndDirectoryModes checks their modes.
        m_path = m_dir + "/run/kiv/kiv.sock";
        ASSERT_TRUE(m_server.Start(m_path, [this](uint32_t code, MessageParcel &data, MessageParcel &reply,
                                                   MessageOption &option) {
            return Dispatch(code, data, reply, option);
        }));
    }

    void TearDown() override
    {
        // Comes first because a handler in CODE_PARK otherwise sleeps for up to kBound, and the
        // server is stopped further down.
        Unpark();
        for (pid_t pid : m_children) {
            // A peer started with "hang" would not leave by itself, hence SIGKILL. The waitpid
            // that follows reaps the child so that no zombie stays behind.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        {
            // The server still runs at this point, so a handler could be adding to m_held; the
            // lock keeps the two apart. The proxies go before Stop and IpcShutdown take the
            // runtime down.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.clear();
        }
        m_server.Stop();
        IpcShutdown();
        std::string cmd = "rm -rf " + m_dir;
        (void)system(cmd.c_str());
    }

    // Runs on threads of the runtime, several at a time, so the cases that touch the shared lists
    // and counters lock m_mutex. The returned value reaches the client as the result of its
    // SendRequest.
    int32_t Dispatch(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &)
    {
        switch (code) {
            case CODE_ECHO: {
                std::vector<uint8_t> bytes;
                if (!data.ReadUInt8Vector(&bytes)) {
                    return IPC_ERR_INVALID_DATA;
                }
                return reply.WriteUInt8Vector(bytes) ? 0 : IPC_ERR_INVALID_DATA;
            }
            // CallingIdentityIsThePeerWhileServing reads these four values back in the same order,
            // so both places have to change together.
            case CODE_IDENTITY:
                reply.WriteInt32(IPCSkeleton::GetCallingPid());
                reply.WriteUint32(IPCSkeleton::GetCallingUid());
                reply.WriteUint64(IPCSkeleton::GetCallingTokenID());
                reply.WriteBool(IPCSkeleton::IsLocalCalling());
                return 0;
            // Holds each caller until the requested number is inside. With needed = 4 the first
            // three sleep and the fourth wakes them all. If requests were served one after
            // another, the first would run out its wait and answer false. m_inside is not lowered
            // again, so one test can use the barrier for one group only.
            case CODE_BARRIER: {
                uint32_t needed = 0;
                data.ReadUint32(needed);
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_inside;
                m_cv.notify_all();
                bool met = m_cv.wait_for(lock, kBound, [&] { return m_inside >= needed; });
                reply.WriteBool(met);
                return 0;
            }
            case CODE_HOLD: {
                sptr<IRemoteObject> object;
                if (!data.ReadRemoteObject(object) || object == nullptr) {
                    return IPC_ERR_INVALID_DATA;
                }
                // Locked only after the parcel has been read. The object and its caller's pid are
                // added under one lock, so a test that sees the object also finds the pid.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(object);
                m_holderPids.push_back(IPCSkeleton::GetCallingPid());
                m_cv.notify_all();
                return 0;
            }
            // Calls the object passed in while the caller's own request is still open, and replies
            // with the number of correct echoes. A failed round does not end the loop.
            case CODE_CALL_BACK: {
                sptr<IRemoteObject> object;
                uint32_t times = 0;
                if (!data.ReadRemoteObject(object) || object == nullptr || !data.ReadUint32(times)) {
                    return IPC_ERR_INVALID_DATA;
                }
                // The third value is optional: callers that send only the object and the count get
                // the default wait, so a failed read is no error here.
                uint32_t wait = MessageOption::TF_WAIT_TIME;
                (void)data.ReadUint32(wait);
                uint32_t good = 0;
                for (uint32_t i = 0; i < times; ++i) {
                    int32_t status = -1;
                    // The round number is part of the data, so round 2 sends {2, 0xCB} and a late
                    // answer to round 1 would not be taken for it.
                    auto back = EchoOf(object, {static_cast<uint8_t>(i), 0xCB}, status, static_cast<int>(wait));
                    m_lastCallBackStatus = status;
                    good += (status == 0 && back == std::vector<uint8_t> {static_cast<uint8_t>(i), 0xCB}) ? 1 : 0;
                }
                reply.WriteUint32(good);
                return 0;
            }
            // Each call hands out the same stub, so a test can tell by pointer whether its own
            // object came home.
            case CODE_GIVE:
                return reply.WriteRemoteObject(m_given) ? 0 : IPC_ERR_INVALID_DATA;
            case CODE_PARK: {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Counted before the wait, so m_parked tells a test how many handlers are inside,
                // not how many have finished. After Unpark the flag stays set, and further park
                // requests return at once.
                ++m_parked;
                m_cv.notify_all();
                m_cv.wait_for(lock, kBound, [this] { return m_unpark; });
                return 0;
            }
            case CODE_DROP: {
                // Declared before the lock and therefore destroyed after it: the last references
                // to the proxies are dropped when m_mutex is free again, and whatever their
                // release sets off does not run under it.
                std::vector<sptr<IRemoteObject>> dropped;
                std::lock_guard<std::mutex> lock(m_mutex);
                dropped.swap(m_held);
                return 0;
            }
            default:
                return IPC_ERR_UNKNOWN_CODE;
        }
    }

    // Sets a flag that stays set for the rest of the test, so a second call, such as the one in
    // TearDown, changes nothing.
    void Unpark()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unpark = true;
        m_cv.notify_all();
    }

    bool WaitHeld(size_t n)
    {
        // Needed after one-way CODE_HOLD requests and after Spawn, where no reply tells the test
        // that the object has arrived.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_held.size() >= n; });
    }
    sptr<IRemoteObject> Held(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Gives the caller a reference of its own, taken under the lock, so the object stays alive
        // even if CODE_DROP empties the list meanwhile. An index past the end gives nullptr.
        return i < m_held.size() ? m_held[i] : nullptr;
    }

    pid_t Spawn(const std::vector<std::string> &args)
    {
        // Holds pointers into prog and args, so both have to outlive the posix_spawn call. The
        // list has to end with a null pointer, as for exec.
        std::vector<char *> argv;
        std::string prog = IPC_TEST_PEER;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        m_children.push_back(pid);
        return pid;
    }

    // A peer server on its own socket, once it listens.
    sptr<IRemoteObject> SpawnServer(const std::string &path)
    {
        // The child needs time to bind its socket, so the loop tries a bare connection every 20 ms
        // and closes it again. Only after one got through is the proxy made that the caller keeps.
        // A peer that does not listen within kBound gives nullptr, which callers have to check.
        Spawn({"serve", path});
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = IpcSocket::Connect(path);
            if (fd >= 0) {
                close(fd);
                return IpcClient::Connect(path);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }

    std::string m_dir;
    std::string m_path;
    IpcServer m_server;
    std::vector<pid_t> m_children;
    // Guards the counters, the lists and m_unpark below. One condition variable serves waits for
    // different conditions, hence notify_all: notify_one could wake a thread whose condition is
    // still false and leave the right one asleep.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_inside = 0;
    std::vector<sptr<IRemoteObject>> m_held;
    std::vector<pid_t> m_holderPids;
    // Written by the handler without m_mutex and polled by the test, hence atomic. The initial 0
    // also means that no failed call-back has been recorded yet.
    std::atomic<int32_t> m_lastCallBackStatus {0};
    bool m_unpark = false;
    size_t m_parked = 0;
    // Lives as long as the fixture, so comparing pointers with it stays meaningful for the whole
    // test.
    sptr<IRemoteObject> m_given {new IPCObjectStub(u"given")};
};

// A local object whose handler blocks until released.
class BlockingStub : public IPCObjectStub {
public:
    int32_t OnRemoteRequest(uint32_t, MessageParcel &, MessageParcel &, MessageOption &) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Limited by kBound, so a test that returns before Release still comes to an end. The flag
        // stays set, so a Release that comes before the request is not lost.
        m_cv.wait_for(lock, kBound, [this] { return m_released; });
        return 0;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
};

// A raw client that speaks frames by hand.
class RawClient {
public:
    // A failed connect leaves a negative descriptor, so tests check Fd() before they send.
    explicit RawClient(const std::string &path) : m_fd(IpcSocket::Connect(path)) {}
    ~RawClient()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // One send carries one frame, and a partial send counts as failure. MSG_NOSIGNAL turns writing
    // to a closed connection into an error return; without it SIGPIPE would end the whole test
    // program.
    bool Send(const std::vector<uint8_t> &frame) { return send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()); }
    // The next reply head, or false when none comes within the bound.
    bool ReadReply(IpcFrame::Head &head, std::vector<uint8_t> *payload = nullptr)
    {
        // Without a receive timeout a missing reply would block the test for good.
        timeval tv {5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::vector<uint8_t> buf(IPC_MAX_FRAME_SIZE);
        // A single recv has to return one whole frame, so this relies on a socket that keeps
        // message boundaries; on a byte stream two replies could run together. A result of 0 means
        // the peer has closed, and a negative one covers the timeout.
        ssize_t got = recv(m_fd, buf.data(), buf.size(), 0);
        const char *reason = "";
        if (got <= 0 || !IpcFrame::DecodeFrame(buf.data(), static_cast<size_t>(got), head, &reason)) {
            return false;
        }
        if (payload != nullptr) {
            // Everything after the head, so the payload still begins with the object table and not
            // with the parcel.
            payload->assign(buf.begin() + IpcFrame::HEAD_SIZE, buf.begin() + got);
        }
        return true;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// Builds a request with an empty object table, so its payload is 4 bytes of count plus the parcel.
// Tests patch the result by offset: byte 1 holds the flags, byte 20 the low byte of the payload
// length, and byte HEAD_SIZE the low byte of the object count. A txId of 0 is valid only once
// FLAG_ONEWAY has been patched in.
std::vector<uint8_t> RequestFrame(uint32_t txId, uint32_t handle, uint32_t code, const MessageParcel &parcel)
{
    std::vector<uint8_t> payload;
    IpcFrame::EncodePayload({}, parcel.GetData(), parcel.GetDataSize(), payload);
    IpcFrame::Head head;
    head.kind = IpcFrame::KIND_REQUEST;
    head.txId = txId;
    head.handle = handle;
    head.code = code;
    head.payloadLen = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame(IpcFrame::HEAD_SIZE);
    IpcFrame::EncodeHead(head, frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Handle 0 addresses the service itself, so the request ends up in Dispatch.
std::vector<uint8_t> EchoRequestFrame(uint32_t txId, const std::vector<uint8_t> &bytes)
{
    MessageParcel p;
    p.WriteUInt8Vector(bytes);
    return RequestFrame(txId, 0, CODE_ECHO, p);
}
} // namespace

TEST_F(IpcRuntimeTest, SocketAndDirectoryModes)
{
    struct stat st {};
    for (const char *dir : {"/run", "/run/kiv"}) {
        ASSERT_EQ(stat((m_dir + dir).c_str(), &st), 0) << dir;
        // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a
        // stray one of those would fail the check as well.
        EXPECT_EQ(st.st_mode & 07777, 0750U) << dir;
    }
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660U);
    IpcServer second;
    KivPlatform::LogCapture log;
    // m_server already listens on this path. The second server has to notice that and leave the
    // live socket alone.
    EXPECT_FALSE(second.Start(m_path, [](uint32_t, MessageParcel &, MessageParcel &, MessageOption &) { return 0; }));
    EXPECT_TRUE(log.Contains("a service already listens on " + m_path, LOG_ERROR));
    // The 120 extra characters push the path past what sockaddr_un can hold, which is 108 bytes on
    // Linux.
    std::string longPath = m_dir + "/" + std::string(120, 'x');
    EXPECT_FALSE(second.Start(longPath, [](uint32_t, MessageParcel &, MessageParcel &, MessageOption &) { return 0; }));
    EXPECT_TRUE(log.Contains("socket path is empty or too long: " + longPath, LOG_ERROR));
    std::string notSocket = m_dir + "/plain";
    FILE *f = fopen(notSocket.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Start has to tell a leftover socket from an ordinary file: this file is refused, and the
    // access check below proves that it is still there.
    EXPECT_FALSE(second.Start(notSocket, [](uint32_t, MessageParcel &, MessageParcel &, MessageOption &) { return 0; }));
    EXPECT_TRUE(log.Contains(notSocket + " exists and is not a socket", LOG_ERROR)) << "never removes other files";
    EXPECT_EQ(access(notSocket.c_str(), F_OK), 0);
}

TEST_F(IpcRuntimeTest, CallsGoBothWaysOverOneConnection)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->IsProxyObject());
    // Compares the proxies themselves: the second Connect has to return the same object and not an
    // equal one on a new connection.
    EXPECT_EQ(IpcClient::Connect(m_path), service) << "one connection and one proxy per path";
    int32_t status = -1;
    EXPECT_EQ(EchoOf(service, {1, 2, 3}, status), (std::vector<uint8_t> {1, 2, 3}));
    EXPECT_EQ(status, 0);

    sptr<EchoStub> callback(new EchoStub());
    MessageParcel data;
    MessageParcel reply;
    MessageOption option;
    data.WriteRemoteObject(sptr<IRemoteObject>(callback));
    data.WriteUint32(3);
    // This thread is still waiting for its reply when the host calls the callback, so the nested
    // requests have to be served on the client side while the outer call is open. The two counts
    // of 3 together show that the echoes came from this very object.
    ASSERT_EQ(service->SendRequest(CODE_CALL_BACK, data, reply, option), 0);
    uint32_t good = 0;
    ASSERT_TRUE(reply.ReadUint32(good));
    EXPECT_EQ(good, 3U) << "the host called the client's object while the client waited";
    EXPECT_EQ(callback->calls.load(), 3);

    MessageParcel unknown;
    MessageParcel none;
    // Dispatch has no case for 99, and its error has to arrive as the result of the call.
    EXPECT_EQ(service->SendRequest(99, unknown, none, option), IPC_ERR_UNKNOWN_CODE);
}

TEST_F(IpcRuntimeTest, SameObjectSentTwiceIsOneProxyAndIsGivenBackWhenDropped)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    // One stub is used for both rounds with new parcels, so only the identity of the object can
    // lead the host to a single proxy.
    sptr<IRemoteObject> callback(new EchoStub());
    for (int i = 0; i < 2; ++i) {
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        data.WriteRemoteObject(callback);
        ASSERT_EQ(service->SendRequest(CODE_HOLD, data, reply, option), 0);
    }
    ASSERT_TRUE(WaitHeld(2));
    EXPECT_EQ(Held(0), Held(1));
    EXPECT_TRUE(Held(0)->IsProxyObject());
    auto client = IpcRuntimeCore::Get().ClientConnection(m_path);
    ASSERT_NE(client, nullptr);
    // Two sends share one export entry. A second entry, or one that vanished while the host still
    // holds its proxy, would fail here.
    EXPECT_EQ(client->ExportedCount(), 1U) << "kept alive while the host holds it";

    MessageParcel data;
    MessageParcel reply;
    MessageOption option;
    ASSERT_EQ(service->SendRequest(CODE_DROP, data, reply, option), 0);
    auto deadline = std::chrono::steady_clock::now() + kBound;
    // The host gives the handle back in a message of its own, which may be handled after the reply
    // to CODE_DROP has arrived, so the count is polled instead of being checked at once.
    while (client->ExportedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client->ExportedCount(), 0U) << "the host gave the handle back";
}

TEST_F(IpcRuntimeTest, ObjectComingBackIsResolvedBeforeTheReleaseThatFollowsIt)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    // Repeated because the test is about the order of two messages, and a single round might get
    // it right by luck.
    constexpr size_t kRounds = 20;
    for (size_t i = 0; i < kRounds; ++i) {
        MessageParcel none;
        MessageParcel given;
        MessageOption sync;
        ASSERT_EQ(service->SendRequest(CODE_GIVE, none, given, sync), 0);
        sptr<IRemoteObject> proxy = given.ReadRemoteObject();
        ASSERT_NE(proxy, nullptr);
        ASSERT_TRUE(proxy->IsProxyObject());
        MessageParcel back;
        MessageParcel ignored;
        MessageOption oneway(MessageOption::TF_ASYNC);
        back.WriteRemoteObject(proxy);
        // Being one-way, this returns before the host has looked at the object. If the host
        // handled the release first, the handle would no longer be known there, the request would
        // be refused, and WaitHeld below would fall short of 20.
        ASSERT_EQ(service->SendRequest(CODE_HOLD, back, ignored, oneway), 0);
        proxy = nullptr; // the release goes out right behind the request
        // The parcel may keep a reference of its own to the proxy, so it is emptied too; otherwise
        // the release would not follow right behind the request.
        back.ClearData();
    }
    ASSERT_TRUE(WaitHeld(kRounds));
    for (size_t i = 0; i < kRounds; ++i) {
        // The host has to get m_given itself and not a proxy for its own object.
        EXPECT_EQ(Held(i), m_given) << "round " << i << ": the host got its own object back";
    }
}

TEST_F(IpcRuntimeTest, RequestsRunConcurrentlyOnIpcThreads)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    constexpr uint32_t kCallers = 4;
    std::vector<std::thread> callers;
    std::atomic<uint32_t> met {0};
    for (uint32_t i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            MessageParcel data;
            MessageParcel reply;
            MessageOption option;
            data.WriteUint32(kCallers);
            bool ok = false;
            // Counts a caller only if the request worked, the flag could be read and the barrier
            // was met. A request served too late answers with status 0 and a false flag.
            if (service->SendRequest(CODE_BARRIER, data, reply, option) == 0 && reply.ReadBool(ok) && ok) {
                met.fetch_add(1);
            }
        });
    }
    for (auto &t : callers) {
        t.join();
    }
    EXPECT_EQ(met.load(), kCallers) << "all callers were inside the service at once";
}

// The reader that read a request serves it itself: frames that arrive meanwhile (a request, a
// one-way request, from a raw peer or from this runtime's second caller) still get a reader.
TEST_F(IpcRuntimeTest, FramesArrivingWhileTheOnlyReaderServesAreServed)
{
    // A raw connection, because the runtime's client would hide which reply frame comes first.
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    MessageParcel none;
    ASSERT_TRUE(raw.Send(RequestFrame(1, 0, CODE_PARK, none)));
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits until the handler is really inside; otherwise the next frame might arrive before
        // the reader has become busy.
        ASSERT_TRUE(m_cv.wait_for(lock, kBound, [this] { return m_parked == 1; }));
    }
    // One-way: it parks beside the first, then a synchronous echo is answered while both wait.
    auto oneway = RequestFrame(0, 0, CODE_PARK, none);
    // Byte 1 of the head is the flags. Without this patch the frame would be refused for its
    // transaction id 0.
    oneway[1] = IpcFrame::FLAG_ONEWAY;
    ASSERT_TRUE(raw.Send(oneway));
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, kBound, [this] { return m_parked == 2; }));
    }
    ASSERT_TRUE(raw.Send(EchoRequestFrame(2, {7})));
    IpcFrame::Head head;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(raw.ReadReply(head, &payload));
    // Transaction 1 was sent first but is still parked, so replies have to go out as handlers
    // finish and not in the order of the requests.
    EXPECT_EQ(head.txId, 2U) << "answered while the parked requests still run";
    EXPECT_EQ(head.status, 0);

    // Through the runtime: a second caller's request reaches the host while the first is served.
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    int32_t first = -1;
    std::thread parked([&] {
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        first = service->SendRequest(CODE_PARK, data, reply, option);
    });
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // EXPECT and not ASSERT: an early return here would destroy a thread that is still
        // joinable, and that ends the program through std::terminate.
        EXPECT_TRUE(m_cv.wait_for(lock, kBound, [this] { return m_parked == 3; }));
    }
    int32_t status = -1;
    EXPECT_EQ(EchoOf(service, {8, 9}, status), (std::vector<uint8_t> {8, 9}));
    EXPECT_EQ(status, 0);
    Unpark();
    parked.join();
    EXPECT_EQ(first, 0);
    // With the handlers released, the reply to the first request arrives at last. The one-way
    // request in between gets none, so the next frame has to be number 1.
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.txId, 1U);
}

// Between calls nobody reads a client's connection; a call from its peer still reaches it, and
// calls and call-backs alternate on one connection.
TEST_F(IpcRuntimeTest, CallsToAnIdleClientAreServed)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    sptr<EchoStub> callback(new EchoStub());
    {
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        data.WriteRemoteObject(sptr<IRemoteObject>(callback));
        ASSERT_EQ(service->SendRequest(CODE_HOLD, data, reply, option), 0);
    }
    // Host and client share this process, so the test can take the host's proxy and call the
    // client just as a separate service would. CODE_HOLD was synchronous, so the object is already
    // in the list.
    sptr<IRemoteObject> toClient = Held(0);
    ASSERT_NE(toClient, nullptr);
    for (uint8_t i = 0; i < 20; ++i) {
        int32_t status = -1;
        // In each round the client calls the host and then the host calls the client. The bytes
        // differ between rounds and between directions, so an answer that reaches the wrong caller
        // is noticed.
        EXPECT_EQ(EchoOf(service, {i}, status), (std::vector<uint8_t> {i}));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(EchoOf(toClient, {i, 1}, status), (std::vector<uint8_t> {i, 1}));
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(callback->calls.load(), 20);
}

TEST_F(IpcRuntimeTest, ManyThreadsCallAndAreCalledBackAtOnce)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    constexpr int kThreads = 6;
    constexpr int kCalls = 40;
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One callback for each thread. Even threads send it again and again, while odd
            // threads send a new object in each round, so handles are created and released while
            // other calls use the same connection.
            sptr<EchoStub> callback(new EchoStub());
            for (int i = 0; i < kCalls; ++i) {
                MessageParcel data;
                MessageParcel reply;
                MessageOption option;
                // Odd threads hand over a fresh object each time: handles come and go meanwhile.
                sptr<IRemoteObject> object = (t % 2 == 1) ? sptr<IRemoteObject>(new EchoStub()) : sptr<IRemoteObject>(callback);
                data.WriteRemoteObject(object);
                data.WriteUint32(2);
                uint32_t answered = 0;
                // Both call-backs have to succeed for a round to count, so the final 6 * 40 = 240
                // stands for 480 correct calls from the host.
                if (service->SendRequest(CODE_CALL_BACK, data, reply, option) == 0 && reply.ReadUint32(answered) &&
                    answered == 2) {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), kThreads * kCalls);
    auto client = IpcRuntimeCore::Get().ClientConnection(m_path);
    ASSERT_NE(client, nullptr);
    auto deadline = std::chrono::steady_clock::now() + kBound;
    // The last releases may still be under way after the threads have been joined. A count that
    // stays above 0 means that a handle leaked during the concurrent traffic.
    while (client->ExportedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client->ExportedCount(), 0U) << "every handed-over object was given back";
}

TEST_F(IpcRuntimeTest, CallingIdentityIsThePeerWhileServing)
{
    // Outside of any request the identity is that of the process itself, with token 0.
    EXPECT_TRUE(IPCSkeleton::IsLocalCalling());
    EXPECT_EQ(IPCSkeleton::GetCallingPid(), getpid());
    EXPECT_EQ(IPCSkeleton::GetCallingTokenID(), 0U);
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    MessageParcel data;
    MessageParcel reply;
    MessageOption option;
    ASSERT_EQ(service->SendRequest(CODE_IDENTITY, data, reply, option), 0);
    int32_t pid = 0;
    uint32_t uid = 0;
    uint64_t token = 0;
    // Starts with the value that would fail, so the check below cannot pass on a variable that was
    // left untouched.
    bool local = true;
    ASSERT_TRUE(reply.ReadInt32(pid) && reply.ReadUint32(uid) && reply.ReadUint64(token) && reply.ReadBool(local));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
    // The client is in this same process, so pid and uid alone would also match a local call. The
    // token and the local flag are what show that the values came from the connection.
    EXPECT_NE(token, 0U);
    EXPECT_FALSE(local);
}

TEST_F(IpcRuntimeTest, UnknownHandleIsRefused)
{
    KivPlatform::LogCapture log;
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    MessageParcel p;
    // Handle 42 was not handed out on this new connection. The refusal has to carry the request's
    // own transaction id, or the caller could not match it.
    ASSERT_TRUE(raw.Send(RequestFrame(5, 42, CODE_ECHO, p)));
    IpcFrame::Head head;
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.txId, 5U);
    EXPECT_EQ(head.status, IPC_ERR_UNKNOWN_OBJECT);
    EXPECT_TRUE(log.Contains("request for unknown handle 42 from pid", LOG_ERROR)) << log.Dump();
}

TEST_F(IpcRuntimeTest, MalformedFramesAreRefusedAndTheConnectionKeepsServing)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        bool answered;
        const char *log;
    };
    auto lengthLies = EchoRequestFrame(21, {1});
    // Changes the low byte of the payload length to 0x40. The head now claims 64 bytes, far more
    // than this short echo carries.
    lengthLies[20] = 0x40;
    auto badKind = EchoRequestFrame(22, {1});
    badKind[0] = 7;
    auto badTable = EchoRequestFrame(23, {1});
    badTable[IpcFrame::HEAD_SIZE] = 0xFF; // object count 255
    MessageParcel withObject;
    withObject.WriteUint32(0);
    auto unknownObject = RequestFrame(24, 0, CODE_HOLD, withObject);
    {
        // One object entry naming handle 77 of the sender, which the host has never seen a proxy for:
        // it becomes a proxy; a receiver-owned handle 77 is unknown.
        std::vector<uint8_t> payload;
        // Built by hand because RequestFrame writes only empty object tables. The result replaces
        // the plain frame made above.
        IpcFrame::EncodePayload({{77, IpcFrame::OWNER_RECEIVER}}, withObject.GetData(), withObject.GetDataSize(),
                                payload);
        IpcFrame::Head h;
        h.kind = IpcFrame::KIND_REQUEST;
        h.txId = 24;
        h.code = CODE_HOLD;
        h.payloadLen = static_cast<uint32_t>(payload.size());
        unknownObject.assign(IpcFrame::HEAD_SIZE, 0);
        IpcFrame::EncodeHead(h, unknownObject.data());
        unknownObject.insert(unknownObject.end(), payload.begin(), payload.end());
    }
    // The third field says whether the host can answer at all: the 3-byte frame is too short for a
    // head and the unknown kind makes the other unusable, while the remaining cases still yield a
    // transaction id to reply to.
    const std::vector<Case> cases = {
        {"tiny", {1, 2, 3}, false, "malformed frame of 3 bytes from pid"},
        {"length lies", lengthLies, true, "payload length does not match the frame size"},
        {"bad kind", badKind, false, "unknown frame kind"},
        {"bad object table", badTable, true, "malformed payload from pid"},
        {"unknown returned handle", unknownObject, true, "names unknown handle 77, refused"},
    };
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    for (const auto &c : cases) {
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // this one.
        KivPlatform::LogCapture log;
        ASSERT_TRUE(raw.Send(c.frame)) << c.name;
        IpcFrame::Head head;
        if (c.answered) {
            ASSERT_TRUE(raw.ReadReply(head)) << c.name;
            EXPECT_LT(head.status, 0) << c.name;
        }
        // The same connection still answers a good request.
        ASSERT_TRUE(raw.Send(EchoRequestFrame(100, {9}))) << c.name;
        // Also proves that the unanswered cases stay silent: a stray reply to the bad frame would
        // be read here in place of number 100.
        ASSERT_TRUE(raw.ReadReply(head)) << c.name;
        EXPECT_EQ(head.txId, 100U) << c.name;
        EXPECT_EQ(head.status, 0) << c.name;
        EXPECT_TRUE(log.Contains(c.log, LOG_ERROR)) << c.name << "\n" << log.Dump();
    }
    sptr<IRemoteObject> other = IpcClient::Connect(m_path);
    ASSERT_NE(other, nullptr);
    int32_t status = -1;
    EXPECT_EQ(EchoOf(other, {4}, status), (std::vector<uint8_t> {4}));
    EXPECT_EQ(status, 0) << "other clients are served as before";
}

TEST_F(IpcRuntimeTest, PeerWithTooManyRequestsInFlightIsRefused)
{
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    MessageParcel empty;
    auto park = RequestFrame(0, 0, CODE_PARK, empty);
    park[1] = IpcFrame::FLAG_ONEWAY;
    // One-way park requests produce no replies, so they fill the peer's allowance and leave the
    // reply stream empty for the one answer that matters below. Those that get no thread wait in
    // the queue, and the count has to include them too.
    for (uint32_t i = 0; i < IpcConnection::MAX_IN_FLIGHT; ++i) {
        ASSERT_TRUE(raw.Send(park));
    }
    KivPlatform::LogCapture log;
    ASSERT_TRUE(raw.Send(EchoRequestFrame(900, {1})));
    IpcFrame::Head head;
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.txId, 900U);
    // The refusal has to come while everything else is still parked, so it cannot depend on a
    // handler becoming free.
    EXPECT_EQ(head.status, IPC_ERR_BUSY);
    EXPECT_TRUE(log.Contains("too many requests in flight from pid", LOG_ERROR)) << log.Dump();
    Unpark();
    // Once the parked requests are done the same peer is served again.
    bool served = false;
    // Handlers wind down some time after Unpark, so a busy answer is acceptable for a while. At
    // most 499 attempts with pauses of 10 ms give them about five seconds, and each attempt has
    // its own transaction id.
    for (uint32_t tx = 901; tx < 1400 && !served; ++tx) {
        ASSERT_TRUE(raw.Send(EchoRequestFrame(tx, {2})));
        ASSERT_TRUE(raw.ReadReply(head));
        served = head.status == 0;
        if (!served) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(IpcRuntimeTest, FramesOverTheLimitAreRefusedBothWays)
{
    KivPlatform::LogCapture log;
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    // The kernel refuses a message larger than the send buffer, so the buffer is raised to let the
    // oversized frame leave the client and reach the host's own check.
    int big = 4 * 1024 * 1024;
    setsockopt(raw.Fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    std::vector<uint8_t> bytes(270 * 1024, 0x5A);
    MessageParcel p;
    p.WriteBuffer(bytes.data(), bytes.size());
    // 24 bytes of head, 4 of table and 276480 of data make 276508 bytes, above the limit of
    // 262144. The payload length below is honest, so size is the only thing wrong with the frame.
    std::vector<uint8_t> frame(IpcFrame::HEAD_SIZE + 4 + bytes.size(), 0);
    IpcFrame::Head h;
    h.kind = IpcFrame::KIND_REQUEST;
    h.txId = 8;
    h.payloadLen = static_cast<uint32_t>(frame.size() - IpcFrame::HEAD_SIZE);
    IpcFrame::EncodeHead(h, frame.data());
    ASSERT_TRUE(raw.Send(frame)) << "the raw sender's buffer takes an oversized frame";
    IpcFrame::Head head;
    ASSERT_TRUE(raw.ReadReply(head));
    // The host has to read the head even of a frame it refuses, because the reply needs the
    // transaction id.
    EXPECT_EQ(head.txId, 8U);
    EXPECT_EQ(head.status, IPC_ERR_FRAME_TOO_LARGE);
    EXPECT_TRUE(log.Contains("frame of " + std::to_string(frame.size()) + " bytes from pid", LOG_ERROR)) << log.Dump();
    EXPECT_TRUE(log.Contains("exceeds 262144 bytes, refused", LOG_ERROR));

    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    // Starts at success, so the check below can pass only if the call really reported the error.
    int32_t status = 0;
    // 4 bytes of length plus 16 MiB - 4 fill the parcel; the object table makes it too large.
    EchoOf(service, std::vector<uint8_t>(IPC_MAX_MESSAGE_SIZE - 4, 1), status);
    EXPECT_EQ(status, IPC_ERR_FRAME_TOO_LARGE) << "the sender refuses it before the socket";
    EXPECT_TRUE(log.Contains("parcel of 16777216 bytes with 0 objects exceeds 16777216 bytes, not sent", LOG_ERROR))
        << log.Dump();
}

TEST_F(IpcRuntimeTest, ParcelsLargerThanAFrameArriveWholeBothWays)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    // The first size still fits into one frame: 262104 bytes plus 4 of length, 4 of table and 24
    // of head make 262136 of 262144. The others have to be split and joined again in both
    // directions, the last with an odd remainder.
    for (size_t size : {size_t {IPC_MAX_FRAME_SIZE - 40}, size_t {IPC_MAX_FRAME_SIZE}, size_t {1024 * 1024},
                        size_t {3 * IPC_MAX_FRAME_SIZE + 7}}) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            // Multiples of 7 alone repeat every 256 bytes. The slow second term shifts the
            // pattern, so byte 0 is 0 but byte 256 is 1, and pieces joined in the wrong order do
            // not compare equal.
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        }
        int32_t status = -1;
        EXPECT_EQ(EchoOf(service, bytes, status), bytes) << size;
        EXPECT_EQ(status, 0) << size;
    }
}

TEST_F(IpcRuntimeTest, SplitMessagesFromARawPeerAreJoinedOrRefused)
{
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    // Cuts one request into two frames that agree in every head field except the flags and the
    // length, which is what lets the host recognise them as one message.
    auto split = [](const std::vector<uint8_t> &frame, size_t cut) {
        // Two frames with the same head: the first carries FLAG_MORE and the payload up to cut.
        std::vector<uint8_t> first(frame.begin(), frame.begin() + IpcFrame::HEAD_SIZE + cut);
        std::vector<uint8_t> second(frame.begin(), frame.begin() + IpcFrame::HEAD_SIZE);
        second.insert(second.end(), frame.begin() + IpcFrame::HEAD_SIZE + cut, frame.end());
        IpcFrame::Head head;
        const char *reason = "";
        IpcFrame::DecodeFrame(frame.data(), frame.size(), head, &reason);
        head.flags |= IpcFrame::FLAG_MORE;
        head.payloadLen = static_cast<uint32_t>(cut);
        IpcFrame::EncodeHead(head, first.data());
        // The complement is computed as int, so it is cast back before it is applied to the
        // one-byte flags.
        head.flags &= static_cast<uint8_t>(~IpcFrame::FLAG_MORE);
        head.payloadLen = static_cast<uint32_t>(second.size() - IpcFrame::HEAD_SIZE);
        IpcFrame::EncodeHead(head, second.data());
        return std::make_pair(first, second);
    };
    // The payload starts with 4 bytes of table and 4 of array length, so a cut after 6 falls
    // inside the length. The request can be read only if the host joins the parts before it parses
    // them.
    auto parts = split(EchoRequestFrame(31, {1, 2, 3, 4, 5}), 6);
    ASSERT_TRUE(raw.Send(parts.first));
    ASSERT_TRUE(raw.Send(parts.second));
    IpcFrame::Head head;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(raw.ReadReply(head, &payload));
    EXPECT_EQ(head.txId, 31U);
    EXPECT_EQ(head.status, 0);
    MessageParcel p;
    p.WriteUInt8Vector({1, 2, 3, 4, 5});
    // Skips the 4-byte empty object table of the reply; the rest has to equal a parcel written
    // with the same bytes.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.end()),
              std::vector<uint8_t>(p.GetData(), p.GetData() + p.GetDataSize()));

    // A frame of another message in the middle of a split one: the split one is refused.
    KivPlatform::LogCapture log;
    // The cut at 4 is the size that the log line below names. The second part is deliberately not
    // sent.
    auto broken = split(EchoRequestFrame(32, {9, 9}), 4);
    ASSERT_TRUE(raw.Send(broken.first));
    ASSERT_TRUE(raw.Send(EchoRequestFrame(33, {8})));
    ASSERT_TRUE(raw.ReadReply(head));
    // The interrupted message is answered first, with an error under its own id. The frame that
    // interrupted it is complete in itself and has to be served as usual.
    EXPECT_EQ(head.txId, 32U);
    EXPECT_EQ(head.status, IPC_ERR_INVALID_DATA);
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.txId, 33U);
    EXPECT_EQ(head.status, 0);
    EXPECT_TRUE(log.Contains("breaks into a split message of 4 bytes, which is refused", LOG_ERROR)) << log.Dump();
}

TEST_F(IpcRuntimeTest, MessageOverTheBoundIsRefusedNamingItsSize)
{
    KivPlatform::LogCapture log;
    RawClient raw(m_path);
    ASSERT_GE(raw.Fd(), 0);
    int big = 4 * 1024 * 1024;
    setsockopt(raw.Fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    IpcFrame::Head head;
    head.kind = IpcFrame::KIND_REQUEST;
    head.txId = 41;
    head.code = CODE_ECHO;
    head.flags = IpcFrame::FLAG_MORE;
    std::vector<uint8_t> frame(IPC_MAX_FRAME_SIZE, 0);
    head.payloadLen = static_cast<uint32_t>(IpcFrame::MAX_PAYLOAD);
    IpcFrame::EncodeHead(head, frame.data());
    // A full frame carries 262120 bytes, so 16777216 / 262120 + 1 gives 65 frames and 17037800
    // bytes, the smallest number of full frames that goes over the bound.
    size_t frames = IPC_MAX_MESSAGE_SIZE / IpcFrame::MAX_PAYLOAD + 1;
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_TRUE(raw.Send(frame)) << i;
    }
    // An empty frame without FLAG_MORE ends the message. The log has to name the whole size sent,
    // so the host has to go on counting after the bound is passed instead of reporting at the
    // first excess.
    head.flags = 0;
    head.payloadLen = 0;
    IpcFrame::EncodeHead(head, frame.data());
    frame.resize(IpcFrame::HEAD_SIZE);
    ASSERT_TRUE(raw.Send(frame));
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.txId, 41U);
    EXPECT_EQ(head.status, IPC_ERR_FRAME_TOO_LARGE);
    std::string text = "message of " + std::to_string(frames * IpcFrame::MAX_PAYLOAD) + " bytes from pid";
    EXPECT_TRUE(log.Contains(text, LOG_ERROR)) << log.Dump();
    EXPECT_TRUE(log.Contains("exceeds 16777216 bytes, refused", LOG_ERROR));
    // Shows that the refused message has been consumed to its end: a leftover state would make
    // this request part of it.
    ASSERT_TRUE(raw.Send(EchoRequestFrame(42, {1})));
    ASSERT_TRUE(raw.ReadReply(head));
    EXPECT_EQ(head.status, 0) << "the connection goes on";
}

TEST_F(IpcRuntimeTest, PeerWithManySlowRequestsDoesNotStarveOthers)
{
    RawClient slow(m_path);
    ASSERT_GE(slow.Fd(), 0);
    MessageParcel empty;
    // Has to be more than one connection's share of threads, so that some requests queue, and has
    // to stay within the in-flight limit, or some of the replies would be IPC_ERR_BUSY instead of
    // 0.
    constexpr uint32_t kSlow = 200;
    // Starts at 1 because a synchronous request with transaction id 0 is refused.
    for (uint32_t tx = 1; tx <= kSlow; ++tx) {
        ASSERT_TRUE(slow.Send(RequestFrame(tx, 0, CODE_PARK, empty)));
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Only when the slow peer occupies its full share does the call from the other client say
        // anything about starvation.
        ASSERT_TRUE(m_cv.wait_for(lock, kBound, [this] { return m_parked >= IpcRuntimeCore::THREADS_PER_CONNECTION; }));
    }
    sptr<IRemoteObject> other = IpcClient::Connect(m_path);
    ASSERT_NE(other, nullptr);
    int32_t status = -1;
    // A one-second wait: the other client's call must not queue behind the parked ones.
    EXPECT_EQ(EchoOf(other, {6}, status, 1), (std::vector<uint8_t> {6}));
    EXPECT_EQ(status, 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An exact comparison: fewer would mean an unused share and more would mean that the limit
        // leaks. The remaining requests are still queued.
        EXPECT_EQ(m_parked, IpcRuntimeCore::THREADS_PER_CONNECTION) << "the slow peer holds only its share";
    }
    Unpark();
    IpcFrame::Head head;
    // The queued requests run as well once the flag is set, so all 200 are answered. Their order
    // is left open, so no transaction id is checked.
    for (uint32_t i = 0; i < kSlow; ++i) {
        ASSERT_TRUE(slow.ReadReply(head)) << i;
        EXPECT_EQ(head.status, 0);
    }
}

TEST_F(IpcRuntimeTest, QueuedRequestsOfAClosedPeerAreDiscarded)
{
    KivPlatform::LogCapture log;
    {
        RawClient slow(m_path);
        ASSERT_GE(slow.Fd(), 0);
        MessageParcel empty;
        auto park = RequestFrame(0, 0, CODE_PARK, empty);
        park[1] = IpcFrame::FLAG_ONEWAY;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(slow.Send(park));
        }
        ASSERT_TRUE(slow.Send(RequestFrame(7, 0, CODE_PARK, empty)));
        // Closes only the sending side: the host sees the end of the stream after the last frame,
        // while the descriptor itself stays open until the block ends.
        shutdown(slow.Fd(), SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!log.Contains("queued requests of pid") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // 50 one-way requests and one synchronous request make 51. Those already running stay parked
    // because nothing has called Unpark yet, so exactly the rest is discarded; with a share of 4,
    // for example, that would be 47.
    std::string expect = std::to_string(51 - IpcRuntimeCore::THREADS_PER_CONNECTION) + " queued requests of pid";
    EXPECT_TRUE(log.Contains(expect, LOG_INFO)) << log.Dump();
}

// A client object that calls the service back from inside the host's call to it.
class CallingBackStub : public IPCObjectStub {
public:
    explicit CallingBackStub(sptr<IRemoteObject> service) : m_service(std::move(service)) {}
    int32_t OnRemoteRequest(uint32_t, MessageParcel &, MessageParcel &reply, MessageOption &) override
    {
        int32_t status = -1;
        // The nested wait of 3 seconds is shorter than the 5 seconds the host allows for the outer
        // call. If the nested call gets stuck, the handler can still answer false before the host
        // gives the client up.
        auto back = EchoOf(m_service, {0x4E}, status, 3);
        return reply.WriteBool(status == 0 && back == std::vector<uint8_t> {0x4E}) ? 0 : IPC_ERR_INVALID_DATA;
    }

private:
    sptr<IRemoteObject> m_service;
};

TEST_F(IpcRuntimeTest, CallFromInsideACallbackIsServedBesideTheCallersShare)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    {
        MessageParcel data;
        MessageParcel reply;
        MessageOption option;
        data.WriteRemoteObject(sptr<IRemoteObject>(new CallingBackStub(service)));
        ASSERT_EQ(service->SendRequest(CODE_HOLD, data, reply, option), 0);
    }
    sptr<IRemoteObject> callback = Held(0);
    ASSERT_NE(callback, nullptr);
    // More parked requests than the host has IPC threads: its share is taken, the rest wait.
    MessageParcel none;
    MessageParcel ignored;
    MessageOption oneway(MessageOption::TF_ASYNC);
    // One-way, so this thread does not block on them. They belong to the same connection as the
    // nested call and keep its share of threads busy.
    for (size_t i = 0; i < IpcRuntimeCore::IPC_THREADS + 2; ++i) {
        ASSERT_EQ(service->SendRequest(CODE_PARK, none, ignored, oneway), 0);
    }
    // The host calls the client (as a delivery would); the client calls back from inside it.
    MessageParcel data;
    MessageParcel reply;
    MessageOption option(MessageOption::TF_SYNC, 5);
    // The chain is host to client and back to the host. Were the inner request queued behind the
    // parked ones, neither side could go on until a wait ran out, so a request made while serving
    // the host's own call has to run outside the share.
    ASSERT_EQ(callback->SendRequest(1, data, reply, option), 0);
    bool ok = false;
    EXPECT_TRUE(reply.ReadBool(ok) && ok) << "the nested call was answered";
    Unpark();
}

TEST_F(IpcRuntimeTest, ConnectionsBeyondTheBoundAreRefusedAndOthersKeepTheirs)
{
    std::string path = m_dir + "/bounded.sock";
    IpcServer bounded;
    // Set before Start, so the bound already holds for the first connection.
    bounded.SetMaxConnections(2);
    ASSERT_TRUE(bounded.Start(path, [](uint32_t, MessageParcel &data, MessageParcel &reply, MessageOption &) {
        std::vector<uint8_t> bytes;
        return data.ReadUInt8Vector(&bytes) && reply.WriteUInt8Vector(bytes) ? 0 : IPC_ERR_INVALID_DATA;
    }));
    KivPlatform::LogCapture log;
    RawClient first(path);
    RawClient second(path);
    IpcFrame::Head head;
    // Connecting can succeed before the server has accepted. An answered echo proves that both
    // connections are counted before the third one arrives.
    for (RawClient *c : {&first, &second}) {
        ASSERT_TRUE(c->Send(EchoRequestFrame(1, {1})));
        ASSERT_TRUE(c->ReadReply(head));
        EXPECT_EQ(head.status, 0);
    }
    RawClient third(path);
    // The connect itself succeeds even though the server turns the client away; the refusal shows
    // only as the end of the stream in the recv below.
    ASSERT_GE(third.Fd(), 0);
    uint8_t byte = 0;
    timeval tv {5, 0};
    setsockopt(third.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(recv(third.Fd(), &byte, 1, 0), 0) << "closed at once";
    EXPECT_TRUE(log.Contains("connection from pid " + std::to_string(getpid()) +
                                 " refused: 2 connections open, at most 2",
                             LOG_ERROR))
        << log.Dump();
    // The refusal must not cost the first two their places, so both are used once more.
    for (RawClient *c : {&first, &second}) {
        ASSERT_TRUE(c->Send(EchoRequestFrame(2, {2})));
        ASSERT_TRUE(c->ReadReply(head));
        EXPECT_EQ(head.status, 0) << "those connected are served as before";
    }
    bounded.Stop();
}

TEST_F(IpcRuntimeTest, ServerKilledMidCallGivesErrorAndRunsRecipients)
{
    // A socket of its own, because the server that is going to die has to be another process and
    // not the one running the test.
    std::string path = m_dir + "/peer.sock";
    sptr<IRemoteObject> peer = SpawnServer(path);
    ASSERT_NE(peer, nullptr);
    sptr<Recipient> recipient(new Recipient());
    ASSERT_TRUE(peer->AddDeathRecipient(recipient));
    int32_t status = -1;
    // A normal call first, so that the failure below can be put down to the exit and not to a peer
    // that did not work in the first place.
    EchoOf(peer, {1}, status);
    ASSERT_EQ(status, 0);
    EchoOf(peer, {1}, status, MessageOption::TF_WAIT_TIME, 2); // the peer exits while serving
    EXPECT_EQ(status, IPC_ERR_DEAD_OBJECT);
    ASSERT_TRUE(recipient->WaitDeaths(1));
    EXPECT_EQ(recipient->Died()[0], peer.GetRefPtr());
    EXPECT_TRUE(peer->IsObjectDead());
    // The second call meets an object already known to be dead and has to fail in the same way.
    EchoOf(peer, {1}, status);
    EXPECT_EQ(status, IPC_ERR_DEAD_OBJECT);
    EXPECT_FALSE(peer->AddDeathRecipient(recipient)) << "nothing attaches to a dead object";
}

TEST_F(IpcRuntimeTest, ClientKilledDuringCallbackGivesErrorAndRunsRecipients)
{
    pid_t child = Spawn({"client", m_path, "die"});
    // The child has handed over its object by now, so both the object and the pid of its owner
    // have been recorded.
    ASSERT_TRUE(WaitHeld(1));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_holderPids[0], child) << "the calling pid is the peer process";
    }
    sptr<IRemoteObject> callback = Held(0);
    sptr<Recipient> recipient(new Recipient());
    ASSERT_TRUE(callback->AddDeathRecipient(recipient));
    ASSERT_TRUE(callback->AddDeathRecipient(recipient)) << "attached twice, as the registry does";
    int32_t status = 0;
    EchoOf(callback, {1}, status);
    EXPECT_EQ(status, IPC_ERR_DEAD_OBJECT);
    // Two attachments of one recipient have to give two notices; merging them would leave this
    // waiting until kBound.
    ASSERT_TRUE(recipient->WaitDeaths(2));
    EXPECT_EQ(recipient->Died()[0], callback.GetRefPtr());
}

TEST_F(IpcRuntimeTest, StuckClientCostsOneWaitAndOthersKeepBeingServed)
{
    Spawn({"client", m_path, "hang"});
    // Each peer is waited for before the next one starts, which fixes the indexes: 0 is the stuck
    // client and 1 the healthy one.
    ASSERT_TRUE(WaitHeld(1));
    sptr<IRemoteObject> stuck = Held(0);
    Spawn({"client", m_path, "ok"});
    ASSERT_TRUE(WaitHeld(2));
    sptr<IRemoteObject> healthy = Held(1);
    sptr<Recipient> recipient(new Recipient());
    ASSERT_TRUE(stuck->AddDeathRecipient(recipient));

    KivPlatform::LogCapture log;
    int32_t status = 0;
    // Waits one second at most. Running out of that time is also what marks the peer as dead, so
    // the recipients run without the process having ended.
    EchoOf(stuck, {1}, status, 1);
    EXPECT_EQ(status, IPC_ERR_TIMED_OUT);
    EXPECT_TRUE(log.Contains("did not answer code 1 within 1 s, treated as dead", LOG_ERROR)) << log.Dump();
    ASSERT_TRUE(recipient->WaitDeaths(1));
    EchoOf(stuck, {1}, status, 1);
    EXPECT_EQ(status, IPC_ERR_DEAD_OBJECT) << "no second wait for a peer given up";
    EXPECT_EQ(EchoOf(healthy, {7, 7}, status), (std::vector<uint8_t> {7, 7}));
    EXPECT_EQ(status, 0);
}

TEST_F(IpcRuntimeTest, CallerWhoseCallbackIsStuckIsGivenUpByTheHostNotTheOtherWay)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    sptr<BlockingStub> stuck(new BlockingStub());
    KivPlatform::LogCapture log;
    MessageParcel data;
    MessageParcel reply;
    // Both waits are one second: the host's wait on the callback starts later, and must decide.
    MessageOption option(MessageOption::TF_SYNC, 1);
    data.WriteRemoteObject(sptr<IRemoteObject>(stuck));
    // The first value is the number of call-backs, the second the seconds the host waits for each.
    data.WriteUint32(1);
    data.WriteUint32(1);
    // The host gives up on the callback after its second and closes the connection, and that ends
    // this call. IPC_ERR_TIMED_OUT here would mean that the client had judged the host first,
    // although the host was only waiting for the client.
    int32_t status = service->SendRequest(CODE_CALL_BACK, data, reply, option);
    // Lets the blocked handler return now instead of sleeping on until kBound.
    stuck->Release();
    EXPECT_EQ(status, IPC_ERR_DEAD_OBJECT) << "the host closed the connection of the stuck caller";
    // The host's thread records its status just after closing; the caller may see the close first.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (m_lastCallBackStatus.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_lastCallBackStatus.load(), IPC_ERR_TIMED_OUT) << "the host's call-back ran out";
    // Exactly one message: only one of the two sides may declare the other dead.
    EXPECT_EQ(log.Count("within 1 s, treated as dead", LOG_ERROR), 1U) << log.Dump();
}

TEST_F(IpcRuntimeTest, ServerStopClosesClientsAndRunsTheirRecipients)
{
    sptr<IRemoteObject> service = IpcClient::Connect(m_path);
    ASSERT_NE(service, nullptr);
    sptr<Recipient> recipient(new Recipient());
    ASSERT_TRUE(service->AddDeathRecipient(recipient));
    // Removal works once for one attachment, and the second attempt finds nothing. The recipient
    // is then attached again, so that there is someone to notify when the server stops.
    EXPECT_TRUE(service->RemoveDeathRecipient(recipient));
    EXPECT_FALSE(service->RemoveDeathRecipient(recipient));
    ASSERT_TRUE(service->AddDeathRecipient(recipient));
    m_server.Stop();
    ASSERT_TRUE(recipient->WaitDeaths(1));
    struct stat st {};
    EXPECT_NE(stat(m_path.c_str(), &st), 0) << "the socket file is removed";
    KivPlatform::LogCapture log;
    // Connect must not hand out the old proxy for this path, whose connection has died; it has to
    // try again and fail.
    EXPECT_EQ(IpcClient::Connect(m_path), nullptr);
    EXPECT_TRUE(log.Contains("cannot connect to " + m_path, LOG_ERROR));
}

TEST_F(IpcRuntimeTest, PeerGivenUpFromOutsideIsTreatedAsDead)
{
    Spawn({"client", m_path, "hang"});
    ASSERT_TRUE(WaitHeld(1));
    sptr<IRemoteObject> stuck = Held(0);
    Spawn({"client", m_path, "ok"});
    ASSERT_TRUE(WaitHeld(2));
    sptr<IRemoteObject> healthy = Held(1);
    sptr<Recipient> recipient(new Recipient());
    ASSERT_TRUE(stuck->AddDeathRecipient(recipient));
    std::atomic<int32_t> callStatus {0};
    // Uses the default wait, so a call that merely ran out of time could be told from one that was
    // cut short.
    std::thread call([&] {
        int32_t status = 0;
        EchoOf(stuck, {1}, status);
        callStatus = status;
    });
    sptr<IRemoteObject> local(new EchoStub());
    EXPECT_FALSE(IpcGiveUpPeer(local)) << "an object of this process has no peer";
    // May come before or after the other thread has sent its request. In both orders the call has
    // to fail, which is why the checks below rule out success and a timeout but name no exact
    // code.
    EXPECT_TRUE(IpcGiveUpPeer(stuck));
    // The call on it fails (it does not wait out its time), its recipients run, the other peer is
    // served as before.
    call.join();
    EXPECT_NE(callStatus.load(), 0);
    EXPECT_NE(callStatus.load(), IPC_ERR_TIMED_OUT);
    ASSERT_TRUE(recipient->WaitDeaths(1));
    EXPECT_TRUE(stuck->IsObjectDead());
    int32_t status = 0;
    EXPECT_EQ(EchoOf(healthy, {7, 7}, status), (std::vector<uint8_t> {7, 7}));
    EXPECT_EQ(status, 0);
}
