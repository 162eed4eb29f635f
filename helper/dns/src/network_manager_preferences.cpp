/*
 * Edits the DNS servers of NetworkManager's active connections through the connections applied to
 * their devices; the saved profiles are only read. Data moves in stages: services() lists the
 * connections, setConfiguration() records new servers in memory, commitChanges() works out what
 * each connection is to hold, and applyChanges() sends it with Reapply. The stages depend on that
 * order, since an apply without a commit has nothing pending. A private state file carries each
 * connection's ignore-auto-dns from before the takeover to the restore, which may run in another
 * process.
 */
#include "vonelo/helper/network_manager_preferences.hpp"

#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/unique_fd.hpp"

#include "network_manager_settings.hpp"
#include "private_files.hpp"
#include "system_bus.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace vonelo::helper {

using nlohmann::json;

namespace {

using namespace network_manager;

constexpr const char* kBusName = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kDnsManagerPath = "/org/freedesktop/NetworkManager/DnsManager";
constexpr const char* kDnsManagerInterface = "org.freedesktop.NetworkManager.DnsManager";

// NMDeviceState and NMDeviceType values.
constexpr std::uint32_t kDeviceActivated = 100;
constexpr std::uint32_t kDeviceLoopback = 32;
// NMActivationStateFlags: a connection NetworkManager only mirrors from a device someone
// else configured (the core's own TUN device, say).
constexpr std::uint32_t kActivationExternal = 0x80;

// Only the helper reads the state back, and it must never take one someone else wrote.
constexpr mode_t kStateMode = 0600;

using Failure = std::unexpected<std::string>;

using bus::Bus;
using bus::BusError;
using bus::hasOwner;
using bus::Message;
using bus::openSystemBus;

// The property's value, with the reply entered into its variant.
std::expected<Message, std::string> property(sd_bus* bus, const std::string& path, const char* interface,
                                             const char* name, const char* type) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus, kBusName, path.c_str(), interface, name, error.get(), &raw, type);
    Message reply(raw);
    if (r < 0)
        return Failure(error.describe(r));
    return reply;
}

std::expected<std::string, std::string> stringProperty(sd_bus* bus, const std::string& path,
                                                       const char* interface, const char* name,
                                                       char type = 's') {
    // Strings ('s') and object paths ('o') are both read as a char pointer, so one function serves
    // both; the same type has to be passed as a signature string to ask for the property.
    const char signature[] = {type, '\0'};
    auto reply = property(bus, path, interface, name, signature);
    if (!reply)
        return Failure(reply.error());
    const char* value = nullptr;
    if (sd_bus_message_read_basic(reply->get(), type, &value) < 0 || !value)
        return Failure(std::string("malformed ") + name);
    // The pointer belongs to the reply, which goes away on return, so the text is copied out here.
    return std::string(value);
}

std::expected<std::uint32_t, std::string> uintProperty(sd_bus* bus, const std::string& path,
                                                       const char* interface, const char* name) {
    auto reply = property(bus, path, interface, name, "u");
    if (!reply)
        return Failure(reply.error());
    std::uint32_t value = 0;
    if (sd_bus_message_read_basic(reply->get(), 'u', &value) < 0)
        return Failure(std::string("malformed ") + name);
    return value;
}

std::expected<std::vector<std::string>, std::string> pathsProperty(sd_bus* bus, const std::string& path,
                                                                   const char* interface, const char* name) {
    auto reply = property(bus, path, interface, name, "ao");
    if (!reply)
        return Failure(reply.error());
    std::vector<std::string> paths;
    int r = sd_bus_message_enter_container(reply->get(), 'a', "o");
    const char* item = nullptr;
    // Reading gives a positive result for an item, 0 at the end of the array and a negative one on
    // an error. A negative result, from here or from entering the array, is therefore still in r
    // after the loop, while a normal end or an empty list leaves it at 0 or above.
    while (r >= 0 && (r = sd_bus_message_read_basic(reply->get(), 'o', &item)) > 0)
        paths.emplace_back(item);
    if (r < 0)
        return Failure(std::string("malformed ") + name);
    return paths;
}

