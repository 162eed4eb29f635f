// Every generated configuration must be one the core accepts: checked on realistic profiles against the
// core's published configuration schema (meta-json-schema, run by node; see tests/schema) and for the
// settings this system depends on. And none may let the controller or the core's home out, also as a YAML
// reader that honours merge keys sees it.

#include "vonelo/app/config_builder.hpp"
#include "vonelo/protocol/core_config.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;

// Each of these must stand exactly once at the top level of a built configuration, whether or not
// the profile had it. A second copy is as wrong as a missing one, because readers differ on which
// of two equal keys wins.
const std::vector<std::string> forcedKeys = {"tun",       "mixed-port", "external-controller",
                                             "log-level", "secret",     "dns"};
// These must not appear at the top level at all, not even empty or null, unlike the switched-off
// keys below.
const std::vector<std::string> removedKeys = {"port", "socks-port", "redir-port", "tproxy-port"};
// Written once each, switched off: an empty text or null.
const std::vector<std::string> switchedOffKeys = {
    "external-controller-unix", "external-controller-pipe", "external-ui",
    "external-ui-name",         "external-ui-url",          "external-controller-tls"};

// Plain and hostile controller tokens: the second must survive quoting in every profile.
const std::vector<std::string> tokens = {"9f86d081884c7d659a2feaa0c55ad015",
                                         "to\"k\\en # x: y\n\t'\u00e9\U0001F600\u2028\xC2\x85\xFF"};

// Looks only at the top of the directory and compares extensions exactly, so other files there are
// passed over. A directory that cannot be opened makes the iterator throw, which fails the calling
// test.
std::vector<fs::path> profiles() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(VONELO_PROFILES_DIR)) {
        if (entry.path().extension() == ".yaml" || entry.path().extension() == ".json") {
            paths.push_back(entry.path());
        }
    }
    // A directory iterator gives no fixed order. Sorting keeps traces and checker output the same
    // from run to run and machine to machine.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Hands all files to a single node process, so the totals the checker prints cover the whole batch
// and can be compared with the number of files passed in.
testing::RunResult runChecker(const std::vector<fs::path>& files) {
    std::vector<std::string> argv = {VONELO_NODE_EXECUTABLE, VONELO_CONFIG_CHECKER};
    for (const auto& file : files) {
        argv.push_back(file.string());
    }
    return testing::run(argv);
}

// The path must be absolute as well as present, so that a relative value is not looked up from
// whatever directory the test happens to run in.
bool nodeIsThere() {
    const fs::path node = VONELO_NODE_EXECUTABLE;
    return node.is_absolute() && fs::exists(node);
}

