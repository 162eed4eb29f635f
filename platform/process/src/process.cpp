#include "vonelo/platform/process.hpp"

#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

static_assert(capability::dacReadSearch == std::uint64_t{1} << CAP_DAC_READ_SEARCH);
static_assert(capability::netBindService == std::uint64_t{1} << CAP_NET_BIND_SERVICE);
static_assert(capability::netAdmin == std::uint64_t{1} << CAP_NET_ADMIN);
static_assert(capability::netRaw == std::uint64_t{1} << CAP_NET_RAW);
static_assert(capability::sysPtrace == std::uint64_t{1} << CAP_SYS_PTRACE);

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

// Moves a descriptor above the standard three, so that the dup2 onto stdout and
// stderr in the child can never land on it.
bool aboveStandard(UniqueFd& f) {
    if (f.get() > STDERR_FILENO)
        return true;
    int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return false;
    f.reset(moved);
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
    int fileModeMask = -1; // -1: the parent's umask
    bool confine = false;  // no_new_privs and only keptCapabilities
    std::uint64_t keptCapabilities = 0;
    int lastCapability = 63; // the kernel's highest capability number
    int gateFd = -1;         // one byte here means "go"; end of file means "give up"
    int reportFd = -1;       // close-on-exec: a successful exec closes it, a failure writes errno
    int maxFd = 0;           // for closing descriptors where close_range is missing
};

