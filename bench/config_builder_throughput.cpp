// Building the core configuration from a large profile, against copying that profile unchanged.
//
// A subscription profile of about 10 MB (thousands of proxies, their groups, a long rule list, the
// profile's own dns, port and tun settings) is read from a file, turned into the core's configuration and
// written out, as a start does. The baseline reads the same file and writes it back unchanged, so the
// ratio shows what the builder adds on top of the file I/O every start pays anyway. The line path runs on
// a YAML profile and the object path on a JSON profile of the same shape and size.

#include "vonelo/app/config_builder.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
namespace t = vonelo::testing;

namespace {

constexpr std::size_t kTargetBytes = 10u << 20;
constexpr int kProxies = 12000;
constexpr int kGroups = 12;
constexpr int kGroupMembers = 1500;
const std::string kToken = "tK9v2Qx7LmN4pR8sWz1aB6cD3eF0gH5j";

// Names as subscriptions write them: flags, CJK place names, separators.
const char* const kRegions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇸🇬 新加坡", "🇺🇸 美国",
                                "🇹🇼 台湾", "🇬🇧 英国", "🇩🇪 德国"};
const char* const kLines[] = {"IEPL", "IPLC", "BGP", "CN2 GIA", "直连"};
const char* const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                "2022-blake3-aes-128-gcm"};
const char* const kRuleTypes[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"};
const char* const kTargets[] = {"PROXY", "DIRECT", "REJECT", "🎯 全球直连", "🛑 广告拦截", "🐟 漏网之鱼"};

std::string proxyName(int i) {
    constexpr int regions = sizeof kRegions / sizeof *kRegions;
    constexpr int lines = sizeof kLines / sizeof *kLines;
    return std::string(kRegions[i % regions]) + " " + std::to_string(i / regions + 1) + " | " +
           kLines[i % lines];
}

std::string hexish(int seed, int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    unsigned value = static_cast<unsigned>(seed) * 2654435761u + 12345u;
    for (int i = 0; i < length; ++i) {
        value = value * 1103515245u + 12345u;
        out += digits[(value >> 16) & 0xF];
    }
    return out;
}

std::string server(int i) {
    return "n" + std::to_string(i) + "-" + hexish(i, 6) + ".edge.example.net";
}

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

// A YAML profile as subscription services hand them out: header keys the builder must drop, proxies in
// block and flow style (some with nested options), groups listing many members, then rules up to the size.
std::string yamlProfile() {
    std::string y;
    y.reserve(kTargetBytes + (1u << 20));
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
        y += "  - name: \"" + std::string(kRegions[g % 7]) + " 组 " + std::to_string(g) + "\"\n";
        y += g % 2 ? "    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
                   : "    type: select\n";
        y += "    proxies:\n";
        for (int m = 0; m < kGroupMembers; ++m)
            y += "      - \"" + proxyName((g * 977 + m) % kProxies) + "\"\n";
    }
    y += "\nrules:\n";
    for (int i = 0; y.size() < kTargetBytes; ++i)
        y += "  - " + rule(i) + "\n";
    y += "  - MATCH,🐟 漏网之鱼\n";
    return y;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The same profile as a JSON object, the form some converters emit.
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
    for (int i = 0; j.size() < kTargetBytes; ++i)
        j += "    " + jsonString(rule(i)) + ",\n";
    j += "    \"MATCH,DIRECT\"\n  ]\n}\n";
    return j;
}

// Plain POSIX I/O for both sides, so the baseline is the cheapest honest copy.
std::string readAll(const std::filesystem::path& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    struct stat st {};
    text.resize(::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size())
            text.resize(text.size() + (1u << 16));
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

bool writeAll(const std::filesystem::path& path, std::string_view text) {
    // A fresh file each time: truncating one that was just written makes the file system flush it
    // (ext4's replace-by-truncate heuristic), and that flush would land in whichever side runs next.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && text.empty();
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Figures {
    double copy = 1e300;  // read + write unchanged
    double build = 1e300; // read + build + write
    std::string output;   // of the last build
};

// Rounds alternate between the two, so a slow patch of the machine hits both alike.
Figures measure(const std::filesystem::path& profile, const std::filesystem::path& out, int rounds) {
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!writeAll(out.string() + ".copy", readAll(profile)))
            std::fprintf(stderr, "writing %s failed\n", out.c_str());
        f.copy = std::min(f.copy, seconds(start));

        start = Clock::now();
        f.output = vonelo::app::buildCoreConfig(readAll(profile), vonelo::app::controllerPort,
                                                vonelo::app::mixedPort, kToken);
        if (!writeAll(out, f.output))
            std::fprintf(stderr, "writing %s failed\n", out.c_str());
        f.build = std::min(f.build, seconds(start));
    }
    return f;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void report(const char* path, std::size_t bytes, const Figures& f, const char* goal) {
    const double ratio = f.build / f.copy;
    std::printf("config builder, %s path, %.1f MB profile: %.1f ms; read + write unchanged: %.1f ms; "
                "ratio %.2fx%s\n",
                path, bytes / 1e6, f.build * 1e3, f.copy * 1e3, ratio, goal);
}

} // namespace

int main(int argc, char** argv) {
    // Large buffers come from the reused heap, not fresh mappings: otherwise whichever side first
    // allocates after glibc adjusts its mapping threshold pays the page faults, and the figures say
    // more about the allocator than about the builder.
    ::mallopt(M_MMAP_THRESHOLD, 512 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // `--line-only N` repeats the line path N times and prints nothing else: a target for a profiler.
    const bool lineOnly = argc == 3 && std::string_view(argv[1]) == "--line-only";
    t::TempDir dir("vonelo-bench-builder");
    const std::string yaml = yamlProfile();
    t::writeFile(dir / "profile.yaml", yaml);
    if (lineOnly) {
        measure(dir / "profile.yaml", dir / "config.yaml", std::max(1, std::atoi(argv[2])));
        return 0;
    }
    const std::string json = jsonProfile();
    t::writeFile(dir / "profile.json", json);

    const int rounds = 7;
    Figures line = measure(dir / "profile.yaml", dir / "config.yaml", rounds);
    Figures object = measure(dir / "profile.json", dir / "config.json", rounds);

    // A figure for a builder that dropped the work, or took the wrong path, would be meaningless.
    const bool lineOk = contains(line.output, "\nsecret: \"" + kToken + "\"\n") &&
                        contains(line.output, "\ntun:\n  enable: true\n") &&
                        !contains(line.output, "0.0.0.0:1053") && !contains(line.output, "profile-secret") &&
                        !contains(line.output, "\nport: 7890") && contains(line.output, "MATCH,🐟 漏网之鱼\n");
    const bool objectOk = line.output.size() > yaml.size() / 2 && object.output.starts_with("{") &&
                          contains(object.output, "\"secret\": \"" + kToken + "\"") &&
                          !contains(object.output, "0.0.0.0:1053") &&
                          !contains(object.output, "profile-secret") &&
                          contains(object.output, "\"MATCH,DIRECT\"");
    if (!lineOk || !objectOk) {
        std::fprintf(stderr,
                     "bench_config_builder_throughput: the built configuration is not what a start "
                     "sends (line path %s, object path %s)\n",
                     lineOk ? "ok" : "wrong", objectOk ? "ok" : "wrong");
        return 1;
    }
    const double lineRatio = line.build / line.copy;
    report("line (YAML)", yaml.size(), line,
           lineRatio <= 5.0 ? " (goal <= 5x: met)" : " (goal <= 5x: NOT met)");
    report("object (JSON)", json.size(), object, "");
    return 0;
}
