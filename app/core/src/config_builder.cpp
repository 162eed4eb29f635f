#include "vonelo/app/config_builder.hpp"

#include "vonelo/protocol/core_config.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <deque>
#include <span>
#include <utility>

namespace vonelo::app {
namespace {

namespace lines = protocol::config_lines;

std::string decimal(std::uint16_t value) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

using protocol::config_lines::appendUTF8;

// Bytes that are not UTF-8 cannot appear in YAML or JSON text; U+FFFD stands in for each.
std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const lines::CodePoint d = lines::decodeAt(text, at);
        if (d.value == lines::invalidCodePoint) {
            appendUTF8(out, 0xFFFD);
        } else {
            out.append(text.substr(at, d.length));
        }
        at += d.length;
    }
    return out;
}

// A YAML double-quoted scalar in plain ASCII. \U rather than JSON's surrogate pairs for characters past the
// BMP: YAML parsers (the core's among them) reject escaped surrogates.
std::string yamlQuoted(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const lines::CodePoint d = lines::decodeAt(text, at);
        at += d.length;
        const char32_t c = d.value == lines::invalidCodePoint ? char32_t{0xFFFD} : d.value;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            const int digits = c > 0xFFFF ? 8 : 4;
            out += digits == 8 ? "\\U" : "\\u";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
                out += hex[(c >> shift) & 0xF];
            }
        }
    }
    out += '"';
    return out;
}

using OrderedJSON = nlohmann::ordered_json;

OrderedJSON tunObject() {
    return OrderedJSON{{"enable", true},
                       {"stack", "mixed"},
                       {"auto-route", true},
                       {"auto-detect-interface", true},
                       {"dns-hijack", OrderedJSON::array({"any:53"})}};
}

OrderedJSON defaultDNSObject() {
    return OrderedJSON{{"enable", true},
                       {"ipv6", false},
                       {"enhanced-mode", "fake-ip"},
                       {"fake-ip-filter", OrderedJSON::array({"*.lan", "+.local"})},
                       {"nameserver", OrderedJSON::array({"223.5.5.5", "119.29.29.29"})}};
}

constexpr std::array<std::string_view, 10> defaultDNSLines = {
    "dns:",          "  enable: true",  "  ipv6: false", "  enhanced-mode: fake-ip", "  fake-ip-filter:",
    "    - '*.lan'", "    - '+.local'", "  nameserver:", "    - 223.5.5.5",          "    - 119.29.29.29",
};

constexpr std::array<std::string_view, 7> tunLines = {
    "tun:",
    "  enable: true",
    "  stack: mixed",
    "  auto-route: true",
    "  auto-detect-interface: true",
    "  dns-hijack:",
    "    - any:53",
};

std::string controllerAddress(std::uint16_t port) {
    return "127.0.0.1:" + decimal(port);
}

} // namespace

bool isTopLevelKeyLine(std::string_view line, std::string_view key) {
    return lines::isTopLevelKeyLine(line, key);
}

