// ctl's completion scripts in the real shells. bash: the script sourced, the line and the cursor set as
// bash sets them for a completion function, the function called, COMPREPLY read back. zsh: an
// interactive zsh in a pseudo-terminal (the zpty module) with compinit and the script on fpath runs
// the real completion widget on each line; a compadd wrapper there records what each call would offer
// (matched against the typed word as compadd matches it), and the line after the widget shows what a
// sole offer inserted. Names come from a stand-in `VoneloVPN` first on PATH that prints fixed names
// and records its arguments: it stands in for the running service and core only.

#include "ctl_commands.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vonelo::app::ctl {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vonelo::testing::readFile;
using vonelo::testing::run;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;

const std::vector<std::string> kProfiles = {"Home", "My Profile 🚀", "work/ssh"};
const std::vector<std::string> kGroups = {"Proxy", "🇭🇰 Hong Kong", "Auto/Fallback"};
const std::vector<std::string> kAll = {"Proxy", "🇭🇰 Hong Kong", "Auto/Fallback", "HK:01", "HK:02", "it's"};

// The names as words of a shell command.
std::string lines(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += "'";
        for (char c : name)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += "' ";
    }
    return out;
}

// What one completion left: the offers, and (zsh) the line afterwards.
struct Completed {
    std::vector<std::string> offers;
    std::string buffer;
};
using Results = std::map<std::string, Completed>;

// Reads "=== LINE", the offers one a line, and (zsh) "buffer: LINE", up to "=== end".
Results parse(const std::string& out) {
    Results results;
    Completed* current = nullptr;
    std::size_t at = 0;
    while (at < out.size()) {
        auto end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("=== ")) {
            current = line == "=== end" ? nullptr : &results[line.substr(4)];
        } else if (current && line.starts_with("buffer: ")) {
            current->buffer = line.substr(8);
        } else if (current && !line.empty()) {
            current->offers.push_back(line);
        }
    }
    return results;
}

// Drives bash: the script sourced once, then per case (LINE TAB TEXT, TEXT being the part of the word
// readline replaces, which bash passes as $2) the variables bash sets and the function called.
constexpr std::string_view kBashDriver = R"SH(source "$1"
while IFS=$'\t' read -r line text; do
    COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *[[:space:]] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _VoneloVPN VoneloVPN "$text" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '=== %s\n' "$line"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
done <"$2"
echo '=== end'
)SH";

