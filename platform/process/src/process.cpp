#include "vonelo/platform/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Older C libraries lack the pidfd wrappers; the system calls are stable.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace vonelo::platform {

namespace {

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string describeError(int error) {
    return std::strerror(error);
}

// Why a launch failed: an errno (described by the system), or a text the caller's
// before-exec step gave.
struct LaunchError {
    int error = 0;
    std::string text;

    std::string describe() const { return text.empty() ? describeError(error) : text; }
};

// A descriptor closed when it goes away.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Moves a descriptor above the standard three, so that the dup2 onto stdout and
// stderr in the child can never land on it.
bool aboveStandard(Fd& f) {
    if (f.fd > STDERR_FILENO)
        return true;
    int moved = ::fcntl(f.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return false;
    f.reset();
    f.fd = moved;
    return true;
}

// Everything the child needs, prepared before the fork: between fork and exec the
// child of a threaded process may only make async-signal-safe calls, so it never
// allocates, locks or touches a C++ object.
struct ChildSetup {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr; // nullptr: the parent's
    int outputFd = -1;
    int gateFd = -1;   // one byte here means "go"; end of file means "give up"
    int reportFd = -1; // close-on-exec: a successful exec closes it, a failure writes errno
    int maxFd = 0;     // for closing descriptors where close_range is missing
};

[[noreturn]] void failInChild(const ChildSetup& s, int error) {
    while (::write(s.reportFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void closeRange(unsigned first, unsigned last, int maxFd) {
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(maxFd); ++fd)
        ::close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const ChildSetup& s) {
    // The caller may block SIGTERM for a signalfd or ignore SIGPIPE; neither must carry
    // over, or the child could never be asked to terminate. Handlers go first, while
    // every signal is still blocked, so none of the parent's handlers runs here.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr); // the C library's own signals refuse; that is fine
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    char go = 0;
    ssize_t n;
    while ((n = ::read(s.gateFd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1)
        ::_exit(127); // the parent gave up on this child

    if (s.workingDirectory && ::chdir(s.workingDirectory) != 0)
        failInChild(s, errno);
    if (s.outputFd >= 0) {
        for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
            // dup2 onto itself would keep close-on-exec set.
            int rc = s.outputFd == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(s.outputFd, target);
            if (rc < 0)
                failInChild(s, errno);
        }
    }
    // Descriptors other threads open without O_CLOEXEC (or before setting it) must not
    // reach the program either, so everything above the standard three goes, except
    // the report pipe, which the exec itself closes.
    closeRange(STDERR_FILENO + 1, static_cast<unsigned>(s.reportFd) - 1, s.maxFd);
    closeRange(static_cast<unsigned>(s.reportFd) + 1, ~0U, s.maxFd);
    ::execve(s.executable, s.argv, s.envp);
    failInChild(s, errno);
}

// Starts the executable and returns its pid, or why it did not start. The child is
// held between fork and exec until `beforeExec` (when given) has run with its pid;
// if that fails, the child is killed before it ran anything of the program. A failed
// chdir, dup2 or exec comes back as its errno, and the short-lived child is reaped
// here, so a failure leaves no zombie.
std::expected<pid_t, LaunchError> launch(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments,
                                         const std::filesystem::path& workingDirectory, int outputFd,
                                         const ChildProcess::BeforeExec& beforeExec = {}) {
    // A relative path would otherwise be resolved after the chdir, naming another file.
    std::filesystem::path execPath = executable;
    if (execPath.is_relative() && !execPath.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(execPath, ec);
        if (ec)
            return std::unexpected(LaunchError{ec.value(), {}});
        execPath = absolute;
    }
    if (outputFd >= 0 && ::fcntl(outputFd, F_GETFD) < 0)
        return std::unexpected(LaunchError{errno, {}});

    int gatePair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gatePair) != 0)
        return std::unexpected(LaunchError{errno, {}});
    Fd gateParent(gatePair[0]), gateChild(gatePair[1]);
    int reportPair[2];
    if (::pipe2(reportPair, O_CLOEXEC) != 0)
        return std::unexpected(LaunchError{errno, {}});
    Fd reportRead(reportPair[0]), reportWrite(reportPair[1]);
    if (!aboveStandard(gateChild) || !aboveStandard(reportWrite))
        return std::unexpected(LaunchError{errno, {}});

    std::string argv0 = executable.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(argv0.data());
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    ChildSetup setup;
    setup.executable = execPath.c_str();
    setup.argv = argv.data();
    setup.envp = environ;
    setup.workingDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    setup.outputFd = outputFd;
    setup.gateFd = gateChild.fd;
    setup.reportFd = reportWrite.fd;
    long openMax = ::sysconf(_SC_OPEN_MAX);
    setup.maxFd = openMax > 0 && openMax < (1 << 20) ? static_cast<int>(openMax) : (1 << 20);

    // Blocked across the fork so that no handler of ours runs in the child before it
    // has put every signal back to its default.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        runChild(setup);
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    gateChild.reset();
    reportWrite.reset();
    if (pid < 0)
        return std::unexpected(LaunchError{forkError, {}});

    auto abandon = [&](LaunchError error) -> std::unexpected<LaunchError> {
        gateParent.reset();
        ::kill(pid, SIGKILL); // still ours and unreaped: the pid cannot name anyone else
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::move(error));
    };
    if (beforeExec) {
        auto ready = beforeExec(pid);
        if (!ready)
            return abandon(LaunchError{0, ready.error().empty() ? std::string("cancelled") : ready.error()});
    }
    char go = 1;
    ssize_t sent;
    while ((sent = ::send(gateParent.fd, &go, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != 1)
        return abandon(LaunchError{errno ? errno : EPIPE, {}});
    gateParent.reset();

    int childError = 0;
    ssize_t n;
    while ((n = ::read(reportRead.fd, &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return pid; // the exec closed the report pipe
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(LaunchError{n == static_cast<ssize_t>(sizeof childError) ? childError : EIO, {}});
}

// Blocks until the child referred to by pidfd has ended and reaps it.
// Returns false when it was reaped elsewhere and its status is unknown.
bool reapPidfd(int pidfd, siginfo_t& info) {
    int rc;
    do {
        info = {};
        rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return true;
    // Another waiter in the process (waitpid(-1), or SIGCHLD set to SIG_IGN) took the
    // status; the pidfd still tells when the process is gone.
    pollfd ready{pidfd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    return false;
}

} // namespace

struct ChildProcess::State {
    State(pid_t p, int fd, TerminationHandler h) : pid(p), pidfd(fd), handler(std::move(h)) {}
    ~State() { ::close(pidfd); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const pid_t pid;
    // Stays open as long as anyone can signal through it, so its number is never
    // reused under a concurrent terminate().
    const int pidfd;

    std::mutex mutex;
    std::condition_variable ended;
    bool running = true;
    int status = 0;
    bool bySignal = false;

    // Touched only by the reaper thread after construction.
    TerminationHandler handler;
};

namespace {

void reap(std::shared_ptr<ChildProcess::State> state) {
    ::pthread_setname_np(::pthread_self(), "vonelo-reaper");
    siginfo_t info{};
    int status = -1;
    bool bySignal = false;
    if (reapPidfd(state->pidfd, info)) {
        status = info.si_status;
        bySignal = info.si_code != CLD_EXITED;
    }
    {
        std::lock_guard lock(state->mutex);
        state->running = false;
        state->status = status;
        state->bySignal = bySignal;
    }
    state->ended.notify_all();

    // Moved out so that no lock is held while it runs (it may use any handle) and so
    // that whatever it captures is released right after the one call.
    auto handler = std::move(state->handler);
    state->handler = nullptr;
    if (handler)
        handler(status);
}

bool sendSignal(const std::shared_ptr<ChildProcess::State>& state, int signal) {
    if (!state)
        return false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running)
            return false;
    }
    // An exited child that the reaper has not collected yet still accepts signals;
    // peek at it without reaping so that a finished child is reported as such.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(state->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
        return false;
    return pidfdSendSignal(state->pidfd, signal) == 0;
}

} // namespace

std::expected<ChildProcess, std::string>
ChildProcess::spawn(const SpawnOptions& options, TerminationHandler onTermination, BeforeExec beforeExec) {
    auto pid =
        launch(options.executable, options.arguments, options.workingDirectory, options.outputFd, beforeExec);
    if (!pid)
        return std::unexpected(pid.error().describe());

    // Race-free: the pid cannot be recycled before we reap it ourselves.
    int pidfd = pidfdOpen(*pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(describeError(error));
    }

    std::shared_ptr<State> state;
    int error = 0;
    try {
        state = std::make_shared<State>(*pid, pidfd, std::move(onTermination));
        std::thread(reap, state).detach();
        return ChildProcess(std::move(state));
    } catch (const std::system_error& e) {
        error = e.code().value();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    // Without a reaper nobody would collect the child: stop and collect it here.
    pidfdSendSignal(pidfd, SIGKILL);
    siginfo_t info{};
    reapPidfd(pidfd, info);
    if (!state)
        ::close(pidfd); // otherwise the state closes it
    return std::unexpected(describeError(error));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

bool ChildProcess::isRunning() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::optional<int> ChildProcess::terminationStatus() const {
    if (!state_)
        return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->running)
        return std::nullopt;
    return state_->status;
}

bool ChildProcess::terminatedBySignal() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return !state_->running && state_->bySignal;
}

bool ChildProcess::terminate() const {
    return sendSignal(state_, SIGTERM);
}

bool ChildProcess::kill() const {
    return sendSignal(state_, SIGKILL);
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) const {
    if (!state_)
        return true;
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return !state_->running; });
}

ToolResult runTool(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return {-1, describeError(errno)};
    auto pid = launch(path, arguments, {}, fds[1]);
    // Our copy of the write end must go, or the read below never sees the end.
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return {-1, pid.error().describe()};
    }

    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fds[0]);

    int wstatus = 0;
    int rc;
    while ((rc = ::waitpid(*pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    int status = (rc == *pid && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
    return {status, decodeUtf8Lossy(bytes)};
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    int fd = pidfdOpen(pid);
    if (fd < 0)
        return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ProcessHandle(fd, pid);
}

std::vector<ProcessHandle> ProcessHandle::openAllRunning(const std::filesystem::path& executable) {
    std::vector<ProcessHandle> found;
    const std::string wanted = executable.string();
    const std::string replaced = wanted + " (deleted)";
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::string name = entries->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid())
            continue;
        auto handle = open(pid);
        if (!handle)
            continue;
        char buf[4096] = {};
        std::string link = "/proc/" + name + "/exe";
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            continue;
        std::string_view path(buf, static_cast<std::size_t>(n));
        if (path == wanted || path == replaced)
            found.push_back(std::move(*handle));
    }
    return found;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)), pid_(std::exchange(other.pid_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0)
            ::close(pidfd_);
        pidfd_ = std::exchange(other.pidfd_, -1);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

bool ProcessHandle::signal(int signal) const {
    return pidfd_ >= 0 && pidfdSendSignal(pidfd_, signal) == 0;
}

} // namespace vonelo::platform
