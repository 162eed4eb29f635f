// The controller's model of a running core: the proxies, groups, providers and rules of the profile, the
// running general config, and a scripted stream of connections, traffic and log lines. Each call answers
// with the status and JSON body the core's controller gives; the HTTP side (authentication, CORS, paths,
// streams) lives in controller.cpp. Each resource's part of the model has a file of its own (model_*.cpp,
// listed in model_parts.hpp).
//
// Nothing here touches the network: a latency test answers with the script's number for the proxy that
// would carry it (a stable number derived from the name when the script names none), after waiting that
// long, or runs into the caller's time-out for a proxy the script lists under `timeouts`.
#pragma once

#include "config.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// Struct-typed objects keep their field order; map-typed ones are built sorted (see sortedObject).
using Json = nlohmann::ordered_json;
using Query = std::multimap<std::string, std::string>;

struct Answer {
    int status = 200;
    std::string body; // one JSON document and a newline; empty for no body
};

Answer jsonAnswer(int status, const Json& value);
Answer messageAnswer(int status, std::string_view message);
Answer noContent();

class Model {
  public:
    Model(const Behaviour& behaviour, std::string home);

    std::string_view secret() const { return secret_; }

    Answer version() const;
    Answer configs();
    Answer patchConfigs(std::string_view body);

    Answer proxies();
    Answer proxy(const std::string& name);
    Answer select(const std::string& name, std::string_view body);
    Answer unfix(const std::string& name);
    Answer proxyDelay(const std::string& name, const Query& query); // blocks for the test's length

    Answer groups();
    Answer group(const std::string& name);
    Answer groupDelay(const std::string& name, const Query& query); // blocks

    Answer providers();
    Answer provider(const std::string& name);
    Answer updateProvider(const std::string& name);
    Answer healthcheck(const std::string& name); // blocks
    Answer providerProxy(const std::string& provider, const std::string& name);
    Answer providerProxyDelay(const std::string& provider, const std::string& name, const Query& query);

    Answer rules();

    Answer connections();
    Answer closeConnections();
    Answer closeConnection(const std::string& id);

    // One message of each stream.
    Json traffic();
    Json memory(bool first);

    // Runs the script's timeline (connections appearing, counters, log lines) on its own thread.
    void startTimeline();

    struct Proxy;
    struct Provider;

  private:
    struct Probe {
        enum { Ok, Failed, TimedOut } outcome;
        int delay;
        long long waitMs;
    };

    // Reading the profile, one resource at a time.
    void readProxies(const YAML::Node& root);
    void readProviders(const YAML::Node& root);
    void readGroups(const YAML::Node& root);
    void readRules(const YAML::Node& root);
    void readGeneral(const YAML::Node& root, const Behaviour& behaviour);

    Json proxyJson(const Proxy& p) const;
    Json providerJson(const Provider& p) const;
    std::vector<std::string> members(const Proxy& group) const;
    std::string now(const Proxy& group) const;
    std::string leafOf(const std::string& name) const;
    bool aliveFor(const Proxy& p, const std::string& url) const;
    Probe probe(const std::string& leaf, long long timeoutMs) const;
    void record(const std::string& name, const std::string& url, int delay);
    Answer delayOf(const std::string& name, const Query& query);
    Answer testAll(const std::vector<std::string>& names, const std::string& url, long long timeoutMs,
                   bool answerMap);
    std::optional<std::string> loadProvider(Provider& p);
    void tick(std::chrono::steady_clock::duration elapsed);
    Json tunJson() const;

    mutable std::mutex mutex_;
    std::string home_;
    Script script_;
    std::string secret_;
    std::map<std::string, std::shared_ptr<Proxy>>
        proxies_;                            // every name the controller knows, provider proxies included
    std::vector<std::string> groupOrder_;    // config order, GLOBAL last
    std::vector<std::string> configProxies_; // config order
    std::map<std::string, std::shared_ptr<Provider>> providers_;
    std::vector<Json> rules_;

    // The running general config.
    Json general_;
    std::string mode_ = "rule";
    Level logLevel_ = Level::Info;
    struct Tun {
        bool enable = false;
        std::string device;
        std::string stack = "gVisor";
        std::vector<std::string> dnsHijack;
        bool autoRoute = false;
        bool autoDetectInterface = false;
    } tun_;

    struct Connection {
        SyntheticConnection scripted;
        std::string start;
        bool open = false;
        bool closed = false;
    };
    std::vector<Connection> connections_;
    long long uploadTotal_ = 0;
    long long downloadTotal_ = 0;
    std::atomic<long long> lastRss_{0};
};

} // namespace standin
