#include "vonelo/app/profile_scan.hpp"

#include "vonelo/platform/utf8.hpp"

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

// Only printable ASCII, UTF-8 characters, LF and CR LF. Tabs, other controls, a lone CR, a byte-order mark
// and the Unicode line and paragraph separators are where parsers (and the builder's line splitting) read
// text differently, so a text with any of them is left to the parser.
bool onlyPlainCharacters(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    const char* data = text.data();
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size;) {
        if (at + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            // A high bit set here for a byte below 0x20, a DEL or a non-ASCII byte; a word of printable
            // ASCII sets none. A flagged word is looked at byte by byte, which decides exactly.
            if ((((word - kOnes * 0x20) | ((word ^ (kOnes * 0x7F)) - kOnes) | word) & kHighBits) == 0) {
                at += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(data[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++at;
        } else if (byte == '\n') {
            ++at;
        } else if (byte == '\r' && at + 1 < size && data[at + 1] == '\n') {
            at += 2;
        } else if (byte >= 0x80) {
            const auto d = platform::utf8::decodeAt(text, at);
            if (d.value == platform::utf8::invalid || d.value == 0x85 || d.value == 0x2028 ||
                d.value == 0x2029 || d.value == 0xFEFF)
                return false;
            at += d.length;
        } else {
            return false;
        }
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

// A plain scalar outside flow collections: it runs to a colon followed by a space or the line's end, to a
// comment, or to the line's end.
Scalar blockPlain(std::string_view s, std::size_t at) {
    // `-1` and `:9090` are plain scalars; a dash or colon before a space is an indicator.
    if (isIndicator(s[at]) && !((s[at] == '-' || s[at] == ':') && at + 1 < s.size() && s[at + 1] != ' '))
        return {};
    std::size_t last = at;
    for (std::size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' '))
            return {true, s.substr(at, last - at), i, true};
        if (c == '#' && s[i - 1] == ' ')
            break;
        if (c != ' ')
            last = i + 1;
    }
    return {true, s.substr(at, last - at), last, false};
}

Scalar blockScalar(std::string_view s, std::size_t at) {
    return s[at] == '"' || s[at] == '\'' ? quoted(s, at) : blockPlain(s, at);
}

// A plain scalar inside a flow collection, which a comma or bracket also ends.
Scalar flowPlain(std::string_view s, std::size_t at) {
    if (isIndicator(s[at]))
        return {};
    std::size_t last = at;
    for (std::size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
            return {true, s.substr(at, last - at), last, false};
        case ':':
            if (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == ',' || s[i + 1] == '[' ||
                s[i + 1] == ']' || s[i + 1] == '{' || s[i + 1] == '}')
                return {true, s.substr(at, last - at), i, true};
            break;
        case '#':
            if (s[i - 1] == ' ')
                return {};
            break;
        case '?':
            // Parsers differ on whether it ends a flow scalar.
            return {};
        default:
            break;
        }
        if (c != ' ')
            last = i + 1;
    }
    return {true, s.substr(at, last - at), last, false};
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
