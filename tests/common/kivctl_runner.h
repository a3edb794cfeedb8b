// kivctl run as a process of its own against a service socket.
#ifndef KIV_TESTS_COMMON_KIVCTL_RUNNER_H
#define KIV_TESTS_COMMON_KIVCTL_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace KivTestProcess {

struct KivctlRun {
    int status = -1; // exit status; -1 when it did not end in time (it is killed then)
    double seconds = 0;
    std::vector<std::string> lines; // stdout
    std::string err;
};

// Runs kivctl --socket socket args... to its end (killed after timeoutSec); its output files go
// to dir, a new pair for every run.
KivctlRun RunKivctl(const std::string &kivctl, const std::string &dir, const std::string &socket,
                    const std::vector<std::string> &args, double timeoutSec = 60);
// Starts kivctl in the background; its output goes to dir/<name>.out and .err.
pid_t StartKivctl(const std::string &kivctl, const std::string &dir, const std::string &name,
                  const std::string &socket, const std::vector<std::string> &args);

} // namespace KivTestProcess

#endif
