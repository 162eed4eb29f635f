/*
 * Converts a DNS server list to a JSON object and back, with an empty list stored as an object
 * without the address key.
 */
#include "vonelo/helper/network_preferences.hpp"

namespace vonelo::helper {

nlohmann::json serverConfiguration(const std::vector<std::string>& servers) {
    nlohmann::json configuration = nlohmann::json::object();
    if (!servers.empty())
        configuration[kDNSServerAddresses] = servers;
    return configuration;
}

std::optional<std::vector<std::string>> serverAddresses(const nlohmann::json& configuration) {
    if (!configuration.is_object())
        return std::nullopt;
    std::vector<std::string> servers;
    auto it = configuration.find(kDNSServerAddresses);
    // A missing key is a valid empty list, as serverConfiguration writes it; nullopt is kept for
    // malformed input.
    if (it == configuration.end())
        return servers;
    if (!it->is_array())
        return std::nullopt;
    for (const auto& server : *it) {
        if (!server.is_string())
            return std::nullopt;
        servers.push_back(server.get<std::string>());
    }
    return servers;
}

} // namespace vonelo::helper
