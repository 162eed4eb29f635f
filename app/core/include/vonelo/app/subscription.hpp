#pragma once

// Subscriptions as providers hand them out: an address the app downloads itself, as the user, never in
// the helper. What comes back is untrusted: it is capped in size, must arrive over verified TLS (or plain
// HTTP where the user gave such an address, never by a redirect from HTTPS), and passes the same check a
// pasted profile does before anything is stored. The address carries the user's token, so nothing here
// puts it in a message: errors name the host only.

#include "vonelo/app/profile_check.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// What the core itself sends when it fetches a provider ("clash.meta/<version>"): providers choose the
// format of their answer by it, and answer this one with a full profile for the core.
inline constexpr std::string_view subscriptionUserAgent = "clash.meta";

// The provider's `Subscription-Userinfo` header: bytes uploaded and downloaded, the quota, and the
// expiry as Unix seconds. A field the header leaves out (or gives as 0 for total/expire) is absent.
struct SubscriptionUserinfo {
    std::optional<std::int64_t> upload;
    std::optional<std::int64_t> download;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> expire;

    bool operator==(const SubscriptionUserinfo&) const = default;
};

// "upload=1; download=2; total=3; expire=4", in any order and case, blanks anywhere; unknown fields and
// fields whose value is not a whole number are skipped. Nothing when no field is left.
std::optional<SubscriptionUserinfo> parseSubscriptionUserinfo(std::string_view header);

// The `profile-update-interval` header: whole hours, 1 to a year. Nothing for anything else.
std::optional<int> parseUpdateIntervalHours(std::string_view header);

// The host of an address, for messages and logs; "?" when the address has none.
std::string subscriptionHost(std::string_view address);

struct DownloadOptions {
    // The whole transfer, redirects included, and the connection alone.
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connectTimeout{10000};
    // Larger than any real profile: a profile the page would refuse as a file is refused here too.
    std::size_t maxBytes = 8 * 1024 * 1024;
    long maxRedirects = 5;
    // Certificates to trust instead of the system's (tests); empty for the system's.
    std::filesystem::path caFile;
    std::string userAgent = std::string(subscriptionUserAgent);
};

struct Downloaded {
    std::string body;
    std::optional<SubscriptionUserinfo> userinfo;
    std::optional<int> updateIntervalHours;
};

enum class DownloadFailure {
    badAddress,
    unreachable,
    tls,
    timeout,
    tooLarge,
    tooManyRedirects,
    insecureRedirect,
    httpStatus,
    empty,
    other,
};

struct DownloadError {
    DownloadFailure kind = DownloadFailure::other;
    // The HTTP status for httpStatus, else 0.
    long status = 0;
    // In the user's words; names the host, never the address.
    std::string message;
};

// GET of `address` (http or https). Follows at most maxRedirects redirects, only to https once the
// address is https; the answer's headers are those of the last response.
std::expected<Downloaded, DownloadError> downloadSubscription(std::string_view address,
                                                              const DownloadOptions& options = {});

// What a downloaded subscription becomes.
enum class SubscriptionKind {
    // A whole profile (groups and rules included): stored as it came.
    profile,
    // A list of nodes (share links, or such a list in base64): the core fetches it as a proxy provider
    // inside a profile of our own.
    nodeList,
};

SubscriptionKind classifySubscription(std::string_view body);

// The profile for a node list at `address`: the provider "订阅" that the core downloads and refreshes,
// a group to choose from it, an automatic group, and rules that keep private networks direct. The same
// profile the page makes from an address today.
std::string nodeListProfile(std::string_view address);

// The profile text to store for a downloaded subscription: the body itself when it is a whole profile
// that passes the checks a pasted one does (UTF-8, one YAML mapping, nesting, the controller guard),
// the wrapping of nodeListProfile otherwise.
std::expected<std::string, ProfileProblem> profileFromSubscription(std::string_view address,
                                                                   std::string_view body);

// A one-click import link from a provider's site: clash://install-config?url=<address>&name=<name>, the
// values percent-encoded. Only the address is required, and only an http or https one is taken; the name is
// cut to 64 characters. Nothing for anything else.
struct InstallConfigLink {
    std::string address;
    std::string name;

    bool operator==(const InstallConfigLink&) const = default;
};
std::optional<InstallConfigLink> parseInstallConfigLink(std::string_view link);

} // namespace vonelo::app