// Runs inside the interactive zsh: compinit over the script's directory, the recording compadd, and a
// widget on ^T that completes each case's line in turn.
constexpr std::string_view kZshInner = R"SH(PS1='' RPS1=''
unsetopt beep automenu
fpath=("$VZ_DIR" $fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' menu no
compadd() {
    if (( ${@[(I)-[OAD]]} )); then
        builtin compadd "$@"
        return
    fi
    local -a hits
    builtin compadd -O hits "$@"
    (( $#hits )) && print -rl -- $hits >>$VZ_OUT.hits
    builtin compadd "$@"
}
vz-run-cases() {
    local line
    while IFS= read -r line; do
        : >|$VZ_OUT.hits
        BUFFER=$line CURSOR=$#line
        zle complete-word
        { print -r -- "=== $line"; <$VZ_OUT.hits; print -r -- "buffer: $BUFFER" } >>$VZ_OUT
    done <$VZ_CASES
    print -r -- "=== end" >>$VZ_OUT
    BUFFER=
}
zle -N vz-run-cases
bindkey '^T' vz-run-cases
)SH";

// Starts the interactive zsh, types ^T and waits (a bounded while) for the widget's last line.
constexpr std::string_view kZshOuter = R"SH(zmodload zsh/zpty || exit 3
zpty vz zsh -f -i
zpty -w vz "source ${(q)VZ_INNER}"
zpty -n -w vz $'\x14'
local junk
repeat 1200; do
    [[ -f $VZ_OUT && $(<$VZ_OUT) == *"=== end"* ]] && break
    zpty -r -t vz junk 2>/dev/null
    sleep 0.05
done
zpty -d vz
[[ -f $VZ_OUT ]] && cat $VZ_OUT
)SH";

class CtlCompletion : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "zsh");
        std::filesystem::create_directories(dir / "files");
        writeFile(dir / "bin" / "VoneloVPN",
                  "#!/bin/sh\n"
                  "printf '[%s]' \"$@\" >>\"$VONELO_TEST_CALLS\"; echo >>\"$VONELO_TEST_CALLS\"\n"
                  "case \"$*\" in\n"
                  "*'profile list --names') printf '%s\\n' " +
                      lines(kProfiles) +
                      ";;\n"
                      "*'proxies --names --all') printf '%s\\n' " +
                      lines(kAll) +
                      ";;\n"
                      "*'proxies --names') printf '%s\\n' " +
                      lines(kGroups) +
                      ";;\n"
                      "esac\n");
        std::filesystem::permissions(dir / "bin" / "VoneloVPN", std::filesystem::perms::owner_all);
        writeFile(dir / "files" / "my profile.yaml", "proxies: []\n");
        writeFile(dir / "VoneloVPN.bash", bashCompletion());
        writeFile(dir / "zsh" / "_VoneloVPN", zshCompletion());
        writeFile(dir / "bash-driver", kBashDriver);
        writeFile(dir / "zsh-inner", kZshInner);
        writeFile(dir / "zsh-outer", kZshOuter);
    }

    std::vector<std::string> environment() const {
        return {"/usr/bin/env", "LC_ALL=C.UTF-8", "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                "VONELO_TEST_CALLS=" + (dir / "calls").string(), "HOME=" + dir.path().string()};
    }

    // Each case is a line ending at the cursor, and the text readline replaces (bash only).
    Results bash(const std::vector<std::pair<std::string, std::string>>& cases) const {
        std::string file;
        for (const auto& [line, text] : cases)
            file += line + "\t" + text + "\n";
        writeFile(dir / "bash-cases", file);
        auto argv = environment();
        argv.insert(argv.end(), {"bash", "--norc", "--noprofile", (dir / "bash-driver").string(),
                                 (dir / "VoneloVPN.bash").string(), (dir / "bash-cases").string()});
        const auto result = run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("=== end")) << result.err;
        return parse(result.out);
    }

    Results zsh(const std::vector<std::string>& cases) const {
        std::string file;
        for (const auto& line : cases)
            file += line + "\n";
        writeFile(dir / "zsh-cases", file);
        auto argv = environment();
        argv.insert(argv.end(),
                    {"VZ_DIR=" + (dir / "zsh").string(), "VZ_OUT=" + (dir / "zsh-out").string(),
                     "VZ_CASES=" + (dir / "zsh-cases").string(), "VZ_INNER=" + (dir / "zsh-inner").string(),
                     "zsh", "-f", (dir / "zsh-outer").string()});
        const auto result = run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("=== end")) << "zsh never finished the cases: " << result.err;
        return parse(result.out);
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(dir / "calls"))
            return out;
        const auto text = readFile(dir / "calls");
        std::size_t at = 0;
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    TempDir dir{"vonelo-ctl-completion"};
};

using Offers = std::vector<std::string>;
const Offers kTop = {"version", "status",      "start", "stop",  "config",  "mode",    "proxies",   "select",
                     "test",    "connections", "logs",  "rules", "traffic", "profile", "completion"};
const Offers kGlobal = {"--socket", "--help", "--version"};

