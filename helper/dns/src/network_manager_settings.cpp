/*
 * Translates between NetworkManager's nested settings dictionary on D-Bus and plain lists of DNS
 * servers per address family. readSettings walks a message into Settings, sameAs compares that
 * with a target, and appendEdited streams a source message into a new one while swapping the DNS
 * keys. Reading and writing both move a cursor, so on success a container that was entered is read
 * to its end and left, and one that was opened is closed, in nesting order. readSettings and
 * appendEdited both start at the outer array, so a message already read must be rewound before it
 * can be the source.
 */
#include "network_manager_settings.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace vonelo::helper::network_manager {
namespace {

// Appends the addresses to servers as dotted text, in message order. The read gives zero at the
// end of the array and a negative value on an error, which is why r is tested again after the
// loop.
int readIPv4Binary(sd_bus_message* m, std::vector<std::string>& servers) {
    int r = 0;
    if ((r = sd_bus_message_enter_container(m, 'a', "u")) < 0)
        return r;
    std::uint32_t value = 0;
    while ((r = sd_bus_message_read_basic(m, 'u', &value)) > 0) {
        // Each address is in network byte order, so its bytes in memory are the address.
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &value, text, sizeof text))
            servers.emplace_back(text);
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

int readIPv6Binary(sd_bus_message* m, std::vector<std::string>& servers) {
    int r = 0;
    if ((r = sd_bus_message_enter_container(m, 'a', "ay")) < 0)
        return r;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0)
            return r;
        // Zero means the outer array has ended. An empty inner array shows in size instead and
        // does not stop the loop.
        if (r == 0)
            break;
        char text[INET6_ADDRSTRLEN];
        // inet_ntop takes 16 bytes whatever the array holds, so an entry of another length is
        // dropped here and reading goes on.
        if (size == 16 && ::inet_ntop(AF_INET6, bytes, text, sizeof text))
            servers.emplace_back(text);
    }
    return sd_bus_message_exit_container(m);
}