// A device's applied connection: the message it came in (kept to copy from) and what
// it says about DNS.
struct Applied {
    // Kept whole because Reapply takes the complete settings: the edited call is copied from this
    // message, so that settings unrelated to DNS go back as they came.
    Message message;
    // Goes back with Reapply, which NetworkManager refuses when the applied connection has changed
    // since this version.
    std::uint64_t version = 0;
    Settings settings;
};

std::expected<Applied, std::string> appliedConnection(sd_bus* bus, const std::string& device,
                                                      BusError& error) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, kBusName, device.c_str(), kDeviceInterface, "GetAppliedConnection",
                               error.get(), &raw, "u", std::uint32_t{0});
    // The message is owned from here on, also on the error returns; raw stays usable below because
    // applied keeps it alive.
    Applied applied{Message(raw), 0, {}};
    if (r < 0)
        return Failure(error.describe(r));
    // The settings come before the version in the reply, so the order of the two reads is fixed.
    // Both move the message's read position, which is why reapply() rewinds it before copying.
    if (readSettings(raw, applied.settings) < 0 || sd_bus_message_read_basic(raw, 't', &applied.version) < 0)
        return Failure(std::string("malformed applied connection"));
    return applied;
}

// The saved profile's settings.
std::expected<Settings, std::string> savedSettings(sd_bus* bus, const std::string& connection) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, kBusName, connection.c_str(), kSettingsInterface, "GetSettings",
                               error.get(), &raw, "");
    Message reply(raw);
    if (r < 0)
        return Failure(error.describe(r));
    Settings settings;
    if (readSettings(raw, settings) < 0)
        return Failure(std::string("malformed connection settings"));
    return settings;
}

// ---- the backend ----

class Preferences;

class ConnectionService;

// Holds no servers of its own: reads and writes go straight to the service's list. A configuration
// read back after a write therefore shows the new servers although NetworkManager has not been
// told yet.
class ConnectionDNS final : public DNSProtocol {
  public:
    explicit ConnectionDNS(ConnectionService& service) : service_(service) {}
    std::optional<json> configuration() const override;
    bool setConfiguration(const json& configuration) override;

  private:
    ConnectionService& service_;
};

// One active connection together with the device it is active on. The server list starts as what
// the applied connection holds and changes only through setServers(), which also marks the service
// as edited; the applied settings stay untouched beside it, so that the commit can compare the
// two.
class ConnectionService final : public NetworkService {
  public:
    ConnectionService(Preferences& owner, std::string uuid, std::string id, std::string connectionPath,
                      std::string devicePath, std::string interface, bool activated, Applied applied)
        : owner_(owner), uuid_(std::move(uuid)), id_(std::move(id)),
          connectionPath_(std::move(connectionPath)), devicePath_(std::move(devicePath)),
          interface_(std::move(interface)), activated_(activated), applied_(std::move(applied)), dns_(*this) {
        for (auto family : kFamilies)
            for (const auto& server : applied_.settings[family].servers)
                servers_.push_back(server);
    }

    std::optional<std::string> serviceID() const override { return uuid_; }
    std::optional<std::string> name() const override { return id_; }
    // Reflects the device's state when it was listed. A connection still coming up is in the list
    // but not enabled, so a takeover passes over it while a restore can still give it its servers
    // back.
    bool enabled() const override { return activated_; }
    std::optional<std::string> interfaceName() const override {
        if (interface_.empty())
            return std::nullopt;
        return interface_;
    }
    DNSProtocol* dnsProtocol() override { return &dns_; }
    // Nothing to add, because dnsProtocol() gives an object for every connection.
    bool addDNSProtocol() override { return false; }

    const std::vector<std::string>& servers() const { return servers_; }
    bool setServers(std::vector<std::string> servers);

