#include "vonelo/app/config_builder.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <span>
#include <utility>

namespace vonelo::app {
namespace {

constexpr char32_t invalidCodePoint = 0xFFFFFFFF;

struct Decoded {
    char32_t codePoint; // invalidCodePoint for a byte that starts no valid UTF-8 sequence
    std::size_t length;
};

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF count as one invalid byte, so a
// malformed profile can never smuggle in a line break or a blank.
Decoded decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // Multi-byte forms: lead-byte mask and pattern, sequence length, smallest value that is not overlong.
    struct Form {
        unsigned char mask, pattern;
        std::size_t length;
        char32_t minimum;
    };
    static constexpr Form forms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const Form* form = nullptr;
    for (const auto& candidate : forms) {
        if ((lead & candidate.mask) == candidate.pattern) {
            form = &candidate;
        }
    }
    if (form == nullptr) {
        return {invalidCodePoint, 1};
    }
    const std::size_t length = form->length;
    char32_t value = lead & static_cast<unsigned char>(~form->mask);
    if (at + length > text.size()) {
        return {invalidCodePoint, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return {invalidCodePoint, 1};
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < form->minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {invalidCodePoint, 1};
    }
    return {value, length};
}

// Unicode space separators (general category Zs).
bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return isSpaceSeparator(c) || c == '\t';
}

// What is left after the leading characters for which `strip` holds. The callers only ask how a trimmed
// text begins, so the trailing end needs no work.
template <typename Predicate>
std::string_view dropLeading(std::string_view text, Predicate strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decodeAt(text, begin);
        if (!strip(d.codePoint)) {
            break;
        }
        begin += d.length;
    }
    return text.substr(begin);
}

// A CR LF pair is one break, so block scalars (certificates, scripts) in Windows-made profiles keep their
// content; every other break character ends a line on its own.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // Most bytes are ASCII and not breaks; only the rest need decoding.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80 && (byte < 0x0A || byte > 0x0D)) {
            ++at;
            continue;
        }
        const Decoded d = decodeAt(text, at);
        if (!isLineBreak(d.codePoint)) {
            at += d.length;
            continue;
        }
        lines.emplace_back(text.substr(lineStart, at - lineStart));
        at += d.length;
        if (d.codePoint == '\r' && at < text.size() && text[at] == '\n') {
            ++at;
        }
        lineStart = at;
    }
    lines.emplace_back(text.substr(lineStart));
    return lines;
}

bool continuesBlock(std::string_view line) {
    return line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#';
}

// Drops every top-level block of the keys: a key's line and what follows it up to the next line that starts
// at column 0 with something other than a comment. Blank lines and column-0 comments directly after a
// dropped block go with it. One pass over all keys removes exactly what one pass per key, in any order,
// would: whether a line goes depends only on the nearest line above it that is not part of a block, and
// removing other keys' blocks never changes that line.
template <class Line>
std::vector<Line> removeTopLevelKeys(std::vector<Line> lines,
                                     std::initializer_list<std::span<const std::string_view>> keyLists) {
    const auto isRemovedKeyLine = [&](std::string_view line) {
        for (const auto& keys : keyLists)
            for (const auto key : keys)
                if (isTopLevelKeyLine(line, key))
                    return true;
        return false;
    };
    // Compacted in place: the pass allocates nothing.
    std::size_t kept = 0;
    bool skipping = false;
    for (auto& line : lines) {
        if (!line.empty() && !continuesBlock(line) && isRemovedKeyLine(line)) {
            skipping = true;
        } else if (skipping && continuesBlock(line)) {
            // still inside the dropped block
        } else {
            skipping = false;
            if (&lines[kept] != &line)
                lines[kept] = std::move(line);
            ++kept;
        }
    }
    lines.resize(kept);
    return lines;
}

