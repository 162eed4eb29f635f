#include "vonelo/app/profile_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

// Whatever this look is not certain of, it leaves to the parser: it answers "acceptable" only for text in
// which it follows every character. Each refusal below is therefore "not certain", never "wrong".

namespace vonelo::app {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Deeper than any profile nests; past these the parser, with its own guard, decides.
constexpr std::size_t kMaxBlockDepth = 64;
constexpr std::size_t kMaxFlowDepth = 16;
// The longest key YAML lets stand without a `?` before it.
constexpr std::size_t kMaxKeyLength = 1024;

// For looking at eight bytes at once.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;

// The characters a plain scalar cannot start with (YAML's indicators), besides the quotes handled apart.
bool isIndicator(char c) {
    switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
        return true;
    default:
        return false;
    }
}

// The words the parser reads as an empty value: as keys the check does not compare them.
bool isNullWord(std::string_view s) {
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The length of the well-formed UTF-8 character at `at` (its lead byte at or above 0x80), or 0 for an
// ill-formed one and for the characters below. Decoded in line: a profile's names are full of them.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(at);
    if (lead >= 0xC2 && lead <= 0xDF) // U+0085, the next line character, is C2 85.
        return within(at + 1, 0x80, 0xBF) && !(lead == 0xC2 && byte(at + 1) == 0x85) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (!within(at + 1, low, high) || !within(at + 2, 0x80, 0xBF))
            return 0;
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9), U+FEFF (EF BB BF).
        const bool separator = lead == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) & 0xFE) == 0xA8;
        const bool byteOrderMark = lead == 0xEF && byte(at + 1) == 0xBB && byte(at + 2) == 0xBF;
        return separator || byteOrderMark ? 0 : 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(at + 1, low, high) && within(at + 2, 0x80, 0xBF) && within(at + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// At a byte that is neither printable ASCII nor LF: the length of the CR LF pair or UTF-8 character that
// starts there, 0 for anything else.
std::size_t plainSequenceLength(std::string_view text, std::size_t at) {
    if (text[at] == '\r')
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 0;
    return static_cast<unsigned char>(text[at]) >= 0x80 ? characterLength(text, at) : 0;
}

// Only printable ASCII, UTF-8 characters, LF and CR LF. Tabs, other controls, a lone CR, a byte-order mark
// and the Unicode line and paragraph separators are where parsers (and the builder's line splitting) read
// text differently, so a text with any of them is left to the parser.
bool onlyPlainCharacters(std::string_view text) {
    // Byte-wise tests whose sums stay inside each byte, so every flag is exact: the high bit of a byte
    // is set where that byte is non-zero.
    const auto nonZero = [](std::uint64_t w) { return (((w & kLow7) + kLow7) | w) & kHighBits; };
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + at, sizeof word);
        const std::uint64_t nonASCII = word & kHighBits;
        const std::uint64_t control = ~((word & kLow7) + kOnes * (0x80 - 0x20)) & kHighBits;
        const std::uint64_t del = ((word & kLow7) + kOnes) & kHighBits;
        const std::uint64_t lineFeed = ~nonZero(word ^ (kOnes * '\n')) & kHighBits;
        const std::uint64_t flagged = nonASCII | del | (control & ~lineFeed);
        if (flagged == 0) {
            at += 8;
            continue;
        }
        // To the first flagged byte, which is decided on its own; the words go on after it.
        at += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
        const std::size_t length = plainSequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    while (at < size) {
        const auto byte = static_cast<unsigned char>(data[at]);
        const std::size_t length =
            (byte >= 0x20 && byte < 0x7F) || byte == '\n' ? 1 : plainSequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::size_t skipSpaces(std::string_view s, std::size_t at) {
    while (at < s.size() && s[at] == ' ')
        ++at;
    return at;
}

// Nothing but spaces to the end of the line, or a comment after at least one space.
bool onlyCommentFrom(std::string_view s, std::size_t at) {
    const std::size_t from = skipSpaces(s, at);
    return from == s.size() || (from > at && s[from] == '#');
}

// The keys of one mapping, compared by value: a proxy has eight or so, a `hosts` mapping may have
// thousands.
class KeySet {
  public:
    void clear() {
        list_.clear();
        set_.clear();
    }
    // False when the key is already there.
    bool insert(std::string_view key) {
        if (!set_.empty())
            return set_.insert(key).second;
        for (const auto known : list_)
            if (known == key)
                return false;
        list_.push_back(key);
        if (list_.size() > 16)
            set_.insert(list_.begin(), list_.end());
        return true;
    }

  private:
    std::vector<std::string_view> list_;
    std::unordered_set<std::string_view> set_;
};

// A scalar as it starts a line's content or a flow entry.
struct Scalar {
    bool ok = false;
    std::string_view value;
    // Just past the value (a quoted one's closing quote, a plain one's last non-space), or at the colon
    // when one follows as a mapping's value indicator.
    std::size_t next = 0;
    // A colon follows: the scalar is a key.
    bool keyed = false;
};

// A quoted scalar that closes on its line, with no escape in it: its value is what stands between the
// quotes, as the parser would give it.
Scalar quoted(std::string_view s, std::size_t at) {
    const char quote = s[at];
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (quote == '"' && s[i] == '\\')
            return {};
        if (s[i] != quote)
            continue;
        if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'')
            return {};
        Scalar r{true, s.substr(at + 1, i - at - 1), i + 1, false};
        if (r.next < s.size() && s[r.next] == ':') {
            // `"key": value` only; what a colon right after the quote means otherwise depends on the parser.
            if (r.next + 1 < s.size() && s[r.next + 1] != ' ')
                return {};
            r.keyed = true;
        }
        return r;
    }
    return {};
}

