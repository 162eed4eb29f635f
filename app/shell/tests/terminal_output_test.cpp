// ctl's terminal output: widths in terminal columns, tables that line up whatever the names are,
// colour only on a terminal, and byte figures the same as the page's.

#include "terminal_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vonelo::app::term {
namespace {

// Checks the terminal formatting functions mostly with tables of inputs and expected results, from
// single strings up to whole rendered tables. displayWidth is tested by itself first, because the
// alignment test measures rendered lines with it through spansOf(). The colour decision is tried
// on a real pseudo-terminal and on a pipe, with NO_COLOR and TERM set for one case at a time and
// put back afterwards. The byte figures come from a data file rather than from the code.
struct WidthCase {
    const char* what;
    std::string text;
    std::size_t width;
};

// A cluster drawn as one emoji counts once, so the three-person family is 2 columns, not 6.
// Regional indicators pair up from the left: three of them are one flag of 2 plus a lone one of 1.
TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
    // Control characters take no column, but the rest of an escape code does: "a\tb\x1b[0m\x7f"
    // leaves a, b, [, 0 and m, which is 5. Each byte of malformed UTF-8 takes one, so a truncated
    // two-byte start before a Chinese character is 2 + 2. In the last case the bad byte keeps the
    // joiner from joining: 2 + 0 + 1 + 2 = 5.
    const std::vector<WidthCase> cases = {
        {"empty", "", 0},
        {"ASCII", "VoneloVPN", 9},
        {"Chinese", "香港节点", 8},
        {"Chinese punctuation", "，。：", 6},
        {"fullwidth forms", "ＡＢ１", 6},
        {"Hangul", "한국", 4},
        {"kana", "東京カ", 6},
        {"mixed Chinese and ASCII", "香港 HK-01", 10},
        {"a conjoining Hangul vowel joins its consonant", "\u1100\u1161", 2},
        {"an emoji", "🚀", 2},
        {"an emoji among words", "🚀 快速 01", 10},
        {"a text-style symbol alone", "❤", 1},
        {"a text-style symbol with U+FE0F", "❤️", 2},
        {"U+FE0F after an emoji already wide", "😀️", 2},
        {"U+FE0F after a letter", "a\uFE0F", 1},
        {"U+FE0E keeps a symbol in text style", "❤\uFE0E", 1},
        {"a keycap", "1️⃣", 2},
        {"a ZWJ family", "👨‍👩‍👧", 2},
        {"a ZWJ family with skin tones", "👩🏽‍👩🏻‍👦🏿", 2},
        {"a ZWJ sequence over a text-style symbol", "🏳️‍🌈", 2},
        {"a ZWJ sequence without U+FE0F", "❤‍🔥", 2},
        {"two ZWJ sequences", "👨‍👩‍👧👨‍💻", 4},
        {"a joiner between letters joins nothing", "a\u200Db", 2},
        {"a joiner between Chinese characters joins nothing", "中\u200D文", 4},
        {"a flag", "🇨🇳", 2},
        {"two flags", "🇨🇳🇯🇵", 4},
        {"a lone regional indicator", "🇨", 1},
        {"three regional indicators", "🇨🇳🇯", 3},
        {"a flag in a name", "🇭🇰 香港 01", 10},
        {"a subdivision flag with tags", "🏴󠁧󠁢󠁳󠁣󠁴󠁿", 2},
        {"a skin tone after an emoji", "👍🏽", 2},
        {"a skin tone after a text-style emoji", "☝🏻", 2},
        {"a skin tone alone", "🏽", 2},
        {"a combining acute accent", "Cafe\u0301", 4},
        {"several combining marks", "a\u0301\u0323\u0302", 1},
        {"a combining mark on Chinese", "中\u0301", 2},
        {"controls", "a\tb\x1b[0m\x7f", 5},
        {"a C1 control", "a\u0085b", 2},
        {"zero width space", "a\u200Bb", 2},
        {"a lone continuation byte", "\x80", 1},
        {"a truncated sequence", "\xE4\xB8", 2},
        {"a truncated sequence before text", "\xE4\xB8中", 4},
        {"a byte never in UTF-8", "\xFF", 1},
        {"an overlong form", "\xC0\xAF", 2},
        {"an encoded surrogate", "\xED\xA0\x80", 3},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"an invalid byte ends an emoji's sequence", "👨\u200D\xFF👩", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayWidth(c.text), c.width) << c.what;
}

struct PadCase {
    std::string text;
    std::size_t width;
    Align align;
    std::string expected;
};

