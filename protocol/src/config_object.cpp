#include "vonelo/protocol/config_object.hpp"

#include "vonelo/protocol/config_lines.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>

namespace vonelo::protocol::config_object {
namespace {

using config_lines::appendUTF8;

using OrderedJSON = nlohmann::ordered_json;

enum class Scan { ok, invalid, repeatedKey, tooDeep };

// One decoded character of a string as the library prints it: the short escapes, \u00xx for the other
// control characters, everything else as UTF-8.
void appendPrinted(std::string& out, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    default:
        if (c <= 0x1F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            appendUTF8(out, c);
        }
    }
}

std::string printedString(std::string_view decoded) {
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t at = 0; at < decoded.size();) {
        const config_lines::CodePoint d = config_lines::decodeAt(decoded, at);
        appendPrinted(out, d.value);
        at += d.length;
    }
    return out;
}

// A value printed at depth 0 (dump(2)), moved one level in: every line after the first gets two more
// spaces. Line feeds inside strings are printed as escapes, so each one here starts a line.
std::string printedOneLevelIn(const OrderedJSON& value) {
    const std::string flat =
        value.dump(2, ' ', /*ensure_ascii=*/false, OrderedJSON::error_handler_t::replace);
    std::string out;
    out.reserve(flat.size() + flat.size() / 8);
    for (const char c : flat) {
        out += c;
        if (c == '\n')
            out += "  ";
    }
    return out;
}

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads JSON values and prints them as the library does, in one pass. The grammar and every check follow
// the library's lexer and parser, so that what this accepts and what it prints are the library's.
class Printer {
  public:
    Printer(std::string_view in, std::size_t at) : in_(in), at_(at) {}

    std::size_t at() const { return at_; }
    bool atEnd() const { return at_ >= in_.size(); }
    char current() const { return in_[at_]; }
    void skip() { ++at_; }

    void skipWhitespace() {
        while (at_ < in_.size() && isWhitespace(in_[at_]))
            ++at_;
    }

