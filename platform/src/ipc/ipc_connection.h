/*
 * Session: one socket to one peer process, its handles and pending calls. One thread at a time
 * reads the socket: an IPC thread (the reader) or, while it is the only call waiting, the thread
 * that made a call, which then reads its own reply. A reader that reads a request it may serve
 * serves it itself and then reads on; meanwhile, as whenever nobody reads (a caller that read its
 * own reply has returned), the connection is parked on the read watch, which hands it to a new
 * reader only if a frame arrives before the reading is taken up again. Other requests run on the
 * runtime's IPC threads. When the socket closes, every proxy of the connection is dead and its
 * recipients run on the death-notification thread.
 */
#ifndef KIV_PLATFORM_IPC_CONNECTION_H
#define KIV_PLATFORM_IPC_CONNECTION_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc_frame.h"
#include "ipc_handle_table.h"
#include "ipc_pending_calls.h"
#include "iremote_object.h"
#include "message_option.h"
#include "message_parcel.h"

namespace OHOS {

class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
public:
    // Takes the socket; service answers handle 0 (host side), null on a client connection.
    // Requests of one peer queued or running at once; more are refused with IPC_ERR_BUSY.
    static constexpr uint32_t MAX_IN_FLIGHT = 256;
    // A caller reading its own reply looks at its deadline at least this often.
    static constexpr int OWN_READ_SLICE_SECONDS = 1;

    static std::shared_ptr<IpcConnection> Create(int fd, const sptr<IRemoteObject> &service, const void *owner);
    ~IpcConnection();
    IpcConnection(const IpcConnection &) = delete;
    IpcConnection &operator=(const IpcConnection &) = delete;

    // Parks the connection on the read watch; false (socket closed) when nothing can read it.
    bool Start();
    int32_t Call(uint32_t handle, uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option);
    // The proxy of the peer's handle (a client asks for 0, the service).
    sptr<IRemoteObject> GetProxy(uint32_t handle);
    // Shuts the socket; the reader then ends and the death notifications follow.
    void Close();
    bool IsAlive() const { return m_alive.load(); }
    void ReleaseProxy(uint32_t handle, const IpcObjectProxy *proxy);
    // Death-notification thread (after reading has ended): notifies the proxies, drops exported objects.
    void RunDeath();

    const void *GetOwner() const { return m_owner; }
    pid_t GetPeerPid() const { return m_peerPid; }
    uint64_t GetToken() const { return m_token; }
    size_t ExportedCount() { return m_handles.ExportedCount(); }

    // One received frame (reader thread; public for the fuzz target).
    void HandleFrame(const uint8_t *data, size_t size);
    // Serve requests on the thread that hands in the frame (fuzzing: one input, one outcome).
    void SetInlineServing(bool inlineServing) { m_inlineServing.store(inlineServing); }
    // Forgets a split message being received (fuzzing: inputs independent of each other).
    void ResetAssembly();
    // Read watch: a frame or the close arrived while the connection was parked.
    void OnParkedReadable();

private:
    using Clock = std::chrono::steady_clock;
    // A request waiting for one of the connection's share of IPC threads.
    struct QueuedRequest {
        IpcFrame::Head head;
        std::shared_ptr<MessageParcel> data;
        // Within the connection's share (a nested one is not).
        bool counted = true;
    };
    // The frames of a split message received so far (reader thread only).
    struct Assembly {
        bool active = false;
        IpcFrame::Head head;
        size_t total = 0;
        std::vector<uint8_t> payload;
    };

    IpcConnection(int fd, const sptr<IRemoteObject> &service, const void *owner);

