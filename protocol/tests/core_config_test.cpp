/*
 * Pins down the exact text guardControllerKeys returns, for YAML taken line by line and for JSON
 * objects, and runs it on its own output, which must come back unchanged. The config_lines tests
 * then take single steps apart: splitting at each kind of break, removing top-level blocks and
 * joining lines into pieces. Those helpers hand string views around, so the source text has to
 * outlive the lines and pieces made from it.
 */
#include "vonelo/protocol/core_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vonelo::protocol {
namespace {

// These lines end each expected text on the line path, in this order. The comparison is exact, so
// a key added to or moved in the guard has to change here and in the JSON expectation below.
const std::string explicitLines = "external-controller-unix: \"\"\n"
                                  "external-controller-pipe: \"\"\n"
                                  "external-ui: \"\"\n"
                                  "external-ui-name: \"\"\n"
                                  "external-ui-url: null\n"
                                  "external-controller-tls: null\n"
                                  "external-controller-cors: {}\n"
                                  "listeners: []\n"
                                  "tunnels: []\n";
// Expected just before explicitLines when the config has no top-level external-controller of its
// own, even if a merge brings one in.
const std::string noTCPController = "external-controller: null\n";
// Ends in a line break, so splitting leaves an empty last line, which joining writes out as a
// blank one. That is the lone "\n" before explicitLines in the cases ending with this text; a
// config ending in "mode: rule" gets none.
const std::string controller = "external-controller: 127.0.0.1:19690\nsecret: \"s3cret\"\n";

struct GuardCase {
    const char* name;
    std::string config;
    std::string expected;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreConfigGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(CoreConfigGuard, ProducesExactTextAndChangesNothingTheSecondTime) {
    const std::string guarded = guardControllerKeys(GetParam().config).value();
    EXPECT_EQ(guarded, GetParam().expected);
    // The appended keys are removed, along with the blank line after them, before they are written
    // again, so neither blocks nor blanks pile up.
    EXPECT_EQ(guardControllerKeys(guarded), guarded);
}

// None of these parses as a JSON object; the flow mapping has a brace but bare keys. A removed key
// takes its whole block: in QuotedKeysAndTheirBlocksGo the indented line, the blank line and "# c"
// go too, up to "mode: rule". A marker counts only at the start of a line with a blank or the
// line's end after it, so "---x: 1" and "  ---" stay. The "---" after %YAML opens the first
// document and is kept; a marker that ends that document goes with all that follows.
INSTANTIATE_TEST_SUITE_P(
    LinePath, CoreConfigGuard,
    ::testing::Values(
        GuardCase{
            "EachExposureKeyInPlainForm",
            "mode: rule\nexternal-controller-unix: /tmp/c.sock\nexternal-controller-pipe: \\\\.\\pipe\\m\n"
            "external-controller-tls: 0.0.0.0:9443\nexternal-controller-cors:\n  allow-origins:\n"
            "    - '*'\n  allow-private-network: true\nexternal-ui: ui\nexternal-ui-name: xd\n"
            "external-ui-url: https://example.com/ui.zip\nipv6: false\n" +
                controller,
            "mode: rule\nipv6: false\n" + controller + "\n" + explicitLines},
        GuardCase{
            "QuotedKeysAndTheirBlocksGo",
            "\"external-ui\": ui\n'external-controller-cors':\n  allow-origins: ['*']\n\n# c\nmode: rule\n" +
                controller,
            "mode: rule\n" + controller + "\n" + explicitLines},
        // Ports of their own on every address, one of them forwarding to the controller.
        GuardCase{"ListenersAndTunnelsGo",
                  "listeners:\n  - name: in\n    type: mixed\n    listen: 0.0.0.0\n    port: 17890\n"
                  "mode: rule\ntunnels:\n  - tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT\n"
                  "  - network: [tcp]\n    address: 0.0.0.0:10022\n    target: 127.0.0.1:22\n"
                  "'tunnels': [tcp/udp,0.0.0.0:10053,1.1.1.1:53]\n" +
                      controller,
                  "mode: rule\n" + controller + "\n" + explicitLines},
        GuardCase{"MergedListenersAndTunnelsAreOverridden",
                  "x: &b {listeners: [{name: in, type: mixed, port: 17890}], tunnels: "
                  "[tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT]}\n<<: *b\n" +
                      controller,
                  "x: &b {listeners: [{name: in, type: mixed, port: 17890}], tunnels: "
                  "[tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT]}\n<<: *b\n" +
                      controller + "\n" + explicitLines},
        GuardCase{"SecretAndControllerStayWhereTheyAre",
                  "secret: operator\nexternal-controller: 0.0.0.0:9090\nexternal-ui: ui\nmode: rule",
                  "secret: operator\nexternal-controller: 0.0.0.0:9090\nmode: rule\n" + explicitLines},
        GuardCase{"NoControllerGetsAnExplicitNullOne",
                  "x-base: &b {external-controller: 0.0.0.0:9090}\n<<: *b\nmode: rule",
                  "x-base: &b {external-controller: 0.0.0.0:9090}\n<<: *b\nmode: rule\n" + noTCPController +
                      explicitLines},
        GuardCase{"IndentedLongerAndOtherCaseKeysStay",
                  "proxies:\n  - name: a\n    external-ui: x\nexternal-ui-x: 1\nExternal-UI: 2\n" +
                      controller,
                  "proxies:\n  - name: a\n    external-ui: x\nexternal-ui-x: 1\nExternal-UI: 2\n" +
                      controller + "\n" + explicitLines},
        GuardCase{"CRLFLinesComeOutWithLF", "mode: rule\r\nexternal-ui: ui\r\n" + controller,
                  "mode: rule\n" + controller + "\n" + explicitLines},
        GuardCase{"YAMLFlowMappingTakesTheLinePath", "{mode: rule, external-ui: ui}",
                  "{mode: rule, external-ui: ui}\n" + noTCPController + explicitLines},
        GuardCase{"JSONArrayTakesTheLinePath", "[1]", "[1]\n" + noTCPController + explicitLines},
        GuardCase{"Empty", "", "\n" + noTCPController + explicitLines},
        // The core reads the first document only; appended after a second one, our keys would be lost.
        GuardCase{
            "LaterDocumentsGo", "x: &b {external-controller-unix: /tmp/c.sock}\n<<: *b\n---\nmode: global\n",
            "x: &b {external-controller-unix: /tmp/c.sock}\n<<: *b\n" + noTCPController + explicitLines},
        GuardCase{"DocumentEndMarkerGoesWithWhatFollows", "# c\n%YAML 1.1\n---\nmode: rule\n... # end\nx: 1",
                  "# c\n%YAML 1.1\n---\nmode: rule\n" + noTCPController + explicitLines},
        GuardCase{"AnEmptyFirstDocumentIsKept", "--- # first\n---\nmode: rule\n",
                  "--- # first\n" + noTCPController + explicitLines},
        GuardCase{"LinesThatOnlyLookLikeMarkersStay", "----\n---x: 1\n...y: 2\n  ---\n",
                  "----\n---x: 1\n...y: 2\n  ---\n\n" + noTCPController + explicitLines}),
    [](const ::testing::TestParamInfo<GuardCase>& test) { return std::string(test.param.name); });

// Only top-level members are touched: the external-ui inside proxies survives, and the kept
// members hold their order with the nine explicit ones after them. A controller is present, so no
// null one is added.
TEST(CoreConfigGuardJSON, RemovesTheKeysAndWritesThemLastKeepingTheRest) {
    const std::string config = R"(  {"proxies": [{"name": "a", "external-ui": "x"}],
        "external-controller-unix": "/tmp/c.sock", "external-controller-pipe": "p",
        "external-controller-tls": "0.0.0.0:9443", "external-controller-cors": {"allow-origins": ["*"]},
        "external-ui": "ui", "external-ui-name": "xd", "external-ui-url": "https://example.com/ui.zip",
        "listeners": [{"name": "in", "type": "mixed", "listen": "0.0.0.0", "port": 17890}],
        "tunnels": ["tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT"],
        "secret": "s3cret", "external-controller": "127.0.0.1:19690", "mode": "rule"})";
    const std::string guarded = guardControllerKeys(config).value();
    EXPECT_EQ(guarded, R"({
  "proxies": [
    {
      "name": "a",
      "external-ui": "x"
    }
  ],
  "secret": "s3cret",
  "external-controller": "127.0.0.1:19690",
  "mode": "rule",
  "external-controller-unix": "",
  "external-controller-pipe": "",
  "external-ui": "",
  "external-ui-name": "",
  "external-ui-url": null,
  "external-controller-tls": null,
  "external-controller-cors": {},
  "listeners": [],
  "tunnels": []
})");
    EXPECT_EQ(guardControllerKeys(guarded), guarded);
}

