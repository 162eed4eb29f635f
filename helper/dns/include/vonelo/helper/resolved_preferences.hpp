#pragma once

// systemd-resolved as network preferences, over its D-Bus API on the system bus.
//
// The core's DNS lives on the core's own link, and nowhere else. A takeover's one service is the
// link the core brought up (told by setCoreInterface; a takeover without it fails): for it
// SetLinkDNS (SetLinkDNSEx when a server needs a port or name) to the new servers, SetLinkDomains
// to the routing domain "~." alone and SetLinkDefaultRoute true. Every name that no other link
// claims with a domain of its own then goes to the core; other links keep their servers and
// domains, so nobody else's settings change: links systemd-networkd manages (whose DNS resolved
// refuses to change) are never touched, NetworkManager pushing DNS to its own links cannot undo the
// takeover, and when the core's device goes away (disconnect, crash, kill -9, reboot) resolved
// forgets its settings by itself.
//
// A restore lists every link but the loopback, in index order, so that a backup an earlier version
// wrote when it took over every link still finds them; only the links the restore changes are sent
// anything. The core's link (or, without it, any link still carrying the takeover's "~." alone and
// no kept settings) is reverted (RevertLink) and given the backed-up servers if there are any; a
// link whose domains and default route that earlier version kept in `originalFile` gets them back
// with the servers; any other link only the servers. The kept file is removed once all
// succeeded. A link that vanished is skipped.
//
// Services: id and name are the interface's kernel name, which stays the same across restarts of
// the helper and of resolved (the index is looked up again by name each time); a service is
// enabled while the link is up. Its DNS configuration lists the link's own servers
// ("ServerAddresses", from the link's DNSEx property) as text: "192.0.2.1", "2001:db8::1", with a
// port other than the default "192.0.2.1:853" or "[2001:db8::1]:853", with a TLS server name
// "192.0.2.1#dns.example".
//
// Nothing is locked inside resolved (it has no such lock), so the handle's lock is an flock(2) on
// a file in /run that keeps two of our editors apart. Failures name the link and the bus error
// ("systemd-resolved refused SetLinkDNS on Meta: …"); a resolved that is not running is
// "systemd-resolved is not running".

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
