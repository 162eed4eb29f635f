#pragma once

// NetworkManager's connection settings (a{sa{sv}}) as far as DNS goes: read from a connection
// NetworkManager sent, and written back into a copy of it with other servers. Private to the
// NetworkManager backend.

#include <systemd/sd-bus.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::helper::network_manager {

enum class Family { ipv4, ipv6 };
inline constexpr std::array kFamilies{Family::ipv4, Family::ipv6};

const char* groupName(Family family);

// Which list a server written as text belongs in. NetworkManager's text form may carry a
// scope ("fe80::1%eth0") or a server name after '#'.
Family familyOf(std::string_view server);

struct FamilySettings {
    bool present = false; // the connection has this group at all
    std::vector<std::string> servers;
    bool ignoreAutoDNS = false;
    bool textServers = false; // NetworkManager spoke "dns-data" (servers as text)
};

struct Settings {
    FamilySettings ipv4;
    FamilySettings ipv6;
    FamilySettings& operator[](Family family) { return family == Family::ipv4 ? ipv4 : ipv6; }
    const FamilySettings& operator[](Family family) const { return family == Family::ipv4 ? ipv4 : ipv6; }
    bool textServers() const { return ipv4.textServers || ipv6.textServers; }
};

// Message errors are sd-bus's: a negative errno, as the bus calls return them.

// Reads a connection's settings (a{sa{sv}}) at the reader's position into `settings`.
int readSettings(sd_bus_message* m, Settings& settings);

// What one family of a connection is to hold after an edit.
struct FamilyTarget {
    std::vector<std::string> servers;
    bool ignoreAutoDNS = false;
};
using Target = std::array<FamilyTarget, 2>;

// True when every family the connection has already holds what the target says.
bool sameAs(const Target& target, const Settings& settings);

// Copies the settings at the source's position into `m`, with each family's servers and
// ignore-auto-dns replaced by the target's. Every other setting is copied as it is. -EINVAL when a
// server to be written as an address is not one.
int appendEdited(sd_bus_message* m, sd_bus_message* source, const Target& target, bool asText);

} // namespace vonelo::helper::network_manager