Offers with(Offers base, const Offers& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct Case {
    std::string line; // up to the cursor; DIR is the test's directory
    std::string text; // what readline replaces: the word after an opening quote or the last ':'
    Offers bash;
    Offers zsh;               // what compadd matched (names unquoted: it quotes them as it inserts)
    std::string zshLine = {}; // the line after a sole offer was inserted, when checked
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"VoneloVPN ", "", {"ctl"}, {"ctl"}, "VoneloVPN ctl "},
        {"VoneloVPN ctl ", "", kTop, kTop},
        {"VoneloVPN ctl pro", "pro", {"proxies", "profile"}, {"proxies", "profile"}},
        {"VoneloVPN ctl profile ",
         "",
         {"list", "add", "use", "update", "remove"},
         {"list", "add", "use", "update", "remove"}},
        {"VoneloVPN ctl mode ", "", {"rule", "global", "direct"}, {"rule", "global", "direct"}},
        {"VoneloVPN ctl logs --level ",
         "",
         {"debug", "info", "warning", "error", "silent"},
         {"debug", "info", "warning", "error", "silent"}},
        {"VoneloVPN ctl logs --", "--", with(kGlobal, {"--json", "--follow", "--level"}),
         with(kGlobal, {"--json", "--follow", "--level"})},
        // An option already given is not offered again.
        {"VoneloVPN ctl logs --json --", "--", with(kGlobal, {"--follow", "--level"}),
         with(kGlobal, {"--follow", "--level"})},
        {"VoneloVPN ctl completion ", "", {"bash", "zsh"}, {"bash", "zsh"}},
        // Profile names, quoted for the shell: escaped, or inside the quote the word opened.
        {"VoneloVPN ctl profile use ", "", {"Home", "My\\ Profile\\ 🚀", "work/ssh"}, kProfiles},
        {"VoneloVPN ctl profile use My",
         "My",
         {"My\\ Profile\\ 🚀"},
         {"My Profile 🚀"},
         "VoneloVPN ctl profile use My\\ Profile\\ 🚀 "},
        {"VoneloVPN ctl profile use 'My",
         "My",
         {"My Profile 🚀"},
         {"My Profile 🚀"},
         "VoneloVPN ctl profile use 'My Profile 🚀' "},
        {"VoneloVPN ctl profile remove \"My",
         "My",
         {"My Profile 🚀"},
         {"My Profile 🚀"},
         "VoneloVPN ctl profile remove \"My Profile 🚀\" "},
        {"VoneloVPN ctl profile update My\\ P", "My\\ P", {"My\\ Profile\\ 🚀"}, {"My Profile 🚀"}},
        {"VoneloVPN ctl profile update work/", "work/", {"work/ssh"}, {"work/ssh"}},
        // Groups, then the groups and nodes; bash replaces only what follows a ':'.
        {"VoneloVPN ctl select ", "", {"Proxy", "🇭🇰\\ Hong\\ Kong", "Auto/Fallback"}, kGroups},
        {"VoneloVPN ctl select Proxy HK:", "", {"01", "02"}, {"HK:01", "HK:02"}},
        {"VoneloVPN ctl select Proxy it", "it", {"it\\'s"}, {"it's"}, "VoneloVPN ctl select Proxy it\\'s "},
        {"VoneloVPN ctl select Proxy 'it", "it", {"it'\\''s"}, {"it's"}},
        {"VoneloVPN ctl test 🇭",
         "🇭",
         {"🇭🇰\\ Hong\\ Kong"},
         {"🇭🇰 Hong Kong"},
         "VoneloVPN ctl test 🇭🇰\\ Hong\\ Kong "},
        {"VoneloVPN ctl proxies Auto", "Auto", {"Auto/Fallback"}, {"Auto/Fallback"}},
        // Files: bash gives the whole name (readline quotes it), zsh's _files the last part, quoted itself.
        {"VoneloVPN ctl config DIR/files/",
         "DIR/files/",
         {"DIR/files/my profile.yaml"},
         {"my\\ profile.yaml"},
         "VoneloVPN ctl config DIR/files/my\\ profile.yaml "},
        {"VoneloVPN ctl --socket DIR/files/my",
         "DIR/files/my",
         {"DIR/files/my profile.yaml"},
         {"my\\ profile.yaml"}},
        // No value belongs here: bash offers the options, zsh (prefix-needed) waits for a '-'.
        {"VoneloVPN ctl stop ", "", kGlobal, {}},
        {"VoneloVPN ctl rules ", "", with(kGlobal, {"--json"}), {}},
        {"VoneloVPN ctl mode rule ", "", with(kGlobal, {"--json"}), {}},
        {"VoneloVPN ctl connections --close ", "", {}, {}},
        {"VoneloVPN other ", "", {}, {}},
    };
    return table;
}

