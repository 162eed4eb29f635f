/*
 * Sends each line to syslog, then to stderr if asked, then to the observer, on the calling thread.
 */
#include "vonelo/platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <syslog.h>

namespace vonelo::platform::log {

namespace {
std::atomic<bool> foregroundMode{false};
std::mutex observerMutex;
Observer observer;
} // namespace

void write(std::string_view line) {
    std::string text(line);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    if (foregroundMode.load())
        std::fprintf(stderr, "%s\n", text.c_str());
    // Held during the call, so once setObserver returns the old observer is no longer running; an
    // observer must not call write or setObserver.
    std::lock_guard lock(observerMutex);
    if (observer)
        observer(line);
}

void setForeground(bool foreground) {
    foregroundMode.store(foreground);
}

void setObserver(Observer o) {
    std::lock_guard lock(observerMutex);
    observer = std::move(o);
}

} // namespace vonelo::platform::log