// Where the next colon or number sign is from `at`, or the end. Most of a profile is rules, lines of
// forty-odd bytes with neither: eight bytes are looked at at once.
std::size_t nextColonOrHash(std::string_view s, std::size_t at) {
    const auto hasZeroByte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; };
    while (at + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + at, sizeof word);
        if (hasZeroByte(word ^ (kOnes * ':')) | hasZeroByte(word ^ (kOnes * '#')))
            break;
        at += 8;
    }
    while (at < s.size() && s[at] != ':' && s[at] != '#')
        ++at;
    return at;
}

// The scalar from `at` to `end` without the spaces before `end`.
std::string_view trimmedTo(std::string_view s, std::size_t at, std::size_t end) {
    while (end > at && s[end - 1] == ' ')
        --end;
    return s.substr(at, end - at);
}

// A plain scalar outside flow collections: it runs to a colon followed by a space or the line's end, to a
// comment, or to the line's end.
Scalar blockPlain(std::string_view s, std::size_t at) {
    // `-1` and `:9090` are plain scalars; a dash or colon before a space is an indicator.
    if (isIndicator(s[at]) && !((s[at] == '-' || s[at] == ':') && at + 1 < s.size() && s[at + 1] != ' '))
        return {};
    for (std::size_t i = nextColonOrHash(s, at + 1);; i = nextColonOrHash(s, i + 1)) {
        if (i >= s.size() || (s[i] == '#' && s[i - 1] == ' ')) {
            const auto value = trimmedTo(s, at, std::min(i, s.size()));
            return {true, value, at + value.size(), false};
        }
        if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' '))
            return {true, trimmedTo(s, at, i), i, true};
    }
}

Scalar blockScalar(std::string_view s, std::size_t at) {
    return s[at] == '"' || s[at] == '\'' ? quoted(s, at) : blockPlain(s, at);
}

// The bytes at which a plain scalar inside a flow collection may end or which it must not hold.
constexpr auto kFlowStops = [] {
    std::array<bool, 256> stops{};
    for (const unsigned char c : std::string_view(",[]{}:#?"))
        stops[c] = true;
    return stops;
}();