    // At an opening quote: the string as printed, and the decoded text when it had escapes (otherwise
    // the raw text between the quotes is the decoded one).
    Scan string(std::string& out, std::string_view& raw, bool& escaped) {
        const std::size_t open = at_++;
        out += '"';
        escaped = false;
        std::size_t run = at_;
        for (;;) {
            skipPlainASCII();
            if (at_ >= in_.size())
                return Scan::invalid;
            const auto byte = static_cast<unsigned char>(in_[at_]);
            if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
                ++at_;
                continue;
            }
            if (byte >= 0x80) {
                const std::size_t length = utf8Length();
                if (length == 0)
                    return Scan::invalid;
                at_ += length;
                continue;
            }
            if (byte < 0x20)
                return Scan::invalid;
            out.append(in_.data() + run, at_ - run);
            if (byte == '"') {
                ++at_;
                out += '"';
                raw = in_.substr(open + 1, at_ - open - 2);
                return Scan::ok;
            }
            escaped = true;
            char32_t c = 0;
            if (!escape(c))
                return Scan::invalid;
            appendPrinted(out, c);
            run = at_;
        }
    }

    // At the first byte of a value: the value as printed `depth` levels deep. Nested containers are
    // followed on a stack of their own, so no nesting depth can exhaust the call stack.
    Scan value(std::string& out, int depth) {
        for (;;) {
            skipWhitespace();
            if (at_ >= in_.size())
                return Scan::invalid;
            bool complete = true;
            switch (in_[at_]) {
            case '{':
            case '[': {
                // `depth` containers are open outside this value, and one per frame inside it.
                if (static_cast<std::size_t>(depth) + frames_.size() >= maxConfigNesting)
                    return Scan::tooDeep;
                const bool object = in_[at_] == '{';
                ++at_;
                skipWhitespace();
                if (at_ < in_.size() && in_[at_] == (object ? '}' : ']')) {
                    ++at_;
                    out += object ? "{}" : "[]";
                    break;
                }
                frames_.push_back({object, keys_.size(), nullptr});
                out += object ? "{\n" : "[\n";
                indent(out, depth + static_cast<int>(frames_.size()));
                if (object)
                    if (auto s = key(out); s != Scan::ok)
                        return s;
                complete = false;
                break;
            }
            case '"': {
                std::string_view raw;
                bool escaped = false;
                if (auto s = string(out, raw, escaped); s != Scan::ok)
                    return s;
                break;
            }
            case 't':
                if (!literal(out, "true"))
                    return Scan::invalid;
                break;
            case 'f':
                if (!literal(out, "false"))
                    return Scan::invalid;
                break;
            case 'n':
                if (!literal(out, "null"))
                    return Scan::invalid;
                break;
            default:
                if (!number(out))
                    return Scan::invalid;
            }
            if (!complete)
                continue;
            // After a complete value: the containers it ends, up to one that goes on.
            for (;;) {
                if (frames_.empty())
                    return Scan::ok;
                skipWhitespace();
                if (at_ >= in_.size())
                    return Scan::invalid;
                const char c = in_[at_++];
                Frame& frame = frames_.back();
                if (c == ',') {
                    out += ",\n";
                    indent(out, depth + static_cast<int>(frames_.size()));
                    if (frame.object)
                        if (auto s = key(out); s != Scan::ok)
                            return s;
                    break;
                }
                if (c != (frame.object ? '}' : ']'))
                    return Scan::invalid;
                out += '\n';
                indent(out, depth + static_cast<int>(frames_.size()) - 1);
                out += c;
                keys_.resize(frame.keysBegin);
                frames_.pop_back();
            }
        }
    }

    // A member's key, decoded; the first time it is seen in the object whose keys start at `keysBegin`.
    struct KeySet {
        std::size_t keysBegin = 0;
        std::unique_ptr<std::unordered_set<std::string_view>> large;
    };
    Scan memberKey(std::string& printed, std::string_view& decoded, KeySet& seen) {
        skipWhitespace();
        if (at_ >= in_.size() || in_[at_] != '"')
            return Scan::invalid;
        bool escaped = false;
        if (auto s = string(printed, decoded, escaped); s != Scan::ok)
            return s;
        if (escaped) {
            // Rare: the library decodes it, from the text just checked.
            const std::size_t open = static_cast<std::size_t>(decoded.data() - in_.data()) - 1;
            decodedKeys_.push_back(
                OrderedJSON::parse(in_.substr(open, decoded.size() + 2)).get<std::string>());
            decoded = decodedKeys_.back();
        }
        if (!firstOccurrence(decoded, seen))
            return Scan::repeatedKey;
        skipWhitespace();
        if (at_ >= in_.size() || in_[at_] != ':')
            return Scan::invalid;
        ++at_;
        printed += ": ";
        return Scan::ok;
    }

  private:
    struct Frame {
        bool object;
        std::size_t keysBegin;
        std::unique_ptr<std::unordered_set<std::string_view>> large;
    };

    static void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

    Scan key(std::string& out) {
        Frame& frame = frames_.back();
        KeySet seen{frame.keysBegin, std::move(frame.large)};
        std::string_view decoded;
        Scan s = memberKey(out, decoded, seen);
        frames_.back().large = std::move(seen.large);
        return s;
    }

    // Objects are mostly small: a look through their keys so far; a hash set once one grows.
    bool firstOccurrence(std::string_view key, KeySet& seen) {
        constexpr std::size_t linearLimit = 16;
        const std::size_t count = keys_.size() - seen.keysBegin;
        if (seen.large) {
            if (!seen.large->insert(key).second)
                return false;
        } else {
            for (std::size_t i = seen.keysBegin; i < keys_.size(); ++i)
                if (keys_[i] == key)
                    return false;
            if (count + 1 > linearLimit) {
                seen.large = std::make_unique<std::unordered_set<std::string_view>>(
                    keys_.begin() + static_cast<std::ptrdiff_t>(seen.keysBegin), keys_.end());
                seen.large->insert(key);
            }
        }
        keys_.push_back(key);
        return true;
    }

    // Steps over string bytes that print as they are, eight at a time: none below 0x20, none past
    // ASCII, no quote, no backslash.
    void skipPlainASCII() {
        constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        const auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        while (at_ + 8 <= in_.size()) {
            std::uint64_t v;
            std::memcpy(&v, in_.data() + at_, 8);
            const std::uint64_t below20 = (v - ones * 0x20) & ~v & highs;
            if ((v & highs) | below20 | hasZeroByte(v ^ (ones * '"')) | hasZeroByte(v ^ (ones * '\\')))
                return;
            at_ += 8;
        }
    }

    // The length of the strict UTF-8 sequence at a byte past ASCII, 0 when it is none.
    std::size_t utf8Length() const {
        const auto d = platform::utf8::decodeAt(in_, at_);
        return d.value == platform::utf8::invalid ? 0 : d.length;
    }

    // After a backslash inside a string.
    bool escape(char32_t& c) {
        ++at_;
        if (at_ >= in_.size())
            return false;
        switch (in_[at_++]) {
        case '"':
            c = '"';
            return true;
        case '\\':
            c = '\\';
            return true;
        case '/':
            c = '/';
            return true;
        case 'b':
            c = '\b';
            return true;
        case 'f':
            c = '\f';
            return true;
        case 'n':
            c = '\n';
            return true;
        case 'r':
            c = '\r';
            return true;
        case 't':
            c = '\t';
            return true;
        case 'u': {
            char32_t high = 0;
            if (!hex4(high))
                return false;
            if (high >= 0xDC00 && high <= 0xDFFF)
                return false;
            if (high < 0xD800 || high > 0xDBFF) {
                c = high;
                return true;
            }
            char32_t low = 0;
            if (at_ + 2 > in_.size() || in_[at_] != '\\' || in_[at_ + 1] != 'u')
                return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            c = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
            return true;
        }
        default:
            return false;
        }
    }

    bool hex4(char32_t& value) {
        if (at_ + 4 > in_.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = in_[at_++];
            int digit;
            if (h >= '0' && h <= '9')
                digit = h - '0';
            else if (h >= 'a' && h <= 'f')
                digit = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                digit = h - 'A' + 10;
            else
                return false;
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    bool literal(std::string& out, std::string_view word) {
        if (in_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        out += word;
        return true;
    }

    bool digits() {
        const std::size_t start = at_;
        while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9')
            ++at_;
        return at_ > start;
    }

    bool number(std::string& out) {
        const std::size_t start = at_;
        const bool negative = in_[at_] == '-';
        if (negative)
            ++at_;
        if (at_ >= in_.size())
            return false;
        if (in_[at_] == '0')
            ++at_;
        else if (in_[at_] < '1' || in_[at_] > '9' || !digits())
            return false;
        bool integer = true;
        if (at_ < in_.size() && in_[at_] == '.') {
            integer = false;
            ++at_;
            if (!digits())
                return false;
        }
        if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
            integer = false;
            ++at_;
            if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        const std::string_view token = in_.substr(start, at_ - start);
        // Integers that surely fit print as written; the library decides the rest (minus zero, integers
        // beyond 64 bits that it keeps as floating point, the shortest form of a fraction).
        if (integer && token.size() - negative <= 18 && token != "-0") {
            out += token;
            return true;
        }
        const OrderedJSON number = OrderedJSON::parse(token, nullptr, /*allow_exceptions=*/false);
        if (number.is_discarded())
            return false;
        out += number.dump();
        return true;
    }

    std::string_view in_;
    std::size_t at_;
    std::vector<Frame> frames_;
    std::vector<std::string_view> keys_;
    std::deque<std::string> decodedKeys_;
};

} // namespace

std::expected<Members, Refusal> Members::parse(std::string_view text) {
    const auto refused = std::unexpected(Refusal::notAnObject);
    std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    Printer in(text, start);
    in.skipWhitespace();
    if (in.atEnd() || in.current() != '{')
        return refused;
    in.skip();
    Members members;
    // Values print a little longer than they are written: the indentation grows.
    members.printed_.reserve(text.size() + text.size() / 4);
    Printer::KeySet seen;
    in.skipWhitespace();
    if (!in.atEnd() && in.current() == '}') {
        in.skip();
    } else {
        for (;;) {
            Member member;
            std::string_view key;
            Scan s = in.memberKey(member.printedKey, key, seen);
            if (s == Scan::ok) {
                member.key = key;
                member.begin = members.printed_.size();
                s = in.value(members.printed_, 1);
                member.end = members.printed_.size();
            }
            if (s == Scan::repeatedKey)
                return std::unexpected(Refusal::leftToLibrary);
            if (s == Scan::tooDeep)
                return std::unexpected(Refusal::tooDeep);
            if (s != Scan::ok)
                return refused;
            // The key was printed with its quotes and the separator; only its text is kept.
            member.printedKey = member.printedKey.substr(1, member.printedKey.size() - 4);
            members.members_.push_back(std::move(member));
            in.skipWhitespace();
            if (in.atEnd())
                return refused;
            const char c = in.current();
            in.skip();
            if (c == '}')
                break;
            if (c != ',')
                return refused;
        }
    }
    // Only whitespace may follow; the library takes a NUL byte for the end of its input.
    in.skipWhitespace();
    if (!in.atEnd() && in.current() != '\0')
        return refused;
    return members;
}

const Members::Member* Members::find(std::string_view key) const {
    for (const auto& member : members_)
        if (member.key == key)
            return &member;
    return nullptr;
}

std::string_view Members::printedValue(const Member& member) const {
    if (member.owned)
        return member.own;
    return std::string_view(printed_).substr(member.begin, member.end - member.begin);
}

bool Members::contains(std::string_view key) const {
    return find(key) != nullptr;
}

bool Members::holdsObject(std::string_view key) const {
    const Member* member = find(key);
    return member && printedValue(*member).starts_with('{');
}

nlohmann::ordered_json Members::value(std::string_view key) const {
    const Member* member = find(key);
    if (!member)
        return nullptr;
    // What was printed parses back to the same value.
    return OrderedJSON::parse(printedValue(*member));
}

void Members::set(std::string_view key, const nlohmann::ordered_json& value) {
    auto member =
        std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
    if (member == members_.end()) {
        member = members_.insert(members_.end(), Member{});
        member->key = key;
        member->printedKey = printedString(key);
    }
    member->own = printedOneLevelIn(value);
    member->owned = true;
}

void Members::erase(std::string_view key) {
    auto member =
        std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
    if (member != members_.end())
        members_.erase(member);
}

std::string Members::dump() const {
    if (members_.empty())
        return "{}";
    std::size_t size = 2;
    for (const auto& member : members_)
        size += member.printedKey.size() + printedValue(member).size() + 8;
    std::string out;
    out.reserve(size);
    out += "{\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        out += i ? ",\n  \"" : "  \"";
        out += members_[i].printedKey;
        out += "\": ";
        out += printedValue(members_[i]);
    }
    out += "\n}";
    return out;
}

std::expected<OrderedJSON, Refusal> parseWithLibrary(std::string_view text) {
    // The library reads nesting on a stack of its own, but prints and copies a tree by recursion: what
    // lies too deep is dropped as it is read, and the text refused afterwards.
    bool tooDeep = false;
    const OrderedJSON::parser_callback_t limit = [&](int depth, OrderedJSON::parse_event_t event,
                                                     OrderedJSON&) {
        const bool opens = event == OrderedJSON::parse_event_t::object_start ||
                           event == OrderedJSON::parse_event_t::array_start;
        // `depth` counts the containers already open around this one.
        if (opens && static_cast<std::size_t>(depth) >= maxConfigNesting) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    OrderedJSON object =
        OrderedJSON::parse(text, limit, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (object.is_discarded())
        return std::unexpected(Refusal::notAnObject);
    if (tooDeep)
        return std::unexpected(Refusal::tooDeep);
    if (!object.is_object())
        return std::unexpected(Refusal::notAnObject);
    return object;
}

} // namespace vonelo::protocol::config_object
