#pragma once

// The system log: syslog(3) (journald collects it), plus stderr when the helper
// runs in the foreground. Tests can watch the lines through an observer.

#include <functional>
#include <string_view>

namespace vonelo::platform::log {

// Writes one line to the system log (and to stderr in the foreground).
void write(std::string_view line);

// Also copy every line to stderr.
void setForeground(bool foreground);

// Observer for every line written, from any thread; pass {} to remove it.
using Observer = std::function<void(std::string_view line)>;
void setObserver(Observer observer);

} // namespace vonelo::platform::log