// A plain scalar inside a flow collection, which a comma or bracket also ends.
Scalar flowPlain(std::string_view s, std::size_t at) {
    if (isIndicator(s[at]))
        return {};
    for (std::size_t i = at + 1;; ++i) {
        while (i < s.size() && !kFlowStops[static_cast<unsigned char>(s[i])])
            ++i;
        if (i == s.size())
            return {true, trimmedTo(s, at, i), at + trimmedTo(s, at, i).size(), false};
        switch (s[i]) {
        case ':':
            if (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == ',' || s[i + 1] == '[' ||
                s[i + 1] == ']' || s[i + 1] == '{' || s[i + 1] == '}')
                return {true, trimmedTo(s, at, i), i, true};
            continue;
        case '#':
            if (s[i - 1] == ' ')
                return {};
            continue;
        case '?':
            // Parsers differ on whether it ends a flow scalar.
            return {};
        default: {
            // A comma or a bracket.
            const auto value = trimmedTo(s, at, i);
            return {true, value, at + value.size(), false};
        }
        }
    }
}

class Scan {
  public:
    bool run(std::string_view text) {
        for (std::size_t at = 0; at <= text.size();) {
            auto end = text.find('\n', at);
            if (end == npos)
                end = text.size();
            auto line = text.substr(at, end - at);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (!take(line))
                return false;
            at = end + 1;
        }
        if (!rooted_)
            return false;
        return !pending_ || settle(Settled::null);
    }

  private:
    struct Frame {
        std::size_t indent = 0;
        bool map = false;
        KeySet keys;
    };
    // What a top-level key's value must be, while it is still to be seen.
    enum class Wanted { anything, list, mapping };
    enum class Settled { null, scalar, sequence, map };

    Frame& top() { return frames_[depth_ - 1]; }

    bool push(std::size_t indent, bool map) {
        if (depth_ == kMaxBlockDepth)
            return false;
        if (depth_ == frames_.size())
            frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.indent = indent;
        f.map = map;
        f.keys.clear();
        return true;
    }

    // A top-level key's value is known: whether it is what the check asks of that key.
    bool settle(Settled kind) {
        const Wanted wanted = wanted_;
        wanted_ = Wanted::anything;
        switch (wanted) {
        case Wanted::list:
            return kind == Settled::null || kind == Settled::sequence;
        case Wanted::mapping:
            return kind == Settled::null || kind == Settled::map;
        case Wanted::anything:
            break;
        }
        return true;
    }

