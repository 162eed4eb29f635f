// The stand-in core's TUN device: a real interface with the core's address, answering DNS like the core.
//
// Only where it cannot touch the machine it runs on: as root with CAP_NET_ADMIN, in a network namespace other
// than PID 1's (a test's or a demo's own). Anywhere else the stand-in keeps to its log lines, so a run on a
// developer's machine never grows an interface or a route.
#pragma once

#include "tun_dns.hpp"

#include <expected>
#include <optional>
#include <string>

namespace standin {

inline constexpr const char* kDefaultTunDevice = "Meta"; // the core's own name for its device on Linux
inline constexpr int kTunMtu = 9000;

struct TunSettings {
    bool enable = false;                     // the config's tun.enable
    std::string device = kDefaultTunDevice;  // the config's tun.device
    FakeIpRange fakeIpRange{0xC6120000, 16}; // the config's dns.fake-ip-range, or the core's 198.18.0.1/16
};

// Why this process must not create a device here, or nothing when it may.
std::optional<std::string> whyNoTun();

// Creates the device (198.18.0.1/30, up) and answers DNS at 198.18.0.2:53 on it from a thread of its own for
// the rest of the process's life; the device goes when the process does. The device's name, or why it
// could not be made (in the words the core's error line carries).
std::expected<std::string, std::string> startTun(const TunSettings& settings);

} // namespace standin