    const std::string& uuid() const { return uuid_; }
    const std::string& connectionPath() const { return connectionPath_; }
    const std::string& devicePath() const { return devicePath_; }
    const std::string& interface() const { return interface_; }
    bool edited() const { return edited_; }
    Applied& applied() { return applied_; }
    // Swaps in a newer applied connection and its version but leaves the edited server list alone,
    // so a retry still aims at the same servers.
    void replaceApplied(Applied applied) { applied_ = std::move(applied); }

  private:
    Preferences& owner_;
    std::string uuid_;
    std::string id_;
    std::string connectionPath_;
    std::string devicePath_;
    std::string interface_;
    bool activated_;
    Applied applied_;
    // Refers back to the service that contains it. The services therefore live behind unique_ptr:
    // if they were stored directly in a vector, moving them as it grows would leave this reference
    // on the old object.
    ConnectionDNS dns_;
    // Both address families in one list; targetFor() tells them apart again by looking at each
    // address.
    std::vector<std::string> servers_;
    bool edited_ = false;
};

std::optional<json> ConnectionDNS::configuration() const {
    return serverConfiguration(service_.servers());
}

// Only the server list is kept in a connection; other keys are not stored.
bool ConnectionDNS::setConfiguration(const json& configuration) {
    auto servers = serverAddresses(configuration);
    return servers && service_.setServers(std::move(*servers));
}

// One editing handle. It owns the bus connection and the services, so the pointers services()
// hands out are good only as long as the handle lives.
class Preferences final : public LockedPreferences {
  public:
    Preferences(std::filesystem::path stateFile, std::filesystem::path lockFile)
        : LockedPreferences(std::move(lockFile)), stateFile_(std::move(stateFile)) {}

    std::optional<std::vector<NetworkService*>> services() override {
        // Listing happens once per handle. A second call returns the same objects, so edits made
        // in between are not lost; a listing that failed is tried again by the next call.
        if (!listed_ && !list())
            return std::nullopt;
        std::vector<NetworkService*> services;
        for (auto& service : services_)
            services.push_back(service.get());
        return services;
    }

    bool commitChanges() override;
    bool applyChanges() override;

    using LockedPreferences::fail;
    // A server list that cannot be stored fails the commit: leaving that connection as it
    // is would let its own servers go on answering under the takeover.
    bool reject(std::string reason) {
        // Stays set for the rest of the handle's life, so the commit fails even when the caller
        // went on to other services after the refused list.
        rejected_ = true;
        return fail(std::move(reason));
    }

  private:
    bool list();
    std::optional<Target> targetFor(ConnectionService& service, const json& state);
    std::optional<std::string> reapply(ConnectionService& service, const Target& target);

    std::filesystem::path stateFile_;
    Bus bus_;
    bool listed_ = false;
    std::vector<std::unique_ptr<ConnectionService>> services_;
    // What each edited connection is to hold, worked out by the commit for the apply.
    std::vector<std::pair<ConnectionService*, Target>> pending_;
    bool rejected_ = false;
};

bool ConnectionService::setServers(std::vector<std::string> servers) {
    // Every address is checked before the list is replaced, so a refused list leaves the service
    // as it was. An empty list passes and clears the servers. Text that is not an IP address is
    // only noticed later, when reapply() builds the call.
    for (const auto& server : servers)
        if (server.empty() || server.find('\0') != std::string::npos)
            return owner_.reject("“" + server + "” is not a DNS server address");
    servers_ = std::move(servers);
    edited_ = true;
    return true;
}

