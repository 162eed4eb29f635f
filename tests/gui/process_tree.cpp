/*
 * Walks a process's descendants and reads single facts about a process straight out of /proc.
 * Nothing is kept between calls: descendants() asks children() again for each process it reaches,
 * so the tree may change during the walk.
 */
#include "process_tree.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vonelo::testing::gui {
namespace {

// A child is listed under the thread that started it, so the files of all threads are read. The
// error code turns a missing directory into an empty loop.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child)
            found.push_back(child);
    }
    return found;
}

} // namespace

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> all;
    std::vector<pid_t> pending = children(pid);
    while (!pending.empty()) {
        pid_t next = pending.back();
        pending.pop_back();
        all.push_back(next);
        for (pid_t child : children(next))
            pending.push_back(child);
    }
    return all;
}

std::optional<std::uint64_t> pssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps out longer names such as Pss_Anon; "Pss:  1234 kB" gives 1234.
        if (line.rfind("Pss:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::uint64_t kib = 0;
            if (fields >> kib)
                return kib;
        }
    }
    return std::nullopt;
}

std::string commandName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace vonelo::testing::gui
