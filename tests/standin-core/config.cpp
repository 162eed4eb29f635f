#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace standin {

namespace {

// One day, 86,400,000 ms, the largest value millis accepts.
constexpr long long kMaxMillis = 24LL * 3600 * 1000;

// Accepts 0 to max, both included. `key` is the path below vonelo-standin, and `what` only
// completes the message, as in "vonelo-standin.delay-ms must be an integer number of
// milliseconds".
long long integer(const YAML::Node& node, const std::string& key, long long max, const std::string& what) {
    long long value = 0;
    try {
        value = node.as<long long>();
    } catch (const YAML::Exception&) {
        throw ConfigError{"vonelo-standin." + key + " must be an integer " + what};
    }
    if (value < 0 || value > max)
        throw ConfigError{"vonelo-standin." + key + " is out of range (0.." + std::to_string(max) + ")"};
    return value;
}

long long millis(const YAML::Node& node, const std::string& key) {
    return integer(node, key, kMaxMillis, "number of milliseconds");
}

// The limit is 2^50 bytes; the LL suffix is needed because a shift by 50 does not fit a 32-bit
// int.
long long bytes(const YAML::Node& node, const std::string& key) {
    return integer(node, key, 1LL << 50, "number of bytes");
}

// Takes the scalar as it is written, so an unquoted 443 is accepted as "443". A key with nothing
// after it is null, not a scalar, and is refused like a list or a mapping.
std::string text(const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar())
        throw ConfigError{"vonelo-standin." + key + " must be a string"};
    return node.Scalar();
}

// Checks only that no other key is present; none of the known ones is required. `where` is the
// full path used in the messages.
void onlyKeys(const YAML::Node& map, const std::string& where, const std::set<std::string>& known) {
    if (!map.IsMap())
        throw ConfigError{where + " is not a mapping"};
    for (const auto& entry : map) {
        std::string key = entry.first.as<std::string>();
        if (!known.contains(key))
            throw ConfigError{"unknown key " + where + "." + key};
    }
}

// `index` is the position in the list. It names the entry in messages and also feeds the defaults
// for id, source port and destination address.
SyntheticConnection connectionOf(const YAML::Node& node, std::size_t index) {
    const std::string where = "vonelo-standin.connections[" + std::to_string(index) + "]";
    onlyKeys(node, where,
             {"id", "host", "network", "type", "source-ip", "source-port", "destination-ip",
              "destination-port", "process", "process-path", "chains", "rule", "rule-payload", "upload",
              "download", "up", "down", "after-ms"});
    SyntheticConnection c;
    // Unlike `where`, this leaves out "vonelo-standin.", because text, bytes and millis add it
    // themselves.
    const std::string prefix = "connections[" + std::to_string(index) + "].";
    // Pairs each key with a pointer into the local `c`, so one loop fills all the fields. A new
    // string key must be added here and to the onlyKeys list above.
    std::pair<const char*, std::string*> strings[] = {
        {"id", &c.id},
        {"host", &c.host},
        {"network", &c.network},
        {"type", &c.type},
        {"source-ip", &c.sourceIp},
        {"source-port", &c.sourcePort},
        {"destination-ip", &c.destinationIp},
        {"destination-port", &c.destinationPort},
        {"process", &c.process},
        {"process-path", &c.processPath},
        {"rule", &c.rule},
        {"rule-payload", &c.rulePayload},
    };
    for (auto& [key, field] : strings)
        if (YAML::Node n = node[key])
            *field = text(n, prefix + key);
    std::pair<const char*, long long*> numbers[] = {
        {"upload", &c.upload}, {"download", &c.download}, {"up", &c.up}, {"down", &c.down}};
    for (auto& [key, field] : numbers)
        if (YAML::Node n = node[key])
            *field = bytes(n, prefix + key);
    if (YAML::Node n = node["after-ms"])
        c.afterMs = millis(n, prefix + "after-ms");
    if (YAML::Node n = node["chains"]) {
        if (!n.IsSequence())
            throw ConfigError{where + ".chains is not a list"};
        for (const auto& link : n)
            c.chains.push_back(text(link, prefix + "chains"));
    }
    // Deterministic ids, so a test can close one by a name it knows; shaped like the core's UUIDs.
    if (c.id.empty()) {
        char id[64];
        // Index 0 gives 00000000-0000-4000-8000-000000000001; the position is written in decimal,
        // padded to 12 digits.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", index + 1);
        c.id = id;
    }
    if (c.sourcePort.empty())
        c.sourcePort = std::to_string(50000 + index);
    if (c.destinationIp.empty())
        c.destinationIp = "198.18.0." + std::to_string(10 + index % 200);
    return c;
}

