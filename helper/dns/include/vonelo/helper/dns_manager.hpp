#pragma once

// Points the DNS of every usable network service at one address while the proxy core
// runs, and gives the user's own servers back afterwards where nobody else has set
// servers since. The servers in use before a
// takeover are kept in a backup file that outlives the helper, so a crash or power
// loss is repaired by the next restore.
//
// Not thread-safe: the core runner calls it from its serial queue only.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::helper {

class NetworkPreferences;

// Opens a fresh preferences handle; nullptr when one cannot be created.
using PreferencesFactory = std::function<std::unique_ptr<NetworkPreferences>()>;
using CacheFlusher = std::function<void()>;

// Empties the resolver caches of the running system (systemd-resolved, nscd).
void flushCaches();

// The address the core's DNS answers at, which a restore looks for when no takeover of
// its own told it another (the first restore of a helper started after a crash).
inline constexpr std::string_view kDefaultCoreDNSAddress = "198.18.0.2";

class DNSManager {
  public:
    DNSManager(std::filesystem::path backupURL, PreferencesFactory preferences,
               CacheFlusher flush = flushCaches,
               std::string coreAddress = std::string(kDefaultCoreDNSAddress));

    // Backs up the servers of every enabled service that has an interface and points
    // those services at `address`. An existing backup's member is kept while its service
    // still points at the core (a takeover in effect), and replaced by the service's
    // servers otherwise. `coreInterface` names the link the core brought up; a backend
    // that can put the core's DNS on that link alone (systemd-resolved) edits only it, and
    // it is remembered for the restore. True on success.
    bool takeOver(std::string_view address, std::string_view coreInterface = {});
    // Puts the backed-up servers back where a service still lists only the core's address
    // (anything set meanwhile by someone else stays), and removes the backup; a failed
    // attempt keeps it.
    void restore();

    // The file the servers from before a takeover are kept in. A path despite the
    // name: the helper and the tests all ask for it as backupURL.
    const std::filesystem::path& backupURL() const { return backupURL_; }

  private:
    bool pointsAtCore(const std::vector<std::string>& servers) const;

    std::filesystem::path backupURL_;
    PreferencesFactory preferences_;
    CacheFlusher flush_;
    std::string coreAddress_;
    std::string coreInterface_;
};

// Chooses where DNS settings live:
//   "" or "auto"        detect (detectDNSBackend)
//   "resolved"          systemd-resolved over the system bus
//   "networkmanager"    NetworkManager over the system bus
//   "resolvconf"        /etc/resolv.conf
//   "resolvconf:PATH"   another file in resolv.conf format
// Any other name, or a name without its required argument, gives an error text.
std::expected<PreferencesFactory, std::string> makePreferences(std::string_view backend);

// The backend this machine's DNS belongs to: "resolved" where systemd-resolved owns it (its stub
// in /etc/resolv.conf, or its bus name owned), else "networkmanager" where NetworkManager manages
// it, else "resolvconf".
std::string detectDNSBackend();

} // namespace vonelo::helper
