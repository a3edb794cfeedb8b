#include "ipc_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc_log.h"
#include "ipc_object_proxy.h"
#include "ipc_read_watch.h"
#include "ipc_runtime_core.h"
#include "ipc_skeleton.h"
#include "ipc_socket.h"
#include "ipc_types.h"

namespace OHOS {

namespace {
std::atomic<uint64_t> g_nextToken {1};
// The connection whose request this thread serves, so that calls made meanwhile are marked nested.
thread_local const IpcConnection *t_serving = nullptr;
// The connection this thread reads as its reader, which may hand it a request to serve.
thread_local const IpcConnection *t_reading = nullptr;

// A thread's send buffer, given back after a large message so that it keeps no more than this.
constexpr size_t SCRATCH_KEEP = 64 * 1024;
// Parcels kept for the next call; a bigger one is given back, so a rare big call costs no memory later.
constexpr size_t PARCEL_KEEP = 4 * 1024;
struct ScratchTrim {
    std::vector<uint8_t> &buffer;
    ~ScratchTrim()
    {
        if (buffer.capacity() > SCRATCH_KEEP) {
            std::vector<uint8_t>().swap(buffer);
        }
    }
};

// The reply parcel of the outermost request a thread serves keeps its room for the next one.
thread_local MessageParcel t_reply;
thread_local bool t_replyTaken = false;

class ReplyParcel {
public:
    ReplyParcel() : m_parcel(t_replyTaken ? &m_own : &t_reply)
    {
        t_replyTaken = true;
    }
    ~ReplyParcel()
    {
        if (m_parcel != &t_reply) {
            return;
        }
        if (t_reply.GetDataCapacity() > PARCEL_KEEP) {
            t_reply.FreeData();
        } else {
            t_reply.ClearData();
        }
        t_replyTaken = false;
    }
    ReplyParcel(const ReplyParcel &) = delete;
    ReplyParcel &operator=(const ReplyParcel &) = delete;
    MessageParcel &Get() { return *m_parcel; }

private:
    MessageParcel m_own;
    MessageParcel *m_parcel;
};

bool SameMessage(const IpcFrame::Head &a, const IpcFrame::Head &b)
{
    constexpr uint8_t mask = static_cast<uint8_t>(~IpcFrame::FLAG_MORE);
    return a.kind == b.kind && (a.flags & mask) == (b.flags & mask) && a.txId == b.txId && a.handle == b.handle &&
           a.code == b.code && a.status == b.status;
}
} // namespace

std::shared_ptr<IpcConnection> IpcConnection::Create(int fd, const sptr<IRemoteObject> &service, const void *owner)
{
    std::shared_ptr<IpcConnection> connection(new (std::nothrow) IpcConnection(fd, service, owner));
    if (connection == nullptr) {
        IPC_LOGE("connection allocation failed");
        close(fd);
        return nullptr;
    }
    // Mapped, not filled: a connection costs memory only as far as its largest frame reached.
    void *buffer = mmap(nullptr, IPC_MAX_FRAME_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    connection->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (buffer == MAP_FAILED || connection->m_wakeFd < 0) {
        IPC_LOGE("connection buffers failed: %s", strerror(errno));
        if (buffer != MAP_FAILED) {
            munmap(buffer, IPC_MAX_FRAME_SIZE);
        }
        return nullptr;
    }
    connection->m_rxBuffer = static_cast<uint8_t *>(buffer);
    return connection;
}

IpcConnection::IpcConnection(int fd, const sptr<IRemoteObject> &service, const void *owner)
    : m_fd(fd), m_owner(owner), m_token(g_nextToken.fetch_add(1))
{
    m_handles.SetService(service);
    if (!IpcSocket::PeerCredentials(fd, m_peerPid, m_peerUid)) {
        m_peerPid = -1;
        m_peerUid = static_cast<uid_t>(-1);
    }
}

IpcConnection::~IpcConnection()
{
    IpcReadWatch::Get().Forget(m_token);
    if (m_rxBuffer != nullptr) {
        munmap(m_rxBuffer, IPC_MAX_FRAME_SIZE);
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool IpcConnection::Start()
{
    // Nobody reads until a frame arrives or the first call reads its own reply.
    bool reading = false;
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        Park();
        reading = m_parked || m_readerPresent;
    }
    if (!reading) {
        IPC_LOGE("no IPC thread to read the connection to pid %d", static_cast<int>(m_peerPid));
        OnClosed();
    }
    return reading;
}

bool IpcConnection::PostReader()
{
    std::shared_ptr<IpcConnection> self = shared_from_this();
    return IpcRuntimeCore::Get().PostReader([self] { self->ReaderLoop(); });
}

// Runs on an IPC thread until the socket closes or the reading passes to a caller or the watch.
void IpcConnection::ReaderLoop()
{
    while (AwaitReadTurn()) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            IPC_LOGE("poll of pid %d failed: %s", static_cast<int>(m_peerPid), strerror(errno));
            shutdown(m_fd, SHUT_RDWR);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)read(m_wakeFd, &count, sizeof(count));
        }
        if (!TakeReadTurn()) {
            return;
        }
        t_reading = this;
        if (ready > 0 && fds[0].revents != 0) {
            // A close is seen by the next turn.
            (void)ReadOne();
        }
        t_reading = nullptr;
        if (!m_haveHandoff) {
            EndReadTurn();
            continue;
        }
        QueuedRequest mine = std::move(m_handoff);
        m_handoff = QueuedRequest();
        m_haveHandoff = false;
        ParkToServe();
        if (!ServeOwn(std::move(mine))) {
            return;
        }
    }
}

