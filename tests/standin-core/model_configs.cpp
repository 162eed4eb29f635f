/*
 * Keeps the running general config: reads it from the profile, reports it and changes it on
 * request. Most settings sit in general_ as ready JSON, while the mode, the log level and the TUN
 * settings live in fields of their own and are laid over a copy of general_ for each answer. A
 * patch is checked in full before it is applied, so a rejected body changes nothing. Requests
 * touch this state under mutex_; readGeneral takes no lock and is called from the constructor.
 */
#include "model_parts.hpp"

#include <charconv>

#include <arpa/inet.h>

namespace standin {

namespace {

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

} // namespace

void Model::readGeneral(const YAML::Node& root, const Behaviour& behaviour) {
    // The running general config, in the core's field order. Values the stand-in has no use for keep the
    // core's defaults.
    std::string modeText = lower(scalar(root["mode"], "rule"));
    // An unknown mode becomes rule here, whereas patchConfigs refuses it.
    mode_ = modeText == "global" || modeText == "direct" ? modeText : "rule";
    if (auto level = levelNamed(lower(scalar(root["log-level"], "info"))))
        logLevel_ = *level;
    // Called even when the profile names no known level, so the print level is set from the
    // default in logLevel_ too.
    setPrintLevel(logLevel_);
    if (const YAML::Node t = root["tun"]; t && t.IsMap()) {
        // A core that failed to start TUN reports it off.
        tun_.enable = flag(t["enable"]) && behaviour.mode != Mode::TunError;
        tun_.device = scalar(t["device"]);
        std::string stack = lower(scalar(t["stack"], "gvisor"));
        // Whatever the letter case in the profile, one of three fixed spellings is stored; an
        // unknown stack becomes gVisor.
        tun_.stack = stack == "system" ? "System" : stack == "mixed" ? "Mixed" : "gVisor";
        tun_.dnsHijack = strings(t["dns-hijack"]);
        tun_.autoRoute = flag(t["auto-route"]);
        tun_.autoDetectInterface = flag(t["auto-detect-interface"]);
    }
    // An empty sequence gives [] and not the fallback, so the answer tells an empty list from an
    // absent one.
    auto listOrNull = [](const YAML::Node& node, Json fallback) {
        if (!node || !node.IsSequence())
            return fallback;
        Json list = Json::array();
        for (const auto& s : strings(node))
            list.push_back(s);
        return list;
    };
    // The null entries for tun, mode and log-level hold their places: ordered_json keeps insertion
    // order and assigning to an existing key does not move it, so configs() can fill them in
    // without changing the field order.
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
}

// Reads tun_ without locking, so the caller must hold mutex_, as configs() does. Locking here as
// well would deadlock, since std::mutex is not recursive.
Json Model::tunJson() const {
    Json hijack = Json::array();
    for (const auto& h : tun_.dnsHijack)
        hijack.push_back(h);
    // An enabled TUN without a device name is reported as Meta, but the stored name stays empty; a
    // disabled one shows the empty name.
    return Json{{"enable", tun_.enable},
                {"device", tun_.device.empty() && tun_.enable ? "Meta" : tun_.device},
                {"stack", tun_.stack},
                {"dns-hijack", hijack},
                {"auto-route", tun_.autoRoute},
                {"auto-detect-interface", tun_.autoDetectInterface},
                {"inet4-address", Json{"198.18.0.1/30"}},
                {"file-descriptor", 0}};
}

Answer Model::configs() {
    std::lock_guard lock(mutex_);
    Json out = general_;
    out["tun"] = tunJson();
    out["mode"] = mode_;
    out["log-level"] = levelName(logLevel_);
    return jsonAnswer(200, out);
}

// Answers 204 when the body is accepted or is a JSON null, and 400 when it is malformed, not an
// object or holds a value of the wrong kind. Keys that are not looked for are ignored.
Answer Model::patchConfigs(std::string_view body) {
    const Answer invalid = messageAnswer(400, "Body invalid");
    // With exceptions turned off, a parse error comes back as a discarded value; an empty body
    // counts as one.
    Json patch = Json::parse(body, nullptr, false);
    if (patch.is_discarded())
        return invalid;
    if (patch.is_null())
        return noContent();
    if (!patch.is_object())
        return invalid;
    // A key set to null counts as absent. contains() must come first, because operator[] on a
    // non-const object would insert the missing key.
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
    // One bad entry rejects the whole body, while an empty array passes and replaces the stored
    // list.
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
        // Held only for this block, and so released before the function locks the same
        // non-recursive mutex again below.
        std::lock_guard lock(mutex_);
        // Edits go to a copy, so an invalid sub-field can return early with tun_ untouched. If TUN
        // is on and the body gives only a stack of mixed, the device is kept, the stack becomes
        // Mixed and TUN is turned off.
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
                // A given list replaces the old one instead of adding to it, and an empty array
                // leaves no entries.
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
    // mode, log-level and tun are left out because configs() overwrites those keys from their own
    // fields, so a value stored here would not show.
    for (const char* key : {"allow-lan", "ipv6", "tcp-concurrent", "bind-address", "interface-name", "port",
                            "socks-port", "redir-port", "tproxy-port", "mixed-port", "ss-config",
                            "vmess-config", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"})
        if (present(key))
            general_[key] = patch[key];
    if (present("sniffing"))
        general_["sniffing"] = patch["sniffing"];
    return noContent();
}

} // namespace standin
