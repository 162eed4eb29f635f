#pragma once

// Every `VoneloVPN ctl` command, once: the usage text, the shell completions and the dispatch all
// read this table, so a command added here is known to all three.

#include <span>
#include <string>
#include <string_view>

namespace vonelo::app::ctl {

// What a shell may offer for a value.
enum class Values {
    none,     // nothing to offer (a free word: a name, a filter)
    words,    // the fixed words listed with it
    file,     // a file name
    profiles, // the names of the user's profiles (`ctl profile list --names`)
    groups,   // the core's group names (`ctl proxies --names`)
    proxies,  // the core's group and node names (`ctl proxies --names --all`)
};

struct Option {
    std::string_view name;    // "--follow"
    std::string_view value;   // the value's name in the usage ("LEVEL"); empty for a flag
    std::string_view summary; // one line for the usage text
    Values values = Values::none;
    std::span<const std::string_view> words = {}; // with Values::words
};

// One positional argument.
struct Argument {
    std::string_view name; // "GROUP"
    bool optional = false;
    Values values = Values::none;
    std::span<const std::string_view> words = {};
};

struct Command {
    std::string_view name;     // "proxies", or "profile add" for a sub-command
    std::string_view synopsis; // the arguments as the usage shows them
    std::string_view summary;
    std::span<const Argument> arguments = {};
    std::span<const Option> options = {};
    bool json = false; // a read command: takes --json
};

// `ctl test` measures as the page does: its address and time-out (web/api.js DELAY_TEST_URL and
// DELAY_TEST_TIMEOUT_MS, held to these by a test), so a figure here and one on the page mean the same.
inline constexpr std::string_view kDelayTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr int kDelayTestTimeoutMs = 5000;

// The commands in the order the usage lists them.
std::span<const Command> commands();
// The options every command takes (--socket, --help, --version).
std::span<const Option> globalOptions();

// The usage text `ctl --help` prints, from the table.
std::string usageText();

// Completion scripts for the shells, from the table: `ctl completion bash|zsh` prints them and the
// package installs them.
std::string bashCompletion();
std::string zshCompletion();

} // namespace vonelo::app::ctl
