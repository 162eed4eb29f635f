#include "vonelo/platform/net.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vonelo::platform::net {
namespace {

constexpr std::string_view listenState = "0A";

// The kernel prints each 32-bit word of an address as the number it is in host byte order.
std::string hexWords(const unsigned char* bytes, std::size_t size) {
    std::string text;
    for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08X", word);
        text += buffer;
    }
    return text;
}

std::string ipv4(std::array<unsigned char, 4> bytes) {
    return hexWords(bytes.data(), bytes.size());
}

std::string ipv6(std::array<unsigned char, 16> bytes) {
    return hexWords(bytes.data(), bytes.size());
}

// Scans one table; `owner` becomes the first non-root owner found, or root's if only root listens.
void scan(const char* table, const std::vector<std::string>& addresses, std::uint16_t port,
          std::optional<std::uint32_t>& owner) {
    std::ifstream in(table);
    char portText[5];
    std::snprintf(portText, sizeof portText, "%04X", port);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        const auto colon = local.find(':');
        if (state != listenState || colon == std::string::npos || local.substr(colon + 1) != portText)
            continue;
        bool matches = false;
        for (const auto& address : addresses)
            matches = matches || local.substr(0, colon) == address;
        if (matches && (!owner || *owner == 0))
            owner = uid;
    }
}

} // namespace

std::optional<std::uint32_t> listenerOwner(std::uint16_t port) {
    std::optional<std::uint32_t> owner;
    scan("/proc/net/tcp", {ipv4({127, 0, 0, 1}), ipv4({0, 0, 0, 0})}, port, owner);
    scan("/proc/net/tcp6", {ipv6({}), ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1})}, port,
         owner);
    return owner;
}

} // namespace vonelo::platform::net