bool IpcConnection::ReadOne(bool wait)
{
    bool truncated = false;
    ssize_t got = IpcSocket::Receive(m_fd, m_rxBuffer, IPC_MAX_FRAME_SIZE, truncated, !wait);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
    }
    if (got == 0 || (got < 0 && errno == ECONNRESET)) {
        IPC_LOGI("connection to pid %d closed", static_cast<int>(m_peerPid));
        OnClosed();
        return false;
    }
    if (got < 0) {
        IPC_LOGE("receive from pid %d failed: %s", static_cast<int>(m_peerPid), strerror(errno));
        OnClosed();
        return false;
    }
    if (truncated) {
        IPC_LOGE("frame of %zd bytes from pid %d exceeds %u bytes, refused", got, static_cast<int>(m_peerPid),
                 IPC_MAX_FRAME_SIZE);
        RefuseRequest(m_rxBuffer, IPC_MAX_FRAME_SIZE, IPC_ERR_FRAME_TOO_LARGE);
        return true;
    }
    HandleFrame(m_rxBuffer, static_cast<size_t>(got));
    return true;
}

void IpcConnection::OnClosed()
{
    if (m_closedSeen.exchange(true)) {
        return;
    }
    m_alive.store(false);
    shutdown(m_fd, SHUT_RDWR);
    m_pending.FailAll(IPC_ERR_DEAD_OBJECT);
    DiscardQueued();
    ResetAssembly();
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_readClosed = true;
        (void)Unpark();
    }
    m_readCv.notify_all();
    IpcRuntimeCore::Get().PostDeath(shared_from_this());
}

bool IpcConnection::AwaitReadTurn()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    // A caller reading its own reply parks the connection or hands it on when it is done.
    if (m_callerReading || m_readClosed) {
        m_readerPresent = false;
        return false;
    }
    m_readerPolling = true;
    return true;
}

bool IpcConnection::TakeReadTurn()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    m_readerPolling = false;
    if (m_callerReading || m_readClosed) {
        m_readerPresent = false;
        return false;
    }
    m_readerActive = true;
    return true;
}

void IpcConnection::EndReadTurn()
{
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_readerActive = false;
    }
    m_readCv.notify_all();
}

// No successor is woken for the reading: while the request runs, only a frame that arrives
// before it ends costs a wake (of the read watch, then of a new reader).
void IpcConnection::ParkToServe()
{
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_readerActive = false;
        m_readerPresent = false;
        Park();
    }
    m_readCv.notify_all();
}

bool IpcConnection::ServeOwn(QueuedRequest request)
{
    OwnServing own;
    own.counted = request.counted;
    ServeRequest(request.head, *request.data, &own);
    KeepParcel(request.data);
    return own.readsOn;
}

std::shared_ptr<MessageParcel> IpcConnection::TakeParcel()
{
    {
        std::lock_guard<std::mutex> lock(m_spareMutex);
        if (m_spareParcel != nullptr) {
            return std::move(m_spareParcel);
        }
    }
    return std::shared_ptr<MessageParcel>(new (std::nothrow) MessageParcel());
}

