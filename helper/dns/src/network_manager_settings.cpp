#include "network_manager_settings.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace vonelo::helper::network_manager {
namespace {

std::vector<std::string> readIPv4Binary(sd_bus_message* m) {
    std::vector<std::string> servers;
    check(sd_bus_message_enter_container(m, 'a', "u"));
    std::uint32_t value = 0;
    int r;
    while ((r = sd_bus_message_read_basic(m, 'u', &value)) > 0) {
        // Each address is in network byte order, so its bytes in memory are the address.
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &value, text, sizeof text))
            servers.emplace_back(text);
    }
    check(r);
    check(sd_bus_message_exit_container(m));
    return servers;
}

std::vector<std::string> readIPv6Binary(sd_bus_message* m) {
    std::vector<std::string> servers;
    check(sd_bus_message_enter_container(m, 'a', "ay"));
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
        check(r);
        if (r == 0)
            break;
        char text[INET6_ADDRSTRLEN];
        if (size == 16 && ::inet_ntop(AF_INET6, bytes, text, sizeof text))
            servers.emplace_back(text);
    }
    check(sd_bus_message_exit_container(m));
    return servers;
}

// Reads one setting of an ipv4 or ipv6 group, the reader standing before its variant;
// false when the key is not one this backend reads (the variant is then still unread).
bool readFamilyKey(sd_bus_message* m, Family family, std::string_view key, FamilySettings& settings) {
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, &type, &contents));
    std::string_view signature = contents ? contents : "";
    if (key == "dns" && signature == (family == Family::ipv4 ? "au" : "aay")) {
        check(sd_bus_message_enter_container(m, 'v', contents));
        auto servers = family == Family::ipv4 ? readIPv4Binary(m) : readIPv6Binary(m);
        check(sd_bus_message_exit_container(m));
        // "dns-data" says the same in text and wins when both are there.
        if (!settings.textServers)
            settings.servers = std::move(servers);
        return true;
    }
    if (key == "dns-data" && signature == "as") {
        check(sd_bus_message_enter_container(m, 'v', contents));
        check(sd_bus_message_enter_container(m, 'a', "s"));
        std::vector<std::string> servers;
        const char* text = nullptr;
        int r;
        while ((r = sd_bus_message_read_basic(m, 's', &text)) > 0)
            servers.emplace_back(text);
        check(r);
        check(sd_bus_message_exit_container(m));
        check(sd_bus_message_exit_container(m));
        settings.servers = std::move(servers);
        settings.textServers = true;
        return true;
    }
    if (key == "ignore-auto-dns" && signature == "b") {
        check(sd_bus_message_enter_container(m, 'v', contents));
        int value = 0;
        check(sd_bus_message_read_basic(m, 'b', &value));
        check(sd_bus_message_exit_container(m));
        settings.ignoreAutoDNS = value != 0;
        return true;
    }
    return false;
}

std::optional<Family> familyOfGroup(std::string_view group) {
    if (group == "ipv4")
        return Family::ipv4;
    if (group == "ipv6")
        return Family::ipv6;
    return std::nullopt;
}

// Appends the family's servers and ignore-auto-dns to an open a{sv}. Nothing is written
// for an empty list: NetworkManager leaves an empty one out of its own settings too.
void appendFamily(sd_bus_message* m, Family family, const FamilyTarget& want, bool asText) {
    if (!want.servers.empty()) {
        check(sd_bus_message_open_container(m, 'e', "sv"));
        if (asText) {
            check(sd_bus_message_append_basic(m, 's', "dns-data"));
            check(sd_bus_message_open_container(m, 'v', "as"));
            check(sd_bus_message_open_container(m, 'a', "s"));
            for (const auto& server : want.servers)
                check(sd_bus_message_append_basic(m, 's', server.c_str()));
            check(sd_bus_message_close_container(m));
        } else if (family == Family::ipv4) {
            check(sd_bus_message_append_basic(m, 's', "dns"));
            check(sd_bus_message_open_container(m, 'v', "au"));
            check(sd_bus_message_open_container(m, 'a', "u"));
            for (const auto& server : want.servers) {
                std::uint32_t value = 0;
                if (::inet_pton(AF_INET, server.c_str(), &value) != 1)
                    throw MalformedMessage{};
                check(sd_bus_message_append_basic(m, 'u', &value));
            }
            check(sd_bus_message_close_container(m));
        } else {
            check(sd_bus_message_append_basic(m, 's', "dns"));
            check(sd_bus_message_open_container(m, 'v', "aay"));
            check(sd_bus_message_open_container(m, 'a', "ay"));
            for (const auto& server : want.servers) {
                unsigned char bytes[16];
                if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1)
                    throw MalformedMessage{};
                check(sd_bus_message_append_array(m, 'y', bytes, sizeof bytes));
            }
            check(sd_bus_message_close_container(m));
        }
        check(sd_bus_message_close_container(m));
        check(sd_bus_message_close_container(m));
    }
    check(sd_bus_message_open_container(m, 'e', "sv"));
    check(sd_bus_message_append_basic(m, 's', "ignore-auto-dns"));
    int value = want.ignoreAutoDNS ? 1 : 0;
    check(sd_bus_message_append(m, "v", "b", value));
    check(sd_bus_message_close_container(m));
}

} // namespace

