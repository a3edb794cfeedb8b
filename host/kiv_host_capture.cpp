/*
 * Writes datagrams to a new pcap file as they are handed in. Open creates the file and writes the
 * file head; after that Tap, a static function usable as a plain callback, forwards to Write,
 * which builds a record in memory and appends it under a mutex. Open has to finish before the
 * first Write, as it sets the descriptor without taking that mutex. A failed write is counted and
 * not reported to the caller.
 */
#include "host/kiv_host_capture.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4; // microsecond time stamps, written in host order
constexpr uint16_t PCAP_MAJOR = 2;
constexpr uint16_t PCAP_MINOR = 4;
constexpr uint16_t ARPHRD_NETLINK_TYPE = 824;
constexpr uint16_t PACKET_HOST_TYPE = 0;     // to us: from the kernel
constexpr uint16_t PACKET_OUTGOING_TYPE = 4; // from us: to the kernel
constexpr uint16_t NETLINK_GENERIC_FAMILY = 16;
constexpr size_t RECORD_HEAD_LEN = 16;

template <typename T>
void Put(std::vector<uint8_t> &out, T value)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Big-endian, unlike Put, which keeps host order: 824 is 0x0338 and goes out as 0x03, 0x38.
void PutBe16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

bool WriteAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

HostCapture::~HostCapture()
{
    // Takes no lock, so no Write may still be running; Serve detaches the tap before the capture
    // goes away.
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool HostCapture::Open(const std::string &path, std::string &error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create capture file " + path + ": " + strerror(errno) +
                (errno == EEXIST ? " (it is never overwritten)" : "");
        return false;
    }
    std::vector<uint8_t> head;
    Put<uint32_t>(head, PCAP_MAGIC);
    Put<uint16_t>(head, PCAP_MAJOR);
    Put<uint16_t>(head, PCAP_MINOR);
    Put<int32_t>(head, 0);  // time zone
    Put<uint32_t>(head, 0); // accuracy
    Put<uint32_t>(head, SNAPLEN);
    Put<uint32_t>(head, LINKTYPE_NETLINK);
    if (!WriteAll(fd, head)) {
        error = "cannot write capture file " + path + ": " + strerror(errno);
        close(fd);
        (void)unlink(path.c_str());
        return false;
    }
    // Set only now, so IsOpen is true only for a file whose head was written in full.
    m_fd = fd;
    m_path = path;
    return true;
}

void HostCapture::Write(bool outgoing, const uint8_t *data, uint32_t len)
{
    if (!m_active.load() || m_fd < 0 || data == nullptr) {
        return;
    }
    // Stamped under the lock, so the records stay in time order.
    std::lock_guard<std::mutex> lock(m_mutex);
    timeval now {};
    gettimeofday(&now, nullptr);
    // Both lengths include the 16-byte cooked head. A 100-byte datagram gives 116 for both; one of
    // 70000 bytes gives orig 70016 and incl 65535, so 65519 bytes of it are stored.
    uint32_t orig = COOKED_HEAD_LEN + len;
    uint32_t incl = (orig < SNAPLEN) ? orig : SNAPLEN;
    std::vector<uint8_t> rec;
    rec.reserve(RECORD_HEAD_LEN + incl);
    Put<uint32_t>(rec, static_cast<uint32_t>(now.tv_sec));
    Put<uint32_t>(rec, static_cast<uint32_t>(now.tv_usec));
    Put<uint32_t>(rec, incl);
    Put<uint32_t>(rec, orig);
    // Cooked netlink head: packet type, ARPHRD_NETLINK, no link-layer address, netlink family.
    PutBe16(rec, outgoing ? PACKET_OUTGOING_TYPE : PACKET_HOST_TYPE);
    PutBe16(rec, ARPHRD_NETLINK_TYPE);
    PutBe16(rec, 0);
    // The unused address field still takes its 8 bytes: 2 + 2 + 2 + 8 + 2 makes the 16 of
    // COOKED_HEAD_LEN.
    rec.insert(rec.end(), 8, 0);
    PutBe16(rec, NETLINK_GENERIC_FAMILY);
    rec.insert(rec.end(), data, data + (incl - COOKED_HEAD_LEN));
    if (WriteAll(m_fd, rec)) {
        m_records.fetch_add(1);
    } else {
        m_writeErrors.fetch_add(1);
    }
}

void HostCapture::Tap(void *context, int outgoing, const uint8_t *data, uint32_t len)
{
    if (context != nullptr) {
        static_cast<HostCapture *>(context)->Write(outgoing != 0, data, len);
    }
}
