#include "vonelo/helper/dns_manager.hpp"

#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/log.hpp"

#include <expected>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonelo::helper {

using nlohmann::json;

namespace {

using Servers = std::vector<std::string>;
using Backup = std::map<std::string, Servers, std::less<>>;

// The backup holds no secret: it is as readable as resolv.conf itself.
constexpr unsigned kBackupMode = 0644;

std::optional<Backup> readBackup(const std::filesystem::path& path) {
    auto text = platform::fs::readFile(path);
    if (!text)
        return std::nullopt;
    auto document = json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    Backup backup;
    for (const auto& [id, list] : document.items()) {
        if (!list.is_array())
            return std::nullopt;
        Servers servers;
        for (const auto& server : list) {
            if (!server.is_string())
                return std::nullopt;
            servers.push_back(server.get<std::string>());
        }
        backup.emplace(id, std::move(servers));
    }
    return backup;
}

// The service's manually configured servers; empty when it has none or they are not
// a list of strings.
Servers configuredServers(NetworkService& service) {
    auto* protocol = service.dnsProtocol();
    if (!protocol)
        return {};
    auto configuration = protocol->configuration();
    if (!configuration)
        return {};
    return serverAddresses(*configuration).value_or(Servers{});
}

// Keeps the first backup: it holds the servers from before the first takeover that
// no restore has undone yet. An error when a new backup cannot be written; the caller
// must then change nothing, or the user's own servers would be lost for good.
platform::fs::Result writeBackupIfAbsent(const std::filesystem::path& path,
                                         const std::vector<NetworkService*>& selected) {
    if (readBackup(path))
        return {};
    json backup = json::object();
    for (auto* service : selected) {
        auto id = service->serviceID();
        if (!id)
            continue;
        backup[*id] = configuredServers(*service);
    }
    std::string text;
    try {
        text = backup.dump();
    } catch (const json::exception&) {
        return std::unexpected(std::string("a server address to back up is not valid UTF-8"));
    }
    return platform::fs::writeAtomically(path, text, kBackupMode);
}

void setServers(const Servers& servers, NetworkService& service) {
    if (!service.dnsProtocol())
        service.addDNSProtocol();
    auto* protocol = service.dnsProtocol();
    if (!protocol)
        return;
    auto configuration = protocol->configuration().value_or(json::object());
    if (!configuration.is_object())
        configuration = json::object();
    if (servers.empty())
        configuration.erase(kDNSServerAddresses);
    else
        configuration[kDNSServerAddresses] = servers;
    protocol->setConfiguration(configuration);
}

bool isSelected(const NetworkService& service) {
    return service.enabled() && service.interfaceName().has_value();
}

using Failure = std::unexpected<std::string>;

// One locked editing session: every way out releases the lock that was taken.
class Session {
  public:
    Session(const PreferencesFactory& factory, EditPurpose purpose)
        : preferences_(factory ? factory() : nullptr) {
        if (!preferences_)
            return;
        preferences_->setPurpose(purpose);
        locked_ = preferences_->lock();
    }
    ~Session() {
        if (locked_)
            preferences_->unlock();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The current set's services; why not when the handle, lock, set or list failed.
    std::expected<std::vector<NetworkService*>, std::string> services() {
        if (!preferences_)
            return Failure("cannot open the network preferences");
        if (!locked_)
            return Failure(withReason("cannot lock the network preferences"));
        auto* set = preferences_->currentSet();
        if (!set)
            return Failure(withReason("there is no current network set"));
        auto services = set->services();
        if (!services)
            return Failure(withReason("cannot list the network services"));
        return *services;
    }

    std::expected<void, std::string> commitAndApply() {
        if (!preferences_->commitChanges())
            return Failure(withReason("cannot commit the changes"));
        if (!preferences_->applyChanges())
            return Failure(withReason("cannot apply the changes"));
        return {};
    }

  private:
    std::string withReason(std::string what) const {
        auto reason = preferences_->failureReason();
        if (!reason.empty())
            what += ": " + reason;
        return what;
    }

    std::unique_ptr<NetworkPreferences> preferences_;
    bool locked_ = false;
};

} // namespace

DNSManager::DNSManager(std::filesystem::path backupURL, PreferencesFactory preferences, CacheFlusher flush)
    : backupURL_(std::move(backupURL)), preferences_(std::move(preferences)), flush_(std::move(flush)) {}

bool DNSManager::takeOver(std::string_view address) {
    auto edit = [&]() -> std::expected<std::size_t, std::string> {
        Session session(preferences_, EditPurpose::takeOver);
        auto services = session.services();
        if (!services)
            return Failure(services.error());
        std::vector<NetworkService*> selected;
        for (auto* service : *services)
            if (isSelected(*service))
                selected.push_back(service);
        if (auto written = writeBackupIfAbsent(backupURL_, selected); !written)
            return Failure("cannot back up the servers: " + written.error());
        const Servers servers{std::string(address)};
        for (auto* service : selected)
            setServers(servers, *service);
        if (auto done = session.commitAndApply(); !done)
            return Failure(done.error());
        return selected.size();
    };
    auto count = edit();
    if (!count) {
        platform::log::write("VoneloHelper DNS override failed: " + count.error());
        return false;
    }
    if (flush_)
        flush_();
    platform::log::write("VoneloHelper DNS overridden for " + std::to_string(*count) + " services");
    return true;
}

void DNSManager::restore() {
    auto backup = readBackup(backupURL_);
    if (!backup)
        return;
    auto edit = [&]() -> bool {
        Session session(preferences_, EditPurpose::restore);
        auto services = session.services();
        if (!services)
            return false;
        // Every service with a member gets its servers back, selected or not: one
        // disabled since the takeover would otherwise keep the core's address for good.
        for (auto* service : *services) {
            const Servers* servers = nullptr;
            if (auto id = service->serviceID(); id && backup->contains(*id))
                servers = &backup->find(*id)->second;
            else if (auto name = service->name(); name && backup->contains(*name))
                servers = &backup->find(*name)->second;
            if (servers)
                setServers(*servers, *service);
        }
        return session.commitAndApply().has_value();
    };
    if (!edit()) {
        platform::log::write("VoneloHelper DNS restore failed, backup kept");
        return;
    }
    (void)platform::fs::removeItem(backupURL_);
    if (flush_)
        flush_();
    platform::log::write("VoneloHelper DNS restored");
}

} // namespace vonelo::helper
