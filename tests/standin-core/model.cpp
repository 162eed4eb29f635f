#include "model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

namespace standin {

namespace {

constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::size_t kHistory = 10;

struct DelayRecord {
    std::string time;
    int delay;
};

Json historyJson(const std::deque<DelayRecord>& history) {
    Json list = Json::array();
    for (const auto& h : history)
        list.push_back(Json{{"time", h.time}, {"delay", h.delay}});
    return list;
}

// Map-typed values come out of the core with their keys sorted (byte order, as std::map keeps them).
Json sortedObject(const std::map<std::string, Json>& fields) {
    Json out = Json::object();
    for (const auto& [k, v] : fields)
        out[k] = v;
    return out;
}

std::string randomUuid() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uint64_t hi = engine(), lo = engine();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                 // version 4
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48); // RFC 4122 variant
    char text[40];
    std::snprintf(
        text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
        static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
        static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string scalar(const YAML::Node& node, std::string fallback = {}) {
    return node && node.IsScalar() ? node.Scalar() : fallback;
}

bool flag(const YAML::Node& node, bool fallback = false) {
    if (!node || !node.IsScalar())
        return fallback;
    try {
        return node.as<bool>();
    } catch (const YAML::Exception&) {
        return fallback;
    }
}

long long number(const YAML::Node& node, long long fallback = 0) {
    if (!node || !node.IsScalar())
        return fallback;
    try {
        return node.as<long long>();
    } catch (const YAML::Exception&) {
        return fallback;
    }
}

std::vector<std::string> strings(const YAML::Node& node) {
    std::vector<std::string> out;
    if (node && node.IsSequence())
        for (const auto& item : node)
            if (item.IsScalar())
                out.push_back(item.Scalar());
    return out;
}

std::optional<std::string> proxyTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {{"ss", "Shadowsocks"},
                                                                          {"ssr", "ShadowsocksR"},
                                                                          {"snell", "Snell"},
                                                                          {"socks5", "Socks5"},
                                                                          {"http", "Http"},
                                                                          {"vmess", "Vmess"},
                                                                          {"vless", "Vless"},
                                                                          {"trojan", "Trojan"},
                                                                          {"hysteria", "Hysteria"},
                                                                          {"hysteria2", "Hysteria2"},
                                                                          {"wireguard", "WireGuard"},
                                                                          {"tuic", "Tuic"},
                                                                          {"ssh", "Ssh"},
                                                                          {"mieru", "Mieru"},
                                                                          {"anytls", "AnyTLS"},
                                                                          {"direct", "Direct"},
                                                                          {"dns", "Dns"}};
    auto it = names.find(configType);
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> groupTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {{"select", "Selector"},
                                                                          {"url-test", "URLTest"},
                                                                          {"fallback", "Fallback"},
                                                                          {"load-balance", "LoadBalance"},
                                                                          {"relay", "Relay"}};
    auto it = names.find(configType);
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

std::string ruleTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"DOMAIN", "Domain"},
        {"DOMAIN-SUFFIX", "DomainSuffix"},
        {"DOMAIN-KEYWORD", "DomainKeyword"},
        {"DOMAIN-REGEX", "DomainRegex"},
        {"GEOSITE", "GeoSite"},
        {"GEOIP", "GeoIP"},
        {"SRC-GEOIP", "SrcGeoIP"},
        {"IP-ASN", "IPASN"},
        {"SRC-IP-ASN", "SrcIPASN"},
        {"IP-CIDR", "IPCIDR"},
        {"IP-CIDR6", "IPCIDR"},
        {"SRC-IP-CIDR", "SrcIPCIDR"},
        {"IP-SUFFIX", "IPSuffix"},
        {"SRC-IP-SUFFIX", "SrcIPSuffix"},
        {"SRC-PORT", "SrcPort"},
        {"DST-PORT", "DstPort"},
        {"IN-PORT", "InPort"},
        {"IN-USER", "InUser"},
        {"IN-NAME", "InName"},
        {"IN-TYPE", "InType"},
        {"PROCESS-NAME", "ProcessName"},
        {"PROCESS-PATH", "ProcessPath"},
        {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
        {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
        {"NETWORK", "Network"},
        {"UID", "Uid"},
        {"DSCP", "DSCP"},
        {"RULE-SET", "RuleSet"},
        {"AND", "AND"},
        {"OR", "OR"},
        {"NOT", "NOT"},
        {"SUB-RULE", "SubRules"},
        {"MATCH", "Match"},
    };
    auto it = names.find(configType);
    return it == names.end() ? std::string(configType) : it->second;
}

std::string trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// "TYPE,payload,target[,options]"; logic rules carry a parenthesised payload with commas inside.
std::optional<Json> ruleJson(std::string_view line) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    std::string type = trim(line.substr(0, comma));
    std::string_view rest = line.substr(comma + 1);
    std::string payload, target;
    if (type == "MATCH") {
        target = trim(rest.substr(0, rest.find(',')));
    } else {
        std::size_t end = std::string_view::npos;
        if (type == "AND" || type == "OR" || type == "NOT") {
            int depth = 0;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '(')
                    ++depth;
                else if (rest[i] == ')')
                    --depth;
                else if (rest[i] == ',' && depth == 0) {
                    end = i;
                    break;
                }
            }
        } else {
            end = rest.find(',');
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        payload = trim(rest.substr(0, end));
        std::string_view after = rest.substr(end + 1);
        target = trim(after.substr(0, after.find(',')));
    }
    // The count of entries is only known for geodata, which the stand-in does not load.
    return Json{{"type", ruleTypeName(type)}, {"payload", payload}, {"proxy", target}, {"size", -1}};
}

