/*
 * Downloads subscriptions over HTTP or HTTPS and turns what they return into profile text.
 * downloadSubscription follows redirects hop by hop within one time limit, collects body and
 * headers in a Transfer through two callbacks, and reads quota and update interval from the last
 * response. profileFromSubscription then decides what the body is: a list of share links gives a
 * generated profile that points at the address, anything else must pass the profile checks.
 * Addresses are judged in one place, urlParts, which also serves the install links. libcurl is
 * reached through the table that curl() fills on first use.
 */
#include "vonelo/app/subscription.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/platform/library.hpp"
#include "vonelo/platform/percent.hpp"
#include "vonelo/protocol/core_config.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace vonelo::app {
namespace {

// The result is a view into the same text and lives no longer than it does. The casts matter
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A whole number of bytes or seconds; providers write some as decimals ("1.5e10"), which are cut.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "12abc" is not read as 12. Negative integers are refused.
    if (error == std::errc() && end == text.data() + text.size())
        return value >= 0 ? std::optional(value) : std::nullopt;
    // Second try for texts that are no plain integer or do not fit one: "1.5e10" gives 15000000000
    // and "12.9" gives 12.
    double real = 0;
    auto [realEnd, realError] = std::from_chars(text.data(), text.data() + text.size(), real);
    // from_chars also accepts "inf" and "nan", which have no whole value.
    if (realError != std::errc() || realEnd != text.data() + text.size() || !std::isfinite(real) || real < 0)
        return std::nullopt;
    // Capped just below the largest 64-bit value, about 9.22e18, because casting a larger double
    // would be undefined. "99999999999999999999" ends up here.
    if (real >= 9.2e18)
        return std::int64_t{9'200'000'000'000'000'000};
    return static_cast<std::int64_t>(real);
}

// libcurl is opened the first time an address is read, not when the program starts: `VoneloVPN ctl`
// carries this code for its profile commands, and libcurl with the thirty-odd libraries it needs would
// otherwise be loaded by every command, costing a status more than all the rest of its work.
struct Curl {
    // decltype takes just the type from the curl header and does not refer to the function itself,
    // so the program need not be linked with libcurl.
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_reset) easyReset = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
};