// Builds every profile with both tokens and reads the result back through a real parser, so
// quoting mistakes show up as wrong values and not just as odd text. value() throws when the
// builder refuses a profile, which fails the test too.
TEST(ConfigBuilderProfiles, EveryOutputCarriesTheForcedSettingsOnce) {
    const auto paths = profiles();
    // Without a lower bound, an empty or wrongly configured directory would let the loop below
    // pass without checking anything.
    ASSERT_GE(paths.size(), 5u);
    for (const auto& path : paths) {
        for (const auto& token : tokens) {
            SCOPED_TRACE(path.filename().string());
            const std::string config =
                buildCoreConfig(testing::readFile(path), controllerPort, mixedPort, token).value();
            const bool json = path.extension() == ".json";
            if (!json) {
                ASSERT_FALSE(config.empty());
                EXPECT_EQ(config.back(), '\n');
                // The hostile token holds a line feed and a tab but no carriage return, so one
                // found here can only come from the profile's line ends or from the builder.
                EXPECT_EQ(config.find('\r'), std::string::npos);
            }

            // JSON reads as YAML flow syntax, so the same checks serve both kinds of profile. The
            // node is const on purpose: looking up a missing key then yields an undefined node and
            // does not add one.
            const YAML::Node root = YAML::Load(config);
            ASSERT_TRUE(root.IsMap());
            // Duplicates are found by walking the pairs, since yaml-cpp keeps both copies of a
            // repeated key while a lookup by name returns just one of them. For example, a
            // profile's own `secret` left beside the forced one would count 2.
            std::map<std::string, int> counts;
            for (const auto& member : root) {
                ++counts[member.first.as<std::string>()];
            }
            for (const auto& key : forcedKeys) {
                EXPECT_EQ(counts[key], 1) << key;
            }
            for (const auto& key : removedKeys) {
                EXPECT_EQ(counts[key], 0) << key;
            }
            for (const auto& key : switchedOffKeys) {
                EXPECT_EQ(counts[key], 1) << key;
                EXPECT_TRUE(root[key].IsNull() || root[key].as<std::string>().empty()) << key;
            }
            EXPECT_EQ(counts["external-controller-cors"], 1);
            // Here switched off means an empty mapping, not the null or empty text allowed for the
            // keys above. The two lists further down must likewise be empty sequences.
            EXPECT_TRUE(root["external-controller-cors"].IsMap() &&
                        root["external-controller-cors"].size() == 0);
            for (const char* key : {"listeners", "tunnels"}) {
                EXPECT_EQ(counts[key], 1) << key;
                EXPECT_TRUE(root[key].IsSequence() && root[key].size() == 0) << key;
            }
            // The ports and the address are spelled out, not taken from the constants passed to
            // the builder, so a changed constant or swapped port arguments are noticed here.
            EXPECT_EQ(root["mixed-port"].as<int>(), 19691);
            EXPECT_EQ(root["external-controller"].as<std::string>(), "127.0.0.1:19690");
            EXPECT_EQ(root["log-level"].as<std::string>(), "info");
            EXPECT_TRUE(root["tun"]["enable"].as<bool>());
            EXPECT_EQ(root["tun"]["stack"].as<std::string>(), "mixed");
            // IsDefined has to come first: yaml-cpp throws when a missing node is asked for its
            // type, so IsNull alone would end the test for a profile without `listen`.
            EXPECT_TRUE(!root["dns"]["listen"].IsDefined() || root["dns"]["listen"].IsNull());
            // A lone 0xFF byte is not valid UTF-8, so it cannot come back as it went in. The
            // hostile token is expected with that last byte replaced by U+FFFD, three bytes in
            // UTF-8, and the rest untouched; the plain token must return unchanged.
            const std::string expectedSecret =
                token.ends_with("\xFF") ? token.substr(0, token.size() - 1) + "\uFFFD" : token;
            EXPECT_EQ(root["secret"].as<std::string>(), expectedSecret);

            if (json) {
                // A JSON profile must stay strict JSON. The YAML reader above would accept looser
                // text, while this parse throws on it. In this form `listen` has to be gone from
                // `dns`, not merely null.
                const auto parsed = nlohmann::json::parse(config);
                EXPECT_EQ(parsed["mixed-port"], 19691);
                EXPECT_EQ(parsed["external-controller"], "127.0.0.1:19690");
                EXPECT_EQ(parsed["log-level"], "info");
                EXPECT_EQ(parsed["secret"], expectedSecret);
                EXPECT_EQ(parsed["tun"]["dns-hijack"], nlohmann::json::array({"any:53"}));
                EXPECT_FALSE(parsed["dns"].contains("listen"));
            }
        }
    }
}

// Writes each profile once per token into a temporary directory and lets the checker judge them
// all together, so the hostile token is also tested against the core's own rules for `secret`.
TEST(ConfigBuilderProfiles, EveryOutputPassesTheCoreSchema) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-schema");
    std::vector<fs::path> outputs;
    for (const auto& path : profiles()) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // The index of the token keeps the two outputs of one profile apart, as in
            // `name-0.yaml` and `name-1.yaml`. The stem drops the extension, so profile stems must
            // differ between the .yaml and .json files.
            const fs::path output = dir / (path.stem().string() + "-" + std::to_string(i) + ".yaml");
            testing::writeFile(
                output,
                buildCoreConfig(testing::readFile(path), controllerPort, mixedPort, tokens[i]).value());
            outputs.push_back(output);
        }
    }
    const auto result = runChecker(outputs);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The count is compared as well as the exit code, so a checker that skipped files could not
    // pass. Five profiles with two tokens each must give "10 valid, 0 invalid".
    EXPECT_NE(result.out.find(std::to_string(outputs.size()) + " valid, 0 invalid"), std::string::npos)
        << result.out << result.err;
}