TEST(Padded, FillsToTheColumnsAndNeverCuts) {
    // The width is a minimum in columns, not characters. "香港" fills 4 of 6, so two spaces go after
    // it for left and before it for right. "香港节点" needs 8 and comes back whole when asked for 4 or
    // 3. The flag and x make 3, leaving two spaces to reach 5.
    const std::vector<PadCase> cases = {
        {"香港", 6, Align::left, "香港  "},
        {"香港", 6, Align::right, "  香港"},
        {"🇯🇵x", 5, Align::left, "🇯🇵x  "},
        {"香港节点", 4, Align::left, "香港节点"},
        {"香港节点", 3, Align::right, "香港节点"},
        {"", 3, Align::right, "   "},
        {"abc", 0, Align::left, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(padded(c.text, c.width, c.align), c.expected) << c.text << " to " << c.width;
}

TEST(Painted, WrapsInTheColoursCodesOnlyWhenEnabled) {
    const std::vector<std::pair<Colour, std::string>> codes = {
        {Colour::bold, "\x1b[1m"},    {Colour::dim, "\x1b[2m"},  {Colour::green, "\x1b[32m"},
        {Colour::yellow, "\x1b[33m"}, {Colour::red, "\x1b[31m"}, {Colour::cyan, "\x1b[36m"},
    };
    // Every colour ends with the same reset code. Empty text gives an empty result even when
    // colour is on, so no codes are written around nothing.
    for (const auto& [colour, code] : codes) {
        EXPECT_EQ(painted("香港", colour, true), code + "香港\x1b[0m");
        EXPECT_EQ(painted("香港", colour, false), "香港");
        EXPECT_EQ(painted("", colour, true), "");
    }
    EXPECT_EQ(painted("香港", Colour::plain, true), "香港");
}

// getline drops the newline and yields no extra empty line after the last one, so the number of
// lines is the number of rendered rows plus the header.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Removes the colour sequences, meaning escape, bracket, digits or semicolons, then m. Other
// escape sequences stay and would show up in a comparison.
std::string withoutSgr(const std::string& text) {
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, sgr, "");
}

TEST(Table, RendersAKnownTableExactly) {
    // In the header, the first title takes 4 of 8 columns and the second, right-aligned, takes 4
    // of 7. That puts 4 + 2 + 3 = 9 spaces between them, counting the two-space gap. The row with
    // a single cell ends right after its text.
    Table table({{"名称", Align::left}, {"延迟", Align::right}, {"类型", Align::left}});
    table.add({"香港 01", "35 ms", "Shadowsocks"});
    table.add({"🇯🇵 Tokyo", "1200 ms", "VMess"});
    table.add({"direct"});
    // Widths 8 (the flag's name), 7 ("1200 ms"), then the last column unpadded.
    EXPECT_EQ(table.render(false), "名称         延迟  类型\n"
                                   "香港 01     35 ms  Shadowsocks\n"
                                   "🇯🇵 Tokyo  1200 ms  VMess\n"
                                   "direct\n");
}

// Where each cell's text starts and ends on a rendered line, in columns.
struct Span {
    std::size_t start;
    std::size_t end;
};

// Finds the cells by byte offset, then measures the text before each one to get columns. In "香港 01
// 35 ms" the second cell starts after 7 + 5 columns, so its span is 12 to 17. The cells must be
// given in the order they appear.
std::vector<Span> spansOf(const std::string& line, const std::vector<std::string>& cells) {
    std::vector<Span> spans;
    std::size_t from = 0;
    for (const auto& cell : cells) {
        const std::size_t at = line.find(cell, from);
        if (at == std::string::npos) {
            // Reports the failure but still returns the spans found so far, so callers must check
            // the size before indexing.
            ADD_FAILURE() << "\"" << cell << "\" not found in \"" << line << "\"";
            return spans;
        }
        const std::size_t start = displayWidth(line.substr(0, at));
        spans.push_back({start, start + displayWidth(cell)});
        // The next search starts behind this cell, so a short text such as "1 B" cannot match
        // inside an earlier cell.
        from = at + cell.size();
    }
    return spans;
}

TEST(Table, LinesUpChineseAndEmojiNamesByDisplayWidth) {
    // Mixes flags, joined emoji, skin tones, combining marks and fullwidth punctuation, where
    // bytes, code points and columns all differ. The thumbs-up name is the widest at 2 + 1 + 14 =
    // 17 columns, one more than the 16 letters of "plain-ascii-name", although it has fewer
    // characters.
    const std::vector<std::vector<std::string>> rows = {
        {"🇭🇰 香港 01", "45 ms", "1.5 KB", "Shadowsocks"},
        {"日本 Tokyo", "1200 ms", "100 MB", "VMess"},
        {"👨‍👩‍👧 家庭线路", "8 ms", "0 B", "Trojan"},
        {"❤️ 最爱", "99 ms", "3.0 GB", "WireGuard"},
        {"Cafe\u0301 é", "—", "16777216 TB", "Direct"},
        {"👍🏽 测试，节点：甲", "300 ms", "12 KB", "Hysteria2"},
        {"plain-ascii-name", "1 ms", "1 B", "Selector"},
    };
    const std::vector<Column> columns = {
        {"节点", Align::left}, {"延迟", Align::right}, {"流量", Align::right}, {"类型", Align::left}};
    Table table(columns);
    for (const auto& row : rows)
        table.add(std::vector<Cell>(row.begin(), row.end()));

    const std::string plain = table.render(false);
    const auto lines = linesOf(plain);
    ASSERT_EQ(lines.size(), rows.size() + 1);
    std::vector<std::vector<std::string>> texts = {{"节点", "延迟", "流量", "类型"}};
    // With the header's texts put in front, texts[index] belongs to lines[index] for every line.
    texts.insert(texts.end(), rows.begin(), rows.end());
    // The header's spans are the reference that the lines below are compared with.
    const auto first = spansOf(lines[0], texts[0]);
    ASSERT_EQ(first.size(), columns.size());
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const auto spans = spansOf(lines[index], texts[index]);
        ASSERT_EQ(spans.size(), columns.size()) << lines[index];
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // A left-aligned column starts at the same column on every line, a right-aligned one
            // ends at the same column.
            if (columns[column].align == Align::left)
                EXPECT_EQ(spans[column].start, first[column].start) << lines[index];
            else
                EXPECT_EQ(spans[column].end, first[column].end) << lines[index];
        }
        // The last column is left-aligned and its texts differ in length, so padding it would show
        // up here as trailing spaces.
        EXPECT_NE(lines[index].back(), ' ') << lines[index];
    }
    // The widest name (17 columns), two spaces, then the widest latency (7) ends the second column.
    EXPECT_EQ(first[1].end, 17u + 2 + 7);

    // Colour changes no position: the coloured table without its codes is the plain one.
    Table coloured(columns);
    for (const auto& row : rows)
        coloured.add({Cell(row[0], Colour::cyan), Cell(row[1], Colour::green), Cell(row[2]),
                      Cell(row[3], Colour::dim)});
    // Fails if the codes are counted when padding: measured as text, "\x1b[36m" and "\x1b[0m"
    // would add 4 and 3 columns.
    EXPECT_EQ(withoutSgr(coloured.render(true)), plain);
    EXPECT_EQ(coloured.render(false), plain);
}