void IpcConnection::KeepParcel(std::shared_ptr<MessageParcel> &parcel)
{
    if (parcel == nullptr || parcel.use_count() != 1 || parcel->GetDataCapacity() > PARCEL_KEEP) {
        parcel.reset();
        return;
    }
    parcel->ClearData();
    std::lock_guard<std::mutex> lock(m_spareMutex);
    if (m_spareParcel == nullptr) {
        m_spareParcel = std::move(parcel);
    }
}

// Before the reply: the next request may arrive as soon as it is out, and this thread is then
// at the socket with nothing left to do. (Should the send wait for a peer that does not drain
// its socket, that peer's frames wait as long; the send wait bounds it.)
void IpcConnection::FinishOwnServing(OwnServing &own)
{
    m_inFlight.fetch_sub(1);
    IpcRuntimeCore::Get().ReleaseThread();
    if (own.counted) {
        ServeNext();
    }
    own.readsOn = ResumeAfterServing();
}

bool IpcConnection::ResumeAfterServing()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (m_readerPresent || m_callerReading || m_readClosed || !Unpark()) {
        return false;
    }
    m_readerPresent = true;
    return true;
}

void IpcConnection::Park()
{
    if (m_readClosed || m_callerReading || m_readerPresent || m_parked) {
        return;
    }
    m_parked = true;
    if (IpcReadWatch::Get().Arm(shared_from_this(), m_fd, m_token)) {
        return;
    }
    // Without the watch the connection keeps a reader of its own.
    m_parked = false;
    m_readerPresent = PostReader();
    if (!m_readerPresent) {
        IPC_LOGE("nobody can read the connection to pid %d; it is closed", static_cast<int>(m_peerPid));
        shutdown(m_fd, SHUT_RDWR);
    }
}

bool IpcConnection::Unpark()
{
    if (!m_parked) {
        return false;
    }
    m_parked = false;
    IpcReadWatch::Get().Disarm(m_fd, m_token);
    return true;
}

void IpcConnection::OnParkedReadable()
{
    bool posted = true;
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        if (!m_parked || m_readClosed) {
            return;
        }
        m_parked = false;
        posted = PostReader();
        m_readerPresent = posted;
    }
    if (!posted) {
        IPC_LOGE("no IPC thread to read pid %d; the connection is closed", static_cast<int>(m_peerPid));
        OnClosed();
    }
}

void IpcConnection::EnsureReader()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (m_readerPresent || m_callerReading || m_readClosed || !Unpark()) {
        return;
    }
    m_readerPresent = PostReader();
    if (!m_readerPresent) {
        IPC_LOGE("no IPC thread to read pid %d; its calls wait for the watch", static_cast<int>(m_peerPid));
        Park();
    }
}

// Only when no other call waits: a second caller would otherwise have to be woken by the first.
// kick: the reader sits in poll and must be asked to step aside (KickReader). The watch lets go
// before the send: a reply that came first would wake it for nothing (the woken peer often runs
// at once on the caller's CPU and answers before the caller is back).
bool IpcConnection::BeginOwnRead(bool &kick)
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    kick = false;
    if (m_callerReading || m_readClosed || m_pending.Count() != 1) {
        return false;
    }
    m_callerReading = true;
    (void)Unpark();
    kick = m_readerPolling;
    return true;
}

void IpcConnection::KickReader()
{
    uint64_t one = 1;
    (void)write(m_wakeFd, &one, sizeof(one));
}

// Calls that began meanwhile wait for a reader; otherwise nobody reads until the next frame.
void IpcConnection::EndOwnRead()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    m_callerReading = false;
    if (m_readerPresent || m_readClosed) {
        return;
    }
    if (m_pending.Count() == 0) {
        Park();
        return;
    }
    m_readerPresent = PostReader();
    if (!m_readerPresent) {
        IPC_LOGE("no IPC thread to read pid %d; its calls wait for the watch", static_cast<int>(m_peerPid));
        Park();
    }
}

