/*
 * Translates between the page's script messages and the app. A message is an array of an action
 * word and a payload; voneHandler reads it through lenient accessors, which answer null or empty
 * text for a wrong shape, and turns it into a notification, a browser or clipboard request, or a
 * profile write. Addresses bound for the browser first pass parseUrlReference, a strict URI
 * grammar check built from the small character and host tests before it. In the other direction,
 * the script builders compose the calls the page runs, with free text escaped for a quoted
 * literal.
 */
#include "vonelo/app/bridge.hpp"

#include "vonelo/app/app_settings.hpp"
#include "vonelo/app/texts.hpp"

#include <array>
#include <ostream>
#include <utility>

namespace vonelo::app {

namespace bridge {

// Out of range and not an array both give null, so lookups can be chained without checks: reading
// "url" from a missing payload is again null.
Value access(const Value& value, std::size_t index) {
    if (value.is_array() && index < value.size())
        return value[index];
    return nullptr;
}

Value access(const Value& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    // The key has to be looked up with find, since the const operator[] of the JSON library
    // requires the key to exist.
    auto found = value.find(key);
    if (found == value.end())
        return nullptr;
    return *found;
}

bool equals(const Value& value, std::string_view text) {
    // The type test comes first because get_ref throws when the value is not a string.
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Text of a scalar: strings come without quotes, numbers as JSON writes them. Null, arrays and
// objects give an empty text, which callers treat as nothing given.
std::string stringValue(const Value& value) {
    switch (value.type()) {
    case Value::value_t::string:
        return value.get<std::string>();
    case Value::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return value.dump();
    default:
        return {};
    }
}

// Unlike stringValue, this gives every value some text: null becomes "null" and a container its
// JSON, indented by two. Callers therefore have to test for "null" as well as for an empty text.
std::string rawText(const Value& value) {
    switch (value.type()) {
    case Value::value_t::string:
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return stringValue(value);
    case Value::value_t::null:
        return "null";
    case Value::value_t::array:
    case Value::value_t::object:
        try {
            return value.dump(2);
        } catch (const nlohmann::json::exception&) {
            // A string inside that is not UTF-8: the writer refuses it.
            return "unknown";
        }
    default:
        return "unknown";
    }
}

namespace {

// Plain ASCII ranges: the locale has no say, and bytes of non-ASCII text, negative where char is
// signed, simply fail.
bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return c != '\0' && std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isGenDelim(char c) {
    return c != '\0' && std::string_view(":/?#[]@").find(c) != std::string_view::npos;
}
// The characters of a path segment. '/', '?', '#' and the square brackets are left out, so a
// caller that accepts one of them adds it itself.
bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

enum class Escapes { allowed, refused };

// Every character is one that `allowed` accepts, or, where escapes are allowed, the '%'
// of a well-formed percent escape.
template <class Allowed>
bool consistsOf(std::string_view text, Allowed allowed, Escapes escapes = Escapes::allowed) {
    // An empty text passes, which is how an empty host, port, query or fragment gets through;
    // callers that need at least one character test for it themselves.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && escapes == Escapes::allowed) {
            // Both digits must still be inside the text: "%41" has size 3 and passes at i = 0,
            // while "%4" is refused.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!allowed(text[i]))
            return false;
    }
    return true;
}

// The explicit test of the first character is needed because digits, '+', '-' and '.' are allowed
// only after a letter: "h2" is a scheme, "2h" is not.
bool isScheme(std::string_view text) {
    return !text.empty() && isAlpha(text.front()) &&
           consistsOf(
               text, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; },
               Escapes::refused);
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool isIPv4Address(std::string_view text) {
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.')
                return false;
            text.remove_prefix(1);
        }
        std::size_t length = 0;
        // Counting goes on to a fourth digit so that "1234" is seen as too long; the number
        // converted below then has at most three digits and can't overflow.
        while (length < text.size() && length < 4 && isDigit(text[length]))
            ++length;
        if (length == 0 || length > 3 || (length > 1 && text.front() == '0'))
            return false;
        if (std::stoi(std::string(text.substr(0, length))) > 255)
            return false;
        text.remove_prefix(length);
    }
    // Anything left over, such as the ".5" of "1.2.3.4.5", makes the address invalid.
    return text.empty();
}

// Groups of 1 to 4 hex digits separated by ':', the last possibly an IPv4 address
// (worth two groups); how many groups, or nothing when malformed. An empty text has none.
std::optional<int> ipv6Groups(std::string_view text, bool mayEndInIPv4) {
    // Only a text that is empty from the start counts as zero groups, for a "::" at either end of
    // an address. After a trailing ':' the loop meets an empty group instead and refuses it.
    if (text.empty())
        return 0;
    int groups = 0;
    while (true) {
        auto colon = text.find(':');
        auto group = text.substr(0, colon);
        if (colon == std::string_view::npos && mayEndInIPv4 && group.find('.') != std::string_view::npos)
            return isIPv4Address(group) ? std::optional<int>(groups + 2) : std::nullopt;
        if (group.empty() || group.size() > 4 || !consistsOf(group, isHex, Escapes::refused))
            return std::nullopt;
        ++groups;
        if (colon == std::string_view::npos)
            return groups;
        text.remove_prefix(colon + 1);
    }
}

bool isIPv6Address(std::string_view text) {
    auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto groups = ipv6Groups(text, true);
        // A malformed text has no count, and an empty optional never equals 8.
        return groups == 8;
    }
    auto head = text.substr(0, gap);
    auto tail = text.substr(gap + 2);
    // A second "::" would leave open how many zero groups each one stands for.
    if (tail.find("::") != std::string_view::npos)
        return false;
    // The head may not end in an IPv4 address, since that form is allowed only at the very end of
    // the whole address.
    auto before = ipv6Groups(head, false);
    auto after = ipv6Groups(tail, true);
    // "::" stands for at least one group, so at most seven may be written out. "fe80::1" gives 1 +
    // 1 = 2 and passes.
    return before && after && *before + *after <= 7;
}

