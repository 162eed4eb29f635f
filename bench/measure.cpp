/*
 * Turns samples into nearest-rank figures and times one child process by wall clock. The vectors
 * come in by value, so sorting leaves the caller's order alone.
 */
#include "measure.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vonelo::bench {

double quantile(std::vector<double> values, double fraction) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // Ranks count from 1. With fraction 0.5, five figures give ceil(2.5) = 3, the third smallest;
    // four give 2, the lower of the middle pair, not their average.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    // A fraction of 0 gives rank 0, which the clamp lifts to 1 so the index cannot wrap below
    // zero.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
    return quantile(std::move(values), 0.5);
}

double timedRun(const std::vector<std::string>& argv, const std::filesystem::path& log,
                const std::filesystem::path& out, int exitCode) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null; the other pointers borrow from
    // `argv`.
    raw.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // Death by a signal fails WIFEXITED, so a crashed program yields -1, not a time.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != exitCode)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace vonelo::bench