// Reads one setting of an ipv4 or ipv6 group, the reader standing before its variant: 1 when
// read, 0 when the key is not one this backend reads (the variant is then still unread), negative
// when the message is malformed.
int readFamilyKey(sd_bus_message* m, Family family, std::string_view key, FamilySettings& settings) {
    int r = 0;
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the reader before the variant, so a key of an unexpected type can be answered
    // with 0 and skipped whole by readSettings.
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
        return r;
    std::string_view signature = contents ? contents : "";
    if (key == "dns" && signature == (family == Family::ipv4 ? "au" : "aay")) {
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        // The list is read to its end even if it is then discarded, since sd-bus refuses to leave
        // a container with unread contents.
        std::vector<std::string> servers;
        if ((r = family == Family::ipv4 ? readIPv4Binary(m, servers) : readIPv6Binary(m, servers)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        // "dns-data" says the same in text and wins when both are there.
        if (!settings.textServers)
            settings.servers = std::move(servers);
        return 1;
    }
    if (key == "dns-data" && signature == "as") {
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0)
            return r;
        std::vector<std::string> servers;
        const char* text = nullptr;
        // sd-bus lends a pointer into the message; emplace_back makes the copy that outlives it.
        while ((r = sd_bus_message_read_basic(m, 's', &text)) > 0)
            servers.emplace_back(text);
        if (r < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        // Replaces whatever "dns" gave, and the flag keeps a later "dns" from overwriting it, so
        // the order of the two keys does not matter.
        settings.servers = std::move(servers);
        settings.textServers = true;
        return 1;
    }
    if (key == "ignore-auto-dns" && signature == "b") {
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        // sd-bus stores a D-Bus boolean as an int, so a C++ bool here would be written past its
        // end.
        int value = 0;
        if ((r = sd_bus_message_read_basic(m, 'b', &value)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        settings.ignoreAutoDNS = value != 0;
        return 1;
    }
    return 0;
}

// nullopt tells readSettings to skip the group and appendEdited to copy it unchanged.
std::optional<Family> familyOfGroup(std::string_view group) {
    if (group == "ipv4")
        return Family::ipv4;
    if (group == "ipv6")
        return Family::ipv6;
    return std::nullopt;
}

// Appends the family's servers and ignore-auto-dns to an open a{sv}. Nothing is written
// for an empty list: NetworkManager leaves an empty one out of its own settings too.
int appendFamily(sd_bus_message* m, Family family, const FamilyTarget& want, bool asText) {
    int r = 0;
    if (!want.servers.empty()) {
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0)
            return r;
        if (asText) {
            if ((r = sd_bus_message_append_basic(m, 's', "dns-data")) < 0)
                return r;
            if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0)
                return r;
            // Three levels are now open: dictionary entry, variant and array. Each branch closes
            // its own array, and the two shared closes after the branches end the variant and the
            // entry.
            if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0)
                return r;
            // Text goes out as given, so a scope or a name after '#' survives. The binary branches
            // answer such a server with -EINVAL.
            for (const auto& server : want.servers)
                if ((r = sd_bus_message_append_basic(m, 's', server.c_str())) < 0)
                    return r;
            if ((r = sd_bus_message_close_container(m)) < 0)
                return r;
        } else if (family == Family::ipv4) {
            if ((r = sd_bus_message_append_basic(m, 's', "dns")) < 0)
                return r;
            if ((r = sd_bus_message_open_container(m, 'v', "au")) < 0)
                return r;
            if ((r = sd_bus_message_open_container(m, 'a', "u")) < 0)
                return r;
            for (const auto& server : want.servers) {
                std::uint32_t value = 0;
                // Returning here leaves containers open in m, so the caller has to drop the
                // half-built message.
                if (::inet_pton(AF_INET, server.c_str(), &value) != 1)
                    return -EINVAL;
                if ((r = sd_bus_message_append_basic(m, 'u', &value)) < 0)
                    return r;
            }
            if ((r = sd_bus_message_close_container(m)) < 0)
                return r;
        } else {
            if ((r = sd_bus_message_append_basic(m, 's', "dns")) < 0)
                return r;
            if ((r = sd_bus_message_open_container(m, 'v', "aay")) < 0)
                return r;
            if ((r = sd_bus_message_open_container(m, 'a', "ay")) < 0)
                return r;
            for (const auto& server : want.servers) {
                unsigned char bytes[16];
                if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1)
                    return -EINVAL;
                if ((r = sd_bus_message_append_array(m, 'y', bytes, sizeof bytes)) < 0)
                    return r;
            }
            if ((r = sd_bus_message_close_container(m)) < 0)
                return r;
        }
        if ((r = sd_bus_message_close_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_close_container(m)) < 0)
            return r;
    }
    // Written for an empty server list and for false as well, because appendEdited has already
    // left the old value out.
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0)
        return r;
    if ((r = sd_bus_message_append_basic(m, 's', "ignore-auto-dns")) < 0)
        return r;
    int value = want.ignoreAutoDNS ? 1 : 0;
    if ((r = sd_bus_message_append(m, "v", "b", value)) < 0)
        return r;
    return sd_bus_message_close_container(m);
}

} // namespace

// Inverse of familyOfGroup; the two must keep the same spellings.
const char* groupName(Family family) {
    return family == Family::ipv4 ? "ipv4" : "ipv6";
}

Family familyOf(std::string_view server) {
    auto address = server.substr(0, server.find_first_of("#%"));
    if (address.starts_with('['))
        return Family::ipv6;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string plain(address);
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, plain.c_str(), buffer) == 1)
        return Family::ipv4;
    return plain.find(':') != std::string::npos ? Family::ipv6 : Family::ipv4;
}

