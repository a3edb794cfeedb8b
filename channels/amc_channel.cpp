// The AMC virtual serial channel.
#include "channels/amc_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "system_path.h"
#include "utils/kiv_logger.h"

namespace ZeKivService {
namespace {
constexpr int OPEN_ATTEMPTS = 3;
constexpr useconds_t OPEN_RETRY_US = 5000;
constexpr useconds_t WRITE_PAUSE_US = 1000;
// Longest single wait in RecvAmcMsg, and so roughly how long CloseVcom can be held up by a reader
// that nobody wakes.
constexpr int READ_WAIT_MS = 1000;
} // namespace

const char *const AMC_VCOM_DEV = "/dev/appvcomAMC";

AmcChannel::AmcChannel()
{
    // Non-blocking, so the drain in OpenVcom returns at once when no wake is pending.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        KIV_LOGE("eventfd failed, errno: %d", errno);
    }
}

AmcChannel::~AmcChannel()
{
    // CloseVcom needs the exclusive lock, so it waits out a reader still in poll before the wake
    // descriptor that poll watches is closed.
    CloseVcom();
    if (m_wakeFd >= 0) {
        (void)close(m_wakeFd);
    }
}

// Holds the exclusive lock through all attempts, so senders and readers wait until the port is
// open or three tries, each followed by 5 ms, have failed.
bool AmcChannel::OpenVcom()
{
    std::string path = SystemPath(AMC_VCOM_DEV);
    std::unique_lock<std::shared_mutex> lock(m_fdMutex);
    // A wake left from the last stop must not end the next reader's first wait.
    uint64_t drain = 0;
    if (m_wakeFd >= 0) {
        (void)read(m_wakeFd, &drain, sizeof(drain));
    }
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        // O_NOCTTY keeps the serial device from becoming the process's controlling terminal.
        m_vcomFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (m_vcomFd >= 0) {
            KIV_LOGI("OpenVcom success, vcom: %s, m_vcomFd: %d", path.c_str(), m_vcomFd);
            return true;
        }
        KIV_LOGE("OpenVcom failed, errno: %d", errno);
        usleep(OPEN_RETRY_US);
    }
    m_vcomFd = -1;
    return false;
}

// Waits for the shared locks of running sends and reads, so the descriptor is not closed under
// them. Calling WakeReader first shortens the wait; a second call does nothing.
void AmcChannel::CloseVcom()
{
    std::unique_lock<std::shared_mutex> lock(m_fdMutex);
    if (m_vcomFd >= 0) {
        (void)close(m_vcomFd);
        m_vcomFd = -1;
    }
}

bool AmcChannel::IsOpen()
{
    std::shared_lock<std::shared_mutex> lock(m_fdMutex);
    return m_vcomFd >= 0;
}

// Takes no lock: the reader holds the shared one while it polls, and a stop must reach it there.
// The wake is not consumed by the reader, so later waits also end at once until OpenVcom drains
// it.
void AmcChannel::WakeReader()
{
    uint64_t one = 1;
    if (m_wakeFd < 0 || write(m_wakeFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        KIV_LOGE("wake amc reader failed, errno: %d", errno);
    }
}

bool AmcChannel::SendAmcMsg(const uint8_t *data, uint32_t len)
{
    ssize_t written = 0;
    int err = 0;
    int32_t fd = -1;
    {
        // Shared, so a send can go out while the reader sits in poll under the same lock.
        std::shared_lock<std::shared_mutex> lock(m_fdMutex);
        fd = m_vcomFd;
        if (fd < 0) {
            KIV_LOGE("Invalid vcom, m_vcomFd: %d", fd);
            return false;
        }
        if (data == nullptr || len == 0) {
            KIV_LOGE("Invalid msg, msgLen: %u", len);
            return false;
        }
        // One write; a partial write is reported, not completed.
        written = write(fd, data, len);
        // Saved right after the write, because usleep and logging may change errno.
        err = errno;
    }
    // The pause comes after the lock is released, so it does not delay CloseVcom.
    usleep(WRITE_PAUSE_US);
    // If 60 of 100 bytes are taken, the result is false and the log shows writeLen 60.
    if (written == static_cast<ssize_t>(len)) {
        KIV_LOGD("SendAmcMsg succeed, msgLen: %u", len);
        return true;
    }
    KIV_LOGE("write to vcom failed, m_vcomFd: %d, writeLen: %d, errno: %d", fd, static_cast<int>(written), err);
    return false;
}

// True with received 0 means nothing arrived and the caller may call again; false means a closed
// port, a bad buffer or a failed poll. The buffer must hold AMC_READ_MAX bytes, the size of the
// read below.
bool AmcChannel::RecvAmcMsg(uint8_t *buf, uint32_t bufLen, uint32_t &received)
{
    std::shared_lock<std::shared_mutex> lock(m_fdMutex);
    if (m_vcomFd < 0) {
        KIV_LOGE("Invalid vcom, m_vcomFd: %d", m_vcomFd);
        return false;
    }
    if (buf == nullptr || bufLen < AMC_READ_MAX) {
        KIV_LOGE("Invalid buffer, bufLen: %u", bufLen);
        return false;
    }
    pollfd fds[2] = {{m_vcomFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    int ret = poll(fds, m_wakeFd >= 0 ? 2 : 1, READ_WAIT_MS);
    // Only the port's own events lead to a read, so data that arrives together with a wake is
    // still delivered. A hang-up or error also goes on to read, which shows the outcome.
    if (ret == 0 || (ret > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) {
        // A time-out, or the stop's wake: no data.
        received = 0;
        KIV_LOGD("no data, m_vcomFd: %d", m_vcomFd);
        return true;
    }
    if (ret < 0) {
        KIV_LOGE("select failed, m_vcomFd: %d", m_vcomFd);
        return false;
    }
    ssize_t got = read(m_vcomFd, buf, AMC_READ_MAX);
    if (got > 0 && got <= static_cast<ssize_t>(AMC_READ_MAX)) {
        received = static_cast<uint32_t>(got);
    } else {
        KIV_LOGW("read from vcom error, m_vcomFd: %d, readLen: %d, errno: %d", m_vcomFd, static_cast<int>(got), errno);
    }
    return true;
}

} // namespace ZeKivService
