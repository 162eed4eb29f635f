// The stand-in core's configuration: the profile the core reads, and the `vonelo-standin` mapping that
// scripts the stand-in's behaviour (the real core ignores that key as unknown).
#pragma once

#include "log.hpp"
#include "tun_device.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace standin {

enum class Mode { Ready, TunError, ExitBeforeReady, NeverReady, CrashAfterReady, InvalidUtf8 };

// A connection the controller reports, appearing `afterMs` after the start; its counters grow by `up` and
// `down` bytes every second.
struct SyntheticConnection {
    std::string id;
    std::string host;
    std::string network = "tcp";
    std::string type = "Tun";
    std::string sourceIp = "198.18.0.1";
    std::string sourcePort;
    std::string destinationIp;
    std::string destinationPort = "443";
    std::string process;
    std::string processPath;
    std::vector<std::string> chains;
    std::string rule = "Match";
    std::string rulePayload;
    long long upload = 0;
    long long download = 0;
    long long up = 0;
    long long down = 0;
    long long afterMs = 0;
};

struct ScriptedLog {
    Level level;
    std::string message;
};

// What the controller answers with where the real core would measure or observe the network.
struct Script {
    std::map<std::string, long long> delays; // per proxy name, in ms; 0 is a failed test
    std::set<std::string> timeouts;          // proxies whose tests run into the caller's time-out
    long long trafficUp = 0;                 // bytes per second besides the connections' own
    long long trafficDown = 0;
    std::vector<SyntheticConnection> connections;
    std::vector<ScriptedLog> logs; // logged in turn, one every logIntervalMs, round and round
    long long logIntervalMs = 1000;
    std::string version = "v1.19.2";
};

struct Behaviour {
    Mode mode = Mode::Ready;
    std::string modeName = "ready";
    long long delayMs = 0;
    int exitStatus = 1;
    std::optional<long long> crashAfterMs;
    bool ignoreSigterm = false;
    // Paths below the home directory written at the start, as the core writes its cache and providers.
    std::vector<std::string> homeFiles;
    // The config's external-controller, when it names one.
    std::optional<std::string> controller;
    Script script;
    TunSettings tun;
    YAML::Node root; // the whole profile, for the controller's model
};

struct ConfigError {
    std::string reason;
};

// Throws ConfigError for an unreadable file, bad YAML, a malformed vonelo-standin mapping, a tun.enable
// that is not a boolean or a dns.fake-ip-range that is not an IPv4 range.
Behaviour loadBehaviour(const std::string& file);

} // namespace standin
