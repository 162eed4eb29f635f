/*
 * Pins down how a profile becomes the configuration the core is given. A strict JSON object is
 * parsed and edited as an object; other text is patched line by line, where forced top-level keys
 * are dropped and the fixed blocks declared below are appended in order. The table compares whole
 * outputs of the line path. The tests after it cover the JSON path, the nesting limit, the helpers
 * that recognise keys and sections, and whether secrets and line breaks survive a parse by a
 * separate library.
 */
#include "vonelo/app/config_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

// The same value is written out in `appended` and in the JSON expectations, so a change here has
// to be made there too.
constexpr std::string_view token = "s3cret-token";

// Follows directly after the kept lines of the profile. The ports are spelled out, so the
// expectations hold only while mixedPort is 19691 and controllerPort is 19690.
const std::string appended = "log-level: info\n"
                             "mixed-port: 19691\n"
                             "external-controller: 127.0.0.1:19690\n"
                             "secret: \"s3cret-token\"\n";
// Expected only where the profile has no top-level `dns` of its own. A plain block is kept without
// its `listen` lines, while a flow mapping, an alias or a merge is merged into a new `dns`. An
// anchor already there is used again: `'dns': &d {...}` leads to `<<: *d`, not to a second anchor.
const std::string defaultDNS = "dns:\n"
                               "  enable: true\n"
                               "  ipv6: false\n"
                               "  enhanced-mode: fake-ip\n"
                               "  fake-ip-filter:\n"
                               "    - '*.lan'\n"
                               "    - '+.local'\n"
                               "  nameserver:\n"
                               "    - 223.5.5.5\n"
                               "    - 119.29.29.29\n";
// Expected in every case of the table, whatever the profile said about `tun`: a block of its own
// is removed with all its lines, `enable: false` included, and none of its settings are carried
// over.
const std::string tun = "tun:\n"
                        "  enable: true\n"
                        "  stack: mixed\n"
                        "  auto-route: true\n"
                        "  auto-detect-interface: true\n"
                        "  dns-hijack:\n"
                        "    - any:53\n";
// Every key that could expose the controller or the core's home or open a port beyond the mixed one,
// written last and switched off.
const std::string guarded = "external-controller-unix: \"\"\n"
                            "external-controller-pipe: \"\"\n"
                            "external-ui: \"\"\n"
                            "external-ui-name: \"\"\n"
                            "external-ui-url: null\n"
                            "external-controller-tls: null\n"
                            "external-controller-cors: {}\n"
                            "listeners: []\n"
                            "tunnels: []\n";

// value() throws when the build is refused, so an unexpected refusal fails the calling test
// instead of passing as some empty text.
std::string build(std::string_view profile, std::string_view secret = token) {
    return buildCoreConfig(profile, controllerPort, mixedPort, secret).value();
}

struct BuildCase {
    // Also becomes the googletest name of the case, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::string profile;
    // The whole output, not an excerpt: one stray line feed or a block out of order fails the
    // case.
    std::string expected;
};

// Googletest finds this overload by argument-dependent lookup and shows the name in its messages
// instead of dumping the struct.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigBuilderCases : public ::testing::TestWithParam<BuildCase> {};

// The comparison also fixes how lines are split and joined. Each break character ends a line and
// comes out as `\n`, with `\r\n` counted as one break but `\n\r` as two: `b: 2\n\rc: 3` gets an
// empty line in the middle. Bytes that only resemble an encoded break, such as the overlong C0 8A,
// stay inside their line.
TEST_P(ConfigBuilderCases, ProducesExactText) {
    EXPECT_EQ(build(GetParam().profile), GetParam().expected);
}