// Expects a section whose top-level keys behaviourOf has already checked, so only nested mappings
// are checked here.
Script scriptOf(const YAML::Node& section) {
    Script s;
    if (YAML::Node n = section["delays"]) {
        if (!n.IsMap())
            throw ConfigError{"vonelo-standin.delays is not a mapping"};
        // The keys are proxy names, so any name is accepted and only the value is limited, to
        // 0..65535.
        for (const auto& entry : n) {
            std::string name = entry.first.as<std::string>();
            s.delays[name] = integer(entry.second, "delays." + name, 65535, "number of milliseconds");
        }
    }
    if (YAML::Node n = section["timeouts"]) {
        if (!n.IsSequence())
            throw ConfigError{"vonelo-standin.timeouts is not a list"};
        for (const auto& name : n)
            s.timeouts.insert(text(name, "timeouts"));
    }
    if (YAML::Node n = section["traffic"]) {
        onlyKeys(n, "vonelo-standin.traffic", {"up", "down"});
        if (YAML::Node v = n["up"])
            s.trafficUp = bytes(v, "traffic.up");
        if (YAML::Node v = n["down"])
            s.trafficDown = bytes(v, "traffic.down");
    }
    if (YAML::Node n = section["connections"]) {
        if (!n.IsSequence())
            throw ConfigError{"vonelo-standin.connections is not a list"};
        for (std::size_t i = 0; i < n.size(); ++i)
            s.connections.push_back(connectionOf(n[i], i));
    }
    if (YAML::Node n = section["logs"]) {
        if (!n.IsSequence())
            throw ConfigError{"vonelo-standin.logs is not a list"};
        for (std::size_t i = 0; i < n.size(); ++i) {
            const std::string where = "vonelo-standin.logs[" + std::to_string(i) + "]";
            onlyKeys(n[i], where, {"level", "message"});
            std::string levelText = n[i]["level"] ? text(n[i]["level"], "logs.level") : "info";
            std::optional<Level> level = levelNamed(levelText);
            // levelNamed gives no value for an unknown name. Silent is refused as well, since a
            // scripted line needs one of the four levels in the message.
            if (!level || *level == Level::Silent)
                throw ConfigError{where + ".level must be debug, info, warning or error"};
            s.logs.push_back({*level, n[i]["message"] ? text(n[i]["message"], "logs.message") : ""});
        }
    }
    if (YAML::Node n = section["log-interval-ms"]) {
        s.logIntervalMs = millis(n, "log-interval-ms");
        // millis allows 0, but here that would leave no pause between the scripted lines.
        if (s.logIntervalMs == 0)
            throw ConfigError{"vonelo-standin.log-interval-ms must be above 0"};
    }
    if (YAML::Node n = section["version"])
        s.version = text(n, "version");
    return s;
}