TEST(CoreConfigGuardJSON, NoControllerGetsAnExplicitNullOne) {
    const std::string guarded =
        guardControllerKeys(R"({"<<": {"external-controller": "0.0.0.0:9090"}})").value();
    const auto object = nlohmann::ordered_json::parse(guarded);
    ASSERT_TRUE(object.contains("external-controller"));
    EXPECT_TRUE(object["external-controller"].is_null());
    EXPECT_EQ(object["<<"]["external-controller"], "0.0.0.0:9090") << "the merge is defeated, not edited";
    EXPECT_FALSE(object.contains("secret"));
    EXPECT_EQ(guardControllerKeys(guarded), guarded);
}

TEST(CoreConfigLines, SplitsAtEveryBreakWithCRLFAsOne) {
    // The end, "h\n\r\ni\n", gives h, an empty line, i and another empty line: CR LF is a single
    // break, and a break at the very end opens a last, empty line.
    EXPECT_EQ(config_lines::splitLines("a\rb\r\nc\vd\fe\u0085f\u2028g\u2029h\n\r\ni\n"),
              (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "", "i", ""}));
    // Malformed UTF-8 is never a break, even where its bits would spell one.
    EXPECT_EQ(config_lines::splitLines("a\xC0\x8A\xE2\x80\xC2x"),
              (std::vector<std::string_view>{"a\xC0\x8A\xE2\x80\xC2x"}));
}

