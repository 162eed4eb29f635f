// HelperManager's status probe and administrator actions, over systemd's units and
// pkexec.

#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/helper/facts.hpp"
#include "vonelo/platform/process.hpp"

#include <sstream>

namespace vonelo::app {

namespace facts = helper::facts;
namespace fs = std::filesystem;

namespace {

fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(absolute).relative_path();
}

bool offline(const HelperSetupPaths& paths) {
    return paths.root != "/";
}

// The one word systemctl answers with, found among the lines it printed (it may warn
// on the same stream).
bool answered(const std::string& output, std::initializer_list<std::string_view> words) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (auto word : words)
            if (line == word)
                return true;
    return false;
}

// Installed, but the user has not let it run: the socket is disabled or masked, and
// it is not running either (an administrator may have started it by hand).
bool awaitingApproval(const HelperSetupPaths& paths) {
    std::vector<std::string> arguments;
    if (offline(paths))
        arguments.push_back("--root=" + paths.root.string());
    arguments.push_back("is-enabled");
    arguments.push_back(std::string(facts::kSocketUnitName));
    auto enabled = platform::runTool(paths.systemctl, arguments);
    if (!answered(enabled.output, {"disabled", "masked", "masked-runtime"}))
        return false;
    if (offline(paths) || !fs::exists("/run/systemd/system"))
        return true;
    auto active = platform::runTool(paths.systemctl, {"is-active", std::string(facts::kSocketUnitName)});
    return !answered(active.output, {"active"});
}

bool serviceUnitExists(const HelperSetupPaths& paths) {
    std::error_code ec;
    for (auto directory : {facts::kInstallerUnitDirectory, facts::kUnitDirectory})
        if (fs::exists(under(paths.root, directory) / facts::kServiceUnitName, ec))
            return true;
    return false;
}

fs::path installerPath(const HelperSetupPaths& paths) {
    if (!paths.installer.empty())
        return paths.installer;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path(facts::kInstallerPath) : self.parent_path() / facts::kInstallerName;
}

// What the installer said last; it ends a failure with one line meant for the user.
std::string lastLine(const std::string& output) {
    auto end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    auto start = output.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end - start + 1);
}

} // namespace

void HelperManager::checkStatus(Executor& executor, std::function<void(HelperStatus)> done) {
    startTask([this, &executor, done = std::move(done)]() mutable {
        auto decided = [&](HelperStatus status) {
            executor.post([done = std::move(done), status] { done(status); });
        };
        if (setupPaths_.systemUnits && awaitingApproval(setupPaths_))
            return decided(HelperStatus::awaitingApproval);
        if (setupPaths_.systemUnits && !serviceUnitExists(setupPaths_))
            return decided(HelperStatus::notInstalled);
        call(kVersionTimeout, protocol::GetVersionRequest{}, executor,
             [done = std::move(done)](HelperResult result) {
                 const auto* version = result ? std::get_if<protocol::VersionReply>(&*result) : nullptr;
                 done(version && version->version == protocol::kHelperVersion ? HelperStatus::upToDate
                                                                              : HelperStatus::notInstalled);
             });
    });
}

void HelperManager::install(Executor& executor, std::function<void(InstallResult)> done) {
    runInstaller("install", executor, std::move(done));
}

void HelperManager::allowInBackground(Executor& executor, std::function<void(InstallResult)> done) {
    runInstaller("enable", executor, std::move(done));
}

void HelperManager::runInstaller(std::string verb, Executor& executor,
                                 std::function<void(InstallResult)> done) {
    startTask([this, verb = std::move(verb), &executor, done = std::move(done)]() mutable {
        // pkexec's own agent would ask for the password on the terminal the app was
        // started from; the desktop's agent asks in a dialog.
        auto ran = platform::runTool(setupPaths_.pkexec,
                                     {"--disable-internal-agent", installerPath(setupPaths_).string(), verb});
        InstallResult result;
        if (ran.status == 126 || ran.status == 127) {
            result = std::unexpected(HelperError::authorizationDenied());
        } else if (ran.status != 0) {
            std::string reason = ran.status == -1 ? std::string() : lastLine(ran.output);
            result = std::unexpected(
                HelperError::installFailed(reason.empty() ? std::string(texts::kUnknownError) : reason));
        }
        executor.post([done = std::move(done), result = std::move(result)] { done(result); });
    });
}

} // namespace vonelo::app