bool validCidr(const std::string& text) {
    std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    std::string address = text.substr(0, slash);
    int bits = -1;
    auto [ptr, ec] = std::from_chars(text.data() + slash + 1, text.data() + text.size(), bits);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return false;
    unsigned char buf[16];
    if (::inet_pton(AF_INET, address.c_str(), buf) == 1)
        return bits >= 0 && bits <= 32;
    if (::inet_pton(AF_INET6, address.c_str(), buf) == 1)
        return bits >= 0 && bits <= 128;
    return false;
}

// Go's strconv.ParseInt(s, 10, bits).
std::optional<long long> parseInt(const std::string& s, int bits) {
    if (s.empty())
        return std::nullopt;
    std::size_t at = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (at == s.size() || s.size() - at > 19)
        return std::nullopt;
    long long value = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    if (s[0] == '-')
        value = -value;
    long long max = (1LL << (bits - 1)) - 1;
    if (value > max || value < -max - 1)
        return std::nullopt;
    return value;
}

// "*", "" or "/"-separated codes and "from-to" ranges, as the core accepts for `expected`.
bool validExpected(const std::string& s) {
    if (s.empty() || s == "*")
        return true;
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, '/')) {
        std::size_t dash = part.find('-');
        std::vector<std::string> bounds = {part.substr(0, dash)};
        if (dash != std::string::npos)
            bounds.push_back(part.substr(dash + 1));
        for (const auto& b : bounds) {
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), value);
            if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || value > 65535)
                return false;
        }
    }
    return !s.ends_with('/');
}

