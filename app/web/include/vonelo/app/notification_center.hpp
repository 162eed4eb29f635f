#pragma once

// In-process notifications between the page's bridge and the main screen. Delivery is
// synchronous, on the posting thread, to every observer of the name, in the order they
// subscribed; there is no sender object.

#include "vonelo/app/subject.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

using UserInfo = std::map<std::string, std::string, std::less<>>;

struct Notification {
    std::string name;
    std::optional<UserInfo> userInfo;
};

// The names the bridge posts.
inline constexpr std::string_view kVPNSTART = "VPNSTART";
inline constexpr std::string_view kVPNSTOP = "VPNSTOP";
inline constexpr std::string_view kVPNSRESTART = "VPNSRESTART";
inline constexpr std::string_view kWEB = "WEB";
// The page lost its session (the core may be gone) and asks to be told the state again.
inline constexpr std::string_view kVPNSTATUS = "VPNSTATUS";
// A profile the page handed over was stored, or not: then the user info's "error" says why.
inline constexpr std::string_view kPROFILESAVED = "PROFILESAVED";
// A start failed; the user info's "error" is the text the page shows.
inline constexpr std::string_view kVPNSTARTFAILED = "VPNSTARTFAILED";

class NotificationCenter {
  public:
    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre (created on first use, never destroyed).
    static NotificationCenter& defaultCenter();

    // Observes every notification of that name until the subscription ends. An observer
    // may post, subscribe or cancel from inside a delivery.
    [[nodiscard]] Subscription addObserver(std::string_view name,
                                           std::function<void(const Notification&)> observer);

    // Delivers to the name's observers before returning.
    void post(std::string_view name, std::optional<UserInfo> userInfo = std::nullopt);

  private:
    std::map<std::string, Subject<Notification>, std::less<>> subjects_;
};

} // namespace vonelo::app