// Reads the connection until this call's reply has come (handling whatever else arrives) or the
// call's deadline passes; false on the deadline.
bool IpcConnection::WaitOwnReply(uint32_t txId, Clock::time_point start, int waitSeconds, int32_t &status,
                                 MessageParcel &reply)
{
    {
        std::unique_lock<std::mutex> lock(m_readMutex);
        m_readCv.wait(lock, [this] { return !m_readerActive; });
    }
    bool done = false;
    for (;;) {
        if (m_pending.TryTake(txId, status, reply)) {
            done = true;
            break;
        }
        Clock::time_point now = Clock::now();
        Clock::time_point deadline = CallDeadline(start, waitSeconds);
        if (deadline <= now) {
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (left > OWN_READ_SLICE_SECONDS * 1000LL) {
            // A blocking receive, no poll before it: it returns within the slice, before the deadline.
            if (!ReadOne(true)) {
                done = m_pending.TryTake(txId, status, reply);
                break;
            }
            continue;
        }
        pollfd fd {m_fd, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0 && !ReadOne()) {
            done = m_pending.TryTake(txId, status, reply);
            break;
        }
    }
    if (!done) {
        m_pending.Cancel(txId);
    }
    EndOwnRead();
    return done;
}

void IpcConnection::HandleFrame(const uint8_t *data, size_t size)
{
    IpcFrame::Head head;
    const char *reason = "";
    if (!IpcFrame::DecodeFrame(data, size, head, &reason)) {
        IPC_LOGE("malformed frame of %zu bytes from pid %d refused: %s", size, static_cast<int>(m_peerPid), reason);
        RefuseRequest(data, size, IPC_ERR_INVALID_DATA);
        return;
    }
    const uint8_t *payload = data + IpcFrame::HEAD_SIZE;
    if ((head.flags & IpcFrame::FLAG_MORE) != 0 || m_assembly.active) {
        AssembleFrame(head, payload);
        return;
    }
    HandleMessage(head, payload);
}

void IpcConnection::AssembleFrame(const IpcFrame::Head &head, const uint8_t *payload)
{
    bool more = (head.flags & IpcFrame::FLAG_MORE) != 0;
    if (m_assembly.active && !SameMessage(m_assembly.head, head)) {
        IPC_LOGE("frame from pid %d breaks into a split message of %zu bytes, which is refused",
                 static_cast<int>(m_peerPid), m_assembly.total);
        RefuseMessage(m_assembly.head, IPC_ERR_INVALID_DATA);
        ResetAssembly();
        if (!more) {
            HandleMessage(head, payload);
            return;
        }
    }
    if (!m_assembly.active) {
        m_assembly.active = true;
        m_assembly.head = head;
        m_assembly.total = 0;
    }
    m_assembly.total += head.payloadLen;
    // Past the bound the rest is only counted, so the refusal can name the size.
    if (m_assembly.total <= IpcFrame::MAX_MESSAGE_PAYLOAD) {
        m_assembly.payload.insert(m_assembly.payload.end(), payload, payload + head.payloadLen);
    } else {
        std::vector<uint8_t>().swap(m_assembly.payload);
    }
    if (more) {
        return;
    }
    IpcFrame::Head whole = m_assembly.head;
    whole.flags = static_cast<uint8_t>(whole.flags & ~IpcFrame::FLAG_MORE);
    if (m_assembly.total > IpcFrame::MAX_MESSAGE_PAYLOAD) {
        IPC_LOGE("message of %zu bytes from pid %d exceeds %u bytes, refused", m_assembly.total,
                 static_cast<int>(m_peerPid), IPC_MAX_MESSAGE_SIZE);
        RefuseMessage(whole, IPC_ERR_FRAME_TOO_LARGE);
        ResetAssembly();
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.swap(m_assembly.payload);
    whole.payloadLen = static_cast<uint32_t>(bytes.size());
    ResetAssembly();
    HandleMessage(whole, bytes.data());
}

void IpcConnection::ResetAssembly()
{
    m_assembly.active = false;
    m_assembly.total = 0;
    std::vector<uint8_t>().swap(m_assembly.payload);
}

// A refused synchronous request gets its status; a refused reply still ends the call waiting for it.
void IpcConnection::RefuseMessage(const IpcFrame::Head &head, int32_t status)
{
    if (head.kind == IpcFrame::KIND_REQUEST && (head.flags & IpcFrame::FLAG_ONEWAY) == 0) {
        SendReply(head.txId, status, nullptr);
    } else if (head.kind == IpcFrame::KIND_REPLY) {
        (void)m_pending.Complete(head.txId, status, nullptr, 0, {});
    }
}

void IpcConnection::HandleMessage(const IpcFrame::Head &head, const uint8_t *payload)
{
    switch (head.kind) {
        case IpcFrame::KIND_REQUEST:
            HandleRequest(head, payload);
            break;
        case IpcFrame::KIND_REPLY: {
            // Objects are resolved here, before any later frame (a release) is looked at.
            std::vector<sptr<IRemoteObject>> objects;
            const uint8_t *bytes = nullptr;
            size_t byteCount = 0;
            int32_t unpacked = UnpackObjects(payload, head.payloadLen, objects, &bytes, &byteCount);
            bool known = unpacked == ERR_NONE
                             ? m_pending.Complete(head.txId, head.status, bytes, byteCount, std::move(objects))
                             : m_pending.Complete(head.txId, unpacked, nullptr, 0, {});
            if (!known) {
                IPC_LOGW("reply for unknown or expired transaction %u from pid %d dropped", head.txId,
                         static_cast<int>(m_peerPid));
            }
            break;
        }
        case IpcFrame::KIND_RELEASE:
            m_handles.ReleaseExported(head.handle, head.code);
            break;
        default:
            break;
    }
}

void IpcConnection::HandleRequest(const IpcFrame::Head &head, const uint8_t *payload)
{
    bool oneway = (head.flags & IpcFrame::FLAG_ONEWAY) != 0;
    std::shared_ptr<MessageParcel> data = TakeParcel();
    int32_t status = data != nullptr ? UnpackParcel(payload, head.payloadLen, *data) : IPC_ERR_NO_MEMORY;
    if (status != ERR_NONE) {
        if (!oneway) {
            SendReply(head.txId, status, nullptr);
        }
        return;
    }
    if (m_inlineServing.load()) {
        ServeRequest(head, *data);
        KeepParcel(data);
        return;
    }
    // One peer must not queue without bound on the IPC threads that serve every peer.
    if (m_inFlight.fetch_add(1) >= MAX_IN_FLIGHT) {
        m_inFlight.fetch_sub(1);
        IPC_LOGE("too many requests in flight from pid %d, code %u refused", static_cast<int>(m_peerPid), head.code);
        if (!oneway) {
            SendReply(head.txId, IPC_ERR_BUSY, nullptr);
        }
        return;
    }
    // A call back from inside our own call to this peer must not wait behind its other requests.
    bool nested = (head.flags & IpcFrame::FLAG_NESTED) != 0 && m_pending.Count() > 0;
    if (!Schedule({head, data, !nested}, nested)) {
        m_inFlight.fetch_sub(1);
        IPC_LOGE("no IPC thread for request code %u", head.code);
        if (!oneway) {
            SendReply(head.txId, IPC_ERR_NO_MEMORY, nullptr);
        }
    }
}

bool IpcConnection::Schedule(QueuedRequest request, bool nested)
{
    if (!nested) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_running >= IpcRuntimeCore::THREADS_PER_CONNECTION) {
            m_queued.push_back(std::move(request));
            return true;
        }
        ++m_running;
    }
    // The reader serves it itself, once another IPC thread has taken over the reading: no hand-off
    // between the frame arriving and the request running.
    if (t_reading == this && !m_haveHandoff && IpcRuntimeCore::Get().TryClaimThread()) {
        m_handoff = std::move(request);
        m_haveHandoff = true;
        return true;
    }
    if (RunOnPool(std::move(request), !nested)) {
        return true;
    }
    if (!nested) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        --m_running;
    }
    return false;
}

