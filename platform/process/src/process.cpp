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
#include <spawn.h>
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

class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Starts the executable and returns its pid, or the errno that kept it from
// starting. posix_spawn reports a failed chdir, dup2 or exec as its own result and
// reaps that short-lived child itself, so a failure leaves no zombie.
std::expected<pid_t, int> launch(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::filesystem::path& workingDirectory, int outputFd) {
    // A relative path would otherwise be resolved after the chdir, naming another file.
    std::filesystem::path execPath = executable;
    if (execPath.is_relative() && !execPath.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(execPath, ec);
        if (ec)
            return std::unexpected(ec.value());
        execPath = absolute;
    }

    SpawnSetup setup;
    int rc = 0;
    if (!workingDirectory.empty())
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str());
    if (rc == 0 && outputFd >= 0)
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
    if (rc == 0 && outputFd >= 0)
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
    // Descriptors other threads open without O_CLOEXEC (or before setting it) must not
    // reach the child either, so everything above the standard three is closed.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc != 0)
        return std::unexpected(rc);

    // The caller may block SIGTERM for a signalfd or ignore SIGPIPE; neither must carry
    // over, or the child could never be asked to terminate.
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string argv0 = executable.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(argv0.data());
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, execPath.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(rc);
    return pid;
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

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options,
                                                             TerminationHandler onTermination) {
    auto pid = launch(options.executable, options.arguments, options.workingDirectory, options.outputFd);
    if (!pid)
        return std::unexpected(describeError(pid.error()));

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
        return {-1, describeError(pid.error())};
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
    return ProcessHandle(fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pidfd_(std::exchange(other.pidfd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0)
            ::close(pidfd_);
        pidfd_ = std::exchange(other.pidfd_, -1);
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
