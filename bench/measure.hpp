#pragma once

// What every bench does with its figures and its timed programs.

#include <filesystem>
#include <string>
#include <vector>

namespace vonelo::bench {

// Nearest-rank quantile (`fraction` 0..1) of the figures; -1 when there are none.
double quantile(std::vector<double> values, double fraction);
double median(std::vector<double> values);

// Runs argv[0] (a path) with stdin from /dev/null, stdout to `out` and stderr appended to `log`: its wall
// time from spawn to exit in milliseconds, or a negative figure when it could not start or did not exit
// with `exitCode`.
double timedRun(const std::vector<std::string>& argv, const std::filesystem::path& log,
                const std::filesystem::path& out = "/dev/null", int exitCode = 0);

} // namespace vonelo::bench
