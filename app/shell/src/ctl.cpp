#include "ctl.hpp"

#include "command_texts.hpp"

#include "vonelo/app/config_builder.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/profile_check.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/net.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vonelo::app {

namespace {

constexpr const char* kUsage = R"(usage: VoneloVPN ctl [--socket PATH] COMMAND
  version               the helper's version
  status                connected or disconnected
  start [--profile FILE]
                        store FILE as the profile (when given), then connect
  stop                  disconnect
  config PROFILE        the configuration a start would send (the controller secret redacted)
  --socket PATH         talk to the helper at PATH instead of the system socket
  --help                this text
  --version             the app's own version
Exit status: 0 on success, 1 on failure (the reason on standard error), 2 on a usage error.
)";

int usage(const std::string& why) {
    std::cerr << "VoneloVPN ctl: " << why << "\n" << kUsage;
    return 2;
}

int fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

// A helper error as the terminal shows it: the system's own words for a transport error, then what they mean
// here and what to do.
int failCalling(const HelperError& error) {
    std::string text = error.text();
    const auto is = [&](int code) { return error.message == std::system_category().message(code); };
    if (error.kind == HelperError::Kind::transport) {
        if (is(ENOENT) || is(ECONNREFUSED))
            text += "\n" + std::string(texts::kHelperNotRunning);
        else if (is(ECONNRESET) || is(EPIPE))
            text += "\n" + std::string(texts::kAccountNotAdmitted);
    }
    return fail(text);
}

// A profile the page would refuse: where and why, as a compiler would say it.
int refuseProfile(const std::string& path, const ProfileProblem& problem, std::string_view consequence = {}) {
    std::cerr << path;
    if (problem.line > 0)
        std::cerr << ":" << problem.line << ":" << problem.column;
    std::cerr << ": " << problem.message << "\n";
    if (!problem.excerpt.empty())
        std::cerr << "    " << problem.excerpt << "\n";
    if (!consequence.empty())
        std::cerr << consequence << "\n";
    return 1;
}

// The one way the app reads a file, so `config` shows what a start would read.
std::optional<std::string> readWholeFile(const std::string& path) {
    if (auto bytes = platform::fs::readFile(path))
        return std::move(*bytes);
    return std::nullopt;
}

// One request straight to the helper, waited for on the command's loop.
HelperResult callHelper(HelperCaller& helper, LoopExecutor& loop, std::chrono::milliseconds timeout,
                        protocol::Request request) {
    std::optional<HelperResult> result;
    helper.call(timeout, std::move(request), loop, [&](HelperResult r) {
        result = std::move(r);
        loop.quit();
    });
    loop.run();
    return std::move(*result);
}

int start(HelperCaller& helper, LoopExecutor& loop, const std::optional<std::string>& profilePath) {
    VoneFile& files = VoneFile::shared();
    if (profilePath) {
        auto text = readWholeFile(*profilePath);
        if (!text)
            return fail("cannot read " + *profilePath);
        // Checked as the page checks it: a file the core cannot read must not replace a good profile.
        if (auto checked = checkProfile(*text); !checked)
            return refuseProfile(*profilePath, checked.error(), texts::kProfileKept);
        // Standard output carries the command's result only.
        files.ensureProfileDirectory(std::cerr);
        if (auto written = files.writeProfile(*text); !written)
            return fail(written.error());
    }
    voneMger manager(
        loop, helper, [&files] { return files.readProfile(); }, installedCore,
        [&files] { return files.newControllerToken(); }, platform::net::listenerOwner);
    std::optional<StartResult> outcome;
    manager.start([&](StartResult result) {
        outcome = std::move(result);
        loop.quit();
    });
    loop.run();
    if (!*outcome) {
        if (const auto* helperError = outcome->error().helperError())
            return failCalling(*helperError);
        return fail(outcome->error().text());
    }
    std::cout << toString(manager.status()) << "\n";
    return manager.status() == CoreStatus::connected ? 0 : 1;
}

} // namespace

int runCtl(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket = std::string(protocol::kSocketPath);
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (args[i] == "--version") {
            std::cout << "VoneloVPN " << protocol::kHelperVersion << "\n";
            return 0;
        }
        if (args[i] == "--socket") {
            if (i + 1 >= args.size())
                return usage("--socket needs a path");
            socket = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.empty())
        return usage("no command");
    const std::string command = rest.front();
    rest.erase(rest.begin());

    // The loop outlives the helper client, whose workers finish the calls they took
    // (a status poll the core manager began, say) when it goes away: their
    // completions must have an executor to be posted to.
    LoopExecutor loop;
    HelperManager helper(socket);
    if (command == "version" && rest.empty()) {
        auto result = callHelper(helper, loop, kVersionTimeout, protocol::GetVersionRequest{});
        if (!result)
            return failCalling(result.error());
        std::cout << std::get<protocol::VersionReply>(*result).version << "\n";
        return 0;
    }
    if (command == "status" && rest.empty()) {
        auto result = callHelper(helper, loop, kStatusTimeout, protocol::GetCoreStatusRequest{});
        if (!result)
            return failCalling(result.error());
        bool running = std::get<protocol::StatusReply>(*result).running;
        std::cout << toString(running ? CoreStatus::connected : CoreStatus::disconnected) << "\n";
        return 0;
    }
    if (command == "stop" && rest.empty()) {
        auto result = callHelper(helper, loop, kStopTimeout, protocol::StopCoreRequest{});
        if (!result)
            return failCalling(result.error());
        std::cout << toString(CoreStatus::disconnected) << "\n";
        return 0;
    }
    if (command == "start") {
        if (rest.empty())
            return start(helper, loop, std::nullopt);
        if (rest.size() == 2 && rest[0] == "--profile")
            return start(helper, loop, rest[1]);
        return usage("start takes only --profile FILE");
    }
    if (command == "config" && rest.size() == 1) {
        auto text = readWholeFile(rest[0]);
        if (!text)
            return fail("cannot read " + rest[0]);
        if (auto checked = checkProfile(*text); !checked)
            return refuseProfile(rest[0], checked.error());
        // The real secret never reaches a terminal; the placeholder stands where it goes.
        auto config = buildCoreConfig(*text, controllerPort, mixedPort, "<redacted>");
        if (!config)
            return fail(config.error());
        std::cout << *config;
        return 0;
    }
    return usage("unknown command or arguments: " + command);
}

} // namespace vonelo::app