std::string queryValue(const Query& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

// A stable latency for proxies the script does not name, so repeated runs agree.
int defaultDelay(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return 40 + static_cast<int>(h % 360);
}

std::string escapeForBrowsers(std::string text) {
    // The core's encoder escapes <, > and & and the two line separators inside strings; these bytes never
    // appear outside strings in JSON, so replacing them everywhere is safe.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

long long rssBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace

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

Answer jsonAnswer(int status, const Json& value) {
    return {status, escapeForBrowsers(value.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n"};
}

Answer messageAnswer(int status, std::string_view message) {
    return jsonAnswer(status, Json{{"message", message}});
}

Answer noContent() {
    return {204, {}};
}

Model::Model(const Behaviour& behaviour, std::string home)
    : home_(std::move(home)), script_(behaviour.script) {
    const YAML::Node root = behaviour.root.IsMap() ? behaviour.root : YAML::Node(YAML::NodeType::Map);
    secret_ = scalar(root["secret"]);

    // Problems the real core would refuse the profile for are logged and the entry skipped: for the helper
    // the stand-in's lifecycle matters, and a profile the model does not understand must not change it.
    auto problem = [](const std::string& what) { log(Level::Error, "stand-in controller model: " + what); };

    for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
        auto p = std::make_shared<Proxy>();
        p->name = name;
        p->type = std::string(name) == "DIRECT"        ? "Direct"
                  : std::string(name) == "REJECT"      ? "Reject"
                  : std::string(name) == "REJECT-DROP" ? "RejectDrop"
                  : std::string(name) == "PASS"        ? "Pass"
                                                       : "Compatible";
        p->id = randomUuid();
        proxies_[name] = p;
    }

    auto plainProxy = [&](const YAML::Node& node, const std::string& where) -> std::shared_ptr<Proxy> {
        std::string name = scalar(node["name"]);
        std::optional<std::string> type = proxyTypeName(scalar(node["type"]));
        if (name.empty() || !type) {
            problem(where + ": no name or an unsupported type '" + scalar(node["type"]) + "'");
            return nullptr;
        }
        auto p = std::make_shared<Proxy>();
        p->name = name;
        p->type = *type;
        p->id = randomUuid();
        p->udp = flag(node["udp"]);
        p->uot = flag(node["udp-over-tcp"]);
        p->xudp = flag(node["xudp"]);
        p->tfo = flag(node["tfo"]);
        p->mptcp = flag(node["mptcp"]);
        p->smux = node["smux"] && node["smux"].IsMap() && flag(node["smux"]["enabled"]);
        p->interfaceName = scalar(node["interface-name"]);
        p->dialerProxy = scalar(node["dialer-proxy"]);
        p->routingMark = number(node["routing-mark"]);
        return p;
    };

    if (const YAML::Node list = root["proxies"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto p = plainProxy(list[i], "proxy " + std::to_string(i));
            if (!p)
                continue;
            if (proxies_.contains(p->name)) {
                problem("proxy " + p->name + " is the duplicate name");
                continue;
            }
            proxies_[p->name] = p;
            configProxies_.push_back(p->name);
        }
    }

    // Providers: the stand-in downloads nothing; an http or file provider is what its `path` holds now.
    if (const YAML::Node map = root["proxy-providers"]; map && map.IsMap()) {
        for (const auto& entry : map) {
            auto pv = std::make_shared<Provider>();
            pv->name = entry.first.as<std::string>();
            const YAML::Node& node = entry.second;
            std::string type = lower(scalar(node["type"]));
            pv->vehicle = type == "http"     ? "HTTP"
                          : type == "file"   ? "File"
                          : type == "inline" ? "Inline"
                                             : "";
            if (pv->vehicle.empty()) {
                problem("proxy provider " + pv->name + ": unsupported vehicle type '" + type + "'");
                continue;
            }
            pv->path = scalar(node["path"]);
            if (const YAML::Node payload = node["payload"])
                pv->payload = payload; // assigning a missing node would throw
            if (const YAML::Node hc = node["health-check"]; hc && hc.IsMap()) {
                pv->testUrl = scalar(hc["url"], pv->testUrl);
                pv->expectedStatus = scalar(hc["expected-status"], "*");
            }
            if (auto error = loadProvider(*pv))
                log(Level::Error, "initial proxy provider " + pv->name + " error: " + *error);
            providers_[pv->name] = pv;
        }
    }

    std::set<std::string> groupNames;
    std::vector<std::pair<YAML::Node, std::shared_ptr<Proxy>>> pending;
    if (const YAML::Node list = root["proxy-groups"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const YAML::Node& node = list[i];
            std::string name = scalar(node["name"]);
            std::optional<std::string> type = groupTypeName(scalar(node["type"]));
            if (name.empty() || !type) {
                problem("proxy group[" + std::to_string(i) + "]: no name or an unsupported type '" +
                        scalar(node["type"]) + "'");
                continue;
            }
            if (proxies_.contains(name) || groupNames.contains(name)) {
                problem("proxy group " + name + " is the duplicate name");
                continue;
            }
            auto g = std::make_shared<Proxy>();
            g->name = name;
            g->type = *type;
            g->group = true;
            g->testUrl = scalar(node["url"], g->testUrl);
            g->expectedStatus = scalar(node["expected-status"], "*");
            g->hidden = flag(node["hidden"]);
            g->icon = scalar(node["icon"]);
            g->interfaceName = scalar(node["interface-name"]);
            g->routingMark = number(node["routing-mark"]);
            groupNames.insert(name);
            groupOrder_.push_back(name);
            pending.emplace_back(node, g);
        }
    }
    for (auto& [node, g] : pending) {
        for (const auto& member : strings(node["proxies"])) {
            if (proxies_.contains(member) || groupNames.contains(member))
                g->listed.push_back(member);
            else
                problem("proxy group " + g->name + ": '" + member + "' not found");
        }
        if (flag(node["include-all"]) || flag(node["include-all-proxies"]))
            for (const auto& name : configProxies_)
                if (std::find(g->listed.begin(), g->listed.end(), name) == g->listed.end())
                    g->listed.push_back(name);
        for (const auto& use : strings(node["use"])) {
            if (providers_.contains(use))
                g->uses.push_back(use);
            else
                problem("proxy group " + g->name + ": proxy provider '" + use + "' not found");
        }
        if (flag(node["include-all"]) || flag(node["include-all-providers"]))
            for (const auto& [name, _] : providers_)
                if (std::find(g->uses.begin(), g->uses.end(), name) == g->uses.end())
                    g->uses.push_back(name);
        proxies_[g->name] = g;
        // The core wraps a group's listed proxies in a provider named after the group.
        if (!g->listed.empty()) {
            auto pv = std::make_shared<Provider>();
            pv->name = g->name;
            pv->vehicle = "Compatible";
            pv->proxies = g->listed;
            pv->testUrl = g->testUrl;
            pv->expectedStatus = g->expectedStatus;
            providers_[pv->name] = pv;
        }
    }

    // GLOBAL: DIRECT, REJECT, the config's proxies, then its groups, each in file order.
    std::vector<std::string> everything = {"DIRECT", "REJECT"};
    everything.insert(everything.end(), configProxies_.begin(), configProxies_.end());
    everything.insert(everything.end(), groupOrder_.begin(), groupOrder_.end());
    if (!groupNames.contains("GLOBAL")) {
        auto g = std::make_shared<Proxy>();
        g->name = "GLOBAL";
        g->type = "Selector";
        g->group = true;
        g->listed = everything;
        proxies_["GLOBAL"] = g;
        groupOrder_.push_back("GLOBAL");
    }
    auto reserved = std::make_shared<Provider>();
    reserved->name = "default";
    reserved->vehicle = "Compatible";
    reserved->proxies = everything;
    providers_["default"] = reserved;

    if (const YAML::Node list = root["rules"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::optional<Json> rule = list[i].IsScalar() ? ruleJson(list[i].Scalar()) : std::nullopt;
            if (!rule) {
                problem("rules[" + std::to_string(i) + "]: cannot read '" + scalar(list[i]) + "'");
                continue;
            }
            rules_.push_back(*rule);
        }
    }

    // The running general config, in the core's field order. Values the stand-in has no use for keep the
    // core's defaults.
    std::string modeText = lower(scalar(root["mode"], "rule"));
    mode_ = modeText == "global" || modeText == "direct" ? modeText : "rule";
    if (auto level = levelNamed(lower(scalar(root["log-level"], "info"))))
        logLevel_ = *level;
    setPrintLevel(logLevel_);
    if (const YAML::Node t = root["tun"]; t && t.IsMap()) {
        // A core that failed to start TUN reports it off.
        tun_.enable = flag(t["enable"]) && behaviour.mode != Mode::TunError;
        tun_.device = scalar(t["device"]);
        std::string stack = lower(scalar(t["stack"], "gvisor"));
        tun_.stack = stack == "system" ? "System" : stack == "mixed" ? "Mixed" : "gVisor";
        tun_.dnsHijack = strings(t["dns-hijack"]);
        tun_.autoRoute = flag(t["auto-route"]);
        tun_.autoDetectInterface = flag(t["auto-detect-interface"]);
    }
    auto listOrNull = [](const YAML::Node& node, Json fallback) {
        if (!node || !node.IsSequence())
            return fallback;
        Json list = Json::array();
        for (const auto& s : strings(node))
            list.push_back(s);
        return list;
    };
    general_ = Json{
        {"port", number(root["port"])},
        {"socks-port", number(root["socks-port"])},
        {"redir-port", number(root["redir-port"])},
        {"tproxy-port", number(root["tproxy-port"])},
        {"mixed-port", number(root["mixed-port"])},
        {"tun", nullptr},
        {"tuic-server", Json{{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}}},
        {"ss-config", ""},
        {"vmess-config", ""},
        {"authentication", listOrNull(root["authentication"], nullptr)},
        {"skip-auth-prefixes", listOrNull(root["skip-auth-prefixes"], nullptr)},
        {"lan-allowed-ips", listOrNull(root["lan-allowed-ips"], Json{"0.0.0.0/0", "::/0"})},
        {"lan-disallowed-ips", listOrNull(root["lan-disallowed-ips"], nullptr)},
        {"allow-lan", flag(root["allow-lan"])},
        {"bind-address", scalar(root["bind-address"], "*")},
        {"inbound-tfo", flag(root["inbound-tfo"])},
        {"inbound-mptcp", flag(root["inbound-mptcp"])},
        {"mode", nullptr},
        {"unified-delay", flag(root["unified-delay"])},
        {"log-level", nullptr},
        {"ipv6", flag(root["ipv6"], true)},
        {"interface-name", scalar(root["interface-name"])},
        {"routing-mark", number(root["routing-mark"])},
        {"geox-url",
         Json{{"geo-ip", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat"},
              {"mmdb", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb"},
              {"asn", "https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb"},
              {"geo-site",
               "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat"}}},
        {"geo-auto-update", flag(root["geo-auto-update"])},
        {"geo-update-interval", number(root["geo-update-interval"], 24)},
        {"geodata-mode", flag(root["geodata-mode"])},
        {"geodata-loader", scalar(root["geodata-loader"], "memconservative")},
        {"geosite-matcher", scalar(root["geosite-matcher"], "succinct")},
        {"tcp-concurrent", flag(root["tcp-concurrent"])},
        {"find-process-mode", scalar(root["find-process-mode"], "strict")},
        {"sniffing", false},
        {"global-client-fingerprint", scalar(root["global-client-fingerprint"])},
        {"global-ua", scalar(root["global-ua"], "clash.meta/" + script_.version)},
        {"etag-support", flag(root["etag-support"], true)},
        {"keep-alive-idle", number(root["keep-alive-idle"])},
        {"keep-alive-interval", number(root["keep-alive-interval"])},
        {"disable-keep-alive", flag(root["disable-keep-alive"])},
    };

    for (const auto& scripted : script_.connections)
        connections_.push_back(Connection{scripted, {}, false, false});
}

// ----- Providers -------------------------------------------------------------------

// Reads an http or file provider from its path (relative paths from the home directory), or an inline
// one from its payload; the error text when there is nothing usable.
std::optional<std::string> Model::loadProvider(Provider& p) {
    if (p.vehicle == "Compatible")
        return std::nullopt;
    YAML::Node list;
    if (p.vehicle == "Inline") {
        list = p.payload;
    } else {
        if (p.path.empty())
            return std::string("the stand-in core downloads nothing and this provider has no path");
        std::string path = p.path.starts_with('/') ? p.path : home_ + "/" + p.path;
        try {
            YAML::Node doc = YAML::LoadFile(path);
            if (doc.IsMap() && doc["proxies"])
                list = doc["proxies"];
        } catch (const YAML::BadFile&) {
            return "open " + path + ": no such file or directory";
        } catch (const YAML::Exception& e) {
            return std::string(e.what());
        }
        if (!list || !list.IsSequence())
            return std::string("file doesn't have any proxy");
    }
    std::vector<std::string> names;
    if (list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string name = scalar(list[i]["name"]);
            std::optional<std::string> type = proxyTypeName(scalar(list[i]["type"]));
            if (name.empty() || !type)
                continue;
            auto proxy = std::make_shared<Proxy>();
            proxy->name = name;
            proxy->type = *type;
            proxy->id = randomUuid();
            proxy->udp = flag(list[i]["udp"]);
            // A provider's proxy replaces an entry of the same name in the controller's map.
            proxies_[name] = proxy;
            names.push_back(name);
        }
    }
    p.proxies = names;
    p.updatedAt = timestamp();
    return std::nullopt;
}

// ----- Groups ----------------------------------------------------------------------

std::vector<std::string> Model::members(const Proxy& group) const {
    std::vector<std::string> out = group.listed;
    for (const auto& use : group.uses) {
        auto it = providers_.find(use);
        if (it != providers_.end())
            out.insert(out.end(), it->second->proxies.begin(), it->second->proxies.end());
    }
    // A group with nothing left holds only COMPATIBLE, which goes out directly.
    if (out.empty())
        out.push_back("COMPATIBLE");
    return out;
}

bool Model::aliveFor(const Proxy& p, const std::string& url) const {
    auto it = p.extra.find(url);
    return it == p.extra.end() ? p.alive : it->second.alive;
}

std::string Model::now(const Proxy& group) const {
    std::vector<std::string> all = members(group);
    auto lookup = [&](const std::string& name) -> const Proxy* {
        auto it = proxies_.find(name);
        return it == proxies_.end() ? nullptr : it->second.get();
    };
    if (group.type == "Selector") {
        if (!group.selected.empty() && std::find(all.begin(), all.end(), group.selected) != all.end())
            return group.selected;
        return all.front();
    }
    if (!group.fixed.empty() && std::find(all.begin(), all.end(), group.fixed) != all.end())
        return group.fixed;
    if (group.type == "Fallback") {
        for (const auto& name : all)
            if (const Proxy* p = lookup(name); p && aliveFor(*p, group.testUrl))
                return name;
        return all.front();
    }
    if (group.type == "URLTest") {
        std::string best = all.front();
        int bestDelay = 0;
        for (const auto& name : all) {
            const Proxy* p = lookup(name);
            if (!p)
                continue;
            auto it = p->extra.find(group.testUrl);
            if (it == p->extra.end() || !it->second.alive || it->second.history.empty())
                continue;
            int d = it->second.history.back().delay;
            if (bestDelay == 0 || d < bestDelay) {
                best = name;
                bestDelay = d;
            }
        }
        return best;
    }
    return all.front();
}

// The proxy a test through `name` ends at: a group's current choice, followed down.
std::string Model::leafOf(const std::string& name) const {
    std::string at = name;
    for (int depth = 0; depth < 32; ++depth) {
        auto it = proxies_.find(at);
        if (it == proxies_.end() || !it->second->group)
            return at;
        const Proxy& g = *it->second;
        if (g.type == "Relay") {
            std::vector<std::string> all = members(g);
            at = all.back();
        } else if (g.type == "LoadBalance") {
            at = members(g).front();
        } else {
            at = now(g);
        }
    }
    return at;
}

// ----- JSON ------------------------------------------------------------------------

Json Model::proxyJson(const Proxy& p) const {
    std::map<std::string, Json> f;
    f["name"] = p.name;
    f["type"] = p.type;
    f["alive"] = p.alive;
    f["history"] = historyJson(p.history);
    std::map<std::string, Json> extra;
    for (const auto& [url, state] : p.extra)
        extra[url] = Json{{"alive", state.alive}, {"history", historyJson(state.history)}};
    f["extra"] = sortedObject(extra);
    f["uot"] = p.uot;
    f["xudp"] = p.xudp;
    f["tfo"] = p.tfo;
    f["mptcp"] = p.mptcp;
    f["smux"] = p.smux;
    f["interface"] = p.interfaceName;
    f["dialer-proxy"] = p.dialerProxy;
    f["routing-mark"] = p.routingMark;
    if (!p.group) {
        f["id"] = p.id;
        f["udp"] = p.udp;
        return sortedObject(f);
    }
    std::string leaf = leafOf(p.name);
    auto leafIt = proxies_.find(leaf);
    f["udp"] = leafIt != proxies_.end() && leafIt->second->udp;
    Json all = Json::array();
    for (const auto& m : members(p))
        all.push_back(m);
    f["all"] = all;
    if (p.type == "Relay")
        return sortedObject(f);
    f["hidden"] = p.hidden;
    f["icon"] = p.icon;
    if (p.type == "Selector")
        f["now"] = now(p);
    if (p.type == "URLTest" || p.type == "Fallback") {
        f["now"] = now(p);
        f["fixed"] = p.fixed;
    }
    if (p.type != "Selector") {
        f["testUrl"] = p.testUrl;
        f["expectedStatus"] = p.expectedStatus;
    }
    return sortedObject(f);
}

Json Model::providerJson(const Provider& p) const {
    Json list = Json::array();
    for (const auto& name : p.proxies)
        if (auto it = proxies_.find(name); it != proxies_.end())
            list.push_back(proxyJson(*it->second));
    return sortedObject({{"name", p.name},
                         {"type", "Proxy"},
                         {"vehicleType", p.vehicle},
                         {"proxies", list},
                         {"testUrl", p.testUrl},
                         {"expectedStatus", p.expectedStatus},
                         {"updatedAt", p.updatedAt}});
}

Json Model::tunJson() const {
    Json hijack = Json::array();
    for (const auto& h : tun_.dnsHijack)
        hijack.push_back(h);
    return Json{{"enable", tun_.enable},
                {"device", tun_.device.empty() && tun_.enable ? "Meta" : tun_.device},
                {"stack", tun_.stack},
                {"dns-hijack", hijack},
                {"auto-route", tun_.autoRoute},
                {"auto-detect-interface", tun_.autoDetectInterface},
                {"inet4-address", Json{"198.18.0.1/30"}},
                {"file-descriptor", 0}};
}

// ----- Endpoints -------------------------------------------------------------------

Answer Model::version() const {
    return jsonAnswer(200, Json{{"meta", true}, {"version", script_.version}});
}

Answer Model::configs() {
    std::lock_guard lock(mutex_);
    Json out = general_;
    out["tun"] = tunJson();
    out["mode"] = mode_;
    out["log-level"] = levelName(logLevel_);
    return jsonAnswer(200, out);
}

Answer Model::patchConfigs(std::string_view body) {
    const Answer invalid = messageAnswer(400, "Body invalid");
    Json patch = Json::parse(body, nullptr, false);
    if (patch.is_discarded())
        return invalid;
    if (patch.is_null())
        return noContent();
    if (!patch.is_object())
        return invalid;
    auto present = [&](const char* key) { return patch.contains(key) && !patch[key].is_null(); };

    // Everything is checked before anything changes, as the core decodes the whole body first.
    std::optional<std::string> mode;
    if (present("mode")) {
        if (!patch["mode"].is_string())
            return invalid;
        std::string m = lower(patch["mode"].get<std::string>());
        if (m != "rule" && m != "global" && m != "direct")
            return invalid;
        mode = m;
    }
    std::optional<Level> level;
    if (present("log-level")) {
        if (!patch["log-level"].is_string())
            return invalid;
        level = levelNamed(lower(patch["log-level"].get<std::string>()));
        if (!level)
            return invalid;
    }
    for (const char* key : {"allow-lan", "ipv6", "sniffing", "tcp-concurrent"})
        if (present(key) && !patch[key].is_boolean())
            return invalid;
    for (const char* key : {"bind-address", "interface-name", "ss-config", "vmess-config"})
        if (present(key) && !patch[key].is_string())
            return invalid;
    for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"})
        if (present(key) && !patch[key].is_number_integer())
            return invalid;
    for (const char* key : {"skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"}) {
        if (!present(key))
            continue;
        if (!patch[key].is_array())
            return invalid;
        for (const auto& item : patch[key])
            if (!item.is_string() || !validCidr(item.get<std::string>()))
                return invalid;
    }
    std::optional<Tun> tun;
    if (present("tun")) {
        const Json& t = patch["tun"];
        if (!t.is_object())
            return invalid;
        std::lock_guard lock(mutex_);
        tun = tun_;
        // The sub-fields merge onto the last TUN config, but `enable` always comes from the body.
        tun->enable = false;
        for (const auto& [key, value] : t.items()) {
            if (value.is_null())
                continue;
            if (key == "enable" || key == "auto-route" || key == "auto-detect-interface") {
                if (!value.is_boolean())
                    return invalid;
                (key == "enable"       ? tun->enable
                 : key == "auto-route" ? tun->autoRoute
                                       : tun->autoDetectInterface) = value.get<bool>();
            } else if (key == "device") {
                if (!value.is_string())
                    return invalid;
                tun->device = value.get<std::string>();
            } else if (key == "stack") {
                if (!value.is_string())
                    return invalid;
                std::string s = lower(value.get<std::string>());
                if (s != "gvisor" && s != "system" && s != "mixed")
                    return invalid;
                tun->stack = s == "system" ? "System" : s == "mixed" ? "Mixed" : "gVisor";
            } else if (key == "dns-hijack") {
                if (!value.is_array())
                    return invalid;
                tun->dnsHijack.clear();
                for (const auto& h : value) {
                    if (!h.is_string())
                        return invalid;
                    tun->dnsHijack.push_back(h.get<std::string>());
                }
            }
        }
    }

    std::lock_guard lock(mutex_);
    if (mode)
        mode_ = *mode;
    if (level) {
        logLevel_ = *level;
        setPrintLevel(*level);
    }
    if (tun)
        tun_ = *tun;
    for (const char* key : {"allow-lan", "ipv6", "tcp-concurrent", "bind-address", "interface-name", "port",
                            "socks-port", "redir-port", "tproxy-port", "mixed-port", "ss-config",
                            "vmess-config", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"})
        if (present(key))
            general_[key] = patch[key];
    if (present("sniffing"))
        general_["sniffing"] = patch["sniffing"];
    return noContent();
}

Answer Model::proxies() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> all;
    for (const auto& [name, p] : proxies_)
        all[name] = proxyJson(*p);
    return jsonAnswer(200, Json{{"proxies", sortedObject(all)}});
}

Answer Model::proxy(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*it->second));
}

Answer Model::select(const std::string& name, std::string_view body) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || (!request.is_object() && !request.is_null()) ||
        (request.is_object() && request.contains("name") && !request["name"].is_string() &&
         !request["name"].is_null()))
        return messageAnswer(400, "Body invalid");
    Proxy& g = *it->second;
    if (g.type != "Selector" && g.type != "URLTest" && g.type != "Fallback")
        return messageAnswer(400, "Must be a Selector");
    std::string member = request.is_object() ? request.value("name", std::string()) : std::string();
    std::vector<std::string> all = members(g);
    if (std::find(all.begin(), all.end(), member) == all.end())
        return messageAnswer(400, "Selector update error: proxy not exist");
    if (g.type == "Selector")
        g.selected = member;
    else
        g.fixed = member;
    return noContent();
}

Answer Model::unfix(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    if (it->second->type != "URLTest" && it->second->type != "Fallback")
        return messageAnswer(400, "Body invalid");
    it->second->fixed.clear();
    return noContent();
}

Model::Probe Model::probe(const std::string& leaf, long long timeoutMs) const {
    if (leaf == "REJECT" || leaf == "REJECT-DROP" || leaf == "PASS")
        return {Probe::Failed, 0, 0};
    long long limit = std::max(0LL, timeoutMs);
    if (script_.timeouts.contains(leaf))
        return {Probe::TimedOut, 0, limit};
    auto it = script_.delays.find(leaf);
    int delay = it != script_.delays.end() ? static_cast<int>(it->second) : defaultDelay(leaf);
    if (delay == 0)
        return {Probe::Failed, 0, 0};
    if (delay >= limit)
        return {Probe::TimedOut, 0, limit};
    return {Probe::Ok, delay, delay};
}

void Model::record(const std::string& name, const std::string& url, int delay) {
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return;
    Proxy& p = *it->second;
    DelayRecord r{timestamp(), delay};
    p.alive = delay > 0;
    p.history.push_back(r);
    if (p.history.size() > kHistory)
        p.history.pop_front();
    auto& state = p.extra[url];
    state.alive = delay > 0;
    state.history.push_back(r);
    if (state.history.size() > kHistory)
        state.history.pop_front();
}

Answer Model::delayOf(const std::string& name, const Query& query) {
    std::string url = queryValue(query, "url");
    if (!validExpected(queryValue(query, "expected")))
        return messageAnswer(400, "Body invalid");
    std::optional<long long> timeout = parseInt(queryValue(query, "timeout"), 16);
    if (!timeout)
        return messageAnswer(400, "Body invalid");
    Probe result;
    {
        std::lock_guard lock(mutex_);
        result = probe(leafOf(name), *timeout);
    }
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        result = {Probe::Failed, 0, 0};
    std::this_thread::sleep_for(std::chrono::milliseconds(result.waitMs));
    std::lock_guard lock(mutex_);
    record(name, url, result.delay);
    if (result.outcome == Probe::TimedOut)
        return messageAnswer(504, "Timeout");
    if (result.outcome == Probe::Failed)
        return messageAnswer(503, "An error occurred in the delay test");
    return jsonAnswer(200, Json{{"delay", result.delay}});
}

Answer Model::proxyDelay(const std::string& name, const Query& query) {
    {
        std::lock_guard lock(mutex_);
        if (!proxies_.contains(name))
            return messageAnswer(404, "Resource not found");
    }
    return delayOf(name, query);
}

// Tests every name at once (so the wait is the slowest test's), recording each.
Answer Model::testAll(const std::vector<std::string>& names, const std::string& url, long long timeoutMs,
                      bool answerMap) {
    std::vector<Probe> results;
    long long wait = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& name : names) {
            Probe p = probe(leafOf(name), timeoutMs);
            if (!url.starts_with("http://") && !url.starts_with("https://"))
                p = {Probe::Failed, 0, 0};
            wait = std::max(wait, p.waitMs);
            results.push_back(p);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> answered;
    for (std::size_t i = 0; i < names.size(); ++i) {
        record(names[i], url, results[i].delay);
        if (results[i].outcome == Probe::Ok)
            answered[names[i]] = results[i].delay;
    }
    if (!answerMap)
        return noContent();
    if (answered.empty())
        return messageAnswer(504, "get delay: all proxies timeout");
    return jsonAnswer(200, sortedObject(answered));
}

Answer Model::groups() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& name : groupOrder_)
        list.push_back(proxyJson(*proxies_.at(name)));
    return jsonAnswer(200, Json{{"proxies", list}});
}

