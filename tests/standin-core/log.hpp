// The stand-in core's log: lines on stdout in the core's shape, and the event feed the controller's
// /logs stream reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// The core's levels, in order; an event passes a filter when its level is at or above the filter's.
enum class Level { Debug, Info, Warning, Error, Silent };

std::optional<Level> levelNamed(std::string_view name); // exact, lowercase names only
std::string_view levelName(Level level);

// Local time as Go's RFC3339Nano prints it: fraction without trailing zeros, "Z" for a zero offset.
std::string timestamp();
// Local wall-clock time as "15:04:05".
std::string clockTime();

void writeAll(int fd, std::string_view bytes);

// One stdout line; the message is quoted the way the core's logger quotes it. `fatal` is printed only.
void logRaw(std::string_view level, std::string_view quotedMessage);
// Printed whatever the configured level, and published to /logs subscribers. Lifecycle lines go this way:
// the helper reads them whatever log-level a profile sets.
void log(Level level, std::string_view message);
[[noreturn]] void fatal(std::string_view message);
// Printed only at or above the configured log-level, as the core prints; always published.
void logFiltered(Level level, std::string_view message);
void setPrintLevel(Level level);
// To /logs subscribers only.
void publish(Level level, std::string_view message);

struct LogEvent {
    Level level;
    std::string message;
    std::string clock; // "15:04:05" when it was logged
};

// A /logs subscriber: events at or above its level, buffered up to 1024 like the core's, then dropped.
class LogSubscription {
  public:
    explicit LogSubscription(Level level);
    ~LogSubscription();
    LogSubscription(const LogSubscription&) = delete;
    LogSubscription& operator=(const LogSubscription&) = delete;

    // Blocks until an event arrives.
    LogEvent next();

  private:
    friend void publish(Level, std::string_view);
    void push(const LogEvent& event);

    Level level_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<LogEvent> queue_;
};

} // namespace standin
