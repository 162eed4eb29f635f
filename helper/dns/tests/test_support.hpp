#pragma once

// Shared by the DNS suites: log capture and short ways to describe services.

#include "memory_preferences.hpp"

#include "vonelo/platform/log.hpp"

#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonelo::helper {

// Readable failure messages for GoogleTest.
inline void PrintTo(const MemoryService& s, std::ostream* os) {
    *os << toJSON(MemoryNetwork{true, {s}, {}})["services"][0].dump();
}

} // namespace vonelo::helper

namespace vonelo::helper::test {

using nlohmann::json;

// Collects every log line written while it lives.
class LogCapture {
  public:
    LogCapture() {
        platform::log::setObserver([this](std::string_view line) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { platform::log::setObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far; the capture starts afresh.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A DNS configuration holding only the given servers.
inline json dnsServers(std::initializer_list<const char*> servers) {
    json list = json::array();
    for (auto* s : servers)
        list.push_back(s);
    return json{{"ServerAddresses", list}};
}

// An enabled service with an interface, named after its id unless told otherwise.
inline MemoryService service(std::string id, std::optional<json> dns, std::optional<std::string> name = {}) {
    MemoryService s;
    s.name = name ? *name : id;
    s.id = std::move(id);
    s.interfaceName = "en0";
    s.dns = std::move(dns);
    return s;
}

inline MemoryService disabled(MemoryService s) {
    s.enabled = false;
    return s;
}

inline MemoryService withoutInterface(MemoryService s) {
    s.interfaceName.reset();
    return s;
}

} // namespace vonelo::helper::test
