/*
 * Pins down how messages from the page are read and how scripts for it are written. The first
 * tests are tables over single functions: value access, text conversion, address parsing and
 * script composition. The dispatch tests then send whole message bodies through a real handler,
 * notification center and profile store, with recorders in place of the platform services. One
 * fixture serves all rows of the dispatch table, so each row first clears what the last one left.
 */
#include "vonelo/app/bridge.hpp"

#include "vonelo/app/vone_file.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

using bridge::Value;
using nlohmann::literals::operator""_json;

// An object holding a string that is not UTF-8: the JSON writer refuses it.
Value objectWithInvalidUtf8() {
    Value object = Value::object();
    // The byte E9 opens a three-byte UTF-8 sequence that the string never completes, so dumping
    // the object throws.
    object["text"] = std::string("caf\xe9");
    return object;
}

TEST(BridgeValues, AccessGivesTheElementOrMemberAndNullForAnythingElse) {
    struct Case {
        Value value;
        // Holds a position or a member name, so one table covers both forms of access().
        std::variant<std::size_t, std::string> at;
        Value expected;
    };
    // Position 0 does not reach a member named "0", a text is not indexed by character, and names
    // match by exact case. A missing member, a wrong container and a stored null all give null, so
    // a caller cannot tell them apart.
    const std::vector<Case> cases = {
        {R"([1, "two"])"_json, std::size_t(1), "two"},
        {R"([1])"_json, std::size_t(1), nullptr},
        {R"({"0": 1})"_json, std::size_t(0), nullptr},
        {"abc", std::size_t(0), nullptr},
        {R"({"url": "x"})"_json, std::string("url"), "x"},
        {R"({"url": "x"})"_json, std::string("URL"), nullptr},
        {R"(["url"])"_json, std::string("url"), nullptr},
        {"url", std::string("url"), nullptr},
        {nullptr, std::string("url"), nullptr},
        {R"({"url": null})"_json, std::string("url"), nullptr},
    };
    for (const auto& c : cases) {
        // The visitor passes on the type held in the variant, which picks the matching overload.
        auto got = std::visit([&](const auto& at) { return bridge::access(c.value, at); }, c.at);
        EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

TEST(BridgeValues, OnlyAStringOfTheSameCharactersEqualsAText) {
    struct Case {
        Value value;
        std::string text;
        bool equal;
    };
    // Nothing is converted before comparing: the number 42 is not "42", and a JSON null is not the
    // text "null". Case and trailing blanks count too.
    const std::vector<Case> cases = {
        {"null", "null", true},        {"", "", true},
        {nullptr, "null", false},      {42, "42", false},
        {true, "true", false},         {"Start", "start", false},
        {R"(["a"])"_json, "a", false}, {"start ", "start", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::equals(c.value, c.text), c.equal) << c.value.dump() << " vs " << c.text;
}

TEST(BridgeValues, StringValueAndRawText) {
    struct Case {
        Value value;
        std::string stringValue;
        std::string rawText;
    };
    // The two conversions agree on texts, numbers and booleans and part on the rest: stringValue()
    // gives empty text for null, arrays and objects, while rawText() writes them as JSON indented
    // by two, or "unknown" when the writer refuses. The row with 18446744073709551615, the largest
    // 64-bit unsigned value, would come out changed if numbers passed through a double.
    const std::vector<Case> cases = {
        {"abc", "abc", "abc"},
        {"", "", ""},
        {"null", "null", "null"},
        {42, "42", "42"},
        {-7, "-7", "-7"},
        {1.5, "1.5", "1.5"},
        {1e100, "1e+100", "1e+100"},
        {18446744073709551615u, "18446744073709551615", "18446744073709551615"},
        {true, "true", "true"},
        {false, "false", "false"},
        {nullptr, "", "null"},
        {Value::array(), "", "[]"},
        {Value::object(), "", "{}"},
        {R"([1, "a"])"_json, "", "[\n  1,\n  \"a\"\n]"},
        {R"({"mode": "rule"})"_json, "", "{\n  \"mode\": \"rule\"\n}"},
        // The writer is not involved for a string on its own.
        {std::string("caf\xe9"), std::string("caf\xe9"), std::string("caf\xe9")},
        {objectWithInvalidUtf8(), "", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge::stringValue(c.value), c.stringValue) << c.rawText;
        EXPECT_EQ(bridge::rawText(c.value), c.rawText) << c.rawText;
    }
}

TEST(UrlReference, ParsesRfc3986ReferencesOnly) {
    struct Case {
        std::string text;
        bool parses;
        // Left out for rejected texts and for references without a scheme.
        std::optional<std::string> scheme = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"null", true},
        {"https://example.com/a?b=c#d", true, "https"},
        {"HTTP://EXAMPLE.COM", true, "HTTP"},
        {"https:", true, "https"},
        {"file:///tmp/a%20b.html", true, "file"},
        {"mailto:user@example.com", true, "mailto"},
        {"a+b-c.d:rest", true, "a+b-c.d"},
        {"//example.com/path", true},
        {"/abs/path", true},
        {"rel/path:with-colon", true},
        {"?q=1", true},
        {"#frag", true},
        {"%41", true},
        {"http://user:pw@example.com:8080/p", true, "http"},
        {"http://[::1]:8080/", true, "http"},
        {"http://[1:2:3:4:5:6:7:8]/", true, "http"},
        {"http://[::ffff:127.0.0.1]/", true, "http"},
        {"http://[v1.x]/", true, "http"},
        {"a b", false},
        {"https://example.com/a b", false},
        {"https://\xe4\xbe\x8b\xe5\xad\x90.com", false},
        {"100%", false},
        {"%zz", false},
        {"%4", false},
        {"1http://x", false},
        {":foo", false},
        {"ht_tp://x", false},
        {"http://[::1", false},
        {"http://[zz]/", false},
        {"http://[1:2:3:4:5:6:7:8:9]/", false},
        {"http://[::ffff:256.0.0.1]/", false},
        {"http://[1::2::3]/", false},
        {"http://host:80a/", false},
        {"http://a@b@c/", false},
        {"http://example.com/[x]", false},
        {"https://example.com/#a#b", false},
        {"x\"y", false},
        {"<script>", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto parsed = bridge::parseUrlReference(c.text);
        // Stops the test on a mismatch, so past this point an empty result is one the table
        // expects.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
        if (!parsed)
            continue;
        // Text and scheme come back as written, without lowering case or decoding: "HTTP" stays
        // "HTTP".
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    }
}

TEST(BridgeScript, EscapesAndComposesTheCallByteForByte) {
    struct Case {
        std::string host;
        std::string_view state;
        std::optional<std::string> message;
        std::string script;
    };
    // No message leaves the second argument out, while an empty one is passed as ''. A line feed
    // becomes \n and a carriage return is dropped, so "two\r\n" ends in one \n. Were quotes
    // escaped before backslashes, ' would become \' and then \\', and the bare quote would end the
    // script string early. The host is escaped in the same way, as h'st shows.
    const std::vector<Case> cases = {
        {"vone://app/controller", bridge::kStateConnected, std::nullopt,
         "window.VONE_API_HOST = 'vone://app/controller'; initBridge('true')"},
        {"127.0.0.1:19690", bridge::kStateDisconnected, std::nullopt,
         "window.VONE_API_HOST = '127.0.0.1:19690'; initBridge('false')"},
        {"vone://app/controller", bridge::kStateConnected, "m",
         "window.VONE_API_HOST = 'vone://app/controller'; initBridge('true', 'm')"},
        {"127.0.0.1:19690", bridge::kStateError, "it's a \\ path\nline two\r\n",
         "window.VONE_API_HOST = '127.0.0.1:19690'; initBridge('error', 'it\\'s a \\\\ path\\nline two\\n')"},
        {"127.0.0.1:19690", bridge::kStateError, "",
         "window.VONE_API_HOST = '127.0.0.1:19690'; initBridge('error', '')"},
        // Double quotes, tabs and other controls pass through; the backslash goes first.
        {"h'st", bridge::kStateError, "\"\t\x01\\'",
         "window.VONE_API_HOST = 'h\\'st'; initBridge('error', '\"\t\x01\\\\\\'')"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::initBridgeScript(c.host, c.state, c.message), c.script);
}

// The platform's means as the bridge sees them, recorded.
class RecordingServices : public BridgeServices {
  public:
    void openURL(const std::string& address) override { opened.push_back(address); }
    void copyText(const std::string& text) override { copied.push_back(text); }
    std::vector<std::string> opened;
    std::vector<std::string> copied;
};

// Joins a real center, store and handler, and turns each observed notification into one line of
// its name followed by key=value pairs, such as "WEB url=5". Expected results can then be written
// as plain texts.
class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        // Writing a profile fails when its directory is missing, so it has to exist before the
        // first "data" message.
        store.ensureProfileDirectory();
        // Only the names recorded here can show up in posted; a notification under another name,
        // such as kSETTINGS, would go unseen.
        subscriptions.push_back(record(kVPNSTART));
        subscriptions.push_back(record(kVPNSTOP));
        subscriptions.push_back(record(kVPNSRESTART));
        subscriptions.push_back(record(kWEB));
        subscriptions.push_back(record(kVPNSTATUS));
        subscriptions.push_back(record(kPROFILESAVED));
    }

    Subscription record(std::string_view name) {
        return center.addObserver(name, [this](const Notification& n) {
            std::string line = n.name;
            if (n.userInfo)
                for (const auto& [key, value] : *n.userInfo)
                    line += " " + key + "=" + value;
            posted.push_back(line);
        });
    }

    testing::TempDir base;
    VoneFile store{base.path()};
    NotificationCenter center;
    RecordingServices services;
    std::ostringstream diagnostics;
    std::vector<std::string> writeErrors;
    voneHandler handler{center, services,
                        [this](std::string_view text) {
                            // The result goes back to the handler, which reports it, and a copy of
                            // the error is kept so a test can build the expected texts without
                            // knowing the system's wording.
                            auto written = store.writeProfile(text);
                            if (!written)
                                writeErrors.push_back(written.error());
                            return written;
                        },
                        diagnostics};
    std::vector<Subscription> subscriptions;
    std::vector<std::string> posted;
};

TEST_F(DispatchTest, EveryActionAndOddBody) {
    // An omitted field means nothing is expected there: a row with only a body demands no
    // notification, no opened address, no copied text and no profile.
    struct Case {
        Value body;
        std::vector<std::string> posted = {};
        std::vector<std::string> opened = {};
        std::vector<std::string> copied = {};
        std::optional<std::string> profile = std::nullopt;
    };
    const std::vector<Case> cases = {
        {R"(["start"])"_json, {"VPNSTART"}},
        {R"(["start", {"x": 1}, "ignored"])"_json, {"VPNSTART"}},
        {R"(["stop"])"_json, {"VPNSTOP"}},
        {R"(["stopProxy"])"_json, {"VPNSTOP"}},
        {R"(["restart"])"_json, {"VPNSRESTART"}},
        {R"(["status"])"_json, {"VPNSTATUS"}},
        {R"(["status", "ignored"])"_json, {"VPNSTATUS"}},
        {R"(["Status"])"_json},
        // Odd bodies: nothing happens.
        {R"(["Start"])"_json},
        {R"(["STOP"])"_json},
        {Value(R"(["start"])")},
        {R"([1, "start"])"_json},
        {R"({"0": "start"})"_json},
        {R"([])"_json},
        {nullptr},
        {R"(["unknown", "x"])"_json},
        // syncWeb / syncDown: only an address whose scheme begins with "http", as written.
        {R"(["syncWeb", {"url": "https://example.com/a?b#c"}])"_json, {}, {"https://example.com/a?b#c"}},
        {R"(["syncDown", {"url": "http://example.com"}])"_json, {}, {"http://example.com"}},
        {R"(["syncWeb", {"url": "httpx:thing"}])"_json, {}, {"httpx:thing"}},
        {R"(["syncWeb", {"url": "HTTP://example.com"}])"_json},
        {R"(["syncWeb", {"url": "ftp://example.com"}])"_json},
        {R"(["syncWeb", {"url": "example.com/page"}])"_json},
        {R"(["syncWeb", {"url": "https://exa mple.com"}])"_json},
        {R"(["syncWeb", "https://example.com"])"_json},
        {R"(["syncDown"])"_json},
        // syncCopy: the member's string value, when not empty.
        {R"(["syncCopy", {"text": "hello"}])"_json, {}, {}, {"hello"}},
        {R"(["syncCopy", {"text": 42}])"_json, {}, {}, {"42"}},
        {R"(["syncCopy", {"text": true}])"_json, {}, {}, {"true"}},
        {R"(["syncCopy", {"text": ""}])"_json},
        {R"(["syncCopy", {"text": null}])"_json},
        {R"(["syncCopy", {"text": ["a"]}])"_json},
        {R"(["syncCopy", "hello"])"_json},
        // web: http, https and mailto only (in any case), after the "" and "null" texts are skipped.
        {R"(["web", "https://example.com/a?b#c"])"_json, {}, {"https://example.com/a?b#c"}},
        {R"(["web", "HTTP://example.com"])"_json, {}, {"HTTP://example.com"}},
        {R"(["web", "mailto:a@example.com"])"_json, {}, {"mailto:a@example.com"}},
        {R"(["web", "file:///etc/hosts"])"_json},
        {R"(["web", "ssh://example.com"])"_json},
        {R"(["web", "apt:vim"])"_json},
        {R"(["web", "httpx:thing"])"_json},
        {R"json(["web", "javascript:alert(1)"])json"_json},
        {R"(["web", "example.com/page"])"_json},
        {R"(["web", ""])"_json},
        {R"(["web", "null"])"_json},
        {R"(["web", "not an address"])"_json},
        {R"(["web"])"_json},
        // test: the raw text under "url".
        {R"(["test", "https://chat.example/room?id=1"])"_json, {"WEB url=https://chat.example/room?id=1"}},
        {R"(["test"])"_json, {"WEB url=null"}},
        {R"(["test", null])"_json, {"WEB url=null"}},
        {R"(["test", 5])"_json, {"WEB url=5"}},
        {R"(["test", {"a": 1}])"_json, {"WEB url={\n  \"a\": 1\n}"}},
        {R"(["test", ""])"_json},
        {R"(["test", "null"])"_json},
        // data: the raw text to the profile, and the page is told it was stored.
        {R"(["data", "proxies: []\n"])"_json, {"PROFILESAVED"}, {}, {}, "proxies: []\n"},
        {R"(["data", {"mode": "rule"}])"_json, {"PROFILESAVED"}, {}, {}, "{\n  \"mode\": \"rule\"\n}"},
        {R"(["data", 42])"_json, {"PROFILESAVED"}, {}, {}, "42"},
        {R"(["data", ""])"_json},
        {R"(["data", "null"])"_json},
        {R"(["data", null])"_json},
        {R"(["data"])"_json},
    };
    for (const auto& c : cases) {
        // Names the message body in any failure below, since all rows share the same checks.
        SCOPED_TRACE(c.body.dump());
        // Results of an earlier row must not count for this one. The profile file goes too, so
        // finding no profile afterwards proves that this row wrote none.
        posted.clear();
        services.opened.clear();
        services.copied.clear();
        std::error_code ignored;
        std::filesystem::remove(store.profileFile(), ignored);

        handler.didReceiveScriptMessage(c.body);

        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(services.opened, c.opened);
        EXPECT_EQ(services.copied, c.copied);
        // The stored text must match exactly, including a final line break and the indentation of
        // a profile sent as an object.
        EXPECT_EQ(store.readProfile(), c.profile);
        // The stream is not cleared between rows, so output from one row also fails the rows after
        // it.
        EXPECT_EQ(diagnostics.str(), "");
    }
}

// The reason goes to the diagnostics and, in the page's words, to the page, which must not say the profile
// was saved nor restart the core with the old one.
TEST_F(DispatchTest, AFailedProfileWriteIsReportedToThePageWithItsReason) {
    // Taking the directory away makes the real write fail, so the reason checked below comes from
    // the store and is not made up by the test.
    std::filesystem::remove_all(store.profileDirectory());

    handler.didReceiveScriptMessage(R"(["data", "proxies: []\n"])"_json);

    // An assertion, because the lines below read the first element.
    ASSERT_EQ(writeErrors.size(), 1u);
    EXPECT_FALSE(writeErrors[0].empty());
    // The same reason appears twice: behind "file: " for the diagnostics, and inside a Chinese
    // sentence under "error" for the page. answerProfileSaved() takes that key as the sign of
    // failure; without it the page would be told the save succeeded.
    EXPECT_EQ(diagnostics.str(), "file: " + writeErrors[0] + "\n");
    EXPECT_EQ(posted,
              std::vector<std::string>{"PROFILESAVED error=无法写入配置文件（" + writeErrors[0] + "）"});
    EXPECT_FALSE(std::filesystem::exists(store.profileFile()));
}

} // namespace
} // namespace vonelo::app