bool IpcConnection::RunOnPool(QueuedRequest request, bool counted)
{
    std::shared_ptr<IpcConnection> self = shared_from_this();
    return IpcRuntimeCore::Get().PostRequest([self, request = std::move(request), counted]() mutable {
        self->ServeRequest(request.head, *request.data);
        self->KeepParcel(request.data);
        self->m_inFlight.fetch_sub(1);
        if (counted) {
            self->ServeNext();
        }
    });
}

// The thread just freed goes back to the pool; the connection's next request queues there anew,
// behind what other peers have waiting.
void IpcConnection::ServeNext()
{
    QueuedRequest next;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queued.empty()) {
            --m_running;
            return;
        }
        next = std::move(m_queued.front());
        m_queued.pop_front();
    }
    uint32_t code = next.head.code;
    if (!RunOnPool(std::move(next), true)) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            --m_running;
        }
        m_inFlight.fetch_sub(1);
        IPC_LOGE("no IPC thread for request code %u", code);
    }
}

void IpcConnection::DiscardQueued()
{
    std::deque<QueuedRequest> dropped;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        dropped.swap(m_queued);
    }
    if (!dropped.empty()) {
        m_inFlight.fetch_sub(static_cast<uint32_t>(dropped.size()));
        IPC_LOGI("%zu queued requests of pid %d discarded", dropped.size(), static_cast<int>(m_peerPid));
    }
}