bool Preferences::list() {
    if (!bus_) {
        auto bus = openSystemBus();
        if (!bus)
            return fail(bus.error());
        bus_ = std::move(*bus);
    }
    // Asked before any property is read, so that a NetworkManager that is not running is reported
    // in plain words instead of as a bus error.
    auto running = hasOwner(bus_.get(), kBusName);
    if (!running)
        return fail(running.error());
    if (!*running)
        return fail("NetworkManager is not running");
    auto active = pathsProperty(bus_.get(), kManagerPath, kManagerInterface, "ActiveConnections");
    if (!active)
        return fail("cannot list NetworkManager's active connections: " + active.error());

    // A connection that goes away while it is being read is simply not listed.
    for (const auto& path : *active) {
        auto devices = pathsProperty(bus_.get(), path, kActiveInterface, "Devices");
        auto uuid = stringProperty(bus_.get(), path, kActiveInterface, "Uuid");
        auto id = stringProperty(bus_.get(), path, kActiveInterface, "Id");
        auto connection = stringProperty(bus_.get(), path, kActiveInterface, "Connection", 'o');
        auto flags = uintProperty(bus_.get(), path, kActiveInterface, "StateFlags");
        // The UUID must not be empty because it is the service's id and its key in the state file.
        // The flags are a bit set: 0x84 & 0x80 leaves 0x80 and the connection is skipped, while
        // 0x04 & 0x80 leaves 0 and it is kept.
        if (!devices || !uuid || !id || !connection || !flags || uuid->empty() ||
            (*flags & kActivationExternal) != 0)
            continue;
        for (const auto& device : *devices) {
            // A plugin VPN lists the device of the connection it runs over, whose
            // applied connection is that other one.
            auto owner = stringProperty(bus_.get(), device, kDeviceInterface, "ActiveConnection", 'o');
            if (!owner || *owner != path)
                continue;
            auto type = uintProperty(bus_.get(), device, kDeviceInterface, "DeviceType");
            auto state = uintProperty(bus_.get(), device, kDeviceInterface, "State");
            auto ipInterface = stringProperty(bus_.get(), device, kDeviceInterface, "IpInterface");
            auto interface = stringProperty(bus_.get(), device, kDeviceInterface, "Interface");
            // From here on the device is known to be this connection's own, so the loop ends
            // instead of trying the next one. An active connection thus gives at most one service.
            if (!type || !state || *type == kDeviceLoopback)
                break;
            BusError error;
            auto applied = appliedConnection(bus_.get(), device, error);
            if (!applied || (!applied->settings.ipv4.present && !applied->settings.ipv6.present))
                break;
            // The IP interface comes first because it is the one that carries the addresses; on a
            // mobile modem it can differ from the control device, for instance wwan0 beside
            // cdc-wdm0. When neither name can be read the service has no interface name, and a
            // takeover does not select it.
            std::string name = ipInterface && !ipInterface->empty() ? *ipInterface
                               : interface                          ? *interface
                                                                    : std::string();
            services_.push_back(std::make_unique<ConnectionService>(*this, *uuid, *id, *connection, device,
                                                                    name, *state == kDeviceActivated,
                                                                    std::move(*applied)));
            break;
        }
    }
    listed_ = true;
    return true;
}

// The state file's content; an empty object when there is none or it is not one this
// process could have written.
json readState(const std::filesystem::path& path) {
    auto text = readPrivateFile(path);
    if (!text)
        return json::object();
    auto state = json::parse(*text, nullptr, false);
    if (state.is_discarded() || !state.is_object())
        return json::object();
    return state;
}

