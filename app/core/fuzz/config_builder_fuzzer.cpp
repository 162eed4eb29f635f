// Feeds arbitrary profiles (and controller secrets) to the configuration builder. Whatever comes in, the
// result must already be what the helper's guard makes of it: the helper runs the same guard over every
// config it is handed, and a built config that the guard would change again means a key slipped past the
// builder.

#include "vonelo/app/config_builder.hpp"
#include "vonelo/protocol/core_config.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte says how much of the rest is the secret.
    std::size_t secretLength = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]) % 48;
    bytes.remove_prefix(bytes.empty() ? 0 : 1);
    secretLength = std::min(secretLength, bytes.size());
    std::string_view secret = bytes.substr(0, secretLength);
    std::string_view profile = bytes.substr(secretLength);

    auto built =
        vonelo::app::buildCoreConfig(profile, vonelo::app::controllerPort, vonelo::app::mixedPort, secret);
    const auto guardedProfile = vonelo::protocol::guardControllerKeys(profile);
    // The builder and the helper refuse the same profiles, with the same words.
    if (!built || !guardedProfile) {
        if (built.has_value() != guardedProfile.has_value() ||
            built.error() != vonelo::protocol::configNestedTooDeeplyText ||
            guardedProfile.error() != vonelo::protocol::configNestedTooDeeplyText) {
            std::fprintf(stderr, "the builder and the guard disagree on refusing a profile\n");
            std::abort();
        }
        return 0;
    }
    if (vonelo::protocol::guardControllerKeys(*built) != *built) {
        std::fprintf(stderr, "the guard changed a built config:\n%s\n", built->c_str());
        std::abort();
    }
    return 0;
}
