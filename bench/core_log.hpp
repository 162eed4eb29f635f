#pragma once

// Time stamps of the core's log lines, for benchmarks that time a start from the
// core's own point of view.

#include <chrono>
#include <optional>
#include <string>

namespace vonelo::bench {

using Wall = std::chrono::system_clock;

// One log line's time stamp (time="…", local RFC 3339 with up to nine fraction digits, or Z) as wall time.
std::optional<Wall::time_point> stampOf(const std::string& line);

struct CoreLogStamps {
    Wall::time_point first; // the core's first line after it started
    Wall::time_point ready; // the readiness line the helper waits for
};

std::optional<CoreLogStamps> coreLogStamps(const std::string& log);

} // namespace vonelo::bench
