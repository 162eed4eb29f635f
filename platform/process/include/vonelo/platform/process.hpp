#pragma once

// Child processes for the helper: the core it runs and the system tools it calls.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vonelo::platform {

struct SpawnOptions {
    std::filesystem::path executable;     // run exactly this file (no PATH search)
    std::vector<std::string> arguments;   // argv[1..]; argv[0] is the executable path
    std::filesystem::path workingDirectory; // empty: the parent's
    int outputFd = -1;                    // stdout and stderr both go here; -1: inherit
    // Standard input and the environment are always inherited. No other descriptor
    // of the parent leaks into the child.
};

// A launched child. Move-only; the handle does not kill the child when it goes
// away, and the child is reaped even if every handle is gone.
class ChildProcess {
  public:
    // Called once, on a reaper thread, after the child has been reaped; the handle
    // already reports not running and its termination status when it runs.
    using TerminationHandler = std::function<void(int terminationStatus)>;

    // Starts the child. The error text describes why it could not start
    // (for example "No such file or directory").
    static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options,
                                                          TerminationHandler onTermination = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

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

struct ToolResult {
    int status = -1;    // exit status; -1 when the tool could not be started or did not exit normally
    std::string output; // stdout and stderr joined, decoded as UTF-8 with U+FFFD for bad sequences;
                        // the error's description when it could not be started
};

// Runs a system tool to its end, collecting its joined output. Logs nothing.
ToolResult runTool(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

} // namespace vonelo::platform