void IpcConnection::RefuseRequest(const uint8_t *data, size_t size, int32_t status)
{
    // Only a readable synchronous request head gets an answer, so its caller does not wait in vain.
    if (size < IpcFrame::HEAD_SIZE || data[0] != IpcFrame::KIND_REQUEST || (data[1] & IpcFrame::FLAG_ONEWAY) != 0) {
        return;
    }
    uint32_t txId = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
                    (static_cast<uint32_t>(data[6]) << 16) | (static_cast<uint32_t>(data[7]) << 24);
    if (txId != 0) {
        SendReply(txId, status, nullptr);
    }
}

void IpcConnection::ServeRequest(const IpcFrame::Head &head, MessageParcel &data, OwnServing *own)
{
    bool oneway = (head.flags & IpcFrame::FLAG_ONEWAY) != 0;
    int32_t status = ERR_NONE;
    sptr<IRemoteObject> target = m_handles.FindExported(head.handle);
    if (target == nullptr) {
        IPC_LOGE("request for unknown handle %u from pid %d refused", head.handle, static_cast<int>(m_peerPid));
        if (own != nullptr) {
            FinishOwnServing(*own);
        }
        if (!oneway) {
            SendReply(head.txId, IPC_ERR_UNKNOWN_OBJECT, nullptr);
        }
        return;
    }
    ReplyParcel replyParcel;
    MessageParcel &reply = replyParcel.Get();
    MessageOption option(oneway ? MessageOption::TF_ASYNC : MessageOption::TF_SYNC);
    uint64_t ticket = 0;
    if (!oneway) {
        NoteIncoming(true, ticket);
    }
    {
        IpcCallingScope scope(m_peerPid, m_peerUid, m_token, &m_alive);
        const IpcConnection *outer = t_serving;
        t_serving = this;
        status = target->SendRequest(head.code, data, reply, option);
        t_serving = outer;
    }
    if (!oneway) {
        NoteIncoming(false, ticket);
    }
    if (own != nullptr) {
        FinishOwnServing(*own);
    }
    if (!oneway) {
        SendReply(head.txId, status, &reply);
    }
}

void IpcConnection::SendReply(uint32_t txId, int32_t status, const MessageParcel *reply)
{
    thread_local std::vector<uint8_t> payload;
    ScratchTrim trim {payload};
    payload.clear();
    if (reply != nullptr) {
        int32_t packed = PackParcel(*reply, payload);
        if (packed != ERR_NONE) {
            payload.clear();
            status = packed;
        }
    }
    IpcFrame::Head head;
    head.kind = IpcFrame::KIND_REPLY;
    head.txId = txId;
    head.status = status;
    (void)SendFrame(head, payload);
}

// A payload beyond one frame goes as several (see ipc_frame.h), back to back under the send lock.
int32_t IpcConnection::SendFrame(IpcFrame::Head head, const std::vector<uint8_t> &payload)
{
    if (payload.size() > IpcFrame::MAX_MESSAGE_PAYLOAD) {
        IPC_LOGE("message of %zu bytes exceeds %u bytes, not sent", payload.size(), IPC_MAX_MESSAGE_SIZE);
        return IPC_ERR_FRAME_TOO_LARGE;
    }
    if (!IsAlive()) {
        return IPC_ERR_DEAD_OBJECT;
    }
    std::lock_guard<std::mutex> lock(m_sendMutex);
    size_t at = 0;
    do {
        size_t part = std::min(payload.size() - at, IpcFrame::MAX_PAYLOAD);
        IpcFrame::Head piece = head;
        piece.payloadLen = static_cast<uint32_t>(part);
        if (at + part < payload.size()) {
            piece.flags = static_cast<uint8_t>(piece.flags | IpcFrame::FLAG_MORE);
        }
        int32_t sent = SendPiece(piece, payload.empty() ? nullptr : payload.data() + at, part);
        if (sent != ERR_NONE) {
            return sent;
        }
        at += part;
    } while (at < payload.size());
    return ERR_NONE;
}

