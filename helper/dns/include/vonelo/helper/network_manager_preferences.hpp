#pragma once

// NetworkManager's active connections as network preferences, over the system bus.
//
// Each active connection that has a device of its own is one service: its id is the
// connection's UUID (stable across restarts and reactivations), its name the
// connection's id, its interface the device's IP interface, and it is enabled while the
// device is activated. Its DNS protocol lists the applied connection's manually
// configured servers, IPv4 (ipv4.dns) before IPv6 (ipv6.dns), under "ServerAddresses".
// Plugin VPN connections (whose device belongs to another connection), port connections
// without IP settings, the loopback connection and external connections (NetworkManager
// only mirrors a device someone else configured, such as the core's TUN device) are not
// services: none of them carries DNS servers that Reapply could change.
//
// Edits are runtime changes of the applied connection only, never of the saved profile:
// GetAppliedConnection, the servers set, then Device.Reapply. Taking over sets the new
// servers as the only ones and turns ipv4.ignore-auto-dns and ipv6.ignore-auto-dns on,
// so servers from DHCP, router advertisements or PPP do not leak past the takeover.
// Restoring gives the servers back and puts both ignore-auto-dns values back to what
// the applied connection had before the takeover; everything else in the applied
// connection stays as it is now, so a runtime change someone made before or during the
// takeover survives it. A connection the restore is not asked to give servers back to (its
// servers are someone else's by now) still gets its ignore-auto-dns values back. Those values are kept, when
// the takeover is committed, in a state file (mode 0600, replaced atomically, in /run, so a reboot, which
// reapplies every profile anyway, drops it); a restore without it takes them from the saved profile. A
// successful restore removes the file. A connection whose applied settings already hold the wanted values is
// not reapplied.
//
// Where NetworkManager hands DNS to systemd-resolved, it passes each connection's
// servers on to resolved, so this backend still works when chosen; detection picks the
// resolved backend there first because it also covers links NetworkManager does not
// manage.
//
// The lock is an flock(2) on a lock file in /run: NetworkManager has no lock of its
// own, so it only keeps two helpers from editing at once.

#include "vonelo/helper/dns_manager.hpp"

#include <filesystem>

namespace vonelo::helper {

inline const std::filesystem::path kNetworkManagerStateFile =
    "/run/us.moltenreed.Vonelo.Helper.networkmanager.json";
inline const std::filesystem::path kNetworkManagerLockFile =
    "/run/us.moltenreed.Vonelo.Helper.networkmanager.lock";

PreferencesFactory networkManagerPreferences(std::filesystem::path stateFile = kNetworkManagerStateFile,
                                             std::filesystem::path lockFile = kNetworkManagerLockFile);

// True when NetworkManager owns its name on the system bus and the machine's resolver
// follows the DNS it knows: its DNS mode is not "none" and it does not leave
// resolv.conf unmanaged.
bool networkManagerManagesDNS();

} // namespace vonelo::helper
