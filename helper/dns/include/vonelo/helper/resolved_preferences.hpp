#pragma once

// systemd-resolved as network preferences, over its D-Bus API on the system bus.
//
// Services: one per network link of the kernel but the loopback, in index order. Its id and
// name are the interface's kernel name, which stays the same across restarts of the helper and of
// resolved (the index is looked up again by name each time); it is enabled while the link is up.
// Its DNS configuration lists the link's own servers ("ServerAddresses", from the link's DNSEx
// property) as text: "192.0.2.1", "2001:db8::1", with a port other than the default
// "192.0.2.1:853" or "[2001:db8::1]:853", with a TLS server name "192.0.2.1#dns.example". A link
// without servers of its own has none listed (resolved then uses the global servers for it, or
// none), yet it is still a service: a takeover must cover machines whose servers are global only.
//
// Edits are sent when the handle commits; nothing is locked inside resolved (it has no such lock),
// so the handle's lock is an flock(2) on a file in /run that keeps two of our editors apart.
//   takeover: for each changed link SetLinkDNS (SetLinkDNSEx when a server needs a port or name) to
//             the new servers, SetLinkDomains to the routing domain "~." alone, SetLinkDefaultRoute
//             true: every name is then sent to those servers, whatever other links' domains say.
//             Before the first change the links' own domains and default-route settings are kept in
//             a private file (mode 0600, replaced atomically, in /run: gone at reboot, when the
//             links' managers set them up anew anyway); links missing from it are added later.
//   restore:  for each changed link that still exists: with the kept settings, the servers, domains
//             and default route are set back (RevertLink where the link had neither servers nor
//             domains, which also gives its default route back to resolved's own choice); without
//             them (after a reboot), a link that still carries the takeover's "~." is reverted and
//             given the servers, any other link only the servers. The file is removed once all
//             succeeded. A link that vanished is skipped.
// Failures name the link and the bus error ("systemd-resolved refused SetLinkDNS on eth0: …"); a
// resolved that is not running is "systemd-resolved is not running".

#include "vonelo/helper/dns_manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::helper {

inline const std::filesystem::path kResolvedLock = "/run/us.moltenreed.Vonelo.Helper.resolved.lock";
inline const std::filesystem::path kResolvedOriginal = "/run/us.moltenreed.Vonelo.Helper.resolved.original";

PreferencesFactory resolvedPreferences(std::filesystem::path lockFile = kResolvedLock,
                                       std::filesystem::path originalFile = kResolvedOriginal);

// True when systemd-resolved owns this machine's DNS: `resolvConf` names its stub (127.0.0.53 or
// 127.0.0.54) as a nameserver, or its bus name has an owner on the system bus.
bool resolvedManagesDNS(const std::filesystem::path& resolvConf = "/etc/resolv.conf");

// Empties resolved's cache over the bus; false when it is not running or refused.
bool flushResolvedCaches();

// A server of a link as text (see above) and back; nothing when the text is not one.
struct ResolvedServer {
    int family = 0;          // AF_INET or AF_INET6
    std::string address;     // its 4 or 16 bytes
    unsigned short port = 0; // 0: the default
    std::string name;        // TLS server name; empty: none
    bool operator==(const ResolvedServer&) const = default;
};
std::string resolvedServerText(const ResolvedServer& server);
std::optional<ResolvedServer> parseResolvedServer(std::string_view text);

} // namespace vonelo::helper