// ignore-auto-dns as the state file holds it for the connection and family.
std::optional<bool> keptIgnoreAutoDNS(const json& state, const std::string& uuid, Family family) {
    auto connection = state.find(uuid);
    // The file holds {UUID: {GROUP: {"ignore-auto-dns": true or false}}}. A level that is absent
    // or of another type counts as not kept, which sends a restore to the saved profile instead of
    // failing it.
    if (connection == state.end() || !connection->is_object())
        return std::nullopt;
    auto group = connection->find(groupName(family));
    if (group == connection->end() || !group->is_object())
        return std::nullopt;
    auto value = group->find("ignore-auto-dns");
    if (value == group->end() || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

// Works out the servers and ignore-auto-dns that the connection is to hold for each family,
// depending on the handle's purpose. When it returns nothing, the reason has already been recorded
// with fail().
std::optional<Target> Preferences::targetFor(ConnectionService& service, const json& state) {
    Target target;
    for (const auto& server : service.servers())
        target[static_cast<std::size_t>(familyOf(server))].servers.push_back(server);
    const auto& now = service.applied().settings;
    // Fetched at most once for both families, and only when one of them has no kept value.
    std::optional<Settings> saved;
    for (auto family : kFamilies) {
        auto& want = target[static_cast<std::size_t>(family)];
        if (purpose_ == EditPurpose::takeOver) {
            // Set for both families, even the one that gets no server: otherwise servers learned
            // from DHCP or router advertisements would stay in use beside the takeover's address.
            want.ignoreAutoDNS = true;
        } else if (purpose_ == EditPurpose::restore) {
            if (auto kept = keptIgnoreAutoDNS(state, service.uuid(), family)) {
                want.ignoreAutoDNS = *kept;
            } else {
                // Without the state (a reboot, or a file someone removed) the saved
                // profile says what the connection had of its own.
                if (!saved) {
                    auto settings = savedSettings(bus_.get(), service.connectionPath());
                    if (!settings) {
                        fail("cannot read the saved profile of " + service.interface() + ": " +
                             settings.error());
                        return std::nullopt;
                    }
                    saved = std::move(*settings);
                }
                want.ignoreAutoDNS = (*saved)[family].ignoreAutoDNS;
            }
        } else {
            // Without a purpose only the servers change, so the current value is carried over.
            want.ignoreAutoDNS = now[family].ignoreAutoDNS;
        }
    }
    return target;
}

// Decides everything but sends nothing to NetworkManager: it fills pending_ for applyChanges()
// and, for a takeover, stores the old values. Services that were never listed are not seen here,
// so a commit before services() has nothing to do.
bool Preferences::commitChanges() {
    // Worked out afresh each time, so a repeated commit does not queue a connection twice.
    pending_.clear();
    if (rejected_)
        return false;
    json state = readState(stateFile_);
    bool stateChanged = false;
    for (auto& service : services_) {
        // A connection someone gave servers of their own while taken over keeps them, but the
        // takeover's ignore-auto-dns goes: it would hide the servers DHCP gives that connection
        // until it is activated again.
        bool keptByTheTakeOver = purpose_ == EditPurpose::restore && state.contains(service->uuid());
        if (!service->edited() && !keptByTheTakeOver)
            continue;
        // A failure gives up the whole commit, and since the state file is written only after the
        // loop, it is still as it was.
        auto target = targetFor(*service, state);
        if (!target)
            return false;
        // Compared with what is applied, not with whether someone edited: a connection that
        // already holds the target needs neither a call nor an entry in the state file.
        if (sameAs(*target, service->applied().settings))
            continue;
        if (purpose_ == EditPurpose::takeOver && !state.contains(service->uuid())) {
            // The first takeover's values stay: later ones would only see the takeover's.
            json entry = json::object();
            // Both families are recorded because a takeover changes ignore-auto-dns for both.
            for (auto family : kFamilies)
                entry[groupName(family)] = {
                    {"ignore-auto-dns", service->applied().settings[family].ignoreAutoDNS}};
            state[service->uuid()] = entry;
            stateChanged = true;
        }
        pending_.emplace_back(service.get(), std::move(*target));
    }
    // Kept before anything changes, so a helper killed in the middle of applying finds it.
    if (stateChanged) {
        if (auto written = platform::fs::writeAtomically(stateFile_, state.dump(), kStateMode); !written)
            return fail("cannot keep NetworkManager's settings from before the takeover: " + written.error());
    }
    return true;
}

// Sends one connection's edited settings to its device. Nothing is returned when the connection
// holds the target or is gone; otherwise the text says why it could not be changed.
std::optional<std::string> Preferences::reapply(ConnectionService& service, const Target& target) {
    // Once more with a fresh copy when someone else reapplied the connection in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto& applied = service.applied();
        sd_bus_message* raw = nullptr;
        if (int r = sd_bus_message_new_method_call(bus_.get(), &raw, kBusName, service.devicePath().c_str(),
                                                   kDeviceInterface, "Reapply");
            r < 0)
            return std::string("cannot build the call: ") + std::strerror(-r);
        Message call(raw);
        // The message was read to its end when it was parsed, so it has to be rewound before it
        // can be copied. The arguments must follow Reapply's order: settings, then the version
        // they were read at, then the flags, here 0.
        if (sd_bus_message_rewind(applied.message.get(), true) < 0 ||
            appendEdited(raw, applied.message.get(), target, applied.settings.textServers()) < 0 ||
            sd_bus_message_append(raw, "tu", applied.version, std::uint32_t{0}) < 0)
            return std::string(
                "a server address is not an IP address, or the applied connection is malformed");
        BusError error;
        int r = sd_bus_call(bus_.get(), raw, 0, error.get(), nullptr);
        if (r >= 0)
            return std::nullopt;
        // Suppose version 5 was read and someone else's change made it 6: the call with 5 is
        // refused, the connection is read again, and the second attempt builds its call from the
        // new settings with version 6. A second mismatch is reported as an error, so two editors
        // cannot keep each other busy forever.
        if (attempt == 0 && error.is("org.freedesktop.NetworkManager.Device.VersionIdMismatch")) {
            BusError again;
            auto fresh = appliedConnection(bus_.get(), service.devicePath(), again);
            if (fresh) {
                service.replaceApplied(std::move(*fresh));
                // The other change may already have brought the connection to the target, and then
                // no second call is needed.
                if (sameAs(target, service.applied().settings))
                    return std::nullopt;
                continue;
            }
        }
        // Gone since it was listed: nothing of it is left to take over or give back.
        if (error.is("org.freedesktop.NetworkManager.Device.NotActive") ||
            error.is("org.freedesktop.DBus.Error.UnknownObject") ||
            error.is("org.freedesktop.DBus.Error.UnknownMethod"))
            return std::nullopt;
        return error.describe(r);
    }
    return std::string("the applied connection kept changing");
}

bool Preferences::applyChanges() {
    std::string refused;
    // A refusal does not stop the loop: the other connections still get their settings, and the
    // refusals are joined with "; " into one reason that names each interface.
    for (auto& [service, target] : pending_) {
        if (auto error = reapply(*service, target)) {
            if (!refused.empty())
                refused += "; ";
            refused += "NetworkManager refused Reapply on " + service->interface() + ": " + *error;
        }
    }
    pending_.clear();
    if (!refused.empty())
        return fail(refused);
    // Reached only when no connection was refused, so a restore that failed finds the kept values
    // again on its next attempt. After a complete restore the file has to go, because
    // commitChanges() does not replace an entry that exists, and a later takeover would otherwise
    // keep the old values.
    if (purpose_ == EditPurpose::restore)
        (void)::unlink(stateFile_.c_str());
    return true;
}

} // namespace

