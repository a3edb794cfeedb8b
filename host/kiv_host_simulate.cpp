/*
 * Runs a simulator program as a child process on a temporary directory tree and removes both
 * again. Start creates the directory, runs the simulator once to prepare it, spawns it a second
 * time to stay, and waits until its sockets exist; only then does it export the paths through
 * environment variables. m_pid and m_sysroot record what there is to undo, and Stop, also used by
 * the destructor and on a failed start, acts on whichever is set.
 */
#include "host/kiv_host_simulate.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {
constexpr int READY_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 3000;
constexpr int POLL_MS = 10;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    return "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The child: default signal handling, stdout to /dev/null (the sockets are known), stopped with
// the host even when the host is killed.
[[noreturn]] void ExecChild(const std::vector<std::string> &args, pid_t parent)
{
    // The signal mask and an ignored SIGPIPE survive exec. Run blocked SIGTERM before this fork,
    // and a simulator that inherited the block would leave StopChild's SIGTERM pending.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent pid shows it.
    if (getppid() != parent) {
        _exit(127);
    }
    // The copies made by dup2 do not carry O_CLOEXEC, so they stay open in the simulator. stderr
    // stays the host's.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
    }
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    fprintf(stderr, "kiv_host: cannot run %s: %s\n", argv[0], strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the host. DescribeStatus shows
    // this end as "exit 127".
    _exit(127);
}

pid_t SpawnChild(const std::vector<std::string> &args, std::string &error)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        ExecChild(args, parent);
    }
    if (pid < 0) {
        error = std::string("cannot start the simulator: ") + strerror(errno);
    }
    return pid;
}

// Ends pid: SIGTERM, SIGKILL after STOP_TIMEOUT_MS; always reaped.
void StopChild(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < STOP_TIMEOUT_MS; waited += POLL_MS) {
        // A result of 0 means still running. With 10 ms steps there are 300 looks before SIGKILL.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool MakeTempDir(std::string &path, std::string &error)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string((tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp") + "/kiv_sim_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = std::string("cannot create a temporary sysroot: ") + strerror(errno);
        return false;
    }
    path = name.data();
    return true;
}

// Runs the simulator to its end; true when it exited 0.
bool RunToEnd(const std::vector<std::string> &args, std::string &error)
{
    pid_t pid = SpawnChild(args, error);
    if (pid < 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("cannot wait for the simulator: ") + strerror(errno);
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = args[0] + " " + args[1] + " failed (" + DescribeStatus(status) + ")";
        return false;
    }
    return true;
}
} // namespace

std::string HostProgramDir()
{
    char self[PATH_MAX] = {0};
    // readlink adds no terminating zero; the length it returns bounds the string.
    // /usr/bin/kiv_host gives /usr/bin.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

std::string SimulatorBesideHost()
{
    std::string dir = HostProgramDir();
    // The bare name is relative to the working directory, as access and execv do not search PATH.
    return dir.empty() ? "kiv_modem_sim" : dir + "/kiv_modem_sim";
}

HostSimulation::~HostSimulation()
{
    Stop();
}

bool HostSimulation::Start(const std::string &simulatorPath, const std::string &scenarioPath, std::string &error)
{
    if (m_pid > 0 || !m_sysroot.empty()) {
        error = "simulation already started";
        return false;
    }
    std::string sim = simulatorPath.empty() ? SimulatorBesideHost() : simulatorPath;
    if (access(sim.c_str(), X_OK) != 0) {
        error = "cannot run the simulator " + sim + ": " + strerror(errno);
        return false;
    }
    if (!MakeTempDir(m_sysroot, error)) {
        m_sysroot.clear();
        return false;
    }
    m_emulatorPath = m_sysroot + "/run/kiv_genl.sock";
    m_controlPath = m_sysroot + "/run/kiv_modem_sim.ctl";
    m_amcPath = m_sysroot + "/dev/appvcomAMC";
    std::vector<std::string> args = {sim, "--sysroot", m_sysroot, "--socket", m_emulatorPath,
                                     "--control", m_controlPath};
    if (scenarioPath.empty()) {
        args.push_back("--example-scenario");
    } else {
        args.insert(args.end(), {"--scenario", scenarioPath});
    }
    if (getenv("KIV_MODEM_SIM_VERBOSE") == nullptr) {
        args.push_back("--quiet");
    }
    // The steps run in this order and the first failure skips the rest. Stop then removes the
    // directory and ends the child if one is still running.
    if (!RunToEnd({sim, "--make-sysroot", m_sysroot}, error) || (m_pid = SpawnChild(args, error)) < 0 ||
        !WaitReady(error)) {
        Stop();
        return false;
    }
    // The driver is loaded later into this same process, so it can read these.
    setenv("KIV_SYSROOT", m_sysroot.c_str(), 1);
    setenv("KIV_GENL_EMULATOR", m_emulatorPath.c_str(), 1);
    setenv("KIV_MODEM_SIM_CONTROL", m_controlPath.c_str(), 1);
    fprintf(stderr, "kiv_host: simulation (pid %d) on sysroot %s, control socket %s\n", static_cast<int>(m_pid),
            m_sysroot.c_str(), m_controlPath.c_str());
    return true;
}

// The driver's start has no retry: it may only begin once the simulator answers.
bool HostSimulation::WaitReady(std::string &error)
{
    for (int waited = 0; waited < READY_TIMEOUT_MS; waited += POLL_MS) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is already reaped and its number may be reused, so Stop must not signal
            // it.
            m_pid = -1;
            error = "the simulator ended during its start (" + DescribeStatus(status) + ")";
            return false;
        }
        if (Exists(m_emulatorPath) && Exists(m_controlPath) && Exists(m_amcPath)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    error = "the simulator's sockets did not appear within " + std::to_string(READY_TIMEOUT_MS / 1000) + " s";
    return false;
}

void HostSimulation::Stop()
{
    // The child goes first, so that it creates nothing in the tree while that is being removed.
    if (m_pid > 0) {
        StopChild(m_pid);
        m_pid = -1;
        unsetenv("KIV_GENL_EMULATOR");
        unsetenv("KIV_SYSROOT");
        unsetenv("KIV_MODEM_SIM_CONTROL");
    }
    if (!m_sysroot.empty()) {
        // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not
        // empty; FTW_PHYS does not follow links, so their targets outside the tree stay untouched.
        // A nonzero result from RemoveEntry ends the walk.
        nftw(m_sysroot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        m_sysroot.clear();
    }
}
