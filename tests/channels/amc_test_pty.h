// A raw pseudo-terminal linked at <sysroot>/dev/appvcomAMC, standing for the modem's AMC port.
#ifndef KIV_TESTS_CHANNELS_AMC_TEST_PTY_H
#define KIV_TESTS_CHANNELS_AMC_TEST_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KivAmcTest {

// The test holds the master end, and the channel opens the slave end through the link. A failed
// setup step leaves m_ok false without throwing, so tests check Ok() first. Copying is disabled
// because the destructor closes the descriptors and removes the link.
class AmcPty {
public:
    explicit AmcPty(const std::string &sysroot)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {0};
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof(name)) != 0) {
            return;
        }
        // Kept open for the object's whole life. On Linux, reading the master fails with EIO while
        // no slave is open, which would otherwise happen whenever the channel closes.
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio {};
        if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
            return;
        }
        // Without raw mode the terminal would echo input, hold it until a newline and translate
        // some characters.
        cfmakeraw(&tio);
        (void)tcsetattr(m_slave, TCSANOW, &tio);
        (void)mkdir((sysroot + "/dev").c_str(), 0755);
        m_link = sysroot + "/dev/appvcomAMC";
        // symlink fails if the path already exists, so a second port under the same root is not
        // Ok.
        m_ok = symlink(name, m_link.c_str()) == 0;
    }
    ~AmcPty()
    {
        for (int fd : {m_master, m_slave}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!m_link.empty()) {
            unlink(m_link.c_str());
        }
    }
    AmcPty(const AmcPty &) = delete;
    AmcPty &operator=(const AmcPty &) = delete;

    bool Ok() const { return m_ok; }
    bool Write(const std::vector<uint8_t> &bytes) const
    {
        // A partial write counts as a failure.
        return write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What the service wrote, collected until want bytes arrived or timeoutMs passed.
    std::vector<uint8_t> Read(size_t want, int timeoutMs) const
    {
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        // Each round adds 10 whether or not data came, so 2000 allows at most 200 rounds. The
        // result is shorter than want on timeout, and may be longer, since a read takes whatever
        // is waiting.
        for (int waited = 0; got.size() < want && waited < timeoutMs; waited += 10) {
            pollfd p {m_master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(m_master, buf, sizeof(buf));
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                }
            }
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_link;
    bool m_ok = false;
};

} // namespace KivAmcTest

#endif