PreferencesFactory networkManagerPreferences(std::filesystem::path stateFile,
                                             std::filesystem::path lockFile) {
    // The factory keeps its own paths and copies them into each handle, so it can be called again
    // for every editing session, each with a fresh list and its own bus connection.
    return [stateFile = std::move(stateFile),
            lockFile = std::move(lockFile)]() -> std::unique_ptr<NetworkPreferences> {
        return std::make_unique<Preferences>(stateFile, lockFile);
    };
}

// Every failure on the way counts as "no", so that backend detection moves on to the next
// candidate instead of stopping.
bool networkManagerManagesDNS() {
    auto bus = openSystemBus();
    if (!bus)
        return false;
    auto running = hasOwner(bus->get(), kBusName);
    if (!running || !*running)
        return false;
    auto mode = stringProperty(bus->get(), kDnsManagerPath, kDnsManagerInterface, "Mode");
    auto rcManager = stringProperty(bus->get(), kDnsManagerPath, kDnsManagerInterface, "RcManager");
    if (!mode || !rcManager)
        return false;
    // Running is not enough: in mode "none" NetworkManager leaves DNS alone, and with the manager
    // "unmanaged" it does not write resolv.conf. "default" with "symlink" gives true, while "none"
    // with "symlink" gives false.
    return *mode != "none" && *rcManager != "unmanaged";
}

} // namespace vonelo::helper