TEST(Table, ColourCodesOnlyWhenAsked) {
    Table table({{"名称", Align::left}, {"状态", Align::left}});
    table.add({Cell("香港"), Cell("失败", Colour::red)});
    const std::string on = table.render(true);
    // The header is bold without being asked for cell by cell, a cell without a colour gets no
    // codes, and the gap between columns stays outside the codes.
    EXPECT_EQ(on, "\x1b[1m名称\x1b[0m  \x1b[1m状态\x1b[0m\n"
                  "香港  \x1b[31m失败\x1b[0m\n");
    EXPECT_EQ(table.render(false).find('\x1b'), std::string::npos);
}

struct RenderCase {
    const char* what;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    std::string expected;
};

TEST(Table, EdgesOfRows) {
    // In the short-row case, "a" with an empty second cell is followed by 7 + 2 + 4 + 2 = 15
    // spaces before "VMess". In the control-character case the replacement has to come before the
    // measuring: U+FFFD takes one column where the raw control takes none, so the first name is 2
    // + 1 + 2 + 1 + 4 = 10 columns wide.
    const std::vector<RenderCase> cases = {
        {"no rows: the header alone", {{"名称", Align::left}, {"延迟", Align::right}}, {}, "名称  延迟\n"},
        {"a short row leaves no trailing spaces",
         {{"名称", Align::left}, {"延迟", Align::right}, {"类型", Align::left}},
         {{"香港节点"}, {"a", "", "VMess"}},
         "名称      延迟  类型\n"
         "香港节点\n"
         "a               VMess\n"},
        {"a right-aligned last column ends at its text",
         {{"名称", Align::left}, {"流量", Align::right}},
         {{"a", "1 B"}, {"b", "100 MB"}},
         "名称    流量\n"
         "a        1 B\n"
         "b     100 MB\n"},
        {"cells beyond the columns are dropped",
         {{"名称", Align::left}},
         {{"a", "extra"}},
         "名称\n"
         "a\n"},
        {"control characters in a name are shown as U+FFFD",
         {{"名称", Align::left}, {"类型", Align::left}},
         {{"坏\n名\x1b[31m", "x"}, {"a\u0085b", "y"}},
         "名称        类型\n"
         "坏\uFFFD名\uFFFD[31m  x\n"
         "a\uFFFDb         y\n"},
    };
    for (const auto& c : cases) {
        Table table(c.columns);
        for (const auto& row : c.rows)
            table.add(row);
        EXPECT_EQ(table.render(false), c.expected) << c.what;
        // empty() speaks of rows alone: a table that has columns but no rows is empty, yet still
        // renders its header.
        EXPECT_EQ(table.empty(), c.rows.empty()) << c.what;
    }
}

