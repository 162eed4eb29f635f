#pragma once

// A process and everything it started, as /proc shows it: the app's WebKit processes are its children
// (the web process behind two bubblewrap layers), and both the suite's clean-up and the memory benchmark
// need the whole tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vonelo::testing::gui {

// Every descendant of `pid` (children, their children, …), from /proc/<pid>/task/*/children.
std::vector<pid_t> descendants(pid_t pid);

// The process's proportional set size in KiB from /proc/<pid>/smaps_rollup; nothing when it is gone.
std::optional<std::uint64_t> pssKiB(pid_t pid);

// The short command name (/proc/<pid>/comm), empty when the process is gone.
std::string commandName(pid_t pid);

} // namespace vonelo::testing::gui