// The check above is only worth something if the checker can say no.
TEST(ConfigBuilderProfiles, SchemaCheckRejectsBrokenConfigs) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-schema");
    // Each text breaks a different rule: a value of the wrong type, a word outside an enumeration,
    // a repeated key, and a root that is no mapping. The total expected at the end of the test
    // follows the length of this list.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"port-text.yaml", "mixed-port: \"abc\"\n"},
        {"bad-enum.yaml", "tun:\n  enable: true\n  stack: turbo\n"},
        {"duplicate.yaml", "mode: rule\nmode: global\n"},
        {"not-a-map.yaml", "- mode\n"},
    };
    std::vector<fs::path> files;
    for (const auto& [name, text] : broken) {
        testing::writeFile(dir / name, text);
        files.push_back(dir / name);
    }
    const auto result = runChecker(files);
    // node also exits with 1 when a script dies of an uncaught error, so the code alone does not
    // show a verdict. The line for each file and the totals below do.
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    for (const auto& file : files) {
        // The line break ends the match, so the path must be reported whole and with nothing after
        // it.
        EXPECT_NE(result.out.find("invalid " + file.string() + "\n"), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("0 valid, 4 invalid"), std::string::npos) << result.out;
}

// --- What a reader that honours merge keys sees ---------------------------------------------------------

// The top-level mapping of each file as seen with merge keys on, or the reader's error.
std::vector<nlohmann::json> effectiveMappings(const std::vector<fs::path>& files) {
    // The script is given all the files at once and answers with one JSON value per output line,
    // taken to be in the order of the arguments; callers match answers to files by index.
    std::vector<std::string> argv = {VONELO_NODE_EXECUTABLE, VONELO_EFFECTIVE_KEYS};
    for (const auto& file : files) {
        argv.push_back(file.string());
    }
    const auto result = testing::run(argv);
    std::vector<nlohmann::json> mappings;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // Throws on a line that is not JSON, so stray output from the script fails the test and
        // cannot shift the answers against the files.
        mappings.push_back(nlohmann::json::parse(line));
    }
    // An ASSERT cannot be used in a function that returns a value, so this only records the
    // failure. Callers must assert the size again before they index the result.
    EXPECT_EQ(mappings.size(), files.size()) << result.out << result.err;
    return mappings;
}

// The name becomes part of the output file names, so it must be unique and fit for a file name.
// The merge test also looks up one case by its name.
struct MergeCase {
    std::string name;
    std::string profile;
};

// Profiles that try to bring the exposure keys back through merge keys, and each key in its plain form.
std::vector<MergeCase> mergeCases() {
    // The cases vary where the merge stands, before or after the other keys, and how it arrives:
    // one alias, a list of aliases, a merge inside a merged mapping, a merge followed by a second
    // document, or a JSON key. The first case must keep its `external-controller-unix`, because
    // the merge test also uses it unbuilt to show that the reader honours merges.
    std::vector<MergeCase> cases = {
        {"anchor-in-flow-map",
         "x-base: &b {external-controller-unix: /tmp/c.sock, external-ui: ui, secret: '',\n"
         "  external-controller: 0.0.0.0:9090, external-controller-tls: 0.0.0.0:9443}\n<<: *b\nmode: rule\n"},
        {"anchor-in-block-map",
         "x-base: &b\n  external-ui: /var/lib/VoneloVPN\n  external-ui-name: xd\n"
         "  external-ui-url: https://example.com/ui.zip\n  external-controller-pipe: p\n"
         "  external-controller-cors:\n    allow-origins: ['https://example.com']\n"
         "mode: rule\n<<: *b\nproxies: []\n"},
        {"merge-list",
         "x-a: &a {external-controller-unix: /tmp/c.sock}\nx-b: &b {external-ui: ui, secret: ''}\n"
         "<<: [*a, *b]\n"},
        {"merge-then-a-second-document",
         "x-base: &b {external-controller-unix: /tmp/c.sock}\n<<: *b\n---\nmode: rule\n...\n"},
        {"merge-of-a-merge", "x-a: &a {external-ui: ui}\nx-b: &b\n  <<: *a\n  mode: rule\n<<: *b\n"},
        {"merged-listeners-and-tunnels",
         "x-base: &b\n  listeners:\n    - {name: in, type: mixed, listen: 0.0.0.0, port: 17890}\n"
         "  tunnels:\n    - tcp,0.0.0.0:16310,127.0.0.1:19690,DIRECT\nmode: rule\n<<: *b\n"},
        {"json-profile",
         R"({"<<": {"external-ui": "ui"}, "external-controller-unix": "/tmp/c.sock", "external-ui": "ui",
             "external-controller-tls": "0.0.0.0:9443", "external-controller-cors": {"allow-origins": ["*"]},
             "mode": "rule"})"},
    };
    // Values are pasted as raw YAML after the key and a colon. Scalars bring their own quotes
    // where they need them, and nested values start with a line break and carry their own
    // indentation.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"external-controller-unix", "/tmp/c.sock"},
        {"external-controller-pipe", "\\\\.\\pipe\\mihomo"},
        {"external-controller-tls", "0.0.0.0:9443"},
        {"external-controller-cors",
         "\n  allow-origins:\n    - 'https://example.com'\n  allow-private-network: true"},
        {"external-ui", "/var/lib/VoneloVPN"},
        {"external-ui-name", "xd"},
        {"external-ui-url", "https://example.com/ui.zip"},
        {"secret", "''"},
        {"external-controller", "0.0.0.0:9090"},
        {"listeners", "\n  - name: in\n    type: mixed\n    listen: 0.0.0.0\n    port: 17890"},
        {"tunnels", "\n  - network: [tcp]\n    address: 0.0.0.0:10022\n    target: 127.0.0.1:22"},
    };
    for (const auto& [key, value] : plain) {
        // The key sits between two harmless neighbours, so a removal that takes a line too many or
        // too few spoils the document. For `secret` the profile reads `mode: rule`, `secret: ''`,
        // `proxies: []`.
        cases.push_back({"plain-" + key, "mode: rule\n" + key + ": " + value + "\nproxies: []\n"});
    }
    return cases;
}

