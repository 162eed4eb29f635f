#pragma once

// Child processes for the helper: the core it runs and the system tools it calls.

#include "vonelo/platform/utf8.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "vonelo/platform/unique_fd.hpp"

namespace vonelo::platform {

// The capabilities a child may keep (SpawnOptions::keptCapabilities), as bits of the kernel's numbering,
// so code that must stay free of Linux headers can name them. process.cpp checks them against the kernel's.
namespace capability {
inline constexpr std::uint64_t dacReadSearch = std::uint64_t{1} << 2;
inline constexpr std::uint64_t netBindService = std::uint64_t{1} << 10;
inline constexpr std::uint64_t netAdmin = std::uint64_t{1} << 12;
inline constexpr std::uint64_t netRaw = std::uint64_t{1} << 13;
inline constexpr std::uint64_t sysPtrace = std::uint64_t{1} << 19;
} // namespace capability

struct SpawnOptions {
    std::filesystem::path executable{};       // run exactly this file (no PATH search)
    std::vector<std::string> arguments{};     // argv[1..]; argv[0] is the executable path
    std::filesystem::path workingDirectory{}; // empty: the parent's
    int outputFd = -1;                        // stdout and stderr both go here; -1: inherit
    // The child's umask, set just before the exec; none: the parent's.
    std::optional<mode_t> fileModeMask{};
    // When set, the child is confined just before the exec, for good and for everything it runs:
    // no_new_privs (no set-user-ID bit or file capability raises it again), and only these
    // capabilities (bit n is capability n of linux/capability.h) left in its bounding, permitted,
    // effective and inheritable sets. A child running as root then holds exactly these after its
    // exec; a child of another uid holds none, as after any exec. Needs CAP_SETPCAP unless the
    // caller's bounding set already lacks the others. None: the parent's privileges, unchanged.
    std::optional<std::uint64_t> keptCapabilities{};
    // Standard input and the environment are always inherited. No other descriptor
    // of the parent leaks into the child.
};

// A launched child. Move-only; the handle does not kill the child when it goes
// away, and the child is reaped even if every handle is gone.
class ChildProcess {
  public:
    // Called once, on the process's reaper thread, after the child has been reaped; the
    // handle already reports not running and its termination status when it runs. It may
    // call any handle's accessors, destroy handles (its own included) and spawn; it must
    // not throw. One thread collects every child, so it should return promptly.
    using TerminationHandler = std::function<void(int terminationStatus)>;

    // Runs in the parent, on the spawning thread, once the child exists and before it
    // runs anything of the executable (it waits between fork and exec), with the
    // child's pid: the place to record a pid that must be known before the program can
    // act. An error it returns kills the waiting child, and spawn returns that text.
    using BeforeExec = std::function<std::expected<void, std::string>(pid_t pid)>;

    // Starts the child. The error text describes why it could not start
    // (for example "No such file or directory"); a child that failed to start leaves
    // nothing behind and its handler is never called. The child starts with no signal
    // blocked and every signal at its default action, whatever the caller's threads
    // block or ignore (so that SIGTERM reaches a core launched by a signalfd-driven
    // daemon). A relative executable path is taken relative to the caller's working
    // directory, not the child's.
    static std::expected<ChildProcess, std::string>
    spawn(const SpawnOptions& options, TerminationHandler onTermination = {}, BeforeExec beforeExec = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // A moved-from handle has no child: pid -1, not running, no status, signals fail,
    // waitFor returns true at once.
    pid_t pid() const;
    bool isRunning() const;
    // Exit status for a normal exit, the signal number for a child killed by a signal;
    // nothing while it runs.
    std::optional<int> terminationStatus() const;
    // True when the child ended through a signal.
    bool terminatedBySignal() const;

    // SIGTERM / SIGKILL through the pidfd, so a recycled pid is never hit.
    // False when the child has already ended or the signal could not be sent.
    bool terminate() const;
    bool kill() const;

    // Waits until the child has ended or the timeout passes; true when it ended.
    bool waitFor(std::chrono::milliseconds timeout) const;

    struct State;

  private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A process we did not start, held through a pidfd: a signal sent through it never
// reaches another process that was given the same pid after this one ended.
class ProcessHandle {
  public:
    // Nothing when there is no such process (or pid is not positive).
    static std::optional<ProcessHandle> open(pid_t pid);

    // Every process but this one that runs `executable`, also when that file has been
    // removed or replaced since it started (its link then reads "<path> (deleted)").
    // Each handle is taken before its executable is looked at, so a signal sent through
    // it reaches the process that was checked.
    static std::vector<ProcessHandle> openAllRunning(const std::filesystem::path& executable);

    pid_t pid() const { return pid_; }

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ~ProcessHandle();

    // SIGTERM / SIGKILL. False when the process has ended or the signal could not be sent.
    bool terminate() const;
    bool kill() const;

  private:
    ProcessHandle(UniqueFd pidfd, pid_t pid);
    UniqueFd pidfd_;
    pid_t pid_ = -1;
};

// Names the calling thread for debuggers and ps; a name longer than the system keeps
// (15 bytes) keeps its tail.
void setThreadName(std::string_view name);

struct ToolResult {
    int status = -1;    // exit status; -1 when the tool could not be started or did not exit normally
    std::string output; // stdout and stderr joined, decoded as UTF-8 with U+FFFD for bad sequences;
                        // the error's description when it could not be started
};

// Runs a system tool to its end, collecting its joined output. Logs nothing.
ToolResult runTool(const std::filesystem::path& path, const std::vector<std::string>& arguments);

} // namespace vonelo::platform
