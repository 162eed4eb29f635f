#pragma once

// Points the DNS of every usable network service at one address while the proxy core
// runs, and gives the user's own servers back afterwards. The servers in use before a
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

namespace vonelo::helper {

class NetworkPreferences;

// Opens a fresh preferences handle; nullptr when one cannot be created.
using PreferencesFactory = std::function<std::unique_ptr<NetworkPreferences>()>;
using CacheFlusher = std::function<void()>;

// Empties the resolver caches of the running system (systemd-resolved, nscd).
void flushCaches();

class DNSManager {
  public:
    DNSManager(std::filesystem::path backupURL, PreferencesFactory preferences,
               CacheFlusher flush = flushCaches);

    // Backs up the servers of every enabled service that has an interface (unless a
    // backup is already there) and points those services at `address`. True on success.
    bool takeOver(std::string_view address);
    // Puts the backed-up servers back and removes the backup; a failed attempt keeps it.
    void restore();

    // The file the servers from before a takeover are kept in: a path, whatever the
    // name (the product's documents call it so, and the code keeps their names).
    const std::filesystem::path& backupURL() const { return backupURL_; }

  private:
    std::filesystem::path backupURL_;
    PreferencesFactory preferences_;
    CacheFlusher flush_;
};

// Chooses where DNS settings live:
//   "" or "auto"        detect (detectDNSBackend)
//   "resolved"          systemd-resolved over the system bus
//   "networkmanager"    NetworkManager over the system bus
//   "memory:FILE"       an in-memory network persisted in FILE (scratch runs and tests)
//   "resolvconf"        /etc/resolv.conf
//   "resolvconf:PATH"   another file in resolv.conf format
// Any other name, or a name without its required argument, gives an error text.
std::expected<PreferencesFactory, std::string> makePreferences(std::string_view backend);

// The backend this machine's DNS belongs to: "resolved" where systemd-resolved owns it (its stub
// in /etc/resolv.conf, or its bus name owned), else "networkmanager" where NetworkManager manages
// it, else "resolvconf".
std::string detectDNSBackend();

} // namespace vonelo::helper