// Checks the parsed view of one configuration. A failed ASSERT leaves only this function, and the
// calling test goes on with its own checks.
void expectSwitchedOff(const nlohmann::json& config) {
    for (const auto& key : switchedOffKeys) {
        // Presence comes first because the JSON object is const, and reading a missing key from a
        // const object is not allowed by the library.
        ASSERT_TRUE(config.contains(key)) << key << " in " << config.dump();
        EXPECT_TRUE(config[key].is_null() || config[key] == "") << key << " in " << config.dump();
    }
    EXPECT_EQ(config["external-controller-cors"], nlohmann::json::object()) << config.dump();
    // No port beyond the mixed one.
    EXPECT_EQ(config["listeners"], nlohmann::json::array()) << config.dump();
    EXPECT_EQ(config["tunnels"], nlohmann::json::array()) << config.dump();
}

TEST(ConfigBuilderMergeKeys, NoExposureKeyComesBackThroughAMerge) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-merge");
    const auto cases = mergeCases();
    // Per case: the profile as the builder makes it, then as the helper's guard leaves it, then a profile
    // handed to the helper directly.
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        const std::string built = buildCoreConfig(c.profile, controllerPort, mixedPort, tokens[0]).value();
        // The order of these three matters: the checks below work out the case and the kind from
        // the file's index. Index 5, for instance, is case 5 / 3 = 1 and kind 5 % 3 = 2, which is
        // "guarded".
        const std::pair<std::string, std::string> outputs[] = {
            {"built", built},
            {"built-guarded", protocol::guardControllerKeys(built).value()},
            {"guarded", protocol::guardControllerKeys(c.profile).value()},
        };
        for (const auto& [kind, text] : outputs) {
            files.push_back(dir / (c.name + "-" + kind + ".yaml"));
            testing::writeFile(files.back(), text);
        }
    }
    // Without the removal the reader must see what the profile merges in, or the check proves nothing.
    testing::writeFile(dir / "unguarded.yaml", cases[0].profile);
    const auto unguarded = effectiveMappings({dir / "unguarded.yaml"});
    ASSERT_EQ(unguarded.size(), 1u);
    EXPECT_EQ(unguarded[0]["config"]["external-controller-unix"], "/tmp/c.sock");

    const auto mappings = effectiveMappings(files);
    ASSERT_EQ(mappings.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        // An answer without `config` means the reader could not take the file, so dumping it shows
        // the reader's error.
        ASSERT_TRUE(mappings[i].contains("config")) << mappings[i].dump();
        const auto& config = mappings[i]["config"];
        expectSwitchedOff(config);
        if (i % 3 == 2) {
            // The helper does not know the secret: what the profile says explicitly stays; without an
            // explicit controller, none is switched on by a merge.
            const bool explicitController = cases[i / 3].name == "plain-external-controller";
            EXPECT_EQ(config["external-controller"],
                      explicitController ? nlohmann::json("0.0.0.0:9090") : nlohmann::json(nullptr));
        } else {
            // Holds for the built text and for the built text after the guard: that second pass
            // must not disturb the secret or the address the builder wrote, even where the profile
            // carried an empty `secret`.
            EXPECT_EQ(config["secret"], tokens[0]);
            EXPECT_EQ(config["external-controller"], "127.0.0.1:19690");
        }
    }

    const auto checked = runChecker(files);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

