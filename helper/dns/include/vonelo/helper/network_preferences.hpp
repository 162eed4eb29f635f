#pragma once

// The system's network preferences as the DNS takeover sees them: a handle that is
// locked, edited and committed as a whole. The current network set lists services in
// order; each service may carry a DNS protocol whose configuration is a dictionary in
// which "ServerAddresses" is the server list. Backends (an in-memory store, the
// resolv.conf file, later NetworkManager and systemd-resolved) implement it, so the
// takeover logic never sees how a platform stores its settings.
//
// Objects returned by a handle (sets, services, protocols) belong to it: they stay
// valid until the handle is destroyed and are never deleted by the caller.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonelo::helper {

// Key of the server list in a DNS configuration.
inline constexpr const char* kDNSServerAddresses = "ServerAddresses";

// A configuration holding only `servers` (an empty object when there are none).
nlohmann::json serverConfiguration(const std::vector<std::string>& servers);
// The server list of a configuration: empty when it has none; nothing when the
// configuration is not an object or its list is not a list of strings.
std::optional<std::vector<std::string>> serverAddresses(const nlohmann::json& configuration);

class DNSProtocol {
  public:
    virtual ~DNSProtocol() = default;
    // The configuration dictionary (a JSON object); nothing when the protocol has none.
    virtual std::optional<nlohmann::json> configuration() const = 0;
    // Replaces the configuration; false when the backend cannot store it.
    virtual bool setConfiguration(const nlohmann::json& configuration) = 0;
};

class NetworkService {
  public:
    virtual ~NetworkService() = default;
    virtual std::optional<std::string> serviceID() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual bool enabled() const = 0;
    // Kernel name of the service's interface; nothing when it has no interface or the
    // interface has no such name.
    virtual std::optional<std::string> interfaceName() const = 0;
    // nullptr when the service has no DNS protocol.
    virtual DNSProtocol* dnsProtocol() = 0;
    // Adds an empty DNS protocol; false when it cannot (or the service already has one).
    virtual bool addDNSProtocol() = 0;
};

class NetworkSet {
  public:
    virtual ~NetworkSet() = default;
    // The set's services in the set's order; nothing when they cannot be listed.
    virtual std::optional<std::vector<NetworkService*>> services() = 0;
};

// Why a handle is being edited.
enum class EditPurpose {
    takeOver, // the user's servers are being replaced
    restore,  // the backed-up servers are being given back
};

class NetworkPreferences {
  public:
    virtual ~NetworkPreferences() = default;
    // Told once, before the services are listed. A backend that keeps more of the
    // user's settings than the server list (the layout of a file, say) uses it to put
    // them back exactly as they were; the others have nothing to do.
    virtual void setPurpose(EditPurpose) {}
    // Told, before the services are listed, the kernel name of the link the proxy core
    // brought up. A backend that can route every name to the core through that link alone
    // (systemd-resolved) makes it its only service for a takeover, so nobody else's
    // settings change; the others have nothing to do.
    virtual void setCoreInterface(const std::string&) {}
    // Where a committed takeover put the DNS, for the log, when that is not simply the
    // machine's services ("systemd-resolved, link Meta"); empty otherwise.
    virtual std::string takeOverTarget() const { return {}; }
    // Takes the preferences lock, waiting while another editor holds it.
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    // nullptr when there is no current set.
    virtual NetworkSet* currentSet() = 0;
    // Makes the handle's edits permanent.
    virtual bool commitChanges() = 0;
    // Makes the committed settings take effect on the running system.
    virtual bool applyChanges() = 0;
    // Why the last call that failed did, in words for the log ("cannot lock …");
    // empty when the backend cannot tell.
    virtual std::string failureReason() const { return {}; }
};

} // namespace vonelo::helper
