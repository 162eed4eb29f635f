/*
 * Writes log lines to stdout and hands the same events to in-process subscribers. Printing quotes
 * the message, adds time and level, and sends the finished line out through one loop over write.
 * Publishing stamps an event with the clock time and pushes it into the queue of each registered
 * subscription, from which a reader thread takes it with a blocking call. The shared state is an
 * atomic print threshold and a mutex-guarded list of subscriptions, which add themselves on
 * construction and remove themselves on destruction.
 */
#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

namespace standin {

namespace {

constexpr std::size_t kSubscriberBuffer = 1024;

// Atomic because logging threads read it without a lock while another thread may be setting it.
std::atomic<Level> printLevel{Level::Info};

// Never destroyed: stream threads may still hold subscriptions while the process exits.
struct Subscribers {
    // Held for a whole publish, so no subscription can finish its destructor while an event is
    // being pushed to it. Lock order is this mutex first, then a subscription's own.
    std::mutex mutex;
    std::vector<LogSubscription*> list;
};
Subscribers& subscribers() {
    static Subscribers* s = new Subscribers;
    return *s;
}

// Go's %q for printable ASCII and control bytes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up don't turn negative and pass the control-byte test; they are
    // copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

void print(Level level, std::string_view message) {
    logRaw(levelName(level), quoted(message));
}

} // namespace

void publish(Level level, std::string_view message) {
    // Built once before locking, so every subscriber gets the same clock time and the lock is held
    // for less time.
    LogEvent event{level, std::string(message), clockTime()};
    Subscribers& s = subscribers();
    std::lock_guard lock(s.mutex);
    for (LogSubscription* sub : s.list)
        sub->push(event);
}

std::optional<Level> levelNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> names[] = {{"debug", Level::Debug},
                                                                   {"info", Level::Info},
                                                                   {"warning", Level::Warning},
                                                                   {"error", Level::Error},
                                                                   {"silent", Level::Silent}};
    for (const auto& [n, l] : names)
        if (n == name)
            return l;
    return std::nullopt;
}

std::string_view levelName(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    case Level::Silent:
        return "silent";
    }
    return "info";
}

std::string timestamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, n);
    if (now.tv_nsec != 0) {
        char frac[32];
        // Padded to nine digits to keep the place value: 5000000 ns gives "005000000", trimmed
        // below to "005". The nonzero check above guarantees that a digit remains.
        std::snprintf(frac, sizeof frac, "%09ld", static_cast<long>(now.tv_nsec));
        std::string digits = frac;
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        char sign = offset < 0 ? '-' : '+';
        // The sign is kept apart so that it appears once: an offset of -12600 becomes 12600,
        // giving 3 hours and 30 minutes, printed as "-03:30".
        offset = offset < 0 ? -offset : offset;
        char zone[32];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset % 3600 / 60);
        out += zone;
    }
    return out;
}

std::string clockTime() {
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, n);
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nobody is reading the log any more; carry on like the core would
        }
        // write may accept only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One write per line, so a reader polling the log never sees half a line from us.
void logRaw(std::string_view level, std::string_view quotedMessage) {
    std::string line = "time=\"" + timestamp() + "\" level=";
    line += level;
    line += " msg=";
    line += quotedMessage;
    line += '\n';
    writeAll(STDOUT_FILENO, line);
}

void log(Level level, std::string_view message) {
    print(level, message);
    publish(level, message);
}

void fatal(std::string_view message) {
    logRaw("fatal", quoted(message));
    std::exit(1);
}

void logFiltered(Level level, std::string_view message) {
    // With the threshold at Silent, Error still compares lower, so nothing from Debug to Error is
    // printed.
    if (level >= printLevel.load())
        print(level, message);
    publish(level, message);
}

void setPrintLevel(Level level) {
    printLevel.store(level);
}

LogSubscription::LogSubscription(Level level) : level_(level) {
    Subscribers& s = subscribers();
    std::lock_guard lock(s.mutex);
    // The list holds this object's address, so the object must not be copied or moved. Events can
    // arrive from other threads as soon as the lock is released.
    s.list.push_back(this);
}

LogSubscription::~LogSubscription() {
    Subscribers& s = subscribers();
    // Waits for a running publish to finish. It does not wake a reader, so no thread may still be
    // inside next() at this point.
    std::lock_guard lock(s.mutex);
    s.list.erase(std::remove(s.list.begin(), s.list.end(), this), s.list.end());
}

void LogSubscription::push(const LogEvent& event) {
    // The second test is needed because an event of level Silent would otherwise pass a Silent
    // filter.
    if (event.level < level_ || level_ == Level::Silent)
        return;
    std::lock_guard lock(mutex_);
    // When the queue is full the new event is discarded and the older ones stay, so a slow reader
    // never blocks the logging thread.
    if (queue_.size() < kSubscriberBuffer) {
        queue_.push_back(event);
        ready_.notify_one();
    }
}

LogEvent LogSubscription::next() {
    std::unique_lock lock(mutex_);
    // The predicate covers events queued before the wait began as well as spurious wake-ups.
    ready_.wait(lock, [this] { return !queue_.empty(); });
    LogEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

} // namespace standin