Answer Model::group(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end() || !it->second->group)
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*it->second));
}

Answer Model::groupDelay(const std::string& name, const Query& query) {
    std::vector<std::string> all;
    std::string url = queryValue(query, "url");
    std::optional<long long> timeout;
    {
        std::lock_guard lock(mutex_);
        auto it = proxies_.find(name);
        if (it == proxies_.end() || !it->second->group)
            return messageAnswer(404, "Resource not found");
        if (!validExpected(queryValue(query, "expected")))
            return messageAnswer(400, "Body invalid");
        timeout = parseInt(queryValue(query, "timeout"), 32);
        if (!timeout)
            return messageAnswer(400, "Body invalid");
        Proxy& g = *it->second;
        all = members(g);
        // A group test unpins the automatic groups; a URLTest group tests on its own address.
        if (g.type == "URLTest" || g.type == "Fallback")
            g.fixed.clear();
        if (g.type == "URLTest")
            url = g.testUrl;
    }
    return testAll(all, url, *timeout, true);
}

Answer Model::providers() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> all;
    for (const auto& [name, p] : providers_)
        all[name] = providerJson(*p);
    return jsonAnswer(200, Json{{"providers", sortedObject(all)}});
}

Answer Model::provider(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(name);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, providerJson(*it->second));
}

