#include "vonelo/protocol/config_lines.hpp"

#include "vonelo/platform/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vonelo::protocol::config_lines {

CodePoint decodeAt(std::string_view text, std::size_t at) {
    // An ill-formed sequence steps one byte at a time here, so that what follows its lead byte is
    // judged on its own.
    const CodePoint d = platform::utf8::decodeAt(text, at);
    return d.value == platform::utf8::invalid ? CodePoint{invalidCodePoint, 1} : d;
}

namespace {

bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// What is left after the leading characters for which `strip` holds. The callers only ask how a trimmed
// text begins, so the trailing end needs no work.
template <typename Predicate>
std::string_view dropLeading(std::string_view text, Predicate strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint d = decodeAt(text, begin);
        if (!strip(d.value)) {
            break;
        }
        begin += d.length;
    }
    return text.substr(begin);
}

} // namespace

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return isSpaceSeparator(c) || c == '\t';
}

std::string_view dropLeadingBlanks(std::string_view text) {
    return dropLeading(text, isBlank);
}

std::string_view dropLeadingBlanksAndBreaks(std::string_view text) {
    return dropLeading(text, [](char32_t c) { return isBlank(c) || isLineBreak(c); });
}

namespace {

// Only a few bytes can start a break: the ASCII ones and the lead bytes of U+0085 (C2) and of U+2028 and
// U+2029 (E2). Continuation bytes are never C2 or E2, so stepping over every other byte on its own finds
// the same breaks as decoding would.
bool mayStartBreak(unsigned char byte) {
    return byte < 0x80 ? byte >= 0x0A && byte <= 0x0D : byte == 0xC2 || byte == 0xE2;
}

// Where the next byte that may start a break is, from `at`. Eight bytes are judged at once: a word with
// every byte in 0x0E..0x7F holds none, and most words of a profile are such. A word that may hold one
// (or a tab, or any non-ASCII byte) is looked at byte by byte.
std::size_t nextBreakCandidate(std::string_view text, std::size_t at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    const char* data = text.data();
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        // A byte below 0x0E, or one with its high bit set, sets a high bit here; a word without
        // either sets none.
        if (((word - kOnes * 0x0E) | word) & kHighBits) {
            for (std::size_t end = at + 8; at < end; ++at) {
                if (mayStartBreak(static_cast<unsigned char>(data[at])))
                    return at;
            }
        } else {
            at += 8;
        }
    }
    for (; at < text.size(); ++at) {
        if (mayStartBreak(static_cast<unsigned char>(data[at])))
            return at;
    }
    return text.size();
}

} // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Room for lines of 32 bytes on average, faulted in at once for a large text (a profile's lines are
    // mostly longer, and the spare room costs less than a fault for every page of the rest).
    lines.reserve(text.size() / 32 + 1);
    platform::prefault(lines.data(), lines.capacity() * sizeof(std::string_view));
    std::size_t lineStart = 0;
    std::size_t at = 0;
    while ((at = nextBreakCandidate(text, at)) < text.size()) {
        const CodePoint d = decodeAt(text, at);
        if (!isLineBreak(d.value)) {
            at += d.length;
            continue;
        }
        lines.emplace_back(text.substr(lineStart, at - lineStart));
        at += d.length;
        if (d.value == '\r' && at < text.size() && text[at] == '\n') {
            ++at;
        }
        lineStart = at;
    }
    lines.emplace_back(text.substr(lineStart));
    return lines;
}

bool isTopLevelKeyLine(std::string_view line, std::string_view key) {
    // Asked of every line of a profile: most fail at the first character.
    if (line.empty() || key.empty() ||
        (line.front() != key.front() && line.front() != '"' && line.front() != '\''))
        return false;
    const auto startsWithKeyIn = [&](std::string_view quote) {
        return line.size() >= key.size() + 2 * quote.size() + 1 && line.starts_with(quote) &&
               line.substr(quote.size()).starts_with(key) &&
               line.substr(quote.size() + key.size()).starts_with(quote) &&
               line[2 * quote.size() + key.size()] == ':';
    };
    return startsWithKeyIn("") || startsWithKeyIn("\"") || startsWithKeyIn("'");
}

bool continuesBlock(std::string_view line) {
    return line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#';
}

// One pass over all keys removes exactly what one pass per key, in any order, would: whether a line goes
// depends only on the nearest line above it that is not part of a block, and removing other keys' blocks
// never changes that line.
void removeTopLevelKeys(std::vector<std::string_view>& lines,
                        std::span<const std::span<const std::string_view>> keyLists) {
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
    for (const auto line : lines) {
        if (!line.empty() && !continuesBlock(line) && isRemovedKeyLine(line)) {
            skipping = true;
        } else if (skipping && continuesBlock(line)) {
            // still inside the dropped block
        } else {
            skipping = false;
            lines[kept++] = line;
        }
    }
    lines.resize(kept);
}

namespace {

// "---" or "..." at column 0, alone or followed by a blank: always a document marker, even where a
// scalar would otherwise go on.
bool isDocumentMarker(std::string_view line, std::string_view marker) {
    return line.starts_with(marker) && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

} // namespace

void keepFirstDocument(std::vector<std::string_view>& lines) {
    bool started = false; // past the first document's content or its explicit start
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (isDocumentMarker(line, "...") || (started && isDocumentMarker(line, "---"))) {
            lines.resize(i);
            return;
        }
        if (!started) {
            const auto trimmed = dropLeadingBlanks(line);
            started = isDocumentMarker(line, "---") ||
                      (!trimmed.empty() && trimmed.front() != '#' && line.front() != '%');
        }
    }
}

std::vector<std::string_view> linePieces(std::span<const std::string_view> lines, std::string_view source) {
    static constexpr std::string_view lineFeed = "\n";
    const std::less<const char*> before;
    const char* const sourceEnd = source.data() + source.size();
    // A line inside the source with the source's own LF right after it.
    const auto endsInSource = [&](std::string_view line) {
        const char* end = line.data() + line.size();
        return !before(line.data(), source.data()) && before(end, sourceEnd) && *end == '\n';
    };
    std::vector<std::string_view> pieces;
    const char* runStart = nullptr;
    const char* runEnd = nullptr;
    for (const auto line : lines) {
        if (runStart && line.data() == runEnd && endsInSource(line)) {
            runEnd = line.data() + line.size() + 1;
            continue;
        }
        if (runStart)
            pieces.emplace_back(runStart, static_cast<std::size_t>(runEnd - runStart));
        runStart = nullptr;
        if (endsInSource(line)) {
            runStart = line.data();
            runEnd = line.data() + line.size() + 1;
        } else {
            pieces.push_back(line);
            pieces.push_back(lineFeed);
        }
    }
    if (runStart)
        pieces.emplace_back(runStart, static_cast<std::size_t>(runEnd - runStart));
    return pieces;
}

std::string joinLines(std::span<const std::string_view> lines) {
    std::size_t size = 0;
    for (const auto line : lines)
        size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto line : lines) {
        text += line;
        text += '\n';
    }
    return text;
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

} // namespace vonelo::protocol::config_lines