// The profile's DNS server must not listen where the profile says (the root core would serve DNS there): no
// form of `dns` brings `listen` back, and the result still passes the core's schema.
TEST(ConfigBuilderMergeKeys, NoDNSListenComesBackThroughAFlowMappingAnAliasOrAMerge) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-dns-listen");
    // The fourth entry, "merge", is also read unbuilt further down to show that the reader sees
    // the merged address, so its place in the list matters. The name hides the profiles() function
    // inside this test.
    const std::pair<std::string, std::string> profiles[] = {
        {"block", "dns:\n  enable: true\n  listen: 0.0.0.0:53\nmode: rule\n"},
        {"flow", "dns: {enable: true, listen: 0.0.0.0:53}\nmode: rule\n"},
        {"flow-on-lines", "dns: {\n  enable: true, listen: 0.0.0.0:53,\n  ipv6: false }\nmode: rule\n"},
        {"merge", "x-d: &d {listen: 0.0.0.0:53}\ndns:\n  <<: *d\n  enable: true\nmode: rule\n"},
        {"merge-in-flow", "x-d: &d {listen: 0.0.0.0:53}\ndns: {<<: *d, enable: true}\nmode: rule\n"},
        {"alias", "x-d: &d {enable: true, listen: 0.0.0.0:53}\ndns: *d\nmode: rule\n"},
        {"anchored", "dns: &d {enable: true, listen: 0.0.0.0:53}\nx-copy: *d\nmode: rule\n"},
        {"json-merge", R"({"dns": {"<<": {"listen": "0.0.0.0:53"}, "enable": true}, "mode": "rule"})"},
    };
    std::vector<fs::path> files;
    for (const auto& [name, profile] : profiles) {
        files.push_back(dir / (name + ".yaml"));
        testing::writeFile(files.back(),
                           buildCoreConfig(profile, controllerPort, mixedPort, tokens[0]).value());
    }
    // Unbuilt, the reader must see the profile's address, or the check proves nothing.
    testing::writeFile(dir / "unbuilt.yaml", profiles[3].second);
    const auto unbuilt = effectiveMappings({dir / "unbuilt.yaml"});
    ASSERT_EQ(unbuilt.size(), 1u);
    EXPECT_EQ(unbuilt[0]["config"]["dns"]["listen"], "0.0.0.0:53");

    const auto mappings = effectiveMappings(files);
    ASSERT_EQ(mappings.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        ASSERT_TRUE(mappings[i].contains("config") && mappings[i]["config"].contains("dns"))
            << mappings[i].dump();
        const auto& dns = mappings[i]["config"]["dns"];
        ASSERT_TRUE(dns.is_object()) << mappings[i].dump();
        EXPECT_TRUE(!dns.contains("listen") || dns["listen"].is_null()) << dns.dump();
        // `enable` must survive in every form, which shows that `listen` alone was taken out and
        // the rest of the `dns` mapping was not thrown away with it.
        EXPECT_EQ(dns["enable"], true) << dns.dump();
    }
    const auto checked = runChecker(files);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

// The helper guards every configuration it is handed, the app's own included: that pass must leave a built
// configuration exactly as it is, secret and all.
TEST(ConfigBuilderMergeKeys, TheHelpersGuardLeavesABuiltConfigUnchanged) {
    for (const auto& path : profiles()) {
        for (const auto& token : tokens) {
            SCOPED_TRACE(path.filename().string());
            const std::string built =
                buildCoreConfig(testing::readFile(path), controllerPort, mixedPort, token).value();
            // The guard returns a wrapped result, which equals a plain string only when it holds a
            // value and that value matches byte for byte. A refusal therefore fails here as well.
            EXPECT_EQ(protocol::guardControllerKeys(built), built);
        }
    }
}

} // namespace
} // namespace vonelo::app