Answer Model::updateProvider(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(name);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    if (it->second->vehicle == "Compatible")
        return noContent();
    if (auto error = loadProvider(*it->second))
        return messageAnswer(503, *error);
    return noContent();
}

Answer Model::healthcheck(const std::string& name) {
    std::vector<std::string> names;
    std::string url;
    {
        std::lock_guard lock(mutex_);
        auto it = providers_.find(name);
        if (it == providers_.end())
            return messageAnswer(404, "Resource not found");
        names = it->second->proxies;
        url = it->second->testUrl;
    }
    return testAll(names, url, 5000, false);
}

Answer Model::providerProxy(const std::string& provider, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(provider);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    const auto& list = it->second->proxies;
    if (std::find(list.begin(), list.end(), name) == list.end() || !proxies_.contains(name))
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*proxies_.at(name)));
}

Answer Model::providerProxyDelay(const std::string& provider, const std::string& name, const Query& query) {
    {
        std::lock_guard lock(mutex_);
        auto it = providers_.find(provider);
        if (it == providers_.end())
            return messageAnswer(404, "Resource not found");
        const auto& list = it->second->proxies;
        if (std::find(list.begin(), list.end(), name) == list.end() || !proxies_.contains(name))
            return messageAnswer(404, "Resource not found");
    }
    return delayOf(name, query);
}

