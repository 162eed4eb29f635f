#include "core_log.hpp"

#include "vonelo/helper/core_runner.hpp"

#include <ctime>
#include <regex>

namespace vonelo::bench {

// One log line's time stamp ("…" local RFC 3339 with up to nine fraction digits, or Z) as wall time.
std::optional<Wall::time_point> stampOf(const std::string& line) {
    static const std::regex stamp(
        R"re(time="(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|([+-])(\d{2}):(\d{2}))")re");
    std::smatch m;
    if (!std::regex_search(line, m, stamp))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    long offset =
        m[8] == "Z" ? 0 : (std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60) * (m[9] == "-" ? -1 : 1);
    std::string fraction = m[7].str();
    fraction.resize(9, '0');
    return Wall::from_time_t(::timegm(&tm) - offset) +
           std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(std::stoll(fraction)));
}

// The first line is the core's first word after start; the readiness line is what the helper waits for.
std::optional<CoreLogStamps> coreLogStamps(const std::string& log) {
    std::optional<Wall::time_point> first, ready;
    std::size_t at = 0;
    while (at < log.size() && !ready) {
        std::size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        if (!first)
            first = stampOf(line);
        if (line.find(vonelo::helper::kReadinessLine) != std::string::npos)
            ready = stampOf(line);
    }
    if (!first || !ready)
        return std::nullopt;
    return CoreLogStamps{*first, *ready};
}

} // namespace vonelo::bench