    void ReaderLoop();
    // Reads and handles one frame if one is there, or the next one within the receive wait when
    // wait is set (turn holder only); false once the socket closed.
    bool ReadOne(bool wait = false);
    // The first to see the socket closed fails the waiting calls and queues the death notification.
    void OnClosed();
    // The reader's turn; false when it leaves the reading (to a caller, or closed).
    bool AwaitReadTurn();
    bool TakeReadTurn();
    void EndReadTurn();
    // The reader parks the connection while it serves what it read, then reads on unless the
    // reading was taken over meanwhile.
    void ParkToServe();
    bool ResumeAfterServing();
    // Serves the request the reader read; true when this thread reads on.
    bool ServeOwn(QueuedRequest request);
    // A request's parcel: the one a served request left, or a new one (null when out of memory).
    std::shared_ptr<MessageParcel> TakeParcel();
    // Keeps a served request's parcel for the next request when nobody else holds it.
    void KeepParcel(std::shared_ptr<MessageParcel> &parcel);
    // Called with m_readMutex held: nobody reads until the read watch or a taker unparks.
    void Park();
    bool Unpark();
    // A reader for calls waiting on one another's replies, when nobody reads.
    void EnsureReader();
    bool PostReader();
    // A caller takes the reading when it is the only call waiting.
    bool BeginOwnRead(bool &kick);
    void KickReader();
    void EndOwnRead();
    bool WaitOwnReply(uint32_t txId, Clock::time_point start, int waitSeconds, int32_t &status, MessageParcel &reply);
    // A whole message: one frame, or the frames of a split one joined.
    void HandleMessage(const IpcFrame::Head &head, const uint8_t *payload);
    void AssembleFrame(const IpcFrame::Head &head, const uint8_t *payload);
    void RefuseMessage(const IpcFrame::Head &head, int32_t status);
    // Runs the request within the connection's share of IPC threads (a nested one beside it).
    bool Schedule(QueuedRequest request, bool nested);
    bool RunOnPool(QueuedRequest request, bool counted);
    void ServeNext();
    void DiscardQueued();
    // A request served by the reader that read it: done with it (its place given back, the
    // reading taken up again when nobody took it over) before the reply goes out.
    struct OwnServing {
        bool counted = true;
        bool readsOn = false;
    };
    void ServeRequest(const IpcFrame::Head &head, MessageParcel &data, OwnServing *own = nullptr);
    void FinishOwnServing(OwnServing &own);
    // Resolves the request's objects at once, then serves it on an IPC thread.
    void HandleRequest(const IpcFrame::Head &head, const uint8_t *payload);
    void RefuseRequest(const uint8_t *data, size_t size, int32_t status);
    void SendReply(uint32_t txId, int32_t status, const MessageParcel *reply);
    int32_t SendFrame(IpcFrame::Head head, const std::vector<uint8_t> &payload);
    int32_t SendPiece(const IpcFrame::Head &head, const uint8_t *bytes, size_t size);
    int32_t PackParcel(const MessageParcel &parcel, std::vector<uint8_t> &payload);
    int32_t UnpackParcel(const uint8_t *data, size_t size, MessageParcel &parcel);
    // The payload's objects resolved, and where its parcel bytes are.
    int32_t UnpackObjects(const uint8_t *data, size_t size, std::vector<sptr<IRemoteObject>> &objects,
                          const uint8_t **bytes, size_t *byteCount);

    // When a call to the peer gives up: later while the peer calls us back during it.
    Clock::time_point CallDeadline(Clock::time_point start, int waitSeconds);
    void NoteIncoming(bool begin, uint64_t &ticket);

    int m_fd;
    const void *m_owner;
    pid_t m_peerPid = 0;
    uid_t m_peerUid = 0;
    uint64_t m_token;
    std::atomic<bool> m_alive {true};
    std::atomic<bool> m_inlineServing {false};
    std::atomic<uint32_t> m_inFlight {0};
    std::mutex m_sendMutex;
    int m_wakeFd = -1;
    // One frame's room, mapped but touched only as far as frames reach (turn holder only).
    uint8_t *m_rxBuffer = nullptr;
    std::atomic<bool> m_closedSeen {false};
    // Who reads: the reader (polling, or handling a frame), a caller, or nobody (parked).
    std::mutex m_readMutex;
    std::condition_variable m_readCv;
    // An IPC thread holds or is about to take the reader's place (at most one does).
    bool m_readerPresent = false;
    bool m_readerPolling = false;
    bool m_readerActive = false;
    bool m_callerReading = false;
    bool m_parked = false;
    bool m_readClosed = false;
    // A request the reader read and serves itself once it has handed the reading on.
    bool m_haveHandoff = false;
    QueuedRequest m_handoff;
    // Incoming synchronous requests being served (start times) and the last start or end of one.
    std::mutex m_servingMutex;
    std::vector<std::pair<uint64_t, Clock::time_point>> m_serving;
    uint64_t m_nextTicket = 1;
    Clock::time_point m_lastIncoming {};
    std::mutex m_spareMutex;
    std::shared_ptr<MessageParcel> m_spareParcel;
    IpcHandleTable m_handles;
    IpcPendingCalls m_pending;
    std::mutex m_queueMutex;
    std::deque<QueuedRequest> m_queued;
    size_t m_running = 0;
    Assembly m_assembly;
};

} // namespace OHOS

#endif