// The highest capability number this kernel knows; 63 (every bit of the mask) when it does
// not say, since dropping one it lacks merely fails with EINVAL.
int lastCapability() {
    UniqueFd file(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    if (!file || ::read(file.get(), text, sizeof text - 1) <= 0)
        return 63;
    int last = std::atoi(text);
    return last > 0 && last < 64 ? last : 63;
}

// Async-signal-safe: prctl and capget/capset are plain system calls. Returns 0 or an errno.
int confineChild(const ChildSetup& s) {
    for (int cap = 0; cap <= s.lastCapability; ++cap) {
        if (s.keptCapabilities & (std::uint64_t{1} << cap))
            continue;
        int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (held < 0 && errno == EINVAL)
            continue; // a capability this kernel does not have
        if (held == 0)
            continue;
        if (held < 0 || ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return errno;
    }
    // The bounding set alone would do for a root child (its exec grants exactly that set);
    // the other sets go down too, so nothing beyond the kept ones is held even until then,
    // nor is handed on by an inheritable set. The last step drops CAP_SETPCAP itself.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return errno;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        const auto kept = static_cast<std::uint32_t>(s.keptCapabilities >> (32 * i));
        data[i].permitted &= kept;
        data[i].effective = data[i].permitted;
        data[i].inheritable = data[i].permitted;
    }
    if (::syscall(SYS_capset, &header, data) != 0)
        return errno;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    return 0;
}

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
        struct sigaction action{};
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
    if (s.fileModeMask >= 0)
        ::umask(static_cast<mode_t>(s.fileModeMask));
    if (s.outputFd >= 0) {
        for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
            // dup2 onto itself would keep close-on-exec set.
            int rc = s.outputFd == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(s.outputFd, target);
            if (rc < 0)
                failInChild(s, errno);
        }
    }
    // Last, so that everything above still ran with the parent's privileges.
    if (s.confine)
        if (int error = confineChild(s); error != 0)
            failInChild(s, error);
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
std::expected<pid_t, LaunchError>
launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
       const std::filesystem::path& workingDirectory, int outputFd, std::optional<mode_t> fileModeMask,
       std::optional<std::uint64_t> keptCapabilities, const ChildProcess::BeforeExec& beforeExec = {}) {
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
    UniqueFd gateParent(gatePair[0]), gateChild(gatePair[1]);
    int reportPair[2];
    if (::pipe2(reportPair, O_CLOEXEC) != 0)
        return std::unexpected(LaunchError{errno, {}});
    UniqueFd reportRead(reportPair[0]), reportWrite(reportPair[1]);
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
    setup.fileModeMask = fileModeMask ? static_cast<int>(*fileModeMask & 0777) : -1;
    setup.confine = keptCapabilities.has_value();
    setup.keptCapabilities = keptCapabilities.value_or(0);
    setup.lastCapability = setup.confine ? lastCapability() : 63;
    setup.gateFd = gateChild.get();
    setup.reportFd = reportWrite.get();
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
    while ((sent = ::send(gateParent.get(), &go, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != 1)
        return abandon(LaunchError{errno ? errno : EPIPE, {}});
    gateParent.reset();

    int childError = 0;
    ssize_t n;
    while ((n = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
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
    State(pid_t p, UniqueFd fd, TerminationHandler h) : pid(p), pidfd(std::move(fd)), handler(std::move(h)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const pid_t pid;
    // Stays open as long as anyone can signal through it, so its number is never
    // reused under a concurrent terminate().
    const UniqueFd pidfd;

    std::mutex mutex;
    std::condition_variable ended;
    bool running = true;
    int status = 0;
    bool bySignal = false;

    // Touched only by the reaper after construction.
    TerminationHandler handler;
};

namespace {

// The one thread that collects every child this process spawned: it waits on all their
// pidfds at once, reaps each as it ends and runs its handler. It lives from the first
// spawn to the end of the process, which joins it; a child still running then is left
// to the system, as a child of an ended parent always is.
class Reaper {
  public:
    // Throws what starting the thread throws (std::system_error, std::bad_alloc).
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    // Throws std::bad_alloc; the child is then not watched.
    void watch(std::shared_ptr<ChildProcess::State> state) {
        {
            std::lock_guard lock(mutex_);
            children_.push_back(std::move(state));
        }
        wake();
    }

    ~Reaper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        // Ended from a handler (the thread cannot wait for itself), or in a forked copy of
        // the process that has no such thread: nothing is left to join, and the process is
        // ending; the thread object is given up unjoined rather than end it all at once.
        if (thread_->get_id() == std::this_thread::get_id() || ::getpid() != owner_) {
            (void)thread_.release();
            return;
        }
        thread_->join();
    }

    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

  private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(::getpid()) {
        if (!wake_)
            throw std::system_error(errno, std::generic_category());
        thread_ = std::make_unique<std::thread>([this] { run(); });
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        setThreadName("vonelo-reaper");
        std::vector<std::shared_ptr<ChildProcess::State>> watched;
        std::vector<pollfd> ready;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                watched = children_;
            }
            ready.assign(1, pollfd{wake_.get(), POLLIN, 0});
            for (const auto& state : watched)
                ready.push_back(pollfd{state->pidfd.get(), POLLIN, 0});
            if (::poll(ready.data(), ready.size(), -1) < 0)
                continue; // EINTR; nothing else can fail with these descriptors
            if (ready[0].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            for (std::size_t i = 1; i < ready.size(); ++i)
                if (ready[i].revents != 0)
                    collect(watched[i - 1]);
            watched.clear();
        }
    }

    // A pidfd is readable once its process has ended.
    void collect(const std::shared_ptr<ChildProcess::State>& state) {
        {
            std::lock_guard lock(mutex_);
            std::erase(children_, state);
        }
        siginfo_t info{};
        int status = -1;
        bool bySignal = false;
        if (reapPidfd(state->pidfd.get(), info)) {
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

        // Moved out so that no lock is held while it runs (it may use any handle, or spawn)
        // and so that whatever it captures is released right after the one call.
        auto handler = std::move(state->handler);
        state->handler = nullptr;
        if (handler)
            handler(status);
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<ChildProcess::State>> children_;
    bool stopping_ = false;
    UniqueFd wake_;
    const pid_t owner_;
    std::unique_ptr<std::thread> thread_;
};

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
    if (::waitid(P_PIDFD, static_cast<id_t>(state->pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
        return false;
    return pidfdSendSignal(state->pidfd.get(), signal) == 0;
}

} // namespace

std::expected<ChildProcess, std::string>
ChildProcess::spawn(const SpawnOptions& options, TerminationHandler onTermination, BeforeExec beforeExec) {
    auto pid = launch(options.executable, options.arguments, options.workingDirectory, options.outputFd,
                      options.fileModeMask, options.keptCapabilities, beforeExec);
    if (!pid)
        return std::unexpected(pid.error().describe());

    // Race-free: the pid cannot be recycled before we reap it ourselves.
    UniqueFd pidfd(pidfdOpen(*pid));
    if (!pidfd) {
        int error = errno;
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(describeError(error));
    }
    const int rawPidfd = pidfd.get();

    std::shared_ptr<State> state;
    int error = 0;
    try {
        state = std::make_shared<State>(*pid, std::move(pidfd), std::move(onTermination));
        Reaper::instance().watch(state);
        return ChildProcess(std::move(state));
    } catch (const std::system_error& e) {
        error = e.code().value();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    // Without the reaper nobody would collect the child: stop and collect it here. The
    // descriptor is still open: `pidfd`, or the state it moved into, holds it.
    pidfdSendSignal(rawPidfd, SIGKILL);
    siginfo_t info{};
    reapPidfd(rawPidfd, info);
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
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    auto pid = launch(path, arguments, {}, writeEnd.get(), std::nullopt, std::nullopt);
    // Our copy of the write end must go, or the read below never sees the end.
    writeEnd.reset();
    if (!pid)
        return {-1, pid.error().describe()};

    // A read error ends the output early, as the end of the file would.
    std::string bytes = readAll(readEnd.get()).value_or(std::string());
    readEnd.reset();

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
    UniqueFd fd(pidfdOpen(pid));
    if (!fd)
        return std::nullopt;
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return ProcessHandle(std::move(fd), pid);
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

ProcessHandle::ProcessHandle(UniqueFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pidfd_(std::move(other.pidfd_)), pid_(std::exchange(other.pid_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        pidfd_ = std::move(other.pidfd_);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() = default;

bool ProcessHandle::terminate() const {
    return pidfd_ && pidfdSendSignal(pidfd_.get(), SIGTERM) == 0;
}

bool ProcessHandle::kill() const {
    return pidfd_ && pidfdSendSignal(pidfd_.get(), SIGKILL) == 0;
}

void setThreadName(std::string_view name) {
    // The kernel keeps 15 bytes; the distinctive part of our names is their tail.
    if (name.size() > 15)
        name.remove_prefix(name.size() - 15);
    ::pthread_setname_np(::pthread_self(), std::string(name).c_str());
}

} // namespace vonelo::platform
