/*
 * Runs the control program as a child process with its output in files. RunKivctl picks a fresh
 * file name, lets StartKivctl spawn the process, waits for it and only then reads the files back.
 */
#include "common/kivctl_runner.h"

#include <atomic>
#include <chrono>

#include "common/test_process.h"

namespace KivTestProcess {

KivctlRun RunKivctl(const std::string &kivctl, const std::string &dir, const std::string &socket,
                    const std::vector<std::string> &args, double timeoutSec)
{
    // Counts across the whole process, so runs from several threads still get distinct names:
    // kivctl1, kivctl2 and so on.
    static std::atomic<int> runs {0};
    std::string name = "kivctl" + std::to_string(++runs);
    KivctlRun run;
    auto start = std::chrono::steady_clock::now();
    Child child(StartKivctl(kivctl, dir, name, socket, args));
    if (!child.Running()) {
        // The spawn failed: status stays -1 and seconds 0.
        return run;
    }
    run.status = child.Wait(timeoutSec);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.lines = ReadLines(dir + "/" + name + ".out");
    run.err = ReadFile(dir + "/" + name + ".err");
    return run;
}

pid_t StartKivctl(const std::string &kivctl, const std::string &dir, const std::string &name,
                  const std::string &socket, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {kivctl, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, dir + "/" + name + ".out", dir + "/" + name + ".err");
}

} // namespace KivTestProcess