namespace {

// Lines are owned strings for callers, views into the profile inside the builder.
template <class Line>
std::vector<Line> removeSectionSubKeyIn(std::vector<Line> sectionLines, std::string_view subKey,
                                        std::string_view section) {
    std::size_t kept = 0;
    bool inSection = false;
    for (auto& line : sectionLines) {
        if (lines::isTopLevelKeyLine(line, section)) {
            inSection = true;
        } else if (!lines::continuesBlock(line)) {
            inSection = false;
        } else if (inSection) {
            const std::string_view trimmed = lines::dropLeadingBlanks(line);
            if (trimmed.starts_with(subKey) && trimmed.substr(subKey.size()).starts_with(':')) {
                continue;
            }
        }
        if (&sectionLines[kept] != &line)
            sectionLines[kept] = std::move(line);
        ++kept;
    }
    sectionLines.resize(kept);
    return sectionLines;
}

// The profile's `dns` entries the line edits cannot reach into: one written in flow style or as an alias,
// or one that merges a mapping in (`<<:`), any of which can carry `listen`. Each is kept under a key of its
// own (the core ignores keys it does not know) and `dns` becomes a mapping that merges it and sets `listen`
// explicitly: a key in the mapping itself wins over a merged one, and a null leaves the core's default, no
// listener (the core's schema refuses an empty address).
void overrideMergedDNSListen(std::vector<std::string_view>& config, std::deque<std::string>& storage) {
    constexpr std::string_view keptKey = "x-vonelo-profile-dns";
    constexpr std::string_view ownAnchor = "vonelo-profile-dns";
    const auto name = [](std::string_view text) { return text.substr(0, text.find_first_of(" \t#,]}")); };
    for (std::size_t i = 0; i < config.size(); ++i) {
        const std::string_view line = config[i];
        if (!lines::isTopLevelKeyLine(line, "dns"))
            continue;
        const std::size_t colon = line.front() == '"' || line.front() == '\'' ? 5 : 3;
        const std::string_view value = lines::dropLeadingBlanks(line.substr(colon + 1));
        std::size_t end = i + 1;
        bool merges = false;
        for (; end < config.size() && lines::continuesBlock(config[end]); ++end)
            merges = merges || lines::dropLeadingBlanks(config[end]).starts_with("<<");
        std::string_view anchor, afterAnchor = value;
        if (value.starts_with('&')) {
            anchor = name(value.substr(1));
            afterAnchor = lines::dropLeadingBlanks(value.substr(1 + anchor.size()));
        }
        if (!merges && (afterAnchor.empty() || afterAnchor.starts_with('#')))
            continue; // a block mapping: its `listen` lines are gone already
        std::vector<std::string_view> replacement;
        std::string_view merged;
        if (value.starts_with('*')) {
            merged = name(value.substr(1));
        } else {
            merged = anchor.empty() ? ownAnchor : anchor;
            storage.push_back(std::string(keptKey) + ":" +
                              (anchor.empty() ? " &" + std::string(ownAnchor) : "") +
                              std::string(line.substr(colon + 1)));
            replacement.push_back(storage.back());
            replacement.insert(replacement.end(), config.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               config.begin() + static_cast<std::ptrdiff_t>(end));
        }
        storage.push_back("  <<: *" + std::string(merged));
        replacement.insert(replacement.end(), {"dns:", storage.back(), "  listen: null"});
        config.erase(config.begin() + static_cast<std::ptrdiff_t>(i),
                     config.begin() + static_cast<std::ptrdiff_t>(end));
        config.insert(config.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(),
                      replacement.end());
        i += replacement.size() - 1;
    }
}

} // namespace

std::vector<std::string> removeSectionSubKey(std::vector<std::string> lines, std::string_view subKey,
                                             std::string_view section) {
    return removeSectionSubKeyIn(std::move(lines), subKey, section);
}

namespace {

using protocol::config_object::Refusal;

// The same edits on the parsed object: for a profile the members cannot take.
std::expected<std::string, Refusal> patchParsedProfile(std::string_view profile, std::uint16_t apiPort,
                                                       std::uint16_t proxyPort, std::string_view secret) {
    auto parsed = protocol::config_object::parseWithLibrary(profile);
    if (!parsed)
        return std::unexpected(parsed.error());
    OrderedJSON& config = *parsed;
    config["tun"] = tunObject();
    for (const auto key : portKeys) {
        config.erase(std::string(key));
    }
    config.erase("secret");
    config["log-level"] = "info";
    config["mixed-port"] = proxyPort;
    config["external-controller"] = controllerAddress(apiPort);
    config["secret"] = validUTF8(secret);
    if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
        dns->erase("listen");
        // The core reads a "<<" member as a merge key: an explicit member wins over what it brings.
        if (dns->contains("<<"))
            (*dns)["listen"] = nullptr;
    } else {
        config["dns"] = defaultDNSObject();
    }
    protocol::guardControllerMembers(config);
    try {
        return config.dump(2, ' ', /*ensure_ascii=*/false, OrderedJSON::error_handler_t::replace);
    } catch (const OrderedJSON::exception&) {
        return std::unexpected(Refusal::notAnObject);
    }
}

} // namespace

