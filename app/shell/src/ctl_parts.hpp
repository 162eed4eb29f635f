#pragma once

// What the `ctl` commands share: a parsed command line, the exit codes, the helper and its loop, and
// the way a failure is told.

#include "ctl_commands.hpp"

#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/profile_check.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::app::ctl {

// Exit codes, documented in the usage text and the manual page (as systemctl is-active, 3 is "not
// running").
enum Exit : int {
    exitOk = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitNotConnected = 3,
    exitNotFound = 4,
};

// One command line as the table reads it.
struct Invocation {
    const Command* command = nullptr;
    std::vector<std::string> arguments;
    std::set<std::string, std::less<>> flags;               // "--json", "--follow"
    std::map<std::string, std::string, std::less<>> values; // "--level" -> "warning"

    bool has(std::string_view flag) const { return flags.contains(flag); }
    bool json() const { return has("--json"); }
    std::optional<std::string> value(std::string_view name) const {
        auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    // The optional argument at `index`, when given.
    std::optional<std::string> argument(std::size_t index) const {
        return index < arguments.size() ? std::optional(arguments[index]) : std::nullopt;
    }
};

// The helper and the loop its answers come back on. The loop outlives the helper client, whose
// workers finish the calls they took (a status poll the core manager began, say) when it goes away:
// their completions must have an executor to be posted to.
struct Environment {
    explicit Environment(std::string socket)
        : helper(std::move(socket), {}, HelperManager::Calls::onCallersThread) {}
    LoopExecutor loop;
    HelperManager helper;
    bool colour = false; // standard output is a terminal that wants colour
};

// The reason on standard error, one line: its line breaks become spaces.
int fail(std::string_view message, int code = exitFailure);
// A helper error as the terminal shows it: the system's own words, then what they mean here.
int failCalling(const HelperError& error);

// A profile the page would refuse: where and why, as a compiler would say it.
int refuseProfile(const std::string& path, const ProfileProblem& problem);

// One request straight to the helper, waited for on the loop.
HelperResult callHelper(Environment& env, std::chrono::milliseconds timeout, protocol::Request request);

// The commands that reach the core (ctl_core.cpp) and the profile list (ctl_profiles.cpp).
int runStatus(Environment& env, const Invocation& call);
int runStart(Environment& env, const Invocation& call);
int runMode(Environment& env, const Invocation& call);
int runProxies(Environment& env, const Invocation& call);
int runSelect(Environment& env, const Invocation& call);
int runTest(Environment& env, const Invocation& call);
int runConnections(Environment& env, const Invocation& call);
int runLogs(Environment& env, const Invocation& call);
int runRules(Environment& env, const Invocation& call);
int runTraffic(Environment& env, const Invocation& call);
int runProfile(Environment& env, const Invocation& call);

// The core restarts with the profile now in use, when one runs: what the page does after a change
// of profile. Says so on standard error; the exit code of the restart.
int restartIfRunning(Environment& env);

} // namespace vonelo::app::ctl