    bool take(std::string_view line) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == npos || line[indent] == '#')
            return true;
        const std::string_view rest = line.substr(indent);
        if (indent == 0 && (rest.starts_with("---") || rest.starts_with("...") || rest[0] == '%'))
            return false;
        const bool dash = rest[0] == '-' && (rest.size() == 1 || rest[1] == ' ');
        if (depth_ == 0) {
            if (rooted_ || indent != 0 || dash)
                return false;
            rooted_ = true;
            push(0, true);
        } else if (pending_) {
            // The last entry's value is what this line opens, or it was empty.
            pending_ = false;
            const Frame& owner = top();
            if (indent > owner.indent || (owner.map && dash && indent == owner.indent)) {
                if (!settle(dash ? Settled::sequence : Settled::map) || !push(indent, !dash))
                    return false;
            } else if (!settle(Settled::null)) {
                return false;
            }
        }
        while (top().indent > indent) {
            --depth_;
            if (depth_ == 0)
                return false;
        }
        if (top().indent != indent)
            return false;
        // A list written at its key's own indent ends where that mapping's next key stands.
        if (!top().map && !dash) {
            --depth_;
            if (depth_ == 0 || !top().map || top().indent != indent)
                return false;
        }
        if (top().map == dash)
            return false;
        return dash ? listEntry(rest, indent) : mapEntry(rest, 0);
    }

    bool listEntry(std::string_view s, std::size_t indent) {
        const std::size_t at = skipSpaces(s, 1);
        if (at == s.size() || s[at] == '#') {
            pending_ = true;
            return true;
        }
        if (s[at] == '[' || s[at] == '{') {
            const std::size_t end = flow(s, at, 0);
            return end != npos && onlyCommentFrom(s, end);
        }
        const Scalar item = blockScalar(s, at);
        if (!item.ok)
            return false;
        if (item.keyed) {
            // `- key: value` opens a mapping whose keys stand at this column.
            return push(indent + at, true) && mapEntry(s, at);
        }
        return onlyCommentFrom(s, item.next);
    }

    bool mapEntry(std::string_view s, std::size_t at) {
        const Scalar key = blockScalar(s, at);
        if (!key.ok || !key.keyed || key.value.size() > kMaxKeyLength)
            return false;
        const bool plainKey = s[at] != '"' && s[at] != '\'';
        // A merge key stands beside the keys it brings, and null keys are not compared: the parser knows.
        if (plainKey && (isNullWord(key.value) || key.value == "<<"))
            return false;
        if (!top().keys.insert(key.value))
            return false;
        wanted_ = Wanted::anything;
        if (depth_ == 1) {
            if (key.value == "proxies" || key.value == "proxy-groups" || key.value == "rules")
                wanted_ = Wanted::list;
            else if (key.value == "proxy-providers")
                wanted_ = Wanted::mapping;
        }
        return value(s, key.next + 1);
    }

    // What follows a key's colon on its line.
    bool value(std::string_view s, std::size_t at) {
        at = skipSpaces(s, at);
        if (at == s.size() || s[at] == '#') {
            pending_ = true;
            return true;
        }
        if (s[at] == '[' || s[at] == '{') {
            const std::size_t end = flow(s, at, 0);
            return end != npos && onlyCommentFrom(s, end) &&
                   settle(s[at] == '[' ? Settled::sequence : Settled::map);
        }
        const Scalar v = blockScalar(s, at);
        if (!v.ok || v.keyed || !onlyCommentFrom(s, v.next))
            return false;
        const bool plain = s[at] != '"' && s[at] != '\'';
        return settle(plain && isNullWord(v.value) ? Settled::null : Settled::scalar);
    }

    Scalar flowScalar(std::string_view s, std::size_t at) {
        return s[at] == '"' || s[at] == '\'' ? quoted(s, at) : flowPlain(s, at);
    }

    // A flow collection that closes on its line: where it ends, or npos.
    std::size_t flow(std::string_view s, std::size_t at, std::size_t depth) {
        if (depth == kMaxFlowDepth)
            return npos;
        if (flowKeys_.size() <= depth)
            flowKeys_.resize(depth + 1);
        const bool map = s[at] == '{';
        const char close = map ? '}' : ']';
        if (map)
            flowKeys_[depth].clear();
        at = skipSpaces(s, at + 1);
        if (at < s.size() && s[at] == close)
            return at + 1;
        for (;;) {
            if (at == s.size())
                return npos;
            if (map) {
                const Scalar key = flowScalar(s, at);
                if (!key.ok || !key.keyed || key.next + 1 >= s.size() || s[key.next + 1] != ' ' ||
                    key.value.size() > kMaxKeyLength)
                    return npos;
                const bool plainKey = s[at] != '"' && s[at] != '\'';
                if ((plainKey && (isNullWord(key.value) || key.value == "<<")) ||
                    !flowKeys_[depth].insert(key.value))
                    return npos;
                at = skipSpaces(s, key.next + 1);
                if (at == s.size())
                    return npos;
            }
            if (s[at] == '[' || s[at] == '{') {
                at = flow(s, at, depth + 1);
                if (at == npos)
                    return npos;
            } else {
                const Scalar v = flowScalar(s, at);
                if (!v.ok || v.keyed)
                    return npos;
                at = v.next;
            }
            at = skipSpaces(s, at);
            if (at == s.size())
                return npos;
            if (s[at] == close)
                return at + 1;
            if (s[at] != ',')
                return npos;
            at = skipSpaces(s, at + 1);
            // A comma before the closing bracket is read differently by different parsers.
            if (at < s.size() && s[at] == close)
                return npos;
        }
    }

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::vector<KeySet> flowKeys_;
    bool rooted_ = false;
    bool pending_ = false;
    Wanted wanted_ = Wanted::anything;
};

} // namespace

bool plainlyAcceptableProfile(std::string_view text) {
    return onlyPlainCharacters(text) && Scan().run(text);
}

} // namespace vonelo::app