// IPv6address or IPvFuture: what stands between the brackets of an IP-literal host.
bool isIpLiteral(std::string_view inner) {
    if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
        auto dot = inner.find('.');
        // The dot must leave at least one hex digit after the 'v' and one character behind it:
        // "v1.a" passes, "v.a" and "v1." do not.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size())
            return false;
        return consistsOf(inner.substr(1, dot - 1), isHex, Escapes::refused) &&
               consistsOf(
                   inner.substr(dot + 1), [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; },
                   Escapes::refused);
    }
    return isIPv6Address(inner);
}

// [ userinfo "@" ] host [ ":" port ]
bool isAuthority(std::string_view authority) {
    // The first '@' ends the user info. A second one would fall into the host, where it is not
    // allowed, so "a@b@c" is refused.
    if (auto at = authority.find('@'); at != std::string_view::npos) {
        if (!consistsOf(authority.substr(0, at),
                        [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
            return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // Brackets are handled before the search for a port because an IPv6 address holds colons
    // itself: "[::1]:80" has the host ::1 and the port 80.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos || !isIpLiteral(authority.substr(1, close - 1)))
            return false;
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
        }
    } else {
        // The first colon starts the port, so an IPv6 address without brackets leaves a non-digit
        // in the port and is refused below.
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
        if (!consistsOf(authority, [](char c) { return isUnreserved(c) || isSubDelim(c); }))
            return false;
    }
    return consistsOf(port, isDigit, Escapes::refused);
}

} // namespace

// Takes the text apart from its outer ends inwards: fragment, query, scheme, authority, and what
// remains is the path. Each part is checked against its own characters. The parts serve only for
// checking; the result holds the whole text unchanged and the scheme, if there is one.
std::optional<UrlReference> parseUrlReference(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // Only the characters a URI may hold; anything else (spaces, non-ASCII, controls)
    // would have to be percent-encoded first.
    if (!consistsOf(text, [](char c) { return isUnreserved(c) || isSubDelim(c) || isGenDelim(c); }))
        return std::nullopt;

    auto rest = text;
    auto queryOrFragmentChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
    // The fragment has to go first because it may contain a '?': in "a#b?c" there is no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!consistsOf(rest.substr(hash + 1), queryOrFragmentChar))
            return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        if (!consistsOf(rest.substr(question + 1), queryOrFragmentChar))
            return std::nullopt;
        rest = rest.substr(0, question);
    }

    // No scheme means a relative reference, which is still a valid result; callers that need a
    // scheme must test for it.
    UrlReference reference{std::string(text), std::nullopt};
    // A ':' before the first '/' ends a scheme; a relative reference may not have one in
    // its first segment.
    if (auto end = rest.find_first_of(":/"); end != std::string_view::npos && rest[end] == ':') {
        // "1a:b" is refused here, while "./1a:b" passes because its '/' comes before the colon.
        if (!isScheme(rest.substr(0, end)))
            return std::nullopt;
        reference.scheme = std::string(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        if (!isAuthority(rest.substr(0, slash)))
            return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!consistsOf(rest, [](char c) { return isPchar(c) || c == '/'; }))
        return std::nullopt;
    return reference;
}

// Makes a text fit between single quotes in a script: it's becomes it\'s. Going character by
// character keeps the added backslashes from being escaped again.
std::string escapeScriptString(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\'':
            escaped += "\\'";
            break;
        case '\n':
            escaped += "\\n";
            break;
        // Carriage returns are dropped, so a Windows line end becomes a single \n.
        case '\r':
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string profileSavedScript(std::optional<std::string_view> failure) {
    if (!failure)
        return "voneProfileSaved(null)";
    return "voneProfileSaved('" + escapeScriptString(*failure) + "')";
}

std::string initBridgeScript(std::string_view apiBase, std::string_view state,
                             std::optional<std::string_view> message) {
    // The host is assigned before initBridge is called, so the page's function finds it in place.
    // Without a message the call has one argument, with one it has two.
    std::string script = "window.VONE_API_HOST = '";
    script += escapeScriptString(apiBase);
    script += "'; initBridge('";
    script += state;
    script += "'";
    if (message) {
        script += ", '";
        script += escapeScriptString(*message);
        script += "'";
    }
    script += ")";
    return script;
}

} // namespace bridge

namespace {

// Schemes are case-insensitive.
bool isWebOrMailScheme(std::string_view scheme) {
    std::string lower(scheme);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "http" || lower == "https" || lower == "mailto";
}

// The words the page may send; anything else is ignored. A new action needs an entry here and a
// branch in didReceiveScriptMessage.
constexpr std::array<std::string_view, 12> actions = {
    "test",     "start",   "stop", "stopProxy", "syncWeb", "syncDown",
    "syncCopy", "restart", "web",  "data",      "status",  "settings",
};

} // namespace

// The centre and the stream can't be copied, so they are held by reference and must outlive the
// handler.
voneHandler::voneHandler(NotificationCenter& center, BridgeServices& services, ProfileWriter writeProfile,
                         std::ostream& diagnostics)
    : center_(center), services_(services), writeProfile_(std::move(writeProfile)),
      diagnostics_(diagnostics) {}

// Posting is synchronous, so the observers of a notification have run by the time this returns.
void voneHandler::didReceiveScriptMessage(const bridge::Value& body) {
    using namespace bridge;
    const Value action = access(body, 0);
    std::string_view name;
    for (auto candidate : actions) {
        if (equals(action, candidate)) {
            // The name refers to the constant table, not to the message, so it doesn't depend on
            // the lifetime of the JSON value.
            name = candidate;
            break;
        }
    }
    if (name.empty())
        return;
    const Value payload = access(body, 1);

    if (name == "start") {
        center_.post(kVPNSTART);
    } else if (name == "stop" || name == "stopProxy") {
        center_.post(kVPNSTOP);
    } else if (name == "restart") {
        center_.post(kVPNSRESTART);
    } else if (name == "status") {
        center_.post(kVPNSTATUS);
    } else if (name == "syncWeb" || name == "syncDown") {
        // Only web addresses go to the browser from here; the scheme is compared as written.
        auto reference = parseUrlReference(stringValue(access(payload, "url")));
        if (reference && reference->scheme && reference->scheme->starts_with("http"))
            services_.openURL(reference->text);
    } else if (name == "syncCopy") {
        // Numbers and booleans are copied as text; a missing "text" or a container comes out empty
        // and leaves the clipboard as it was.
        auto text = stringValue(access(payload, "text"));
        if (!text.empty())
            services_.copyText(text);
    } else if (name == "web") {
        // These tests see only strings. A JSON null gets past them, but its text "null" parses
        // without a scheme and is dropped below.
        if (equals(payload, "") || equals(payload, "null"))
            return;
        // Only what a browser or a mail program opens: the default handler of any other scheme
        // (a file, a terminal's, an installer's) would act on whatever the address says.
        auto reference = parseUrlReference(rawText(payload));
        if (reference && reference->scheme && isWebOrMailScheme(*reference->scheme))
            services_.openURL(reference->text);
    } else if (name == "test") {
        if (equals(payload, "") || equals(payload, "null"))
            return;
        center_.post(kWEB, UserInfo{{"url", rawText(payload)}});
    } else if (name == "settings") {
        // Asked with no payload; changed with an object of booleans, each key only when given.
        UserInfo changes;
        // A value that is not a boolean, such as 1 or "true", is left out, so it changes nothing.
        // An empty map is thus a plain question for the current settings.
        for (auto key : {"startAtLogin", "connectAtStart"}) {
            const Value value = access(payload, key);
            if (value.is_boolean())
                changes[key] = value.get<bool>() ? "1" : "0";
        }
        center_.post(kSETTINGS, changes);
    } else if (name == "data") {
        // A string payload is stored as it came, an object as indented JSON; an absent one reads
        // "null" and writes nothing.
        auto text = rawText(payload);
        if (text.empty() || text == "null")
            return;
        // The page waits for the outcome before it says the profile was saved or restarts the core.
        if (auto written = writeProfile_(text); !written) {
            diagnostics_ << "file: " << written.error() << "\n" << std::flush;
            center_.post(kPROFILESAVED, UserInfo{{"error", texts::cannotWriteProfile(written.error())}});
        } else {
            // Success is the same notification without an "error" key, so observers tell the
            // outcomes apart by that key alone.
            center_.post(kPROFILESAVED, UserInfo{});
        }
    }
}

} // namespace vonelo::app