std::string decimal(std::uint16_t value) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Bytes that are not UTF-8 cannot appear in YAML or JSON text; U+FFFD stands in for each.
std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decodeAt(text, at);
        if (d.codePoint == invalidCodePoint) {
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
        const Decoded d = decodeAt(text, at);
        at += d.length;
        const char32_t c = d.codePoint == invalidCodePoint ? char32_t{0xFFFD} : d.codePoint;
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
    const auto startsWithKeyIn = [&](std::string_view quote) {
        return line.size() >= key.size() + 2 * quote.size() + 1 && line.starts_with(quote) &&
               line.substr(quote.size()).starts_with(key) &&
               line.substr(quote.size() + key.size()).starts_with(quote) &&
               line[2 * quote.size() + key.size()] == ':';
    };
    return startsWithKeyIn("") || startsWithKeyIn("\"") || startsWithKeyIn("'");
}

namespace {

// Lines are owned strings for callers, views into the profile inside the builder.
template <class Line>
std::vector<Line> removeSectionSubKeyIn(std::vector<Line> lines, std::string_view subKey,
                                        std::string_view section) {
    std::size_t kept = 0;
    bool inSection = false;
    for (auto& line : lines) {
        if (isTopLevelKeyLine(line, section)) {
            inSection = true;
        } else if (!continuesBlock(line)) {
            inSection = false;
        } else if (inSection) {
            const std::string_view trimmed = dropLeading(line, isBlank);
            if (trimmed.starts_with(subKey) && trimmed.substr(subKey.size()).starts_with(':')) {
                continue;
            }
        }
        if (&lines[kept] != &line)
            lines[kept] = std::move(line);
        ++kept;
    }
    lines.resize(kept);
    return lines;
}

} // namespace

std::vector<std::string> removeSectionSubKey(std::vector<std::string> lines, std::string_view subKey,
                                             std::string_view section) {
    return removeSectionSubKeyIn(std::move(lines), subKey, section);
}

std::optional<std::string> patchJSONProfile(std::string_view profile, std::uint16_t controllerPort,
                                            std::uint16_t mixedPort, std::string_view secret) {
    OrderedJSON config =
        OrderedJSON::parse(profile, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!config.is_object()) {
        return std::nullopt; // also the discarded value of a failed parse
    }
    config["tun"] = tunObject();
    for (const auto key : portKeys) {
        config.erase(std::string(key));
    }
    for (const auto key : controllerAccessKeys) {
        config.erase(std::string(key));
    }
    config["log-level"] = "info";
    config["mixed-port"] = mixedPort;
    config["external-controller"] = controllerAddress(controllerPort);
    config["secret"] = validUTF8(secret);
    if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
        dns->erase("listen");
    } else {
        config["dns"] = defaultDNSObject();
    }
    try {
        return config.dump(2, ' ', /*ensure_ascii=*/false, OrderedJSON::error_handler_t::replace);
    } catch (const OrderedJSON::exception&) {
        return std::nullopt;
    }
}

std::string buildCoreConfig(std::string_view profile, std::uint16_t controllerPort, std::uint16_t mixedPort,
                            std::string_view secret) {
    const auto blankOrBreak = [](char32_t c) { return isBlank(c) || isLineBreak(c); };
    if (dropLeading(profile, blankOrBreak).starts_with('{')) {
        if (auto patched = patchJSONProfile(profile, controllerPort, mixedPort, secret)) {
            return std::move(*patched);
        }
    }

    // Views into the profile until the one copy into the result.
    std::vector<std::string_view> lines = splitLines(profile);
    lines = removeTopLevelKeys(std::move(lines), {replacedKeys, portKeys, controllerAccessKeys});
    lines = removeSectionSubKeyIn(std::move(lines), "listen", "dns");

    const std::string appended[] = {
        "log-level: info",
        "mixed-port: " + decimal(mixedPort),
        "external-controller: " + controllerAddress(controllerPort),
        "secret: " + yamlQuoted(secret),
    };
    for (const auto& line : appended)
        lines.push_back(line);
    bool hasDNS = false;
    for (const auto line : lines) {
        hasDNS = hasDNS || isTopLevelKeyLine(line, "dns");
    }
    if (!hasDNS) {
        lines.insert(lines.end(), defaultDNSLines.begin(), defaultDNSLines.end());
    }
    lines.insert(lines.end(), tunLines.begin(), tunLines.end());

    std::size_t size = 0;
    for (const auto line : lines)
        size += line.size() + 1;
    std::string config;
    config.reserve(size);
    for (const auto line : lines) {
        config += line;
        config += '\n';
    }
    return config;
}

} // namespace vonelo::app