// Sets an environment variable (or removes it, given nullopt) for the life of the object.
class ScopedEnv {
  public:
    // The old value is copied into a string before set() runs, because the pointer from getenv may
    // not survive a change to the environment. The name is kept as a pointer and must outlive the
    // object, as the literals used here do.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    // A variable that was unset before is removed again, not left empty; for NO_COLOR and TERM the
    // cases below treat these as separate states.
    ~ScopedEnv() { set(old_); }
    // A copy would restore the old value a second time, possibly after a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Both ends of a pseudo-terminal, closed with the object.
class Pty {
  public:
    Pty() {
        // The terminal end can be opened only after grantpt and unlockpt have succeeded on the
        // master. O_NOCTTY keeps either end from becoming the test's controlling terminal. If a
        // step fails, terminal() stays negative and the test asserts on that.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        const char* name = ::ptsname(master_);
        if (name != nullptr)
            terminal_ = ::open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (terminal_ >= 0)
            ::close(terminal_);
        if (master_ >= 0)
            ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // The descriptor still belongs to this object, so callers must not close it.
    int terminal() const { return terminal_; }

  private:
    int master_ = -1;
    int terminal_ = -1;
};

struct ColourCase {
    bool terminal;
    std::optional<std::string> noColour;
    std::optional<std::string> term;
    bool wanted;
};

TEST(ColourWanted, OnlyOnATerminalWithoutNoColourOrADumbTerm) {
    Pty pty;
    ASSERT_GE(pty.terminal(), 0) << "no pseudo-terminal: " << std::strerror(errno);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Any non-empty NO_COLOR turns colour off, even "0" or "false", while an empty one counts as
    // unset. TERM turns it off when it is "dumb", but not when it is missing. On the pipe no
    // setting listed here turns colour on.
    const std::vector<ColourCase> cases = {
        {true, std::nullopt, "xterm-256color", true},
        {true, "", "xterm-256color", true},
        {true, "1", "xterm-256color", false},
        {true, "0", "xterm-256color", false},
        {true, "false", "xterm", false},
        {true, std::nullopt, "dumb", false},
        {true, "", "dumb", false},
        {true, std::nullopt, std::nullopt, true},
        {false, std::nullopt, "xterm-256color", false},
        {false, "", "xterm-256color", false},
    };
    for (const auto& c : cases) {
        // Both objects end with each pass, so every case starts from the environment the test was
        // run with.
        ScopedEnv noColour("NO_COLOR", c.noColour);
        ScopedEnv term("TERM", c.term);
        const int fd = c.terminal ? pty.terminal() : pipeEnds[1];
        EXPECT_EQ(colourWanted(fd), c.wanted)
            << (c.terminal ? "terminal" : "pipe") << " NO_COLOR=" << c.noColour.value_or("(unset)")
            << " TERM=" << c.term.value_or("(unset)");
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// The page's formatBytes over the same numbers reads the same file (web/tests/format.test.mjs).
TEST(FormatBytes, SameFiguresAsThePage) {
    // Each line holds a byte count, a tab and the expected text; blank lines and lines starting
    // with # are skipped.
    std::ifstream in(VONELO_BYTE_FIGURES);
    ASSERT_TRUE(in) << VONELO_BYTE_FIGURES;
    std::size_t checked = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::uint64_t bytes = std::stoull(line.substr(0, tab));
        const std::string text = line.substr(tab + 1);
        EXPECT_EQ(formatBytes(bytes), text) << bytes;
        // A rate must be the same figure with "/s" added, so the file needs no second column for
        // it.
        EXPECT_EQ(formatRate(bytes), text + "/s") << bytes;
        ++checked;
    }
    // Without a minimum, a file that had lost its figures would pass with nothing compared.
    EXPECT_GE(checked, 20u);
}

} // namespace
} // namespace vonelo::app::term
