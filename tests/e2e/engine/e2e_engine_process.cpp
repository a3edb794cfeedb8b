/*
 * Sends commands to the simulator's control socket and turns kivctl output into JSON for the
 * end-to-end tests. SimControl opens a connection per command, writes one line and reads one line
 * back, folding every failure into an object with "ok" false. RunKivctl leaves running the program
 * to the shared runner and parses its lines.
 */
#include "e2e_engine_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/kivctl_runner.h"

namespace KivEngineE2e {

nlohmann::json SimControl(const std::string &controlPath, const nlohmann::json &command)
{
    nlohmann::json failed = {{"ok", false}, {"error", "control socket not reached"}};
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failed;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, controlPath.c_str(), sizeof(addr.sun_path) - 1);
    // Bounds each read to five seconds, so a silent simulator cannot hang the test.
    timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return failed;
    }
    std::string line = command.dump() + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return failed;
    }
    std::string answer;
    char buf[4096];
    // An answer may arrive in pieces, so reading goes on until the newline, a timeout or a close.
    while (answer.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Parsing without exceptions: an empty or cut-off answer is discarded and becomes the failure
    // object.
    auto parsed = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
    return parsed.is_discarded() ? failed : parsed;
}

KivctlRun RunKivctl(const std::string &dir, const std::string &socket, const std::vector<std::string> &args)
{
    KivTestProcess::KivctlRun done = KivTestProcess::RunKivctl(KIVCTL_PATH, dir, socket, args);
    KivctlRun run;
    run.status = done.status;
    run.seconds = done.seconds;
    for (const std::string &line : done.lines) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        run.messages.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    }
    run.lines = done.lines;
    run.err = done.err;
    return run;
}

} // namespace KivEngineE2e
