/*
 * Holds the command table as constant data and lays it out as the usage text. The rows of
 * kCommands hold spans into the option and argument arrays above them, which therefore need static
 * storage and must be defined first. commands() and globalOptions() hand out views of these same
 * arrays to the parser and the completion scripts, so nothing is copied and the views stay valid
 * for the whole run. A new command needs its arrays, a row in kCommands and a handler under the
 * same name in handlerOf().
 */
#include "ctl_commands.hpp"

#include <array>
#include <string>

namespace vonelo::app::ctl {

namespace {

// A named array, because the Argument that lists these words keeps only a span to them. The
// synopsis of `mode` spells the same words by hand and has to change with them.
constexpr std::array<std::string_view, 3> kModes = {"rule", "global", "direct"};
// The core's log levels, most to least verbose.
constexpr std::array<std::string_view, 5> kLevels = {"debug", "info", "warning", "error", "silent"};
// runCompletion() has one branch for each of these; a shell added here needs a script and a branch
// there.
constexpr std::array<std::string_view, 2> kShells = {"bash", "zsh"};

// The empty second field is what makes this a flag: the parser files it under flags and refuses
// `--json=x`.
constexpr Option kJson{"--json", "",
                       "machine-readable output: one JSON document (one per line with --follow)"};
constexpr Option kFollow{"--follow", "", "keep printing as it comes, until interrupted"};
constexpr Option kNames{"--names", "", "only the names, one per line"};

constexpr std::array kStatusOptions = {kJson};
// The `true` marks the argument as optional, so `mode` alone passes the parser. Optional arguments
// belong after required ones, since words are matched to arguments by position.
constexpr std::array kModeArguments = {Argument{"MODE", true, Values::words, kModes}};
constexpr std::array kModeOptions = {kJson};
// A value name that is not empty makes the parser demand a value, as `--profile=FILE` or as the
// next word. Values::file guides completion only; run() does not look at the file.
constexpr std::array kStartOptions = {
    Option{"--profile", "FILE", "store FILE as the profile first", Values::file}};
constexpr std::array kConfigArguments = {Argument{"PROFILE", false, Values::file}};
constexpr std::array kProxiesArguments = {Argument{"GROUP", true, Values::groups}};
constexpr std::array kProxiesOptions = {
    kJson, kNames, Option{"--all", "", "with --names: the nodes too, not only the groups"}};
// Completion offers every group and node name for MEMBER, not just those in the GROUP already
// typed: an argument's entry cannot depend on the one before it.
constexpr std::array kSelectArguments = {Argument{"GROUP", false, Values::groups},
                                         Argument{"MEMBER", false, Values::proxies}};
constexpr std::array kTestArguments = {Argument{"NAME", true, Values::proxies}};
constexpr std::array kTestOptions = {kJson};
constexpr std::array kConnectionsOptions = {kJson, Option{"--close", "ID", "close one connection"},
                                            Option{"--close-all", "", "close every connection"}};
// With Values::words the list is also enforced: `--level=verbose` ends as a usage error before a
// handler runs.
constexpr std::array kLogsOptions = {
    kJson, kFollow,
    Option{"--level", "LEVEL", "the least level shown (info when not given)", Values::words, kLevels}};
constexpr std::array kRulesArguments = {Argument{"FILTER", true}};
constexpr std::array kRulesOptions = {kJson};
constexpr std::array kTrafficOptions = {kJson, kFollow};
constexpr std::array kProfileListOptions = {kJson, kNames};
// The second argument is completed as a file name, but run() checks only Values::words, so an
// address passes just as well.
constexpr std::array kProfileAddArguments = {Argument{"NAME", false},
                                             Argument{"FILE|URL", false, Values::file}};
constexpr std::array kProfileNameArguments = {Argument{"NAME", false, Values::profiles}};
// Differs from the array above only in being optional: `profile update` may go without a name,
// while `use` and `remove` may not.
constexpr std::array kProfileUpdateArguments = {Argument{"NAME", true, Values::profiles}};
constexpr std::array kCompletionArguments = {Argument{"SHELL", false, Values::words, kShells}};

// Fields are given by position, so a command with options but no arguments needs the `{}` between
// them. The synopsis is only shown; what the parser accepts comes from the arrays. The last field
// is true in exactly the rows whose options include kJson, and the two should change together. The
// order here is also the order of the usage text and the completions.
constexpr std::array kCommands = {
    Command{"version", "", "the background service's version"},
    Command{"status",
            "",
            "state, mode, profile, core version and this session's traffic; exit 3 when disconnected",
            {},
            kStatusOptions,
            true},
    Command{"start",
            "[--profile FILE]",
            "connect (storing FILE as the profile first when given)",
            {},
            kStartOptions},
    Command{"stop", "", "disconnect"},
    Command{"config", "PROFILE", "the configuration a start would send (the controller secret redacted)",
            kConfigArguments},
    Command{"mode", "[rule|global|direct]", "show the proxy mode, or switch to MODE", kModeArguments,
            kModeOptions, true},
    Command{"proxies", "[GROUP]", "the groups and their members, with the choice and the last latency",
            kProxiesArguments, kProxiesOptions, true},
    Command{"select", "GROUP MEMBER", "choose MEMBER in GROUP", kSelectArguments},
    Command{"test", "[GROUP|PROXY]", "test the latency of a group's members, of one node, or of every group",
            kTestArguments, kTestOptions, true},
    Command{"connections",
            "[--close ID|--close-all]",
            "the open connections, or close them",
            {},
            kConnectionsOptions,
            true},
    Command{"logs", "[--level LEVEL] [--follow]", "the core's log", {}, kLogsOptions, true},
    Command{"rules", "[FILTER]", "the rules, or those whose type, payload or target holds FILTER",
            kRulesArguments, kRulesOptions, true},
    Command{"traffic", "[--follow]", "the upload and download speed", {}, kTrafficOptions, true},
    Command{"profile list", "", "the profiles (* marks the one in use)", {}, kProfileListOptions, true},
    Command{"profile add", "NAME FILE|URL", "add a profile from a file or a subscription address and use it",
            kProfileAddArguments},
    Command{"profile use", "NAME", "use that profile (a running connection restarts with it)",
            kProfileNameArguments},
    Command{"profile update", "[NAME]", "download a subscription again (every subscription when no NAME)",
            kProfileUpdateArguments},
    Command{"profile remove", "NAME", "remove a profile that is not in use", kProfileNameArguments},
    Command{"completion", "bash|zsh", "the completion script for that shell", kCompletionArguments},
};

// These rows feed the usage text and the completions. run() recognises the three by its own
// comparisons, so another global option needs a branch there too.
constexpr std::array kGlobalOptions = {
    Option{"--socket", "PATH", "talk to the background service at PATH instead of the system socket",
           Values::file},
    Option{"--help", "", "this text"},
    Option{"--version", "", "the app's own version"},
};

} // namespace

std::span<const Command> commands() {
    return kCommands;
}

std::span<const Option> globalOptions() {
    return kGlobalOptions;
}

std::string usageText() {
    // Summaries start at this column. `stop` takes 2 spaces of indent and 4 letters, so 28 spaces
    // follow.
    constexpr std::size_t column = 34;
    std::string out = "usage: VoneloVPN ctl [--socket PATH] COMMAND [--json]\n";
    const auto line = [&](std::string head, std::string_view summary) {
        out += "  " + head;
        // A head that reaches the column, such as the 36 characters of `connections [--close
        // ID|--close-all]`, puts its summary on the next line. This also keeps the unsigned
        // subtraction below from wrapping round.
        if (head.size() + 2 >= column)
            out += "\n" + std::string(column, ' ');
        else
            out += std::string(column - 2 - head.size(), ' ');
        out += std::string(summary) + "\n";
    };
    for (const auto& command : kCommands) {
        std::string head(command.name);
        if (!command.synopsis.empty())
            head += " " + std::string(command.synopsis);
        line(head, command.summary);
    }
    for (const auto& option : kGlobalOptions)
        line(std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value)),
             option.summary);
    // Written by hand, not taken from the exit constants, so a changed code has to be changed here
    // as well.
    out +=
        "Read commands take --json. Exit status: 0 on success, 1 on failure (the reason on standard error),\n"
        "2 on a usage error, 3 when there is no connection (`status`, or a command that needs one),\n"
        "4 when a group, node, connection or profile of that name is not there.\n";
    return out;
}

} // namespace vonelo::app::ctl