// Expects a fresh settings object: nothing is cleared first, so a textServers flag left from an
// earlier read would make "dns" be ignored. After an error, whatever was read up to then stays in
// settings.
int readSettings(sd_bus_message* m, Settings& settings) {
    int r = 0;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* group = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &group)) < 0)
            return r;
        auto family = familyOfGroup(group);
        if (!family) {
            if ((r = sd_bus_message_skip(m, "a{sv}")) < 0)
                return r;
        } else {
            auto& own = settings[*family];
            // Set before the keys are read, so a group with no keys still counts as present.
            own.present = true;
            if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
                return r;
            while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                const char* key = nullptr;
                if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0)
                    return r;
                if ((r = readFamilyKey(m, *family, key, own)) < 0)
                    return r;
                // Zero from readFamilyKey means the variant is still unread, and it must be passed
                // over before the entry can be left.
                if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0)
                    return r;
                if ((r = sd_bus_message_exit_container(m)) < 0)
                    return r;
            }
            if (r < 0)
                return r;
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

bool sameAs(const Target& target, const Settings& settings) {
    for (auto family : kFamilies) {
        const auto& own = settings[family];
        const auto& want = target[static_cast<std::size_t>(family)];
        // appendEdited does not add a group the source lacks, so a difference here could not be
        // settled by an edit.
        if (!own.present)
            continue;
        // Servers are compared as text and in order: the same two addresses swapped count as a
        // change.
        if (own.servers != want.servers || own.ignoreAutoDNS != want.ignoreAutoDNS)
            return false;
    }
    return true;
}

int appendEdited(sd_bus_message* m, sd_bus_message* source, const Target& target, bool asText) {
    int r = 0;
    if ((r = sd_bus_message_enter_container(source, 'a', "{sa{sv}}")) < 0)
        return r;
    if ((r = sd_bus_message_open_container(m, 'a', "{sa{sv}}")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(source, 'e', "sa{sv}")) > 0) {
        const char* group = nullptr;
        if ((r = sd_bus_message_read_basic(source, 's', &group)) < 0)
            return r;
        auto family = familyOfGroup(group);
        if ((r = sd_bus_message_open_container(m, 'e', "sa{sv}")) < 0)
            return r;
        if ((r = sd_bus_message_append_basic(m, 's', group)) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(source, 'a', "{sv}")) < 0)
            return r;
        if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0)
            return r;
        while ((r = sd_bus_message_enter_container(source, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if ((r = sd_bus_message_read_basic(source, 's', &key)) < 0)
                return r;
            std::string_view name = key;
            // Both server keys are dropped whichever form is written back, or an old "dns" could
            // stand beside a new "dns-data" with another list. In groups other than ipv4 and ipv6,
            // keys with these names are copied.
            if (family && (name == "dns" || name == "dns-data" || name == "ignore-auto-dns")) {
                if ((r = sd_bus_message_skip(source, "v")) < 0)
                    return r;
            } else {
                if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0)
                    return r;
                if ((r = sd_bus_message_append_basic(m, 's', key)) < 0)
                    return r;
                // false copies one complete value, here the variant, so settings of types this
                // code does not know pass through unchanged.
                if ((r = sd_bus_message_copy(m, source, false)) < 0)
                    return r;
                if ((r = sd_bus_message_close_container(m)) < 0)
                    return r;
            }
            if ((r = sd_bus_message_exit_container(source)) < 0)
                return r;
        }
        if (r < 0)
            return r;
        // Must run while m's inner array is still open, as appendFamily adds its entries there.
        // The enum's values, 0 and 1, index the target.
        if (family && (r = appendFamily(m, *family, target[static_cast<std::size_t>(*family)], asText)) < 0)
            return r;
        if ((r = sd_bus_message_close_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(source)) < 0)
            return r;
        if ((r = sd_bus_message_close_container(m)) < 0)
            return r;
        if ((r = sd_bus_message_exit_container(source)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    if ((r = sd_bus_message_close_container(m)) < 0)
        return r;
    return sd_bus_message_exit_container(source);
}

} // namespace vonelo::helper::network_manager
