#pragma once

// The built helper run in a scratch directory for the helper benchmarks: its own
// socket, state directory and an in-memory DNS store, so the machine is untouched; its
// log lines go to helper.log there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vonelo::bench {

class HelperDaemon {
  public:
    // Starts the helper executable with everything under `dir`.
    HelperDaemon(const std::filesystem::path& executable, const std::filesystem::path& dir);
    // A helper still running is killed.
    ~HelperDaemon();
    HelperDaemon(const HelperDaemon&) = delete;
    HelperDaemon& operator=(const HelperDaemon&) = delete;

    // True once the socket accepts connections.
    bool waitReady(std::chrono::milliseconds limit);
    // SIGTERM, then its exit status; nothing when it did not exit normally within `limit`.
    std::optional<int> stop(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

  private:
    pid_t pid_ = -1;
    std::string socket_;
};

// Starts argv[0] (a path) with stdin from /dev/null and stdout, stderr to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A memory figure of a process in megabytes (2^20 bytes), from /proc/PID/status:
// "VmRSS", "RssAnon", "RssFile"...; negative when unreadable.
double statusMegabytes(pid_t pid, std::string_view field);

// A figure in kB of any /proc/PID file laid out as "Field:  N kB" (status, smaps_rollup), in
// megabytes; negative when unreadable.
double procMegabytes(pid_t pid, std::string_view file, std::string_view field);

} // namespace vonelo::bench
