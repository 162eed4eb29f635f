/*
 * Turns a backend name into the factory for one of three ways to edit DNS settings:
 * systemd-resolved, NetworkManager or a resolv.conf file. An empty name or "auto" is first
 * replaced by what detection finds on this machine and then handled like a name given outright. A
 * name that matches nothing comes back as an error text for the caller to show.
 */
#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_manager_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"
#include "vonelo/helper/resolved_preferences.hpp"

namespace vonelo::helper {

namespace {

using Made = std::expected<PreferencesFactory, std::string>;

// The text after "name:" when `backend` is "name" or "name:ARGUMENT"; nothing for
// another name.
std::optional<std::string_view> argumentOf(std::string_view backend, std::string_view name) {
    if (!backend.starts_with(name))
        return std::nullopt;
    backend.remove_prefix(name.size());
    // Plain "resolvconf" ends here with an empty argument, which is a match; "resolvconf:/tmp/x"
    // goes on to give "/tmp/x", and "resolvconfig" fails the next test because 'i' is not ':'.
    if (backend.empty())
        return backend;
    if (backend.front() != ':')
        return std::nullopt;
    backend.remove_prefix(1);
    return backend;
}

// Where DNS settings are kept on this machine, best first.
struct Candidate {
    std::string_view backend;
    bool (*inUse)();
};

bool always() {
    return true;
}

bool resolvedInUse() {
    return resolvedManagesDNS();
}

// The "resolvconf" entry accepts every machine, so it has to stay last: an entry after it would
// not be reached.
constexpr Candidate kDetectionOrder[] = {
    {"resolved", resolvedInUse},
    {"networkmanager", networkManagerManagesDNS},
    {"resolvconf", always},
};

} // namespace

std::string detectDNSBackend() {
    for (const auto& candidate : kDetectionOrder)
        if (candidate.inUse && candidate.inUse())
            return std::string(candidate.backend);
    return "resolvconf";
}

Made makePreferences(std::string_view backend) {
    if (backend.empty() || backend == "auto")
        return makePreferences(detectDNSBackend());
    if (auto path = argumentOf(backend, "resolvconf")) {
        if (backend.ends_with(':'))
            return std::unexpected(
                std::string("the DNS backend “resolvconf:” needs a file: resolvconf:PATH"));
        std::filesystem::path file = path->empty() ? kSystemResolvConf : std::filesystem::path(*path);
        return resolvConfPreferences(file, resolvConfLockFile(file));
    }
    if (backend == "networkmanager")
        return networkManagerPreferences();
    if (backend == "resolved")
        return resolvedPreferences();
    return std::unexpected("unknown DNS backend “" + std::string(backend) + "”");
}

} // namespace vonelo::helper
