#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/memory_preferences.hpp"
#include "vonelo/helper/network_manager_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"

namespace vonelo::helper {

namespace {

using Made = std::expected<PreferencesFactory, std::string>;

// The text after "name:" when `backend` is "name" or "name:ARGUMENT"; nothing for
// another name.
std::optional<std::string_view> argumentOf(std::string_view backend, std::string_view name) {
    if (!backend.starts_with(name))
        return std::nullopt;
    backend.remove_prefix(name.size());
    if (backend.empty())
        return backend;
    if (backend.front() != ':')
        return std::nullopt;
    backend.remove_prefix(1);
    return backend;
}

Made notAvailable(std::string_view name) {
    return std::unexpected("the DNS backend “" + std::string(name) + "” is not available yet");
}

// Where DNS settings are kept on this machine, best first. A candidate without a
// probe cannot be detected (its backend is not built yet).
struct Candidate {
    std::string_view backend;
    bool (*inUse)();
};

bool always() {
    return true;
}

constexpr Candidate kDetectionOrder[] = {
    {"resolved", nullptr},
    {"networkmanager", networkManagerManagesDNS},
    {"resolvconf", always},
};

} // namespace

Made makePreferences(std::string_view backend) {
    if (backend.empty()) {
        for (const auto& candidate : kDetectionOrder)
            if (candidate.inUse && candidate.inUse())
                return makePreferences(candidate.backend);
        return std::unexpected(std::string("no DNS backend found"));
    }
    if (auto file = argumentOf(backend, "memory")) {
        if (file->empty())
            return std::unexpected(std::string("the DNS backend “memory” needs a file: memory:FILE"));
        return MemoryStore::persisted(std::filesystem::path(*file))->factory();
    }
    if (auto path = argumentOf(backend, "resolvconf")) {
        if (backend.ends_with(':'))
            return std::unexpected(
                std::string("the DNS backend “resolvconf:” needs a file: resolvconf:PATH"));
        std::filesystem::path file = path->empty() ? kSystemResolvConf : std::filesystem::path(*path);
        return resolvConfPreferences(file, resolvConfLockFile(file));
    }
    if (backend == "networkmanager")
        return networkManagerPreferences();
    for (std::string_view reserved : {"resolved"})
        if (backend == reserved)
            return notAvailable(reserved);
    return std::unexpected("unknown DNS backend “" + std::string(backend) + "”");
}

} // namespace vonelo::helper