// An empty file, a missing section and a bare `vonelo-standin:` all give the default behaviour. A
// root or section of any other kind that is not a mapping is an error.
Behaviour behaviourOf(const YAML::Node& root) {
    Behaviour b;
    if (root.IsNull())
        return b;
    if (!root.IsMap())
        throw ConfigError{"the configuration is not a mapping"};
    YAML::Node section = root["vonelo-standin"];
    if (!section || section.IsNull())
        return b;
    if (!section.IsMap())
        throw ConfigError{"vonelo-standin is not a mapping"};
    // Covers the keys read here and those read by scriptOf; a new setting has to be listed here or
    // it is refused.
    onlyKeys(section, "vonelo-standin",
             {"mode", "delay-ms", "exit-status", "crash-after-ms", "ignore-sigterm", "home-files", "delays",
              "timeouts", "traffic", "connections", "logs", "log-interval-ms", "version"});

    if (YAML::Node mode = section["mode"]) {
        static const std::vector<std::pair<std::string, Mode>> modes = {
            {"ready", Mode::Ready},
            {"tun-error", Mode::TunError},
            {"exit-before-ready", Mode::ExitBeforeReady},
            {"never-ready", Mode::NeverReady},
            {"crash-after-ready", Mode::CrashAfterReady},
            {"invalid-utf8", Mode::InvalidUtf8},
        };
        // A mode that is not a scalar becomes an empty name, which matches no entry and so ends in
        // the same error as an unknown mode.
        std::string name = mode.IsScalar() ? mode.Scalar() : std::string();
        auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first == name; });
        if (it == modes.end())
            throw ConfigError{"unknown vonelo-standin.mode '" + name + "'"};
        b.mode = it->second;
        b.modeName = name;
    }
    if (YAML::Node n = section["delay-ms"])
        b.delayMs = millis(n, "delay-ms");
    // Must come after the mode has been read, because the two modes that do not become ready
    // refuse this key.
    if (YAML::Node n = section["crash-after-ms"]) {
        if (b.mode == Mode::ExitBeforeReady || b.mode == Mode::NeverReady)
            throw ConfigError{"vonelo-standin.crash-after-ms does not apply to mode " + b.modeName};
        b.crashAfterMs = millis(n, "crash-after-ms");
    }
    // This mode without crash-after-ms gets a delay of 0; a delay given above is kept. In the
    // other modes the value stays unset unless the key is there.
    if (b.mode == Mode::CrashAfterReady && !b.crashAfterMs)
        b.crashAfterMs = 0;
    if (YAML::Node n = section["exit-status"]) {
        // Starts out of range so that a failed conversion, which the catch swallows, ends in the
        // same error as a value like 256.
        int status = -1;
        try {
            status = n.as<int>();
        } catch (const YAML::Exception&) {
        }
        if (status < 0 || status > 255)
            throw ConfigError{"vonelo-standin.exit-status must be an integer from 0 to 255"};
        b.exitStatus = status;
    }
    if (YAML::Node n = section["ignore-sigterm"]) {
        try {
            // yaml-cpp also reads yes/no and on/off as booleans.
            b.ignoreSigterm = n.as<bool>();
        } catch (const YAML::Exception&) {
            throw ConfigError{"vonelo-standin.ignore-sigterm must be true or false"};
        }
    }
    if (YAML::Node n = section["home-files"]) {
        if (!n.IsSequence())
            throw ConfigError{"vonelo-standin.home-files is not a list"};
        for (const auto& path : n) {
            std::string relative = text(path, "home-files");
            // Refuses an empty path, an absolute one and any that contains two dots in a row, so
            // `cache/a.db` passes while `/a.db`, `../a.db` and even `a..db` do not.
            if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos)
                throw ConfigError{"vonelo-standin.home-files takes relative paths inside the home directory"};
            b.homeFiles.push_back(std::move(relative));
        }
    }
    b.script = scriptOf(section);
    return b;
}

// The core's own keys the TUN device follows: tun.enable, tun.device and dns.fake-ip-range.
TunSettings tunOf(const YAML::Node& root) {
    TunSettings tun;
    if (!root.IsMap())
        return tun;
    // These keys belong to the core, so a `tun` or `dns` that is not a mapping is skipped instead
    // of refused.
    if (YAML::Node section = root["tun"]; section && section.IsMap()) {
        if (YAML::Node n = section["enable"]) {
            try {
                tun.enable = n.as<bool>();
            } catch (const YAML::Exception&) {
                throw ConfigError{"tun.enable must be true or false"};
            }
        }
        // A device that is empty or not a scalar leaves the default name in place.
        if (YAML::Node n = section["device"]; n && n.IsScalar() && !n.Scalar().empty())
            tun.device = n.Scalar();
    }
    if (YAML::Node section = root["dns"]; section && section.IsMap()) {
        if (YAML::Node n = section["fake-ip-range"]) {
            // Stays empty both for a value that is not a scalar and for one that does not parse,
            // so a single check covers the two.
            std::optional<FakeIpRange> range;
            if (n.IsScalar())
                range = parseFakeIpRange(n.Scalar());
            if (!range)
                throw ConfigError{"dns.fake-ip-range is not an IPv4 range with room for fake addresses"};
            tun.fakeIpRange = *range;
        }
    }
    return tun;
}

} // namespace

Behaviour loadBehaviour(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ConfigError{"open " + file + ": " + std::strerror(errno)};
    std::string content;
    char buf[65536];
    // One read may return less than the buffer holds, so the loop goes on until 0 marks the end of
    // the file. A read interrupted by a signal is tried again.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            throw ConfigError{"read " + file + ": " + std::strerror(err)};
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    YAML::Node root;
    try {
        // Empty content parses to a null node, which behaviourOf turns into the defaults.
        root = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        throw ConfigError{e.what()};
    }
    // Runs first because it refuses a root that is neither null nor a mapping; the IsMap test
    // below then only has to keep a null root from being looked into.
    Behaviour b = behaviourOf(root);
    if (root.IsMap() && root["external-controller"] && root["external-controller"].IsScalar())
        b.controller = root["external-controller"].as<std::string>();
    b.tun = tunOf(root);
    // Copies of a yaml-cpp node share one tree, so this keeps the parsed profile alive without
    // duplicating it, and a change made through one copy shows in the other.
    b.root = root;
    return b;
}

} // namespace standin
