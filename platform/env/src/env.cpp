/*
 * Wraps C library and Linux calls so that a null or failed result becomes an empty optional, false
 * or a readable error, and keeps nothing between calls.
 */
#include "vonelo/platform/env.hpp"

#include <cstdlib>

#include "vonelo/platform/fs.hpp"

#include <cerrno>
#include <cstring>

#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

namespace vonelo::platform::env {

std::optional<std::string> accountHomeDirectory() {
    // The entry lives in storage the C library reuses at the next lookup, so the directory is
    // copied out before returning.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::string(entry->pw_dir);
    return std::nullopt;
}

std::optional<std::string> homeDirectory() {
    if (auto home = variable("HOME"); home && !home->empty())
        return std::string(*home);
    return accountHomeDirectory();
}

std::optional<std::string_view> variable(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string_view(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> ownExecutable() {
    if (auto self = fs::executablePathOfPid(::getpid()))
        return std::filesystem::path(*self);
    return std::nullopt;
}

bool mayExecute(const std::filesystem::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::expected<void, std::string> fillRandom(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // A signal that arrives before any byte is delivered is not a failure, so the same request
        // is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(std::string("Couldn't read the system's random source: ") +
                                   std::strerror(errno));
        // A large request may be met in part: if 4096 are wanted and 1000 arrive, the next call
        // asks for 3096 at offset 1000.
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

// The 0 asks for no spare room to be kept at the heap's top.
void returnFreedMemory() {
    ::malloc_trim(0);
}

} // namespace vonelo::platform::env
