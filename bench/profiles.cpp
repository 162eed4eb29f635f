/*
 * Builds large synthetic proxy configurations as text, one in YAML and one in JSON. Small helpers
 * turn an index into a proxy name, host name, hex string or rule by arithmetic alone, with no
 * random source and no state kept between calls, so repeated calls give identical text. Both
 * builders append settings, proxies, groups and rules in that order. Groups refer to proxies by
 * calling proxyName again with an index, so a name must depend on nothing but that index. The rule
 * list comes last because it is the filler that brings the text up to its size.
 */
#include "profiles.hpp"

#include <string_view>

namespace vonelo::bench {
namespace {

// Only jsonProfile fills up to this constant; yamlProfile goes by its argument.
constexpr std::size_t kTargetBytes = kProfileBytes;
constexpr int kProxies = 12000;
constexpr int kGroups = 12;
// Must not exceed kProxies, or the wrapping index would list a proxy twice in one group.
constexpr int kGroupMembers = 1500;

// Names as subscriptions write them: flags, CJK place names, separators.
const char* const kRegions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇸🇬 新加坡", "🇺🇸 美国",
                                "🇹🇼 台湾", "🇬🇧 英国", "🇩🇪 德国"};
const char* const kLines[] = {"IEPL", "IPLC", "BGP", "CN2 GIA", "直连"};
const char* const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "2022-blake3-aes-128-gcm"};
const char* const kRuleTypes[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"};
const char* const kTargets[] = {"PROXY", "DIRECT", "REJECT", "🎯 全球直连", "🛑 广告拦截", "🐟 漏网之鱼"};

// Region and number together determine i, so names never repeat; the line label is only
// decoration. For i = 9 the region is entry 2, the number 9 / 7 + 1 = 2 and the label entry 4,
// giving "🇸🇬 新加坡 2 | 直连".
std::string proxyName(int i) {
    constexpr int regions = sizeof kRegions / sizeof *kRegions;
    constexpr int lines = sizeof kLines / sizeof *kLines;
    return std::string(kRegions[i % regions]) + " " + std::to_string(i / regions + 1) + " | " +
           kLines[i % lines];
}

// The same seed gives the same digits, and a shorter result is a prefix of a longer one: hexish(i,
// 4) begins hexish(i, 8). The arithmetic is unsigned because it is meant to wrap.
std::string hexish(int seed, int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    unsigned value = static_cast<unsigned>(seed) * 2654435761u + 12345u;
    for (int i = 0; i < length; ++i) {
        value = value * 1103515245u + 12345u;
        // Takes bits 16 to 19, since the low bits of such a generator repeat quickly; the lowest
        // merely alternates.
        out += digits[(value >> 16) & 0xF];
    }
    return out;
}

std::string server(int i) {
    return "n" + std::to_string(i) + "-" + hexish(i, 6) + ".edge.example.net";
}

// The five types and six targets have no common factor, so any thirty consecutive rules pair each
// type with each target once.
std::string rule(int i) {
    constexpr int types = sizeof kRuleTypes / sizeof *kRuleTypes;
    constexpr int targets = sizeof kTargets / sizeof *kTargets;
    const std::string type = kRuleTypes[i % types];
    std::string value;
    if (type == "IP-CIDR")
        value = std::to_string(10 + i % 200) + "." + std::to_string(i / 200 % 256) + "." +
                std::to_string(i % 256) + ".0/24,no-resolve";
    else if (type == "GEOIP")
        value = i % 2 ? "CN" : "LAN";
    else
        value = "s" + hexish(i, 8) + (i % 3 ? ".example.com" : ".cdn.example.org");
    return type + "," + value + "," + kTargets[i % targets];
}

} // namespace

