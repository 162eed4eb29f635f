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

// The servers a service lists while a takeover to `address` is in effect.
bool pointsAt(const Servers& servers, std::string_view address) {
    return servers.size() == 1 && servers.front() == address;
}

// What the backup is to hold before the services change. A member (matched by id, then by
// name, as the restore matches) is kept only while its service still lists the core's
// address alone: then it holds the servers from before the takeover still in effect, which a
// second takeover must not overwrite with the core's. Any other selected service has servers
// of its own now (a backup that outlived its restore, a network joined since), and those are
// what a restore must give back. Members of services not selected stay: the restore gives
// them back only where the core's address is still set. Nothing when the backup file already
// holds exactly that.
std::optional<json> backupFor(const std::optional<Backup>& existing,
                              const std::vector<NetworkService*>& selected,
                              const std::function<bool(const Servers&)>& isTakeOver) {
    json backup = json::object();
    if (existing)
        for (const auto& [id, servers] : *existing)
            backup[id] = servers;
    for (auto* service : selected) {
        auto id = service->serviceID();
        if (!id)
            continue;
        auto servers = configuredServers(*service);
        if (isTakeOver(servers)) {
            auto name = service->name();
            if (existing && (existing->contains(*id) || (name && existing->contains(*name))))
                continue;
            // The core's own address is never backed up: given back, it would leave the
            // service on a core that no longer runs.
            servers.clear();
        }
        backup[*id] = std::move(servers);
    }
    if (existing) {
        json kept = json::object();
        for (const auto& [id, servers] : *existing)
            kept[id] = servers;
        if (kept == backup)
            return std::nullopt;
    }
    return backup;
}

// An error when the backup cannot be written; the caller must then change nothing, or the
// user's own servers would be lost for good.
platform::fs::Result writeBackup(const std::filesystem::path& path,
                                 const std::vector<NetworkService*>& selected,
                                 const std::function<bool(const Servers&)>& isTakeOver) {
    auto backup = backupFor(readBackup(path), selected, isTakeOver);
    if (!backup)
        return {};
    std::string text;
    try {
        text = backup->dump();
    } catch (const json::exception&) {
        return std::unexpected(std::string("a server address to back up is not valid UTF-8"));
    }
    return platform::fs::writeAtomically(path, text, kBackupMode);
}

// False when the backend cannot give the service a DNS protocol or cannot store the list: the service then
// keeps the servers it had, which a takeover must not report as taken over.
bool setServers(const Servers& servers, NetworkService& service) {
    if (!service.dnsProtocol() && !service.addDNSProtocol())
        return false;
    auto* protocol = service.dnsProtocol();
    if (!protocol)
        return false;
    auto configuration = protocol->configuration().value_or(json::object());
    if (!configuration.is_object())
        configuration = json::object();
    if (servers.empty())
        configuration.erase(kDNSServerAddresses);
    else
        configuration[kDNSServerAddresses] = servers;
    return protocol->setConfiguration(configuration);
}

std::string describe(const NetworkService& service) {
    return service.name().value_or(service.serviceID().value_or("a service without a name"));
}

bool isSelected(const NetworkService& service) {
    return service.enabled() && service.interfaceName().has_value();
}

using Failure = std::unexpected<std::string>;

// One locked editing session: every way out releases the lock that was taken.
class Session {
  public:
    Session(const PreferencesFactory& factory, EditPurpose purpose, const std::string& coreInterface)
        : preferences_(factory ? factory() : nullptr) {
        if (!preferences_)
            return;
        preferences_->setPurpose(purpose);
        if (!coreInterface.empty())
            preferences_->setCoreInterface(coreInterface);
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

    std::string takeOverTarget() const {
        return preferences_ ? preferences_->takeOverTarget() : std::string();
    }

    std::expected<void, std::string> commitAndApply() {
        if (!preferences_->commitChanges())
            return Failure(withReason("cannot commit the changes"));
        if (!preferences_->applyChanges())
            return Failure(withReason("cannot apply the changes"));
        return {};
    }

    std::string withReason(std::string what) const {
        auto reason = preferences_->failureReason();
        if (!reason.empty())
            what += ": " + reason;
        return what;
    }

  private:
    std::unique_ptr<NetworkPreferences> preferences_;
    bool locked_ = false;
};

} // namespace