std::string replaced(std::string text, const std::string& dir) {
    for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

Offers replaced(Offers offers, const std::string& dir) {
    for (auto& offer : offers)
        offer = replaced(offer, dir);
    return offers;
}

TEST_F(CtlCompletion, BashOffersWhatEachLineTakes) {
    const std::string root = dir.path().string();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& c : cases())
        lines.emplace_back(replaced(c.line, root), replaced(c.text, root));
    const auto results = bash(lines);
    for (const auto& c : cases()) {
        const auto line = replaced(c.line, root);
        ASSERT_TRUE(results.contains(line)) << line;
        EXPECT_THAT(results.at(line).offers, ElementsAreArray(replaced(c.bash, root))) << line;
    }
}

TEST_F(CtlCompletion, ZshOffersWhatEachLineTakes) {
    const std::string root = dir.path().string();
    std::vector<std::string> lines;
    for (const auto& c : cases())
        lines.push_back(replaced(c.line, root));
    const auto results = zsh(lines);
    for (const auto& c : cases()) {
        const auto line = replaced(c.line, root);
        ASSERT_TRUE(results.contains(line)) << line;
        EXPECT_THAT(results.at(line).offers, ElementsAreArray(replaced(c.zsh, root))) << line;
        if (!c.zshLine.empty()) {
            EXPECT_EQ(results.at(line).buffer, replaced(c.zshLine, root)) << line;
        }
    }
}

// The names are asked of the command itself, with the --socket the line gives, quotes removed.
TEST_F(CtlCompletion, NamesAreAskedWithTheLinesSocket) {
    const std::string expected[] = {"[ctl][--socket][/run/my socket][proxies][--names]",
                                    "[ctl][--socket][/run/it's][profile][list][--names]",
                                    "[ctl][proxies][--names][--all]"};
    const auto bashResults = bash({{"VoneloVPN ctl --socket /run/my\\ socket select ", ""},
                                   {"VoneloVPN ctl --socket \"/run/it's\" profile use H", "H"},
                                   {"VoneloVPN ctl test ", ""}});
    EXPECT_THAT(calls(), ElementsAreArray(expected));
    EXPECT_THAT(bashResults.at("VoneloVPN ctl --socket \"/run/it's\" profile use H").offers,
                ElementsAreArray({"Home"}));
    std::filesystem::remove(dir / "calls");
    const auto zshResults =
        zsh({"VoneloVPN ctl --socket /run/my\\ socket select ",
             "VoneloVPN ctl --socket \"/run/it's\" profile use H", "VoneloVPN ctl test "});
    EXPECT_THAT(calls(), ElementsAreArray(expected));
    EXPECT_EQ(zshResults.at("VoneloVPN ctl --socket \"/run/it's\" profile use H").buffer,
              "VoneloVPN ctl --socket \"/run/it's\" profile use Home ");
}