// The proxies and groups have a fixed size, so a smaller `bytes` does not shorten them: the text
// then exceeds it and MATCH is the only rule.
std::string yamlProfile(std::size_t bytes) {
    std::string y;
    // The spare megabyte covers the last rule's overshoot and the closing line, avoiding a
    // reallocation near the end.
    y.reserve(bytes + (1u << 20));
    y += "# Subscription profile, updated 2026-01-22\n"
         "port: 7890\nsocks-port: 7891\nredir-port: 7892\nmixed-port: 7893\nallow-lan: true\n"
         "bind-address: '*'\nmode: rule\nlog-level: warning\nipv6: false\n"
         "external-controller: 0.0.0.0:9090\nsecret: \"profile-secret\"\n"
         "external-controller-unix: mihomo.sock\n\n"
         "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n  ipv6: false\n  enhanced-mode: fake-ip\n"
         "  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter:\n    - '*.lan'\n    - '+.msftconnecttest.com'\n"
         "  default-nameserver:\n    - 223.5.5.5\n    - 119.29.29.29\n"
         "  nameserver:\n    - https://doh.pub/dns-query\n    - https://dns.alidns.com/dns-query\n"
         "  fallback:\n    - https://1.1.1.1/dns-query\n    - tls://8.8.4.4:853\n"
         "  fallback-filter:\n    geoip: true\n    geoip-code: CN\n\n"
         "tun:\n  enable: false\n  stack: system\n  auto-route: false\n  dns-hijack:\n    - 198.18.0.2:53\n\n"
         "proxies:\n";
    constexpr int ciphers = sizeof kCiphers / sizeof *kCiphers;
    for (int i = 0; i < kProxies; ++i) {
        const std::string name = proxyName(i);
        // Four entry shapes take turns, 3000 proxies each, so block and flow style alternate
        // through the list.
        switch (i % 4) {
        case 0:
            y += "  - name: \"" + name + "\"\n    type: ss\n    server: " + server(i) +
                 "\n    port: " + std::to_string(20000 + i % 40000) +
                 "\n    cipher: " + kCiphers[i % ciphers] + "\n    password: \"" + hexish(i, 24) +
                 "\"\n    udp: true\n";
            break;
        case 1:
            y += "  - {name: \"" + name + "\", type: trojan, server: " + server(i) +
                 ", port: 443, password: " + hexish(i, 32) + ", sni: " + server(i) +
                 ", skip-cert-verify: false, udp: true}\n";
            break;
        case 2:
            y += "  - name: \"" + name + "\"\n    type: vmess\n    server: " + server(i) +
                 "\n    port: 443\n    uuid: " + hexish(i, 8) + "-" + hexish(i + 1, 4) + "-" +
                 hexish(i + 2, 4) + "-" + hexish(i + 3, 4) + "-" + hexish(i + 4, 12) +
                 "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n"
                 "      path: /" +
                 hexish(i, 10) + "\n      headers:\n        Host: " + server(i) + "\n";
            break;
        default:
            y += "  - {name: \"" + name + "\", type: vless, server: " + server(i) +
                 ", port: 443, uuid: " + hexish(i, 8) + "-" + hexish(i, 4) + "-" + hexish(i, 4) + "-" +
                 hexish(i, 4) + "-" + hexish(i, 12) +
                 ", network: tcp, tls: true, flow: xtls-rprx-vision, servername: " + server(i) +
                 ", reality-opts: {public-key: " + hexish(i, 43) + ", short-id: " + hexish(i, 8) +
                 "}, client-fingerprint: chrome}\n";
        }
    }
    y += "\nproxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
        // The 7 is the length of kRegions and must change with it. Regions repeat from group 7 on,
        // and the number g keeps the names distinct.
        y += "  - name: \"" + std::string(kRegions[g % 7]) + " 组 " + std::to_string(g) + "\"\n";
        y += g % 2 ? "    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
                   : "    type: select\n";
        y += "    proxies:\n";
        // Each group takes 1500 consecutive proxies starting 977 after the previous group's, so
        // neighbours share 523. Group 11 starts at 10747 and wraps past 11999 to end at 246, which
        // leaves no proxy without a group.
        for (int m = 0; m < kGroupMembers; ++m)
            y += "      - \"" + proxyName((g * 977 + m) % kProxies) + "\"\n";
    }
    y += "\nrules:\n";
    for (int i = 0; y.size() < bytes; ++i)
        y += "  - " + rule(i) + "\n";
    // Rules are tried in order and MATCH accepts whatever reaches it, so it must follow the
    // filler.
    y += "  - MATCH,🐟 漏网之鱼\n";
    return y;
}

