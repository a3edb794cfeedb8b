/*
 * The IPC runtime over AF_UNIX SOCK_SEQPACKET sockets. A host publishes one service (handle 0)
 * on a socket path; a client process connects once per path and gets the proxy of handle 0.
 *
 * Threads: IPC threads start on demand; a few idle ones wait for the next work, and more than
 * those end after two idle seconds, so a burst that comes back finds them. One thread at
 * a time reads a connection. While a synchronous call is the only one waiting on its connection,
 * the calling thread reads the socket itself and so takes its reply without a hand-off (it
 * handles whatever else arrives meanwhile); otherwise the connection's reader, an IPC thread,
 * reads. A reader that reads a request it may run runs it itself and reads on afterwards, so a
 * request starts on the thread the frame woke and a round trip wakes no other thread. While
 * nobody reads a connection (its reader runs a request, or a caller that read its own reply has
 * returned) it is parked on the read watch, one thread for the process: a frame or the close
 * arriving then wakes the watch, which hands the connection to a new reader, so requests still
 * run concurrently (several at once, in any order). A new connection starts parked, so a process
 * that only calls (a one-shot tool) runs the watch and no reader. Death recipients run on one
 * death-notification thread, started with the first death.
 *
 * Remote objects in parcels travel as handles of their connection; a peer reaches only handle 0
 * and the objects it was handed. A synchronous call waits MessageOption's wait time (longer, up to twice, while the
 * peer calls back during it); a peer that misses it is given up: its connection is closed, its
 * proxies die and their recipients run. A parcel larger than one frame travels in several, up to
 * IPC_MAX_MESSAGE_SIZE. Larger messages, frames over IPC_MAX_FRAME_SIZE, malformed frames,
 * unknown handles and more than 256 requests in flight from one peer are refused with a status
 * and a log line. At most 16 requests run at once in a process; one peer occupies at most a
 * quarter of them; its other requests wait in its own queue, except a call it makes while serving
 * one of ours (a nested call). A connection's receive buffer is mapped for a whole frame but costs
 * memory only as far as its frames reached. Calling pid and uid come from the socket's peer
 * credentials (IPCSkeleton).
 */
#ifndef KIV_PLATFORM_IPC_RUNTIME_H
#define KIV_PLATFORM_IPC_RUNTIME_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "iremote_object.h"
#include "message_option.h"
#include "message_parcel.h"

namespace OHOS {

// Serves the requests for handle 0; answers a status like SendRequest.
using IpcDispatchFunc =
    std::function<int32_t(uint32_t code, MessageParcel &data, MessageParcel &reply, MessageOption &option)>;

class IpcServerImpl;

class IpcServer {
public:
    IpcServer();
    ~IpcServer();
    IpcServer(const IpcServer &) = delete;
    IpcServer &operator=(const IpcServer &) = delete;

    // Creates the directory (0750) if needed, binds the socket (0660, a stale one is replaced)
    // and starts accepting connections.
    bool Start(const std::string &socketPath, IpcDispatchFunc dispatch);
    // Connections open at once (set before Start); one more is closed at once, with a log line.
    void SetMaxConnections(size_t maxConnections);
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 256;
    // Stops accepting, closes every connection of this server and removes the socket file.
    void Stop();
    bool IsRunning() const;

private:
    std::shared_ptr<IpcServerImpl> m_impl;
};

namespace IpcClient {
// The proxy of the service published on socketPath; the connection is shared by every caller of
// this process. Empty, with a log line, when nothing listens there.
sptr<IRemoteObject> Connect(const std::string &socketPath);
} // namespace IpcClient

// $KIV_SERVICE_SOCKET, else ${XDG_RUNTIME_DIR:-/run}/kiv/kiv_interface.sock.
std::string DefaultServiceSocketPath();

// Runs on the death-notification thread once a connection has closed, after the death recipients
// of its proxies, with the connection's token (IPCSkeleton::GetCallingTokenID while it served).
using IpcConnectionClosedFunc = std::function<void(uint64_t token)>;
// One listener per process; an empty function removes it.
void IpcSetConnectionClosedListener(IpcConnectionClosedFunc listener);

// Gives up the peer that serves object as a missed call wait does: its connection closes, its
// proxies die and their death recipients run. False when object is not a peer's.
bool IpcGiveUpPeer(const sptr<IRemoteObject> &object);

// Closes every connection, runs the pending death notifications and stops the IPC threads.
// The runtime starts again on the next use.
void IpcShutdown();

} // namespace OHOS

#endif
