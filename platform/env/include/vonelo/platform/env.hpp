#pragma once

// What the running program learns from the system about itself and its user: the
// account's home directory, its own executable, whether it may run a file, and
// random bytes. Portable code asks here instead of calling the system itself.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vonelo::platform::env {

// The home directory the account database records for the calling user (for sessions
// started without HOME); nothing when there is no entry or it names no directory.
std::optional<std::string> accountHomeDirectory();

// The user's home directory: HOME when it is set and not empty, else the account's
// (sessions started without HOME still have one); nothing when neither is known.
std::optional<std::string> homeDirectory();

// An environment variable's value (until the environment next changes); nothing when
// it is not set.
std::optional<std::string_view> variable(const char* name);

// The running program's own executable; nothing when it cannot be read.
std::optional<std::filesystem::path> ownExecutable();

// Whether the calling process may execute the file, as the system judges it for the
// process's real user and group. Says nothing about what kind of file it is.
bool mayExecute(const std::filesystem::path& path);

// Fills `bytes` from the system's cryptographically secure random source; fails, with
// a readable reason, when that source cannot be read.
std::expected<void, std::string> fillRandom(std::span<unsigned char> bytes);

// Gives the system back the pages the allocator holds free between live blocks. A start builds and
// drops a great deal (a window's widgets, styles, a page's first answers); the allocator keeps what it
// freed, and a long-running process would carry that for its whole life.
void returnFreedMemory();

} // namespace vonelo::platform::env