std::expected<std::string, Refusal> patchJSONProfile(std::string_view profile, std::uint16_t apiPort,
                                                     std::uint16_t proxyPort, std::string_view secret) {
    // A profile's bulk (proxies, groups, rules) passes through printed once; only the members below are
    // parsed and replaced. Every step is the one the parsed object takes, in the same order.
    auto config = protocol::config_object::Members::parse(profile);
    if (!config) {
        if (config.error() == Refusal::leftToLibrary)
            return patchParsedProfile(profile, apiPort, proxyPort, secret);
        return std::unexpected(config.error());
    }
    config->set("tun", tunObject());
    for (const auto key : portKeys) {
        config->erase(key);
    }
    config->erase("secret");
    config->set("log-level", "info");
    config->set("mixed-port", proxyPort);
    config->set("external-controller", controllerAddress(apiPort));
    config->set("secret", validUTF8(secret));
    if (config->holdsObject("dns")) {
        if (OrderedJSON dns = config->value("dns"); dns.contains("listen") || dns.contains("<<")) {
            dns.erase("listen");
            if (dns.contains("<<"))
                dns["listen"] = nullptr;
            config->set("dns", dns);
        }
    } else {
        config->set("dns", defaultDNSObject());
    }
    protocol::config_object::guardControllerMembers(*config);
    return config->dump();
}

std::expected<CoreConfigPieces, std::string> buildCoreConfigPieces(std::string_view profile,
                                                                   std::uint16_t apiPort,
                                                                   std::uint16_t proxyPort,
                                                                   std::string_view secret) {
    CoreConfigPieces out;
    if (lines::dropLeadingBlanksAndBreaks(profile).starts_with('{')) {
        auto patched = patchJSONProfile(profile, apiPort, proxyPort, secret);
        if (patched) {
            out.owned.push_back(std::move(*patched));
            out.pieces.push_back(out.owned.back());
            return out;
        }
        if (patched.error() == Refusal::tooDeep)
            return std::unexpected(std::string(protocol::configNestedTooDeeplyText));
    }

    // Views into the profile, and into `out.owned` for the lines written in place of a `dns` entry the
    // edits cannot reach into and the ones appended.
    std::vector<std::string_view> config = lines::splitLines(profile);
    protocol::removeControllerExposure(config, {replacedKeys, portKeys, controllerAccessKeys});
    config = removeSectionSubKeyIn(std::move(config), "listen", "dns");
    overrideMergedDNSListen(config, out.owned);

    for (auto line :
         {std::string("log-level: info"), "mixed-port: " + decimal(proxyPort),
          "external-controller: " + controllerAddress(apiPort), "secret: " + yamlQuoted(secret)}) {
        out.owned.push_back(std::move(line));
        config.push_back(out.owned.back());
    }
    bool hasDNS = false;
    for (const auto line : config) {
        hasDNS = hasDNS || lines::isTopLevelKeyLine(line, "dns");
    }
    if (!hasDNS) {
        config.insert(config.end(), defaultDNSLines.begin(), defaultDNSLines.end());
    }
    config.insert(config.end(), tunLines.begin(), tunLines.end());
    // Last, so the helper's own pass of the same guard finds the text as it would write it.
    protocol::appendExplicitControllerLines(config);
    out.pieces = lines::linePieces(config, profile);
    return out;
}

std::expected<std::string, std::string> buildCoreConfig(std::string_view profile, std::uint16_t apiPort,
                                                        std::uint16_t proxyPort, std::string_view secret) {
    auto built = buildCoreConfigPieces(profile, apiPort, proxyPort, secret);
    if (!built)
        return std::unexpected(std::move(built.error()));
    std::size_t size = 0;
    for (const auto piece : built->pieces)
        size += piece.size();
    std::string text;
    text.reserve(size);
    for (const auto piece : built->pieces)
        text += piece;
    return text;
}

} // namespace vonelo::app