// Every command, verb, option and fixed value of the table is offered by both scripts where it belongs,
// and the names where an argument takes names.
TEST_F(CtlCompletion, EveryCommandAndOptionOfTheTableIsOffered) {
    struct Expect {
        std::string line;
        std::string text;
        std::string offer;
    };
    std::vector<Expect> expected;
    const auto names = [](Values values) {
        switch (values) {
        case Values::profiles:
            return kProfiles;
        case Values::groups:
            return kGroups;
        case Values::proxies:
            return kAll;
        default:
            return std::vector<std::string>{};
        }
    };
    const auto valuesAt = [&](const std::string& line, Values values,
                              std::span<const std::string_view> words) {
        for (const auto& word : words)
            expected.push_back({line, "", std::string(word)});
        for (const auto& name : names(values))
            if (name.find_first_of(" ':") == std::string::npos) // offered as they are in both shells
                expected.push_back({line, "", name});
    };
    for (const auto& command : commands()) {
        const std::string name(command.name);
        const auto space = name.find(' ');
        if (space == std::string::npos) {
            expected.push_back({"VoneloVPN ctl ", "", name});
        } else {
            expected.push_back({"VoneloVPN ctl ", "", name.substr(0, space)});
            expected.push_back({"VoneloVPN ctl " + name.substr(0, space) + " ", "", name.substr(space + 1)});
        }
        const std::string line = "VoneloVPN ctl " + name + " ";
        for (const auto& option : globalOptions())
            expected.push_back({line + "--", "--", std::string(option.name)});
        for (const auto& option : command.options) {
            expected.push_back({line + "--", "--", std::string(option.name)});
            if (!option.value.empty())
                valuesAt(line + std::string(option.name) + " ", option.values, option.words);
        }
        std::string before = line;
        for (const auto& argument : command.arguments) {
            valuesAt(before, argument.values, argument.words);
            before += "x ";
        }
    }
    ASSERT_GT(expected.size(), commands().size());

    std::vector<std::pair<std::string, std::string>> bashLines;
    std::vector<std::string> zshLines;
    for (const auto& e : expected) {
        if (std::find(zshLines.begin(), zshLines.end(), e.line) != zshLines.end())
            continue;
        bashLines.emplace_back(e.line, e.text);
        zshLines.push_back(e.line);
    }
    const auto bashResults = bash(bashLines);
    const auto zshResults = zsh(zshLines);
    for (const auto& e : expected) {
        ASSERT_TRUE(bashResults.contains(e.line)) << e.line;
        ASSERT_TRUE(zshResults.contains(e.line)) << e.line;
        EXPECT_THAT(bashResults.at(e.line).offers, ::testing::Contains(e.offer)) << "bash: " << e.line;
        EXPECT_THAT(zshResults.at(e.line).offers, ::testing::Contains(e.offer)) << "zsh: " << e.line;
    }
}

// The manual page keeps up with the table: every command in bold under COMMANDS, every option, and a
// JSON OUTPUT entry for every command that takes --json.
TEST(CtlManualPage, ListsEveryCommandAndOptionOfTheTable) {
    const std::string page = readFile(VONELO_MANUAL_PAGE);
    const auto section = [&](std::string_view title) {
        const auto begin = page.find("\n.SH " + std::string(title) + "\n");
        EXPECT_NE(begin, std::string::npos) << title;
        if (begin == std::string::npos)
            return std::string();
        return page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
    };
    // As troff spells it: a minus is \-.
    const auto troff = [](std::string_view text) {
        std::string out;
        for (char c : text)
            out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    const auto bold = [&](const std::string& text, std::string_view name) {
        const std::string n = troff(name);
        return text.find("\n.B " + n) != std::string::npos || text.find("\n.BR " + n) != std::string::npos ||
               text.find("\n.BI " + n) != std::string::npos ||
               text.find("\n.BR \"" + n + "\"") != std::string::npos ||
               text.find("\n.BI \"" + n + "\"") != std::string::npos ||
               text.find("\\fB" + n + "\\fR") != std::string::npos;
    };
    const auto commandsSection = section("COMMANDS");
    const auto json = section("JSON OUTPUT");
    for (const auto& command : commands()) {
        EXPECT_TRUE(bold(commandsSection, command.name)) << command.name;
        for (const auto& option : command.options)
            EXPECT_THAT(commandsSection, HasSubstr(troff(option.name))) << command.name << " " << option.name;
        if (command.json) {
            EXPECT_TRUE(bold(json, command.name)) << command.name;
        }
    }
    const auto options = section("OPTIONS");
    for (const auto& option : globalOptions())
        EXPECT_TRUE(bold(options, option.name)) << option.name;
    for (std::string_view status : {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 4\n"})
        EXPECT_THAT(section("EXIT STATUS"), HasSubstr(status));
}

// `ctl test` and the page's latency test use one address and one time-out.
TEST(CtlLatencyTest, MeasuresWithThePagesAddressAndTimeOut) {
    const std::string api = readFile(VONELO_PAGE_API);
    EXPECT_THAT(api, HasSubstr("export const DELAY_TEST_URL = '" + std::string(kDelayTestUrl) + "';\n"));
    EXPECT_THAT(api, HasSubstr("export const DELAY_TEST_TIMEOUT_MS = " + std::to_string(kDelayTestTimeoutMs) +
                               ";\n"));
}

} // namespace
} // namespace vonelo::app::ctl