// The library, or nothing when it cannot be loaded (then no address can be read).
const Curl* curl() {
    // Runs once, even if several threads arrive together. A failure is kept as well: later calls
    // get null without another try.
    static const Curl* const loaded = []() -> const Curl* {
        void* library = platform::openLibrary("libcurl.so.4");
        if (!library)
            return nullptr;
        static Curl functions;
        bool found = true;
        // Looks up one symbol and casts it to the type of its slot. A missing one turns found off
        // for good, so the table is handed out complete or not at all.
        const auto bind = [&](auto& slot, const char* name) {
            void* symbol = platform::librarySymbol(library, name);
            found = found && symbol;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        bind(functions.easyInit, "curl_easy_init");
        bind(functions.easyCleanup, "curl_easy_cleanup");
        bind(functions.easyReset, "curl_easy_reset");
        bind(functions.easySetopt, "curl_easy_setopt");
        bind(functions.easyPerform, "curl_easy_perform");
        bind(functions.easyGetinfo, "curl_easy_getinfo");
        bind(functions.free, "curl_free");
        bind(functions.url, "curl_url");
        bind(functions.urlCleanup, "curl_url_cleanup");
        bind(functions.urlSet, "curl_url_set");
        bind(functions.urlGet, "curl_url_get");
        decltype(&::curl_global_init) globalInit = nullptr;
        bind(globalInit, "curl_global_init");
        // found is tested first, since globalInit is null if its symbol is missing. The global
        // set-up has to succeed before other libcurl calls are made.
        if (!found || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &functions;
    }();
    return loaded;
}

// As returned by urlParts, the scheme is "http" or "https" in lowercase and the host is not empty.
struct UrlParts {
    std::string scheme;
    std::string host;
};

// The one test of whether an address can be used. It also gives nothing if libcurl cannot be
// loaded, so callers that got parts may rely on curl() being non-null.
std::optional<UrlParts> urlParts(std::string_view address) {
    const Curl* lib = curl();
    if (!lib)
        return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(lib->url(), lib->urlCleanup);
    if (!url)
        return std::nullopt;
    // A difference in size means there was white space at an end. Such an address is refused
    // rather than repaired, as are blanks and control characters inside it; a NUL would also cut
    // the text short at c_str().
    const std::string text(trim(address));
    if (text.empty() || text.size() != address.size() ||
        std::ranges::any_of(text, [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        return std::nullopt;
    // Without flags libcurl does not guess a scheme, so a bare host name is refused.
    if (lib->urlSet(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    for (auto [part, into] :
         {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        // libcurl allocates the string, so it is copied into the part and then given back through
        // libcurl's own free.
        if (lib->urlGet(url.get(), part, &value, 0) != CURLUE_OK || !value)
            return std::nullopt;
        *into = value;
        lib->free(value);
    }
    parts.scheme = lower(parts.scheme);
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty())
        return std::nullopt;
    return parts;
}

// Shared by downloadSubscription and the two callbacks. One object serves the whole redirect chain
// and is emptied before each hop.
struct Transfer {
    std::size_t maxBytes = 0;
    bool overCap = false;
    std::string body;
    // The headers of the response being read; a new status line starts them again (redirects, 100).
    std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Body never grows past maxBytes, so the subtraction cannot wrap. With a cap of 100 and 90
    // bytes held, a chunk of 10 is taken and one of 11 ends the transfer.
    if (bytes > transfer->maxBytes - transfer->body.size()) {
        // Tells this stop apart from other write errors, which look the same in libcurl's result
        // code.
        transfer->overCap = true;
        return 0; // ends the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl passes one header line at a time, without a closing NUL. "Total: a:b" is stored as
// "total" and "a:b": names are lowercased for header(), and the split is at the first colon.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
    } else if (auto colon = line.find(':');
               colon != std::string_view::npos && transfer->headers.size() < 200) {
        transfer->headers.emplace_back(lower(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    // Lines that are skipped, such as the blank last one or those past 200 headers, still report
    // their full size, because any other count would abort the transfer.
    return size * count;
}

// The name must be given in lowercase, as onHeader stores it. If a header is repeated, the first
// one counts.
std::optional<std::string> header(const Transfer& transfer, std::string_view name) {
    for (const auto& [key, value] : transfer.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// Pairs the kind with a text for the user, which is given the host and not the whole address.
// ProfileStore::update takes an empty message for success, so a new kind needs a text here.
DownloadError failure(DownloadFailure kind, const std::string& host, long status = 0) {
    std::string message;
    switch (kind) {
    case DownloadFailure::badAddress:
        message = texts::kSubscriptionBadAddress;
        break;
    case DownloadFailure::unreachable:
        message = texts::subscriptionUnreachable(host);
        break;
    case DownloadFailure::tls:
        message = texts::subscriptionCertificate(host);
        break;
    case DownloadFailure::timeout:
        message = texts::subscriptionTimedOut(host);
        break;
    case DownloadFailure::tooLarge:
        message = texts::subscriptionTooLarge(host);
        break;
    case DownloadFailure::tooManyRedirects:
        message = texts::subscriptionTooManyRedirects(host);
        break;
    case DownloadFailure::insecureRedirect:
        message = texts::subscriptionInsecureRedirect(host);
        break;
    case DownloadFailure::httpStatus:
        message = texts::subscriptionHttpStatus(host, status);
        break;
    case DownloadFailure::empty:
        message = texts::subscriptionEmpty(host);
        break;
    case DownloadFailure::other:
        message = texts::subscriptionFailed(host);
        break;
    }
    return DownloadError{kind, status, std::move(message)};
}

// Sorts libcurl's codes into the few kinds the user is told about. A stop by onBody does not come
// this way, since the caller tests overCap first.
DownloadFailure failureOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return DownloadFailure::timeout;
    // Comes from CURLOPT_MAXFILESIZE_LARGE, when the server announces a body over the cap.
    case CURLE_FILESIZE_EXCEEDED:
        return DownloadFailure::tooLarge;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return DownloadFailure::tls;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return DownloadFailure::unreachable;
    // An unsupported protocol also covers a scheme that CURLOPT_PROTOCOLS_STR does not allow.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return DownloadFailure::badAddress;
    default:
        return DownloadFailure::other;
    }
}

bool isShareLink(std::string_view line) {
    const auto colon = line.find("://");
    if (colon == std::string_view::npos || colon == 0 || colon + 3 >= line.size())
        return false;
    if (!std::isalpha(static_cast<unsigned char>(line.front())))
        return false;
    return std::ranges::all_of(line.substr(0, colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// True if each non-blank line is a share link and there is at least one; empty text is therefore
// no list. Trimming also removes the carriage return of Windows line ends.
bool allShareLinks(std::string_view text) {
    bool any = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty())
            continue;
        if (!isShareLink(line))
            return false;
        any = true;
    }
    return any;
}

// Standard or URL-safe base64, padding optional, blanks and line breaks ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    // Each character adds six bits. After four of them the 24 bits are given out as three bytes:
    // "TWFu" becomes "Man".
    std::uint32_t bits = 0;
    int count = 0;
    bool padding = false;
    for (unsigned char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+' || c == '-')
            value = 62;
        else if (c == '/' || c == '_')
            value = 63;
        else if (c == '=') {
            padding = true;
            continue;
        } else if (std::isspace(c))
            continue;
        else
            return std::nullopt;
        // Once a '=' has been seen, further data makes the text invalid.
        if (padding)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xff));
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
            count = 0;
        }
    }
    // A single character left over holds six bits, too few for a byte.
    if (count == 1)
        return std::nullopt;
    // Two left over hold 12 bits: one byte and four spare bits, which are dropped. "TQ" gives
    // 1232, and 1232 >> 4 is 77, "M".
    if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xff));
    } else if (count == 3) {
        // Three left over hold 18 bits: two bytes and two spare bits. "TWE" gives "Ma".
        out.push_back(static_cast<char>((bits >> 10) & 0xff));
        out.push_back(static_cast<char>((bits >> 2) & 0xff));
    }
    return out;
}

// A query value: %XX escapes decoded, '+' a space as forms write it (unless the value keeps its '+');
// nothing for a broken escape or a control character.
std::optional<std::string> queryValue(std::string_view text, bool plusIsSpace = true) {
    std::string spaced(text);
    // Done before decoding, so that an escaped plus, %2B, remains a plus.
    if (plusIsSpace)
        std::ranges::replace(spaced, '+', ' ');
    auto value = platform::percentDecoded(spaced);
    if (!value ||
        std::ranges::any_of(*value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return value;
}

// At most `count` code points of a UTF-8 text.
std::string firstCodePoints(std::string_view text, std::size_t count) {
    // Each step takes one byte and the continuation bytes (10xxxxxx) after it, so a two-byte
    // character is kept or dropped whole. The text is not checked to be valid UTF-8; the caller
    // does that.
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
            ++at;
    }
    return std::string(text.substr(0, at));
}

// nodeListProfile writes these names unquoted into YAML, both where they are defined and where
// they are used, so a new name must be plain text that YAML needs no quotes for.
constexpr std::string_view kProvider = "订阅";
constexpr std::string_view kSelectGroup = "节点选择";
constexpr std::string_view kAutoGroup = "自动选择";
constexpr std::string_view kTestUrl = "https://www.gstatic.com/generate_204";

} // namespace

// Reads fields separated by ';'. "upload=1; download=2; total=0" gives upload 1, download 2 and no
// total. Fields that are unknown or malformed are skipped, and a repeated field takes its last
// usable value.
std::optional<SubscriptionUserinfo> parseSubscriptionUserinfo(std::string_view header) {
    SubscriptionUserinfo info;
    bool any = false;
    while (!header.empty()) {
        const auto end = header.find(';');
        // White space is dropped throughout the field and letters are lowered, so "Total = 5"
        // reads like "total=5".
        std::string field;
        for (char c : header.substr(0, end))
            if (!std::isspace(static_cast<unsigned char>(c)))
                field.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            continue;
        const auto name = std::string_view(field).substr(0, equals);
        const auto value = wholeNumber(std::string_view(field).substr(equals + 1));
        if (!value)
            continue;
        std::optional<std::int64_t>* into = name == "upload"     ? &info.upload
                                            : name == "download" ? &info.download
                                            : name == "total"    ? &info.total
                                            : name == "expire"   ? &info.expire
                                                                 : nullptr;
        if (!into)
            continue;
        // Providers send 0 for "no quota" and "never expires".
        if ((name == "total" || name == "expire") && *value == 0)
            continue;
        *into = *value;
        any = true;
    }
    // A header without one usable figure, such as "total=0" alone, counts as no information.
    return any ? std::optional(info) : std::nullopt;
}

// Accepts whole hours from 1 to 8784, the range profileFromJson also keeps to. Values outside it,
// and texts like "1.5", are ignored rather than adjusted, so the caller's default or earlier
// interval stays.
std::optional<int> parseUpdateIntervalHours(std::string_view header) {
    header = trim(header);
    int hours = 0;
    auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), hours);
    if (header.empty() || error != std::errc() || end != header.data() + header.size() || hours < 1 ||
        hours > 24 * 366)
        return std::nullopt;
    return hours;
}

std::string subscriptionHost(std::string_view address) {
    auto parts = urlParts(address);
    return parts ? parts->host : std::string("?");
}

std::expected<Downloaded, DownloadError> downloadSubscription(std::string_view address,
                                                              const DownloadOptions& options) {
    auto parts = urlParts(address);
    if (!parts)
        return std::unexpected(failure(DownloadFailure::badAddress, "?"));
    // Error texts name the host of the first address, even if a later hop fails.
    const std::string host = parts->host;
    const bool startedSecure = parts->scheme == "https";
    const Curl* lib = curl(); // loaded: urlParts needed it
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(lib->easyInit(), lib->easyCleanup);
    if (!handle)
        return std::unexpected(failure(DownloadFailure::other, host));

    // Fixed once for the whole chain: with 30 seconds allowed and 12 used by the first hop, the
    // second gets 18.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::string current(address);
    Transfer transfer;
    transfer.maxBytes = options.maxBytes;
    // Redirects are followed here rather than by the library, so that each hop is checked (scheme,
    // count) and the whole chain shares one time limit.
    for (long hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This must be caught here, because libcurl takes a timeout of 0 as no limit.
        if (left.count() <= 0)
            return std::unexpected(failure(DownloadFailure::timeout, host));
        // What a redirect answer brought must not count against the cap of the next hop or mix its
        // headers with the next ones.
        transfer.body.clear();
        transfer.headers.clear();
        transfer.overCap = false;
        CURL* c = handle.get();
        // Clears the options but keeps open connections for reuse, so the options below have to be
        // set again on each pass.
        lib->easyReset(c);
        lib->easySetopt(c, CURLOPT_URL, current.c_str());
        // After a start over https, libcurl itself refuses plain http, in addition to the test of
        // the redirect target below.
        lib->easySetopt(c, CURLOPT_PROTOCOLS_STR, startedSecure ? "https" : "http,https");
        lib->easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        lib->easySetopt(c, CURLOPT_NOSIGNAL, 1L);
        lib->easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate names the host being contacted.
        lib->easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty())
            lib->easySetopt(c, CURLOPT_CAINFO, options.caFile.c_str());
        lib->easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        lib->easySetopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(std::min(left, options.connectTimeout).count()));
        lib->easySetopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
        // Compressed answers are welcome; the cap counts what they unpack to.
        lib->easySetopt(c, CURLOPT_ACCEPT_ENCODING, "");
        // Stops early when the announced size is over the cap. onBody still has to count, because
        // a server may announce none and a compressed body grows.
        lib->easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
        lib->easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
        lib->easySetopt(c, CURLOPT_WRITEDATA, &transfer);
        lib->easySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        lib->easySetopt(c, CURLOPT_HEADERDATA, &transfer);
        const CURLcode code = lib->easyPerform(c);
        // Tested before the result code, which would report a plain write error here and end up as
        // "other".
        if (transfer.overCap)
            return std::unexpected(failure(DownloadFailure::tooLarge, host));
        if (code != CURLE_OK)
            return std::unexpected(failure(failureOf(code), host));
        long status = 0;
        lib->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            // libcurl gives the target as an absolute address, also when the server sent a
            // relative one. The string belongs to the handle, so it is copied into current before
            // the next reset.
            lib->easyGetinfo(c, CURLINFO_REDIRECT_URL, &next);
            // A 3xx answer without a target, such as 304, is reported by its status.
            if (!next)
                return std::unexpected(failure(DownloadFailure::httpStatus, host, status));
            // With a limit of 5, the redirects at hops 0 to 4 are followed and the sixth, at hop
            // 5, is refused.
            if (hop >= options.maxRedirects)
                return std::unexpected(failure(DownloadFailure::tooManyRedirects, host));
            auto target = urlParts(next);
            if (!target)
                return std::unexpected(failure(DownloadFailure::badAddress, host));
            if (startedSecure && target->scheme != "https")
                return std::unexpected(failure(DownloadFailure::insecureRedirect, host));
            current = next;
            continue;
        }
        // Other 2xx answers are refused too: 204 has no body and 206 is only a part of one.
        if (status != 200 && status != 203)
            return std::unexpected(failure(DownloadFailure::httpStatus, host, status));
        if (trim(transfer.body).empty())
            return std::unexpected(failure(DownloadFailure::empty, host));
        Downloaded result;
        result.body = std::move(transfer.body);
        // The headers are those of the final response, since earlier hops have been cleared away.
        if (auto info = header(transfer, "subscription-userinfo"))
            result.userinfo = parseSubscriptionUserinfo(*info);
        if (auto interval = header(transfer, "profile-update-interval"))
            result.updateIntervalHours = parseUpdateIntervalHours(*interval);
        return result;
    }
}