// Called with m_sendMutex held.
int32_t IpcConnection::SendPiece(const IpcFrame::Head &head, const uint8_t *bytes, size_t size)
{
    uint8_t raw[IpcFrame::HEAD_SIZE];
    IpcFrame::EncodeHead(head, raw);
    if (!IpcSocket::Send(m_fd, raw, sizeof(raw), bytes, size)) {
        int err = errno;
        IPC_LOGE("send to pid %d failed: %s", static_cast<int>(m_peerPid), strerror(err));
        // A peer that does not drain its socket within the send wait is as good as gone.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EPIPE || err == ECONNRESET) {
            shutdown(m_fd, SHUT_RDWR);
        }
        return err == EMSGSIZE ? IPC_ERR_FRAME_TOO_LARGE : IPC_ERR_DEAD_OBJECT;
    }
    return ERR_NONE;
}

int32_t IpcConnection::PackParcel(const MessageParcel &parcel, std::vector<uint8_t> &payload)
{
    std::vector<IpcFrame::ObjectRef> refs;
    for (const auto &object : parcel.GetObjects()) {
        if (object == nullptr) {
            return IPC_ERR_INVALID_DATA;
        }
        if (object->IsProxyObject()) {
            auto *proxy = dynamic_cast<IpcObjectProxy *>(object.GetRefPtr());
            if (proxy == nullptr || proxy->GetConnection() != this) {
                IPC_LOGE("a proxy of another connection cannot be passed on");
                return IPC_ERR_INVALID_DATA;
            }
            refs.push_back({proxy->GetHandle(), IpcFrame::OWNER_RECEIVER});
            continue;
        }
        uint32_t handle = m_handles.Export(object);
        if (handle == 0) {
            return IPC_ERR_DEAD_OBJECT;
        }
        refs.push_back({handle, IpcFrame::OWNER_SENDER});
    }
    if (!IpcFrame::EncodePayload(refs, parcel.GetData(), parcel.GetDataSize(), payload)) {
        IPC_LOGE("parcel of %zu bytes with %zu objects exceeds %u bytes, not sent", parcel.GetDataSize(), refs.size(),
                 IPC_MAX_MESSAGE_SIZE);
        return IPC_ERR_FRAME_TOO_LARGE;
    }
    return ERR_NONE;
}

int32_t IpcConnection::UnpackParcel(const uint8_t *data, size_t size, MessageParcel &parcel)
{
    std::vector<sptr<IRemoteObject>> objects;
    const uint8_t *bytes = nullptr;
    size_t byteCount = 0;
    int32_t status = UnpackObjects(data, size, objects, &bytes, &byteCount);
    if (status != ERR_NONE) {
        return status;
    }
    return parcel.SetContents(bytes, byteCount, std::move(objects)) ? ERR_NONE : IPC_ERR_INVALID_DATA;
}

int32_t IpcConnection::UnpackObjects(const uint8_t *data, size_t size, std::vector<sptr<IRemoteObject>> &objects,
                                     const uint8_t **bytes, size_t *byteCount)
{
    thread_local std::vector<IpcFrame::ObjectRef> refs;
    const char *reason = "";
    if (!IpcFrame::DecodePayload(data, size, refs, bytes, byteCount, &reason)) {
        IPC_LOGE("malformed payload from pid %d refused: %s", static_cast<int>(m_peerPid), reason);
        return IPC_ERR_INVALID_DATA;
    }
    for (const auto &ref : refs) {
        sptr<IRemoteObject> object;
        if (ref.owner == IpcFrame::OWNER_RECEIVER) {
            object = m_handles.FindExported(ref.handle);
        } else {
            object = GetProxy(ref.handle);
        }
        if (object == nullptr) {
            IPC_LOGE("payload from pid %d names unknown handle %u, refused", static_cast<int>(m_peerPid), ref.handle);
            return IPC_ERR_UNKNOWN_OBJECT;
        }
        objects.push_back(object);
    }
    return ERR_NONE;
}

