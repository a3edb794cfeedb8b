#ifndef KIV_HOST_KIV_HOST_CAPTURE_H
#define KIV_HOST_KIV_HOST_CAPTURE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// kiv_host --capture FILE: every kernel-channel datagram as a pcap record of link type
// LINKTYPE_NETLINK (253): the 16-byte cooked netlink head, then the datagram as it crossed the
// socket, time-stamped with the wall clock.
class HostCapture {
public:
    static constexpr uint32_t LINKTYPE_NETLINK = 253;
    static constexpr uint32_t SNAPLEN = 65535;
    static constexpr uint32_t COOKED_HEAD_LEN = 16;

    HostCapture() = default;
    ~HostCapture();
    HostCapture(const HostCapture &) = delete;
    HostCapture &operator=(const HostCapture &) = delete;

    // Creates path (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600: never an existing file or a link)
    // and writes the file head. False with error set.
    bool Open(const std::string &path, std::string &error);
    bool IsOpen() const { return m_fd >= 0; }
    const std::string &Path() const { return m_path; }
    // Paused, datagrams are not written (and not counted as records).
    void SetActive(bool active) { m_active.store(active); }
    bool IsActive() const { return m_active.load(); }
    uint64_t Records() const { return m_records.load(); }
    uint64_t WriteErrors() const { return m_writeErrors.load(); }

    void Write(bool outgoing, const uint8_t *data, uint32_t len);
    // The driver's datagram tap; context is the HostCapture.
    static void Tap(void *context, int outgoing, const uint8_t *data, uint32_t len);

private:
    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    std::atomic<bool> m_active {true};
    std::atomic<uint64_t> m_records {0};
    std::atomic<uint64_t> m_writeErrors {0};
};

#endif