DNSManager::DNSManager(std::filesystem::path backupURL, PreferencesFactory preferences, CacheFlusher flush,
                       std::string coreAddress)
    : backupURL_(std::move(backupURL)), preferences_(std::move(preferences)), flush_(std::move(flush)),
      coreAddress_(std::move(coreAddress)) {}

bool DNSManager::pointsAtCore(const std::vector<std::string>& servers) const {
    return pointsAt(servers, coreAddress_);
}

bool DNSManager::takeOver(std::string_view address, std::string_view coreInterface) {
    if (!coreInterface.empty())
        coreInterface_ = coreInterface;
    std::string target;
    auto edit = [&]() -> std::expected<std::size_t, std::string> {
        Session session(preferences_, EditPurpose::takeOver, coreInterface_);
        auto services = session.services();
        if (!services)
            return Failure(services.error());
        std::vector<NetworkService*> selected;
        for (auto* service : *services)
            if (isSelected(*service))
                selected.push_back(service);
        auto isTakeOver = [&](const Servers& servers) {
            return pointsAtCore(servers) || pointsAt(servers, address);
        };
        if (auto written = writeBackup(backupURL_, selected, isTakeOver); !written)
            return Failure("cannot back up the servers: " + written.error());
        const Servers servers{std::string(address)};
        // Nothing is committed when one service cannot take the address.
        for (auto* service : selected)
            if (!setServers(servers, *service))
                return Failure(session.withReason("cannot set the servers of " + describe(*service)));
        if (auto done = session.commitAndApply(); !done)
            return Failure(done.error());
        // From now on the services point at this address: a restore, even by the next
        // helper after a crash, looks for it.
        coreAddress_ = address;
        target = session.takeOverTarget();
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
    if (!target.empty())
        platform::log::write("VoneloHelper DNS backend: " + target);
    return true;
}

void DNSManager::restore() {
    auto backup = readBackup(backupURL_);
    if (!backup)
        return;
    auto edit = [&]() -> bool {
        Session session(preferences_, EditPurpose::restore, coreInterface_);
        auto services = session.services();
        if (!services)
            return false;
        // Every service with a member gets its servers back, selected or not: one
        // disabled since the takeover would otherwise keep the core's address for good.
        // Only while it still lists the core's address alone, though: servers someone
        // else set meanwhile (a network joined while connected, DHCP, another manager)
        // are newer than the backup, and an empty member must not take them away.
        // A service that cannot take its servers back keeps the backup for the next attempt; the others
        // get theirs now.
        bool allGiven = true;
        for (auto* service : *services) {
            if (!pointsAtCore(configuredServers(*service)))
                continue;
            const Servers* servers = nullptr;
            if (auto id = service->serviceID(); id && backup->contains(*id))
                servers = &backup->find(*id)->second;
            else if (auto name = service->name(); name && backup->contains(*name))
                servers = &backup->find(*name)->second;
            if (servers && !setServers(*servers, *service))
                allGiven = false;
        }
        return session.commitAndApply().has_value() && allGiven;
    };
    if (!edit()) {
        platform::log::write("VoneloHelper DNS restore failed, backup kept");
        return;
    }
    auto removed = platform::fs::removeItem(backupURL_);
    if (flush_)
        flush_();
    // A backup left behind is harmless to the next takeover (its members count only
    // while their services point at the core), but whoever reads the log must know the
    // restore did not finish as it should.
    if (!removed) {
        platform::log::write("VoneloHelper DNS servers given back, but the backup could not be removed: " +
                             removed.error());
        return;
    }
    platform::log::write("VoneloHelper DNS restored");
}

} // namespace vonelo::helper
