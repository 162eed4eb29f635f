// The quick look at a profile against the full parser: whatever the look accepts, the parser must accept
// too, and the look must follow the shapes real profiles are written in, or it saves nobody any time.

#include "vonelo/app/profile_check.hpp"
#include "vonelo/app/profile_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

// Holds plainlyAcceptableProfile, the quick look, to the verdicts of checkProfileByParsing, the
// full parser. One table lists texts both accept, one lists texts the look declines but the parser
// accepts, and one lists texts both refuse. The look may therefore be wrong in one direction only:
// declining a good text costs a parse, while accepting a bad one would let it through. A last test
// applies that rule to thousands of random edits of kRich. Sample files are read in binary mode,
// so their line ends reach the checks unchanged.
std::string readProfile(const std::string& name) {
    std::ifstream in(std::filesystem::path(VONELO_PROFILES_DIR) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every shape the look follows, in one profile.
const std::string kRich =
    "# exported 2026-12-18\n"
    "port: 7890\n"
    "mode: rule\n"
    "\"log-level\": 'warning'\n"
    "external-controller: 0.0.0.0:9090   # a comment after a value\n"
    "key with spaces: a#b\n"
    "negative: -1\n"
    "bind: :9090\n"
    "empty:\n"
    "nothing: ~\n"
    "dns:\n"
    "  enable: true\n"
    "  nameserver:\n"
    "  - https://doh.pub/dns-query\n"
    "  - 'tls://8.8.4.4:853'\n"
    "  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [240.0.0.0/4, 0.0.0.0/32]}\n"
    "\n"
    "proxies:\n"
    "  - name: \"香港 01 🇭🇰\"\n"
    "    type: ss\n"
    "    password: \"p@ss:word # not a comment\"\n"
    "    plugin-opts:\n"
    "      mode: websocket\n"
    "      headers:\n"
    "        Host: cdn.example.com\n"
    "  -   name: wide\n"
    "      type: trojan\n"
    "  - {name: flow, type: vless, server: a.example, port: 443, reality-opts: {public-key: k, short-id: "
    "''}, "
    "alpn: [h2, http/1.1], ws-path: /x}\n"
    "  -\n"
    "    name: below the dash\n"
    "    type: http\n"
    "proxy-groups:\n"
    "- name: 🚀 节点选择\n"
    "  type: select\n"
    "  proxies:\n"
    "  - 香港 01 🇭🇰\n"
    "  - wide\n"
    "  - DIRECT\n"
    "- {name: auto, type: url-test, proxies: [flow, wide], url: 'http://www.gstatic.com/generate_204'}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,google.com,🚀 节点选择\n"
    "  - AND,((DOMAIN,baidu.com),(NETWORK,UDP)),REJECT\n"
    "  - MATCH,DIRECT\n"
    "proxy-providers:\n"
    "  sub:\n"
    "    url: https://sub.example.com/api?token=x&flag=clash\n"
    "    interval: 3600\n";

// Requiring the look to say yes here keeps it useful: one that always declined would pass the
// other tables.
TEST(ProfileScan, FollowsTheShapesProfilesAreWrittenIn) {
    // The sibling mappings both hold "name", so keys must be compared within one mapping and not
    // across the entries of a list. The text with no final line end checks that the last line is
    // still read in full.
    const std::pair<const char*, std::string> cases[] = {
        {"every shape", kRich},
        {"Windows line ends", "mode: rule\r\nrules:\r\n  - MATCH,DIRECT\r\n"},
        {"no final line end", "mode: rule\nrules: []"},
        {"null lists", "proxies:\nproxy-groups: ~\nrules:\nproxy-providers: {}\n"},
        {"same key in sibling mappings", "proxies:\n  - name: a\n  - name: a\n"},
        {"a subscription", readProfile("subscription.yaml")},
        {"providers", readProfile("providers.yaml")},
        {"dns and tun", readProfile("dns-and-tun.yaml")},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_TRUE(plainlyAcceptableProfile(text)) << name;
        const auto parsed = checkProfileByParsing(text);
        EXPECT_TRUE(parsed.has_value())
            << name << ": " << parsed.error().message << " " << parsed.error().line;
    }
}

// Good profiles the look cannot follow all through: it leaves them to the parser, which accepts them.
TEST(ProfileScan, LeavesWhatItCannotFollowToTheParser) {
    // In "tab" the text holds a real tab, while "escape" holds a backslash and a t for YAML to
    // interpret. The letter after a byte escape is a z because a hex escape in C++ takes in every
    // hex digit that follows; an a or b there would be swallowed into the byte.
    const std::pair<const char*, std::string> cases[] = {
        {"JSON", R"({"mode": "rule", "rules": ["MATCH,DIRECT"]})"},
        {"anchor and alias", "base: &b {type: ss}\nother: *b\n"},
        {"merge key", "x: &b {mode: rule}\n<<: *b\n"},
        {"block scalar", "note: |\n  two\n  lines\n"},
        {"certificate in a block scalar, made on Windows", readProfile("windows-crlf.yaml")},
        {"flow over lines", "rules: [a,\n  b]\n"},
        {"scalar over lines", "note: one\n  two\n"},
        {"value on the next line", "note:\n  value\n"},
        {"tab", "mode:\trule\n"},
        {"escape", "name: \"a\\tb\"\n"},
        {"quote in single quotes", "name: 'it''s'\n"},
        {"explicit key", "? mode\n: rule\n"},
        {"tag", "port: !!int 7890\n"},
        {"byte-order mark", "\xEF\xBB\xBFmode: rule\n"},
        {"document start", "---\nmode: rule\n"},
        {"trailing comma", "rules: [a, b, ]\n"},
        {"null key", "~: a\nmode: rule\n"},
        {"indented top level", "  mode: rule\n  port: 1\n"},
        {"nested list in a list", "a:\n  - - x\n"},
        {"line separator", "name: a\xE2\x80\xA8z\n"},
        {"paragraph separator", "name: a\xE2\x80\xA9z\n"},
        {"next line character", "name: a\xC2\x85z\n"},
        {"byte-order mark inside", "name: a\xEF\xBB\xBFz\n"},
        {"form feed", "name: a\fz\n"},
    };
    // A false from the look means only that it could not follow the text. The third check proves
    // that checkProfile then asks the parser and does not refuse outright.
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(plainlyAcceptableProfile(text)) << name;
        EXPECT_TRUE(checkProfileByParsing(text).has_value())
            << name << ": " << checkProfileByParsing(text).error().message;
        EXPECT_TRUE(checkProfile(text).has_value()) << name;
    }
}

// What the parser refuses, the look never accepts, and the words are the parser's.
TEST(ProfileScan, NeverAcceptsWhatTheParserRefuses) {
    // The quoted and the plain "mode" are one key, so quotes must come off before keys are
    // compared. Several byte sequences look complete but are not valid UTF-8: C0 BA is a two-byte
    // spelling of the colon, ED A0 80 would be U+D800, and F4 90 80 80 would be U+110000, one past
    // the last code point.
    const std::pair<const char*, std::string> cases[] = {
        {"repeated top-level key", "mode: rule\nport: 1\nmode: global\n"},
        {"same key quoted and plain", "mode: rule\n\"mode\": global\n"},
        {"repeated nested key", "dns:\n  enable: true\n  enable: false\n"},
        {"repeated key in a list's mapping", "proxies:\n  - name: a\n    type: ss\n    name: b\n"},
        {"repeated key in a flow mapping", "proxies:\n  - {name: a, type: ss, name: b}\n"},
        {"repeated key in a nested flow mapping", "a: {b: {c: 1, c: 2}}\n"},
        {"rules a word", "rules: MATCH,DIRECT\n"},
        {"rules quoted", "rules: 'MATCH,DIRECT'\n"},
        {"proxies a mapping", "proxies:\n  a: 1\n"},
        {"proxy-groups a flow mapping", "proxy-groups: {a: 1}\n"},
        {"providers a list", "proxy-providers:\n  - a\n"},
        {"providers a flow list", "proxy-providers: [a]\n"},
        {"providers a word", "proxy-providers: a\n"},
        {"deeper key", "dns:\n  enable: true\n   ipv6: false\n"},
        {"shallower key", "dns:\n    enable: true\n  ipv6: false\n"},
        {"value after value", "mode: rule: global\n"},
        {"junk after a quoted value", "mode: \"rule\" global\n"},
        {"junk after a flow value", "rules: [a] b\n"},
        {"unclosed flow", "mode: rule\nproxies: [a, b\nrules: []\n"},
        {"two documents", "mode: rule\n---\nmode: global\n"},
        {"a list", "- a\n- b\n"},
        {"a word", "https://example.com/subscription\n"},
        {"a list entry beside keys", "mode: rule\n- a\n"},
        {"a key beside list entries", "rules:\n  - a\n  mode: rule\n"},
        {"only comments", "# nothing\n"},
        {"not UTF-8", "mode: rule\nname: \"a\xFF\"\n"},
        {"an overlong form", "mode: rule\nname: a\xC0\xBA\n"},
        {"a surrogate", "mode: rule\nname: a\xED\xA0\x80\n"},
        {"past U+10FFFF", "mode: rule\nname: a\xF4\x90\x80\x80\n"},
        {"a character cut short", "mode: rule\nname: a\xE4\xB8\n"},
        {"a character cut short at the end", "mode: rule\nname: a\xF0\x9F\x98"},
        {"a lone CR", "mode: rule\rport: 1\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(plainlyAcceptableProfile(text)) << name;
        const auto parsed = checkProfileByParsing(text);
        // Both refusals are asserted, not merely expected, because error() is read from each
        // result below.
        ASSERT_FALSE(parsed.has_value()) << name;
        const auto checked = checkProfile(text);
        ASSERT_FALSE(checked.has_value()) << name;
        // Message and line must match the parser's own, so the look adds no wording of its own to
        // a refusal.
        EXPECT_EQ(checked.error().message, parsed.error().message) << name;
        EXPECT_EQ(checked.error().line, parsed.error().line) << name;
    }
}

// Random edits of a rich profile, of the kinds that break YAML in the ways the look has to see: marks,
// quotes, brackets, line ends, indentation, repeated and swapped lines. Whatever the look accepts the
// parser must accept; both must see many of each, or the edits prove nothing.
TEST(ProfileScan, AcceptsNoEditedProfileTheParserRefuses) {
    // The seed is fixed so that a failure comes back on the next run with the same standard
    // library.
    std::mt19937 random(20261218);
    const std::string marks[] = {" ",  "-",  ":", ": ", "#", " #", "\"", "'", "{", "}",    "[",  "]",  ",",
                                 "\n", "  ", "a", "~",  "&", "*",  "|",  "?", "!", "\r\n", "\t", "- ", "x: "};
    // Gives an index from 0 to n - 1. The count must be at least 1, since 0 would wrap round to a
    // huge upper bound.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    // Gives the offset at which each line begins. A final LF starts no further line: "a\nb" gives
    // 0 and 2, while "a\n" gives only 0. In a text that is not empty, each start therefore points
    // at a real character.
    const auto lineStarts = [](const std::string& text) {
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\n')
                starts.push_back(i + 1);
        return starts;
    };
    int accepted = 0, refused = 0;
    const int rounds = 6000;
    for (int round = 0; round < rounds; ++round) {
        std::string text = kRich;
        // One or two edits a round; the second works on the result of the first, so the line
        // starts are worked out afresh.
        for (std::size_t edits = 1 + pick(2); edits > 0; --edits) {
            const auto starts = lineStarts(text);
            const std::size_t line = starts[pick(starts.size())];
            // Earlier edits may have used up the text. The check must come before the line's end
            // is computed, because size() - 1 would wrap on an empty string. Past this point the
            // line holds at least one character, so end - line is a valid count for pick.
            if (text.empty())
                break;
            // The line with its LF, if it has one (an edit may have taken the last one away).
            const std::size_t end = std::min(text.find('\n', line), text.size() - 1) + 1;
            switch (pick(6)) {
            case 0: // a mark put in
                // The mark goes in front of one of the line's characters, which may be its LF.
                text.insert(line + pick(end - line), marks[pick(std::size(marks))]);
                break;
            case 1: // a character taken out
                // The character may be the LF itself, which joins this line to the next.
                text.erase(line + pick(end - line), 1);
                break;
            case 2: // a line repeated
                // Repeating a line that holds a key gives the mapping a duplicate key, unless the
                // copy falls apart from it in some other way.
                text.insert(end, text.substr(line, end - line));
                break;
            case 3: { // a line moved elsewhere
                const std::string moved = text.substr(line, end - line);
                text.erase(line, end - line);
                // The starts are taken again because the erase shifted everything behind the line.
                // If that was the only line, the empty text still offers offset 0 and the line
                // goes back there.
                const auto others = lineStarts(text);
                text.insert(others[pick(others.size())], moved);
                break;
            }
            case 4: // indented further
                text.insert(line, pick(2) ? "  " : " ");
                break;
            default: // indented less
                // Takes away one space, or one or two if the line starts with at least two. A line
                // without indentation stays as it is.
                if (text[line] == ' ')
                    text.erase(line, 1 + (text[line + 1] == ' ' ? pick(2) : 0));
                break;
            }
        }
        const bool quick = plainlyAcceptableProfile(text);
        const auto parsed = checkProfileByParsing(text);
        if (quick) {
            // Checked in one direction only, since a text the look declines may be good or bad. It
            // stops at the first breach and prints the whole text, which can then be added to a
            // table above.
            ASSERT_TRUE(parsed.has_value())
                << "accepted, but the parser says " << parsed.error().message << " at " << parsed.error().line
                << ":" << parsed.error().column << " in\n"
                << text;
        }
        accepted += quick;
        refused += !parsed.has_value();
    }
    // Each count must pass 1200 of the 6000 rounds. Texts the look declines but the parser accepts
    // are in neither count, so the two need not add up to the total.
    EXPECT_GT(accepted, rounds / 5);
    EXPECT_GT(refused, rounds / 5);
}

} // namespace
} // namespace vonelo::app