// The pieces are the joined text, and lines that follow each other in the source come out as one view of
// it: only what was cut out, added or changed stands apart.
TEST(CoreConfigLines, PiecesAreTheJoinedTextWithUnbrokenRunsOfTheSourceAsOneView) {
    const std::string source = "a: 1\nb: 2\r\nc: 3\n\nd: 4\ne: 5";
    const auto all = config_lines::splitLines(source);
    const std::string added = "x: 9";
    // With b cut out the pieces are "a: 1\n", then "c: 3\n\nd: 4\n" as one view, then "e: 5" and
    // an LF of its own: four. An added line likewise costs two, its text and its LF.
    const struct {
        const char* name;
        std::vector<std::string_view> lines;
        std::size_t pieces;
    } cases[] = {
        {"the first line alone", {all[0]}, 1},
        // b's CR LF becomes LF, so b and its LF stand apart; so do the last line and its LF.
        {"every line", all, 6},
        {"one cut out", {all[0], all[2], all[3], all[4], all[5]}, 4},
        {"one added between", {all[2], all[3], added, all[4]}, 4},
        {"in another order", {all[4], all[2]}, 2},
        {"the last line, which has no LF in the source", {all[5]}, 2},
        {"none", {}, 0},
    };
    for (const auto& c : cases) {
        const auto pieces = config_lines::linePieces(c.lines, source);
        std::string joined;
        for (const auto piece : pieces)
            joined += piece;
        EXPECT_EQ(joined, config_lines::joinLines(c.lines)) << c.name;
        // The joined text would also match if each line came out separately; the count is what
        // proves that neighbours were merged.
        EXPECT_EQ(pieces.size(), c.pieces) << c.name;
    }
}

// Breaks are found eight bytes at a time where a word holds none: each piece below lands at every offset
// within a word, among long runs of plain text and of text that is not ASCII, and the lines must be what
// splitting at each piece's own break gives.
TEST(CoreConfigLines, FindsEveryBreakAtEveryOffsetOfLongText) {
    struct Piece {
        std::string_view bytes;
        bool isBreak;
    };
    // The entries that are not breaks sit close to ones that are: C2 A0 starts like U+0085, E2 80
    // A6 like U+2028, tab is one below LF, and C2 and E2 80 are cut short.
    const Piece pieces[] = {
        {"\n", true},
        {"\r\n", true},
        {"\r", true},
        {"\v", true},
        {"\f", true},
        {"\u0085", true},
        {"\u2028", true},
        {"\u2029", true},
        {"\t", false},
        {"\xC2\xA0", false},
        {"\xE2\x80\xA6", false},
        {"\u4E2D\u6587", false},
        {"\xC2", false},
        {"\xE2\x80", false},
        {"\x01", false},
    };
    for (const auto& piece : pieces) {
        // Seventeen offsets go through the positions in an eight-byte word twice and one step
        // beyond. At offset 0 the tail is empty, so the last piece ends the text and a cut-off C2
        // or E2 80 has nothing after it to read.
        for (std::size_t offset = 0; offset < 17; ++offset) {
            std::string text;
            // Text without a break is still one line, so the list starts with one empty entry. A
            // break opens the next entry and adds no bytes, while any other piece joins the
            // current one: four lines or one in the end.
            std::vector<std::string> expected(1);
            for (int round = 0; round < 3; ++round) {
                const std::string run = std::string(offset + 9 * round, 'k') + "\u4E2D";
                text += run;
                expected.back() += run;
                text += piece.bytes;
                if (piece.isBreak)
                    expected.emplace_back();
                else
                    expected.back() += piece.bytes;
            }
            const std::string tail(offset, 'z');
            text += tail;
            expected.back() += tail;
            const auto lines = config_lines::splitLines(text);
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), expected)
                << "piece " << ::testing::PrintToString(std::string(piece.bytes)) << " offset " << offset;
        }
    }
}

TEST(CoreConfigLines, RemovesEveryListedBlockInOnePass) {
    std::vector<std::string_view> lines = {"a: 1", "b:", "  x", "", "# c", "c: 2", "a: 3", "  y", "d: 4"};
    constexpr std::array<std::string_view, 1> first = {"a"};
    constexpr std::array<std::string_view, 1> second = {"b"};
    const std::span<const std::string_view> keyLists[] = {first, second};
    // The block of b takes "  x", the blank line and "# c" with it. Both blocks of the repeated
    // key a go, the second with its "  y".
    config_lines::removeTopLevelKeys(lines, keyLists);
    EXPECT_EQ(lines, (std::vector<std::string_view>{"c: 2", "d: 4"}));
}

} // namespace
} // namespace vonelo::protocol
