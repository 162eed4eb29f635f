// Every generated configuration must be one the core accepts: checked on realistic profiles against the
// core's published configuration schema (meta-json-schema, run by node; see tests/schema) and for the
// settings this system depends on.

#include "vonelo/app/config_builder.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> forcedKeys = {"tun",       "mixed-port", "external-controller",
                                             "log-level", "secret",     "dns"};
const std::vector<std::string> removedKeys = {"port",
                                              "socks-port",
                                              "redir-port",
                                              "tproxy-port",
                                              "external-controller-unix",
                                              "external-controller-pipe"};

// Plain and hostile controller tokens: the second must survive quoting in every profile.
const std::vector<std::string> tokens = {"9f86d081884c7d659a2feaa0c55ad015",
                                         "to\"k\\en # x: y\n\t'\u00e9\U0001F600\u2028\xC2\x85\xFF"};

std::vector<fs::path> profiles() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(VONELO_PROFILES_DIR)) {
        if (entry.path().extension() == ".yaml" || entry.path().extension() == ".json") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

testing::RunResult runChecker(const std::vector<fs::path>& files) {
    std::vector<std::string> argv = {VONELO_NODE_EXECUTABLE, VONELO_CONFIG_CHECKER};
    for (const auto& file : files) {
        argv.push_back(file.string());
    }
    return testing::run(argv);
}

bool nodeIsThere() {
    const fs::path node = VONELO_NODE_EXECUTABLE;
    return node.is_absolute() && fs::exists(node);
}

TEST(ConfigBuilderProfiles, EveryOutputCarriesTheForcedSettingsOnce) {
    const auto paths = profiles();
    ASSERT_GE(paths.size(), 5u);
    for (const auto& path : paths) {
        for (const auto& token : tokens) {
            SCOPED_TRACE(path.filename().string());
            const std::string config =
                buildCoreConfig(testing::readFile(path), controllerPort, mixedPort, token);
            const bool json = path.extension() == ".json";
            if (!json) {
                ASSERT_FALSE(config.empty());
                EXPECT_EQ(config.back(), '\n');
                EXPECT_EQ(config.find('\r'), std::string::npos);
            }

            const YAML::Node root = YAML::Load(config);
            ASSERT_TRUE(root.IsMap());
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
            EXPECT_EQ(root["mixed-port"].as<int>(), 19691);
            EXPECT_EQ(root["external-controller"].as<std::string>(), "127.0.0.1:19690");
            EXPECT_EQ(root["log-level"].as<std::string>(), "info");
            EXPECT_TRUE(root["tun"]["enable"].as<bool>());
            EXPECT_EQ(root["tun"]["stack"].as<std::string>(), "mixed");
            EXPECT_FALSE(root["dns"]["listen"].IsDefined());
            const std::string expectedSecret =
                token.ends_with("\xFF") ? token.substr(0, token.size() - 1) + "\uFFFD" : token;
            EXPECT_EQ(root["secret"].as<std::string>(), expectedSecret);

            if (json) {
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

TEST(ConfigBuilderProfiles, EveryOutputPassesTheCoreSchema) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-schema");
    std::vector<fs::path> outputs;
    for (const auto& path : profiles()) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const fs::path output = dir / (path.stem().string() + "-" + std::to_string(i) + ".yaml");
            testing::writeFile(
                output, buildCoreConfig(testing::readFile(path), controllerPort, mixedPort, tokens[i]));
            outputs.push_back(output);
        }
    }
    const auto result = runChecker(outputs);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(std::to_string(outputs.size()) + " valid, 0 invalid"), std::string::npos)
        << result.out << result.err;
}

// The check above is only worth something if the checker can say no.
TEST(ConfigBuilderProfiles, SchemaCheckRejectsBrokenConfigs) {
    ASSERT_TRUE(nodeIsThere()) << "node not found at configure time; run scripts/install-deps.sh";
    testing::TempDir dir("vonelo-config-schema");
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
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    for (const auto& file : files) {
        EXPECT_NE(result.out.find("invalid " + file.string() + "\n"), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("0 valid, 4 invalid"), std::string::npos) << result.out;
}

} // namespace
} // namespace vonelo::app