int32_t IpcConnection::Call(uint32_t handle, uint32_t code, MessageParcel &data, MessageParcel &reply,
                            MessageOption &option)
{
    if (!IsAlive()) {
        return IPC_ERR_DEAD_OBJECT;
    }
    // Packed and sent before anything else runs on this thread: one buffer serves every call.
    thread_local std::vector<uint8_t> payload;
    ScratchTrim trim {payload};
    int32_t status = PackParcel(data, payload);
    if (status != ERR_NONE) {
        return status;
    }
    IpcFrame::Head head;
    head.kind = IpcFrame::KIND_REQUEST;
    head.handle = handle;
    head.code = code;
    if (t_serving == this) {
        head.flags = IpcFrame::FLAG_NESTED;
    }
    if (option.IsAsync()) {
        head.flags = static_cast<uint8_t>(head.flags | IpcFrame::FLAG_ONEWAY);
        return SendFrame(head, payload);
    }
    head.txId = m_pending.Begin();
    if (head.txId == 0) {
        return IPC_ERR_DEAD_OBJECT;
    }
    bool kick = false;
    bool ownRead = BeginOwnRead(kick);
    if (!ownRead) {
        EnsureReader();
    }
    status = SendFrame(head, payload);
    // After the send: the reader steps aside while the peer works on the request.
    if (kick) {
        KickReader();
    }
    if (status != ERR_NONE) {
        m_pending.Cancel(head.txId);
        if (ownRead) {
            EndOwnRead();
        }
        return status;
    }
    int waitSeconds = std::max(1, option.GetWaitTime());
    Clock::time_point start = Clock::now();
    struct DeadlineOf {
        IpcConnection *self;
        Clock::time_point start;
        int waitSeconds;
    } of {this, start, waitSeconds};
    int32_t answer = ERR_NONE;
    bool answered = ownRead ? WaitOwnReply(head.txId, start, waitSeconds, answer, reply)
                            : m_pending.Wait(head.txId, [&of] { return of.self->CallDeadline(of.start, of.waitSeconds); },
                                             answer, reply);
    if (!answered) {
        // One missed reply gives the peer up, so it cannot stall every later call as well.
        IPC_LOGE("pid %d did not answer code %u within %d s, treated as dead", static_cast<int>(m_peerPid), code,
                 waitSeconds);
        Close();
        return IPC_ERR_TIMED_OUT;
    }
    return answer;
}

void IpcConnection::NoteIncoming(bool begin, uint64_t &ticket)
{
    std::lock_guard<std::mutex> lock(m_servingMutex);
    m_lastIncoming = Clock::now();
    if (begin) {
        ticket = m_nextTicket++;
        m_serving.emplace_back(ticket, m_lastIncoming);
        return;
    }
    // Few are served at once; the list keeps its room, so a call allocates nothing here.
    for (auto it = m_serving.begin(); it != m_serving.end(); ++it) {
        if (it->first == ticket) {
            *it = m_serving.back();
            m_serving.pop_back();
            return;
        }
    }
}

// A peer that calls us back while we wait for it is busy with our work, not stuck: the wait
// restarts from its latest call-back (while one is served, a full wait plus a second beyond it,
// so that its own wait on us runs out first). Never more than twice the wait in all, so two sides
// blocked on each other still give up.
IpcConnection::Clock::time_point IpcConnection::CallDeadline(Clock::time_point start, int waitSeconds)
{
    const auto wait = std::chrono::seconds(waitSeconds);
    Clock::time_point deadline = start + wait;
    std::lock_guard<std::mutex> lock(m_servingMutex);
    if (m_lastIncoming > start) {
        deadline = std::max(deadline, m_lastIncoming + wait);
    }
    for (const auto &serving : m_serving) {
        if (serving.second > start) {
            deadline = std::max(deadline, serving.second + wait + std::chrono::seconds(1));
        }
    }
    return std::min(deadline, start + 2 * wait + std::chrono::seconds(1));
}

sptr<IRemoteObject> IpcConnection::GetProxy(uint32_t handle)
{
    std::shared_ptr<IpcConnection> self = shared_from_this();
    sptr<IpcObjectProxy> proxy = m_handles.ImportProxy(handle, [&self](uint32_t h) {
        return sptr<IpcObjectProxy>(new (std::nothrow) IpcObjectProxy(self, h));
    });
    return sptr<IRemoteObject>(proxy);
}

void IpcConnection::ReleaseProxy(uint32_t handle, const IpcObjectProxy *proxy)
{
    uint32_t imports = m_handles.ForgetProxy(handle, proxy);
    // The host's service is never given back: handle 0 lives as long as the connection.
    if (imports == 0 || handle == 0 || !IsAlive()) {
        return;
    }
    IpcFrame::Head head;
    head.kind = IpcFrame::KIND_RELEASE;
    head.handle = handle;
    head.code = imports;
    (void)SendFrame(head, {});
}

void IpcConnection::Close()
{
    if (m_fd >= 0) {
        shutdown(m_fd, SHUT_RDWR);
    }
}

void IpcConnection::RunDeath()
{
    std::vector<sptr<IpcObjectProxy>> proxies = m_handles.Close();
    for (const auto &proxy : proxies) {
        proxy->SendObituary();
    }
}

} // namespace OHOS
