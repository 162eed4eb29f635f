// What the model's files share: the records of proxies and providers and the small readers every resource
// uses. Each resource has a file of its own: model_proxies.cpp (proxies and groups, delay tests),
// model_providers.cpp, model_rules.cpp, model_configs.cpp (the running general config),
// model_connections.cpp and model_streams.cpp (traffic, memory and the script's timeline).
#pragma once

#include "model.hpp"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace standin {

inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

struct DelayRecord {
    std::string time;
    int delay;
};

struct Model::Proxy {
    std::string name;
    std::string type;
    bool group = false;
    std::string id;
    bool udp = true;
    bool uot = false;
    bool xudp = false;
    bool tfo = false;
    bool mptcp = false;
    bool smux = false;
    std::string interfaceName;
    std::string dialerProxy;
    long long routingMark = 0;

    std::vector<std::string> listed; // a group's `proxies`, in order
    std::vector<std::string> uses;   // a group's `use` providers
    std::string selected;            // a Selector's choice
    std::string fixed;               // a URLTest or Fallback pin
    std::string testUrl = std::string(kDefaultTestUrl);
    std::string expectedStatus = "*";
    bool hidden = false;
    std::string icon;

    bool alive = true;
    std::deque<DelayRecord> history;
    struct UrlState {
        bool alive = true;
        std::deque<DelayRecord> history;
    };
    std::map<std::string, UrlState> extra;
};

struct Model::Provider {
    std::string name;
    std::string vehicle; // HTTP, File, Inline or Compatible
    std::vector<std::string> proxies;
    std::string testUrl = std::string(kDefaultTestUrl);
    std::string expectedStatus = "*";
    std::string updatedAt = std::string(kZeroTime);
    std::string path;
    YAML::Node payload;
};

// Map-typed values come out of the core with their keys sorted (byte order, as std::map keeps them).
Json sortedObject(const std::map<std::string, Json>& fields);
std::string randomUuid();
std::string lower(std::string_view s);

// The profile's values, read leniently: a missing or mistyped value is the fallback.
std::string scalar(const YAML::Node& node, std::string fallback = {});
bool flag(const YAML::Node& node, bool fallback = false);
long long number(const YAML::Node& node, long long fallback = 0);
std::vector<std::string> strings(const YAML::Node& node);

// The controller's type name of a proxy `type` in the profile; nothing for a type the stand-in does not know.
std::optional<std::string> proxyTypeName(std::string_view configType);

// Problems the real core would refuse the profile for are logged and the entry skipped: for the helper
// the stand-in's lifecycle matters, and a profile the model does not understand must not change it.
void reportProblem(const std::string& what);

} // namespace standin