namespace {

// Escapes only quotes and backslashes, so the input must hold no control characters; the names and
// rules passed here have none. UTF-8 bytes go through unchanged.
std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Names, servers and ports agree with the YAML form for the same i, but the types do not: here odd
// proxies are ss, even ones vmess, and all groups are select.
std::string jsonProfile() {
    std::string j;
    j.reserve(kTargetBytes + (1u << 20));
    j += "{\n  \"port\": 7890, \"socks-port\": 7891, \"mixed-port\": 7893, \"allow-lan\": true, "
         "\"mode\": \"rule\", \"log-level\": \"warning\",\n"
         "  \"external-controller\": \"0.0.0.0:9090\", \"secret\": \"profile-secret\",\n"
         "  \"dns\": {\"enable\": true, \"listen\": \"0.0.0.0:1053\", \"enhanced-mode\": \"fake-ip\", "
         "\"fake-ip-filter\": [\"*.lan\"], \"nameserver\": [\"https://doh.pub/dns-query\", "
         "\"https://dns.alidns.com/dns-query\"]},\n"
         "  \"tun\": {\"enable\": false, \"stack\": \"system\"},\n  \"proxies\": [\n";
    constexpr int ciphers = sizeof kCiphers / sizeof *kCiphers;
    for (int i = 0; i < kProxies; ++i) {
        // The comma goes before each entry except the first, because JSON allows none after the
        // last.
        j += i ? ",\n" : "";
        j += "    {\"name\": " + jsonString(proxyName(i)) + ", \"server\": \"" + server(i) +
             "\", \"port\": " + std::to_string(20000 + i % 40000);
        if (i % 2)
            j += ", \"type\": \"ss\", \"cipher\": \"" + std::string(kCiphers[i % ciphers]) +
                 "\", \"password\": \"" + hexish(i, 24) + "\", \"udp\": true}";
        else
            j += ", \"type\": \"vmess\", \"uuid\": \"" + hexish(i, 8) + "-" + hexish(i, 4) + "-" +
                 hexish(i, 4) + "-" + hexish(i, 4) + "-" + hexish(i, 12) +
                 "\", \"alterId\": 0, \"cipher\": \"auto\", \"tls\": true, \"network\": \"ws\", "
                 "\"ws-opts\": {\"path\": \"/" +
                 hexish(i, 10) + "\", \"headers\": {\"Host\": \"" + server(i) + "\"}}}";
    }
    j += "\n  ],\n  \"proxy-groups\": [\n";
    for (int g = 0; g < kGroups; ++g) {
        j += g ? ",\n" : "";
        j += "    {\"name\": " + jsonString(std::string(kRegions[g % 7]) + " 组 " + std::to_string(g)) +
             ", \"type\": \"select\", \"proxies\": [";
        for (int m = 0; m < kGroupMembers; ++m)
            j += (m ? ", " : "") + jsonString(proxyName((g * 977 + m) % kProxies));
        j += "]}";
    }
    j += "\n  ],\n  \"rules\": [\n";
    // Each filler rule can end in a comma because the MATCH entry follows.
    for (int i = 0; j.size() < kTargetBytes; ++i)
        j += "    " + jsonString(rule(i)) + ",\n";
    j += "    \"MATCH,DIRECT\"\n  ]\n}\n";
    return j;
}

} // namespace vonelo::bench