Answer Model::rules() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& r : rules_)
        list.push_back(r);
    return jsonAnswer(200, Json{{"rules", list}});
}

Answer Model::connections() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& c : connections_) {
        if (!c.open)
            continue;
        const SyntheticConnection& s = c.scripted;
        Json chains = Json::array();
        for (const auto& link : s.chains)
            chains.push_back(link);
        Json metadata = {
            {"network", s.network},
            {"type", s.type},
            {"sourceIP", s.sourceIp},
            {"destinationIP", s.destinationIp},
            {"sourceGeoIP", nullptr},
            {"destinationGeoIP", nullptr},
            {"sourceIPASN", ""},
            {"destinationIPASN", ""},
            {"sourcePort", s.sourcePort},
            {"destinationPort", s.destinationPort},
            {"inboundIP", ""},
            {"inboundPort", "0"},
            {"inboundName", s.type == "Tun" ? "DEFAULT-TUN" : "DEFAULT-MIXED"},
            {"inboundUser", ""},
            {"host", s.host},
            {"dnsMode", "normal"},
            {"uid", 0},
            {"process", s.process},
            {"processPath", s.processPath},
            {"specialProxy", ""},
            {"specialRules", ""},
            {"remoteDestination", s.destinationIp},
            {"dscp", 0},
            {"sniffHost", ""},
        };
        list.push_back(Json{{"id", s.id},
                            {"metadata", metadata},
                            {"upload", s.upload},
                            {"download", s.download},
                            {"start", c.start},
                            {"chains", chains},
                            {"rule", s.rule},
                            {"rulePayload", s.rulePayload}});
    }
    // No connections is a nil slice in the core: `null`, not [].
    return jsonAnswer(200, Json{{"downloadTotal", downloadTotal_},
                                {"uploadTotal", uploadTotal_},
                                {"connections", list.empty() ? Json(nullptr) : list},
                                {"memory", lastRss_.load()}});
}