const char* groupName(Family family) {
    return family == Family::ipv4 ? "ipv4" : "ipv6";
}

Family familyOf(std::string_view server) {
    auto address = server.substr(0, server.find_first_of("#%"));
    if (address.starts_with('['))
        return Family::ipv6;
    std::string plain(address);
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, plain.c_str(), buffer) == 1)
        return Family::ipv4;
    return plain.find(':') != std::string::npos ? Family::ipv6 : Family::ipv4;
}

Settings readSettings(sd_bus_message* m) {
    Settings settings;
    check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"));
    int r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* group = nullptr;
        check(sd_bus_message_read_basic(m, 's', &group));
        auto family = familyOfGroup(group);
        if (!family) {
            check(sd_bus_message_skip(m, "a{sv}"));
        } else {
            auto& own = settings[*family];
            own.present = true;
            check(sd_bus_message_enter_container(m, 'a', "{sv}"));
            while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                const char* key = nullptr;
                check(sd_bus_message_read_basic(m, 's', &key));
                if (!readFamilyKey(m, *family, key, own))
                    check(sd_bus_message_skip(m, "v"));
                check(sd_bus_message_exit_container(m));
            }
            check(r);
            check(sd_bus_message_exit_container(m));
        }
        check(sd_bus_message_exit_container(m));
    }
    check(r);
    check(sd_bus_message_exit_container(m));
    return settings;
}

bool sameAs(const Target& target, const Settings& settings) {
    for (auto family : kFamilies) {
        const auto& own = settings[family];
        const auto& want = target[static_cast<std::size_t>(family)];
        if (!own.present)
            continue;
        if (own.servers != want.servers || own.ignoreAutoDNS != want.ignoreAutoDNS)
            return false;
    }
    return true;
}

void appendEdited(sd_bus_message* m, sd_bus_message* source, const Target& target, bool asText) {
    check(sd_bus_message_enter_container(source, 'a', "{sa{sv}}"));
    check(sd_bus_message_open_container(m, 'a', "{sa{sv}}"));
    int r;
    while ((r = sd_bus_message_enter_container(source, 'e', "sa{sv}")) > 0) {
        const char* group = nullptr;
        check(sd_bus_message_read_basic(source, 's', &group));
        auto family = familyOfGroup(group);
        check(sd_bus_message_open_container(m, 'e', "sa{sv}"));
        check(sd_bus_message_append_basic(m, 's', group));
        check(sd_bus_message_enter_container(source, 'a', "{sv}"));
        check(sd_bus_message_open_container(m, 'a', "{sv}"));
        while ((r = sd_bus_message_enter_container(source, 'e', "sv")) > 0) {
            const char* key = nullptr;
            check(sd_bus_message_read_basic(source, 's', &key));
            std::string_view name = key;
            if (family && (name == "dns" || name == "dns-data" || name == "ignore-auto-dns")) {
                check(sd_bus_message_skip(source, "v"));
            } else {
                check(sd_bus_message_open_container(m, 'e', "sv"));
                check(sd_bus_message_append_basic(m, 's', key));
                check(sd_bus_message_copy(m, source, false));
                check(sd_bus_message_close_container(m));
            }
            check(sd_bus_message_exit_container(source));
        }
        check(r);
        if (family)
            appendFamily(m, *family, target[static_cast<std::size_t>(*family)], asText);
        check(sd_bus_message_close_container(m));
        check(sd_bus_message_exit_container(source));
        check(sd_bus_message_close_container(m));
        check(sd_bus_message_exit_container(source));
    }
    check(r);
    check(sd_bus_message_close_container(m));
    check(sd_bus_message_exit_container(source));
}

} // namespace vonelo::helper::network_manager