// A removed key takes along every line up to the next top-level key, comments and blank lines
// included, so in BlockRunsToNextTopLevelKey only `mode: rule` is left. A comment at column zero
// therefore shares the fate of the key above it. Keys count only at column zero, in exact case,
// bare or quoted, and each repetition goes. The appended text follows after one more line feed,
// which is why a profile that ends in a line feed, or is empty, leaves an empty line before it.
INSTANTIATE_TEST_SUITE_P(
    LinePath, ConfigBuilderCases,
    ::testing::Values(
        BuildCase{"OneLineEntriesAndProxyBlock",
                  "port: 7890\nsocks-port: 7891\nallow-lan: false\nlog-level: debug\n"
                  "external-controller: 0.0.0.0:9090\nproxies:\n  - name: hk\n    type: ss\n    port: 8388",
                  "allow-lan: false\nproxies:\n  - name: hk\n    type: ss\n    port: 8388\n" + appended +
                      defaultDNS + tun + guarded},
        BuildCase{"BlockRunsToNextTopLevelKey",
                  "tun:\n  enable: false\n\n# old tun settings\n  stack: gvisor\nmode: rule",
                  "mode: rule\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"ColumnZeroCommentStaysAfterKeptLineGoesAfterRemovedBlock",
                  "mode: rule\n# stays\nlog-level: debug\n# goes with the block\nipv6: true",
                  "mode: rule\n# stays\nipv6: true\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"IndentedAndOtherCaseKeysStayQuotedKeysGo",
                  "proxies:\n  - name: hk\n    port: 443\n    tun: x\nPort: 1\nLog-Level: debug\n"
                  "\"mixed-port\": 7890\n  # under the quoted key\n'tun':\n  enable: false\nrules:\n  - "
                  "MATCH,DIRECT",
                  "proxies:\n  - name: hk\n    port: 443\n    tun: x\nPort: 1\nLog-Level: debug\n"
                  "rules:\n  - MATCH,DIRECT\n" +
                      appended + defaultDNS + tun + guarded},
        BuildCase{
            "LongerKeysWithTheSameStartStayNoBlankAfterColonGoes",
            "port-range: 1\nlog-level-x: 2\nexternal-controllers: 1\nexternal-ui-theme: x\ntunnels-x: []\n"
            "log-level:debug\nredir-port:7892\nexternal-ui:ui",
            "port-range: 1\nlog-level-x: 2\nexternal-controllers: 1\nexternal-ui-theme: x\ntunnels-x: []\n" +
                appended + defaultDNS + tun + guarded},
        BuildCase{"EveryRepeatedOccurrenceGoes",
                  "port: 1\nmode: rule\nport: 2\n  nested: 3\nipv6: false\nport: 4",
                  "mode: rule\nipv6: false\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"OwnDNSBlockLosesListenAtAnyDepth",
                  "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  # listen: 0.0.0.0:1053\n  fallback-filter:\n"
                  "    listen: x\n  \u00a0listen:y\n  listener: z\n  nameserver:\n    - 1.1.1.1\n"
                  "listeners:\n  - name: in\n    listen: 127.0.0.1",
                  "dns:\n  enable: true\n  # listen: 0.0.0.0:1053\n  fallback-filter:\n  listener: z\n"
                  "  nameserver:\n    - 1.1.1.1\n" +
                      appended + tun + guarded},
        BuildCase{"QuotedDNSKeyIsASection", "\"dns\":\n  listen: 0.0.0.0:53\n  enable: true",
                  "\"dns\":\n  enable: true\n" + appended + tun + guarded},
        // A `dns` the line edits cannot reach into is kept under a key of its own and merged into a `dns`
        // that says `listen` explicitly.
        BuildCase{"FlowMappingDNSListenIsOverridden", "dns: {enable: true, listen: 0.0.0.0:53}\nmode: rule",
                  "x-vonelo-profile-dns: &vonelo-profile-dns {enable: true, listen: 0.0.0.0:53}\n"
                  "dns:\n  <<: *vonelo-profile-dns\n  listen: null\nmode: rule\n" +
                      appended + tun + guarded},
        BuildCase{"MergedDNSListenIsOverridden",
                  "x: &d\n  listen: 0.0.0.0:53\ndns:\n  <<: *d\n  enable: true\nmode: rule",
                  "x: &d\n  listen: 0.0.0.0:53\nx-vonelo-profile-dns: &vonelo-profile-dns\n  <<: *d\n  "
                  "enable: true\n"
                  "dns:\n  <<: *vonelo-profile-dns\n  listen: null\nmode: rule\n" +
                      appended + tun + guarded},
        BuildCase{"AliasedDNSListenIsOverridden",
                  "x: &d {enable: true, listen: 0.0.0.0:53}\ndns: *d # shared\nmode: rule",
                  "x: &d {enable: true, listen: 0.0.0.0:53}\ndns:\n  <<: *d\n  listen: null\nmode: rule\n" +
                      appended + tun + guarded},
        BuildCase{
            "AnchoredFlowDNSKeepsItsAnchor", "'dns': &d {listen: 0.0.0.0:53}\nx-copy: *d",
            "x-vonelo-profile-dns: &d {listen: 0.0.0.0:53}\ndns:\n  <<: *d\n  listen: null\nx-copy: *d\n" +
                appended + tun + guarded},
        BuildCase{"FinalLineFeedLeavesEmptyLine", "mode: rule\n",
                  "mode: rule\n\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"EmptyProfile", "", "\n" + appended + defaultDNS + tun + guarded},
        // A CR LF pair is one break: no empty lines appear between the former lines.
        BuildCase{"CRLFIsOneLineBreak", "mode: rule\r\nlog-level: debug\r\nproxies:\r\n  - name: hk\r\n",
                  "mode: rule\nproxies:\n  - name: hk\n\n" + appended + defaultDNS + tun + guarded},
        BuildCase{
            "CRLFBlockScalarKeepsItsLines",
            "tls:\r\n  certificate: |\r\n    -----BEGIN CERTIFICATE-----\r\n    MIIBszCCAVmgAwIBAgIU\r\n"
            "\r\n    -----END CERTIFICATE-----\r\nmode: rule",
            "tls:\n  certificate: |\n    -----BEGIN CERTIFICATE-----\n    MIIBszCCAVmgAwIBAgIU\n"
            "\n    -----END CERTIFICATE-----\nmode: rule\n" +
                appended + defaultDNS + tun + guarded},
        BuildCase{"EveryOtherBreakCharacterEndsALine",
                  "a: 1\rb: 2\n\rc: 3\vd: 4\fe: 5\u0085f: 6\u2028g: 7\u2029h: 8\r\r\ni: 9",
                  "a: 1\nb: 2\n\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\nh: 8\n\ni: 9\n" + appended + defaultDNS + tun +
                      guarded},
        BuildCase{"MalformedUTF8IsNeverALineBreak", "a: \xC0\x8A\xE2\x80\xC2x\xED\xA0\x80: 1",
                  "a: \xC0\x8A\xE2\x80\xC2x\xED\xA0\x80: 1\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"JSONArrayTakesLinePath", "[1, 2]", "[1, 2]\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"YAMLFlowMappingTakesLinePath", "{mode: rule, port: 7890}",
                  "{mode: rule, port: 7890}\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"JSONWithTrailingCommaTakesLinePath", "{\"port\": 1,}",
                  "{\"port\": 1,}\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"JSONWithCommentTakesLinePath", "{\"port\": 1} // mine",
                  "{\"port\": 1} // mine\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"NonJSONBlankBeforeBraceTakesLinePath", "\u00a0{\"port\": 1}",
                  "\u00a0{\"port\": 1}\n" + appended + defaultDNS + tun + guarded},
        BuildCase{"OwnSecretAndUnauthenticatedControllersGo",
                  "secret: hunter2\nexternal-controller-unix: /tmp/mihomo.sock\n"
                  "external-controller-pipe: \\\\.\\pipe\\mihomo\nexternal-controller-tls: 127.0.0.1:9443\n"
                  "'secret':\n  x\nproxies:\n  - name: snell\n    psk: abc\n    secret: stays",
                  "proxies:\n  - name: snell\n    psk: abc\n"
                  "    secret: stays\n" +
                      appended + defaultDNS + tun + guarded}),
    [](const ::testing::TestParamInfo<BuildCase>& test) { return std::string(test.param.name); });

// Space, line feed and tab are blanks in JSON, so the brace after them still selects the JSON
// path. The no-break space in the table above is not one, and that profile goes line by line.
TEST(ConfigBuilderJSON, ObjectPrecededByBlanksTakesJSONPath) {
    const std::string profile = "  \n\t{\"port\": 7890, \"mode\": \"rule\", "
                                "\"dns\": {\"listen\": \"0.0.0.0:53\", \"enable\": true}}";
    // The text is indented by two and has no final line feed. The profile's own `dns` stays in its
    // place, without `listen` and with no default name servers added. The keys the profile lacked
    // follow in a fixed order: `tun`, the forced settings, then the switched-off keys.
    EXPECT_EQ(build(profile), R"({
  "mode": "rule",
  "dns": {
    "enable": true
  },
  "tun": {
    "enable": true,
    "stack": "mixed",
    "auto-route": true,
    "auto-detect-interface": true,
    "dns-hijack": [
      "any:53"
    ]
  },
  "log-level": "info",
  "mixed-port": 19691,
  "external-controller": "127.0.0.1:19690",
  "secret": "s3cret-token",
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
}

TEST(ConfigBuilderJSON, ForcesEverySettingAndKeepsTheProfileOrder) {
    const std::string profile = R"({
      "proxies": [{"name": "hk", "type": "ss", "server": "1.2.3.4", "port": 8388}],
      "port": 7890, "socks-port": 7891, "redir-port": 7892, "tproxy-port": 7893, "mixed-port": 7894,
      "tun": {"enable": false, "stack": "gvisor", "device": "utun9"},
      "log-level": "debug", "external-controller": "0.0.0.0:9090",
      "secret": "hunter2", "external-controller-unix": "/tmp/m.sock", "external-controller-pipe": "p",
      "external-controller-tls": "0.0.0.0:9443", "external-controller-cors": {"allow-origins": ["*"]},
      "external-ui": "ui", "external-ui-name": "xd", "external-ui-url": "https://example.com/ui.zip",
      "listeners": [{"name": "in", "type": "mixed", "listen": "0.0.0.0", "port": 17890}],
      "tunnels": ["tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT"], "rules": ["MATCH,DIRECT"]
    })";
    // Called directly, because buildCoreConfig would turn to the line path if the JSON path
    // refused this profile, and the reason for a failure would be harder to see.
    const auto patched = patchJSONProfile(profile, controllerPort, mixedPort, token);
    ASSERT_TRUE(patched.has_value());
    // Tested on the raw text, since the parse below would accept a final line feed and hide it.
    EXPECT_NE(patched->back(), '\n');
    // ordered_json keeps members in the order of the text. Plain nlohmann::json sorts them by
    // name, and the test of the order below would then say nothing.
    const auto config = nlohmann::ordered_json::parse(*patched);

    std::vector<std::string> keys;
    for (const auto& [key, value] : config.items()) {
        keys.push_back(key);
    }
    // `tun`, `log-level` and `external-controller` are overwritten where they stood, before
    // `rules`. `mixed-port`, `secret` and the switched-off keys come after `rules` although the
    // profile had them earlier, so they are taken out and added anew. `dns`, which this profile
    // lacks, lands between `secret` and the switched-off keys. The four other port keys are gone.
    EXPECT_EQ(keys, (std::vector<std::string>{"proxies", "tun", "log-level", "external-controller", "rules",
                                              "mixed-port", "secret", "dns", "external-controller-unix",
                                              "external-controller-pipe", "external-ui", "external-ui-name",
                                              "external-ui-url", "external-controller-tls",
                                              "external-controller-cors", "listeners", "tunnels"}));
    EXPECT_EQ(config["listeners"], nlohmann::ordered_json::array());
    EXPECT_EQ(config["tunnels"], nlohmann::ordered_json::array());
    // Only port keys at the top level are dropped. This one is part of a proxy entry, and losing
    // it would break the connection to that server.
    EXPECT_EQ(config["proxies"][0]["port"], 8388);
    // The whole object is compared, so `device` from the profile must be gone: `tun` is replaced,
    // not merged.
    EXPECT_EQ(config["tun"], nlohmann::ordered_json::parse(R"({"enable": true, "stack": "mixed",
        "auto-route": true, "auto-detect-interface": true, "dns-hijack": ["any:53"]})"));
    EXPECT_EQ(config["log-level"], "info");
    EXPECT_EQ(config["mixed-port"], 19691);
    // A floating-point 19691.0 would also compare equal to 19691, so the type needs a test of its
    // own.
    EXPECT_TRUE(config["mixed-port"].is_number_integer());
    EXPECT_EQ(config["external-controller"], "127.0.0.1:19690");
    EXPECT_EQ(config["secret"], "s3cret-token");
    // The same default as the YAML text in `defaultDNS`; the two have to be changed together.
    EXPECT_EQ(config["dns"], nlohmann::ordered_json::parse(R"({"enable": true, "ipv6": false,
        "enhanced-mode": "fake-ip", "fake-ip-filter": ["*.lan", "+.local"],
        "nameserver": ["223.5.5.5", "119.29.29.29"]})"));
}

// The core reads a "<<" member as a merge key, in JSON too: `listen` is then set explicitly, on both paths
// (the second repeats a key, which leaves the profile to the library).
TEST(ConfigBuilderJSON, DNSThatMergesGetsAnExplicitListen) {
    for (const std::string profile :
         {R"({"dns": {"<<": {"listen": "0.0.0.0:53"}, "listen": "0.0.0.0:53", "enable": true}})",
          R"({"mode": "rule", "mode": "rule", "dns": {"<<": {"listen": "0.0.0.0:53"}, "enable": true}})"}) {
        SCOPED_TRACE(profile);
        const auto patched = patchJSONProfile(profile, controllerPort, mixedPort, token);
        ASSERT_TRUE(patched.has_value());
        // Comparing ordered_json objects takes the order of members into account. `listen` is
        // therefore expected last in both, although the first profile had it before `enable`: the
        // old member is removed and a null one added at the end.
        EXPECT_EQ(nlohmann::ordered_json::parse(*patched)["dns"],
                  nlohmann::ordered_json::parse(
                      R"({"<<": {"listen": "0.0.0.0:53"}, "enable": true, "listen": null})"));
    }
}

// A string has no members to edit, so the whole value gives way to the default. Its name servers
// are enough to tell that this happened.
TEST(ConfigBuilderJSON, DNSThatIsNotAnObjectGetsTheDefault) {
    const auto patched = patchJSONProfile(R"({"dns": "1.1.1.1"})", controllerPort, mixedPort, token);
    ASSERT_TRUE(patched.has_value());
    EXPECT_EQ(nlohmann::json::parse(*patched)["dns"]["nameserver"],
              nlohmann::json::array({"223.5.5.5", "119.29.29.29"}));
}

// With this refusal the function says that the text is not for it. buildCoreConfig then patches
// the same text line by line, as the table shows for an array, a trailing comma and a comment.
TEST(ConfigBuilderJSON, RejectsAnythingButAStrictObject) {
    // The last text has the form of an object, but its string holds the byte 0xFF, which cannot
    // occur in UTF-8.
    for (const std::string_view profile :
         {"[1, 2]", "\"text\"", "42", "null", "", "{\"a\": 1,}", "{\"a\": 1} /* c */", "{/* c */ \"a\": 1}",
          "{\"a\": 1", "{\"a\": 1}}", "{'a': 1}", "{\"a\": \"\xFF\"}"}) {
        EXPECT_EQ(patchJSONProfile(profile, controllerPort, mixedPort, token),
                  std::unexpected(protocol::config_object::Refusal::notAnObject))
            << profile;
    }
}

// `levels` arrays, one inside the other, around a number.
std::string nestedArrays(std::size_t levels) {
    // Two levels give `[[1]]`.
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Both ways through a JSON object must count depth alike. The profile's brace and `limit - 1`
// arrays make exactly `limit` levels and pass; one array more is refused. Such a refusal ends the
// build and does not fall back to the line path, which the last case takes only because its key is
// unquoted.
TEST(ConfigBuilderJSON, RefusesNestingPastTheLimitInWords) {
    const std::size_t limit = protocol::maxConfigNesting;
    const struct {
        const char* name;
        std::string profile;
        bool refused;
    } cases[] = {
        // The profile's object is the first level.
        {"at the limit", "{\"b\": " + nestedArrays(limit - 1) + "}", false},
        {"past the limit", "{\"b\": " + nestedArrays(limit) + "}", true},
        {"after a repeated key, at the limit", "{\"b\": 1, \"b\": " + nestedArrays(limit - 1) + "}", false},
        {"after a repeated key, past the limit", "{\"b\": 1, \"b\": " + nestedArrays(limit) + "}", true},
        // These grew as the square of their depth, or ended the process on the call stack.
        {"a hundred thousand deep", "{\"b\": " + nestedArrays(100'000) + "}", true},
        {"a hundred thousand deep after a repeated key", "{\"b\": 1, \"b\": " + nestedArrays(100'000) + "}",
         true},
        // Not JSON, so patched line by line (the core refuses it itself).
        {"a hundred thousand deep in YAML", "{b: " + nestedArrays(100'000) + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = buildCoreConfig(c.profile, controllerPort, mixedPort, token);
        if (c.refused) {
            // buildCoreConfig gives its error as text, unlike patchJSONProfile, which returns a
            // Refusal.
            EXPECT_EQ(built, std::unexpected(std::string(protocol::configNestedTooDeeplyText)));
        } else {
            // ASSERT leaves the test here, because the next line dereferences the result and that
            // is undefined when it holds an error.
            ASSERT_TRUE(built.has_value());
            // Running the guard over a finished configuration must change nothing: the built text
            // already has the controller keys in the form the guard leaves them in, even at the
            // deepest nesting allowed.
            EXPECT_EQ(protocol::guardControllerKeys(*built), *built);
        }
    }
}

// `key` is given bare; `line` may have it in quotes.
struct KeyLineCase {
    std::string_view line;
    std::string_view key;
    bool matches;
};

// The line has to begin with the key, bare or in a matching pair of quotes, and the text after the
// colon plays no part: `dns:x` matches without a blank. A longer key such as `port-x` fails
// because a hyphen stands where the colon should be, and `"dns':` fails because its quotes differ.
TEST(ConfigBuilderKeyLine, MatchesOnlyTheKeyAtColumnZero) {
    const KeyLineCase cases[] = {
        {"dns:", "dns", true},       {"dns: x", "dns", true},      {"dns:x", "dns", true},
        {"\"dns\": x", "dns", true}, {"'dns':", "dns", true},      {" dns: x", "dns", false},
        {"\tdns:", "dns", false},    {"DNS: x", "dns", false},     {"dnsx: 1", "dns", false},
        {"dns : x", "dns", false},   {"dns", "dns", false},        {"\"dns: x", "dns", false},
        {"\"dns':", "dns", false},   {"'dns\":", "dns", false},    {"\"dns\"", "dns", false},
        {"", "dns", false},          {"#dns:", "dns", false},      {"- dns:", "dns", false},
        {"port: 1", "port", true},   {"port-x: 1", "port", false}, {"\"port\"x: 1", "port", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTopLevelKeyLine(c.line, c.key), c.matches)
            << "line '" << c.line << "' key '" << c.key << "'";
    }
}

// The section lasts until the next top-level key, so `  sniff: x` under `tun:` stays. The comment
// at column zero does not end it, and the tabbed `sniff` after it still goes. `sniffer:x` opens
// the section again, which removes `  sniff:y`. Only the matching line itself is taken out:
// `HTTP:`, nested below a removed `sniff:`, is kept.
TEST(ConfigBuilderSection, RemovesOnlyTheSubKeyLinesOfTheNamedSection) {
    const std::vector<std::string> lines = {
        "sniffer:",   "  enable: true", "  sniff:",   "    HTTP:", "# note",
        "\tsniff: 1", "tun:",           "  sniff: x", "sniffer:x", "  sniff:y"};
    EXPECT_EQ(removeSectionSubKey(lines, "sniff", "sniffer"),
              (std::vector<std::string>{"sniffer:", "  enable: true", "    HTTP:", "# note",
                                        "tun:", "  sniff: x", "sniffer:x"}));
}

// The token reaches the core as one YAML scalar whatever it holds: no character can end the scalar, start a
// comment, break the line or be dropped by the parser.
TEST(ConfigBuilderSecret, AnyTokenComesBackUnchangedOnBothPaths) {
    struct SecretCase {
        std::string token;
        // Differs from `token` only where the token is not valid UTF-8.
        std::string expected;
    };
    // In the malformed token 0xFF becomes one U+FFFD, and the encoded surrogate ED A0 80 becomes
    // three, one for each byte. Its literal is split after `\xFF` because a hex escape runs on
    // through every hex digit and would swallow the `b` of "byte".
    const SecretCase cases[] = {
        {"0123456789abcdef", "0123456789abcdef"},
        {"quote\"back\\slash", "quote\"back\\slash"},
        {"# not a comment", "# not a comment"},
        {"key: value", "key: value"},
        {" padded ", " padded "},
        {"line\nbreak\r\ttab\x01\x7F", "line\nbreak\r\ttab\x01\x7F"},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
        {"\u0085\u2028\u2029\u00a0\ufeff\xC2\x9B", "\u0085\u2028\u2029\u00a0\ufeff\xC2\x9B"},
        {"bad\xFF"
         "byte\xED\xA0\x80",
         "bad\uFFFD"
         "byte\uFFFD\uFFFD\uFFFD"},
        {"'single' & *star !tag %", "'single' & *star !tag %"},
        {"", ""},
    };
    // The baseline: the same profile with a token that needs no escapes. A line feed written raw
    // into the secret would raise the count above this one.
    const std::string plain = build("mode: rule\n", "plain");
    const auto plainLines = std::count(plain.begin(), plain.end(), '\n');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string config = build("mode: rule\n", c.token);
        EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), plainLines);
        // No byte may have its high bit set, so characters such as U+0085, U+2028 and U+FEFF must
        // be written as escapes. A parser then has no chance to take them for line breaks or drop
        // them.
        EXPECT_TRUE(std::all_of(config.begin(), config.end(), [](char ch) { return (ch & 0x80) == 0; }));
        // Read back by yaml-cpp rather than by the project's own code, so the quoting is measured
        // against an independent reader.
        EXPECT_EQ(YAML::Load(config)["secret"].as<std::string>(), c.expected);

        // The leading brace sends the same token down the JSON path, where the repaired text must
        // come out the same as on the line path.
        const std::string json = build("{\"mode\": \"rule\"}", c.token);
        EXPECT_EQ(nlohmann::json::parse(json)["secret"], c.expected);
    }
}

// A certificate in a Windows-made profile must reach the core byte for byte.
TEST(ConfigBuilderLineBreaks, CRLFBlockScalarParsesToTheOriginalContent) {
    const std::string profile = "tls:\r\n  certificate: |\r\n    -----BEGIN CERTIFICATE-----\r\n"
                                "    MIIBszCCAVmgAwIBAgIU\r\n    -----END CERTIFICATE-----\r\n"
                                "rules:\r\n  - MATCH,DIRECT\r\n";
    const std::string config = build(profile);
    // Searched in the whole text: the breaks outside the certificate are turned into line feeds as
    // well.
    EXPECT_EQ(config.find('\r'), std::string::npos);
    // The parser strips the indent of four, and a plain `|` keeps one final line feed, hence the
    // `\n` at the end. An extra break from a split `\r\n` would show up here as empty lines inside
    // the certificate.
    EXPECT_EQ(YAML::Load(config)["tls"]["certificate"].as<std::string>(),
              "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n");
}

} // namespace
} // namespace vonelo::app