Answer Model::closeConnections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
        if (c.open) {
            c.open = false;
            c.closed = true;
        }
    return noContent();
}

Answer Model::closeConnection(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
        if (c.open && c.scripted.id == id) {
            c.open = false;
            c.closed = true;
        }
    return noContent(); // unknown ids too, as the core answers
}

Json Model::traffic() {
    std::lock_guard lock(mutex_);
    long long up = script_.trafficUp, down = script_.trafficDown;
    for (const auto& c : connections_)
        if (c.open) {
            up += c.scripted.up;
            down += c.scripted.down;
        }
    return Json{{"up", up}, {"down", down}};
}

Json Model::memory(bool first) {
    // The core's first sample reads zero; later ones are the process's resident size.
    long long inuse = first ? 0 : rssBytes();
    if (!first)
        lastRss_.store(inuse);
    return Json{{"inuse", inuse}, {"oslimit", 0}};
}

// ----- Timeline --------------------------------------------------------------------

void Model::tick(std::chrono::steady_clock::duration elapsed) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::vector<std::string> opened;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            if (c.open || c.closed || c.scripted.afterMs > ms)
                continue;
            c.open = true;
            c.start = timestamp();
            const SyntheticConnection& s = c.scripted;
            std::string using_ = s.chains.empty() ? "DIRECT" : s.chains.back();
            if (s.chains.size() > 1)
                using_ += "[" + s.chains.front() + "]";
            opened.push_back("[" + std::string(s.network == "udp" ? "UDP" : "TCP") + "] " + s.sourceIp + ":" +
                             s.sourcePort + " --> " + (s.host.empty() ? s.destinationIp : s.host) + ":" +
                             s.destinationPort + " match " + s.rule +
                             (s.rulePayload.empty() ? "" : "(" + s.rulePayload + ")") + " using " + using_);
        }
    }
    for (const auto& line : opened)
        logFiltered(Level::Info, line);
}

void Model::startTimeline() {
    std::thread([this] {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        auto nextSecond = started + std::chrono::seconds(1);
        auto nextLog = started + std::chrono::milliseconds(script_.logIntervalMs);
        std::size_t logIndex = 0;
        for (;;) {
            tick(Clock::now() - started);
            auto now = Clock::now();
            if (now >= nextSecond) {
                std::lock_guard lock(mutex_);
                uploadTotal_ += script_.trafficUp;
                downloadTotal_ += script_.trafficDown;
                for (auto& c : connections_)
                    if (c.open) {
                        c.scripted.upload += c.scripted.up;
                        c.scripted.download += c.scripted.down;
                        uploadTotal_ += c.scripted.up;
                        downloadTotal_ += c.scripted.down;
                    }
                nextSecond += std::chrono::seconds(1);
            }
            if (!script_.logs.empty() && now >= nextLog) {
                const ScriptedLog& line = script_.logs[logIndex++ % script_.logs.size()];
                logFiltered(line.level, line.message);
                nextLog += std::chrono::milliseconds(script_.logIntervalMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
}

} // namespace standin
