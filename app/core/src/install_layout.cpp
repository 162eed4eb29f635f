/*
 * Works out where the core program and its resource directory lie, starting from the path of the
 * running executable. `current` gathers that path and the environment override once; the two
 * lookups then check the disk on each call, so their answers can change while the object lives.
 * Whatever is not found comes back as an empty optional.
 */
#include "vonelo/app/install_layout.hpp"

#include "vonelo/platform/env.hpp"

#include <cstdlib>
#include <system_error>

namespace vonelo::app {

namespace {

std::optional<std::string> coreOverrideFromEnvironment() {
    if (const char* value = std::getenv(std::string(InstallLayout::coreOverrideVariable).c_str()))
        return std::string(value);
    return std::nullopt;
}

bool isRegularFile(const std::filesystem::path& path) {
    // With `ec`, a failed lookup such as an unreadable parent directory reads as false instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool isExecutableFile(const std::filesystem::path& path) {
    return isRegularFile(path) && platform::env::mayExecute(path);
}

} // namespace

InstallLayout::InstallLayout(std::filesystem::path executable, std::optional<std::string> coreOverride)
    : executable_(std::move(executable)), coreOverride_(std::move(coreOverride)) {
    // A variable set to nothing counts as unset; kept, it would make `corePath` return nothing
    // instead of looking beside the executable.
    if (coreOverride_ && coreOverride_->empty())
        coreOverride_.reset();
}

std::optional<InstallLayout> InstallLayout::current() {
    auto self = platform::env::ownExecutable();
    if (!self)
        return std::nullopt;
    return InstallLayout(std::move(*self), coreOverrideFromEnvironment());
}

std::optional<std::filesystem::path> InstallLayout::corePath() const {
    if (coreOverride_) {
        // The helper runs elsewhere, so it must get a path that does not depend on our
        // working directory.
        std::error_code ec;
        auto path = std::filesystem::absolute(*coreOverride_, ec);
        // An override that names no regular file ends the search: the core beside the executable
        // is not tried instead.
        if (ec || !isRegularFile(path))
            return std::nullopt;
        return path;
    }
    auto path = executable_.parent_path() / coreName;
    if (!isExecutableFile(path))
        return std::nullopt;
    return path;
}

// The override moves only the core; resources are still sought under the executable's own prefix.
std::optional<std::filesystem::path> InstallLayout::resourceDirectory() const {
    // <prefix>/lib/VoneloVPN/<program> → <prefix>
    auto prefix = executable_.parent_path().parent_path().parent_path();
    auto path = prefix / resourceDirectoryPath;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec))
        return std::nullopt;
    return path;
}

} // namespace vonelo::app