// Looks for share links in plain text first, then in base64. Whatever is neither, even an empty
// body, counts as a profile and is left to checkProfile to judge.
SubscriptionKind classifySubscription(std::string_view body) {
    if (allShareLinks(body))
        return SubscriptionKind::nodeList;
    const auto trimmed = trim(body);
    // Base64 contains no colon, while a YAML mapping needs one, so most profiles skip the
    // decoding.
    if (!trimmed.empty() && trimmed.find(':') == std::string_view::npos) {
        if (auto decoded = decodeBase64(trimmed); decoded && allShareLinks(*decoded))
            return SubscriptionKind::nodeList;
    }
    return SubscriptionKind::profile;
}

// The nodes themselves are not copied in: the profile names the address as a provider, from which
// the core loads them. The text depends on the address alone, so a later update of an untouched
// profile yields the same text and is reported as unchanged.
std::string nodeListProfile(std::string_view address) {
    // A JSON string is a YAML double-quoted scalar, so the address needs no YAML quoting rules of its own.
    const std::string url =
        nlohmann::json(std::string(address)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string provider(kProvider), select(kSelectGroup), automatic(kAutoGroup), test(kTestUrl);
    // The select group offers the automatic group, a direct connection and each node. Rules are
    // tried from the top and the first match decides, so the local ranges go direct and MATCH,
    // which takes everything else, must stay last.
    return "mode: rule\n"
           "log-level: info\n"
           "proxy-providers:\n"
           "  " +
           provider +
           ":\n"
           "    type: http\n"
           "    url: " +
           url +
           "\n"
           "    interval: 3600\n"
           "    health-check:\n"
           "      enable: true\n"
           "      url: " +
           test +
           "\n"
           "      interval: 300\n"
           "proxy-groups:\n"
           "  - name: " +
           select +
           "\n"
           "    type: select\n"
           "    proxies:\n"
           "      - " +
           automatic +
           "\n"
           "      - DIRECT\n"
           "    use:\n"
           "      - " +
           provider +
           "\n"
           "  - name: " +
           automatic +
           "\n"
           "    type: url-test\n"
           "    use:\n"
           "      - " +
           provider +
           "\n"
           "    url: " +
           test +
           "\n"
           "    interval: 300\n"
           "rules:\n"
           "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
           "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
           "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve\n"
           "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n"
           "  - IP-CIDR6,fe80::/10,DIRECT,no-resolve\n"
           "  - MATCH," +
           select + "\n";
}

std::expected<std::string, ProfileProblem> profileFromSubscription(std::string_view address,
                                                                   std::string_view body) {
    // Decided first, because the body of a node list is not stored and so needs no check as a
    // profile.
    if (classifySubscription(body) == SubscriptionKind::nodeList)
        return nodeListProfile(address);
    if (auto checked = checkProfile(body); !checked)
        return std::unexpected(checked.error());
    // The guard runs again on every start; a profile it refuses would never start, so it is not stored.
    if (auto guarded = protocol::guardControllerKeys(body); !guarded)
        return std::unexpected(ProfileProblem{guarded.error(), 0, 0, {}});
    return std::string(body);
}

std::optional<InstallConfigLink> parseInstallConfigLink(std::string_view link) {
    constexpr std::string_view prefix = "clash://install-config";
    // The prefix may be in any case. The size is compared first because a shorter link cannot
    // contain it.
    if (link.size() < prefix.size() || lower(link.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    auto rest = link.substr(prefix.size());
    if (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (!rest.starts_with('?'))
        return std::nullopt;
    rest.remove_prefix(1);
    // A '#' ends the query, so one that belongs to the address has to come as %23, just as '&' has
    // to come as %26.
    if (auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    std::optional<std::string> address;
    std::string name;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const auto pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Split at the first '=', so an address may contain more of them.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const auto key = pair.substr(0, equals);
        auto value = queryValue(pair.substr(equals + 1));
        // The first url counts and later ones are ignored, while for name the last readable one
        // wins.
        if (key == "url" && !address) {
            // '+' in an address is the provider's own, not a space.
            address = queryValue(pair.substr(equals + 1), false);
            // A broken escape in the address rejects the whole link, since a partly read address
            // would lead elsewhere.
            if (!address)
                return std::nullopt;
        } else if (key == "name" && value) {
            // Trimmed before it is cut, so leading blanks do not use up the 64 characters.
            name = firstCodePoints(trim(*value), 64);
        }
    }
    // urlParts may load libcurl here, and without the library no link is accepted.
    if (!address || !urlParts(*address) || !isValidUtf8(*address))
        return std::nullopt;
    // A name cut inside a character, or not text at all, is no name.
    if (!isValidUtf8(name))
        name.clear();
    // The name may be empty; ProfileStore::addAddress uses the host for an empty name.
    return InstallConfigLink{*address, name};
}

} // namespace vonelo::app
