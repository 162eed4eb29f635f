/*
 * Decides what the desktop shows for the core's state: the tray icon and its menu, what a click on
 * a menu item means, and which notices appear. The menu is the single source for what is enabled,
 * since a click is checked against a freshly built one. These decisions are returned as plain
 * values for the caller to carry out. Only the notice policy keeps state, so it needs to be told
 * of each status change in order, the connecting step included.
 */
#include "vonelo/app/desktop_presence.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/app/vone_home.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vonelo::app {

std::string_view toString(ProxyMode mode) {
    switch (mode) {
    case ProxyMode::rule:
        return "rule";
    case ProxyMode::global:
        return "global";
    case ProxyMode::direct:
        return "direct";
    }
    // Reached only by a value outside the enumerators.
    return "rule";
}

// Ignores case and compares with toString, so both directions share one spelling. "Global" gives
// global; " global" with a space gives nothing, as the text is not trimmed.
std::optional<ProxyMode> parseProxyMode(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::direct})
        if (lower == toString(mode))
            return mode;
    return std::nullopt;
}

// Connecting and disconnecting share one icon and differ only in the tooltip. Disconnected is the
// one passive state, and a value outside the enumerators gets the same look.
IndicatorLook indicatorLook(CoreStatus status) {
    switch (status) {
    case CoreStatus::connected:
        return {"us.moltenreed.Vonelo-connected", "VoneloVPN", std::string(texts::kTooltipConnected),
                "Active"};
    case CoreStatus::connecting:
        return {"us.moltenreed.Vonelo-connecting", "VoneloVPN", std::string(texts::kTooltipConnecting),
                "Active"};
    case CoreStatus::disconnecting:
        return {"us.moltenreed.Vonelo-connecting", "VoneloVPN", std::string(texts::kTooltipDisconnecting),
                "Active"};
    case CoreStatus::disconnected:
        break;
    }
    return {"us.moltenreed.Vonelo-disconnected", "VoneloVPN", std::string(texts::kTooltipDisconnected),
            "Passive"};
}

// Each status yields the same items in the same order; only the first label and the enabled and
// checked flags vary.
std::vector<IndicatorMenuItem> indicatorMenu(CoreStatus status, std::optional<ProxyMode> mode) {
    using Kind = IndicatorMenuItem::Kind;
    std::vector<IndicatorMenuItem> items;
    const bool stopping = status == CoreStatus::disconnecting;
    // While connecting, the item already offers to disconnect, which lets the user give up an
    // attempt. While disconnecting it reads as connect but is greyed out until the stop has
    // finished.
    items.push_back({kMenuConnection, Kind::standard,
                     std::string(status == CoreStatus::disconnected || stopping ? texts::kTrayConnect
                                                                                : texts::kTrayDisconnect),
                     !stopping, false});
    // The separators' ids, 2 here and 6 below, must differ from the kMenu constants, because
    // indicatorCommand acts on the first item whose id matches.
    items.push_back({2, Kind::separator, "", true, false});
    // The mode is the running core's: greyed out (and none checked) until it is known.
    const bool modes = status == CoreStatus::connected && mode.has_value();
    // `modes` is tested first so that an empty `mode` is never dereferenced.
    items.push_back({kMenuModeRule, Kind::radio, std::string(texts::kTrayRule), modes,
                     modes && *mode == ProxyMode::rule});
    items.push_back({kMenuModeGlobal, Kind::radio, std::string(texts::kTrayGlobal), modes,
                     modes && *mode == ProxyMode::global});
    items.push_back({kMenuModeDirect, Kind::radio, std::string(texts::kTrayDirect), modes,
                     modes && *mode == ProxyMode::direct});
    items.push_back({6, Kind::separator, "", true, false});
    items.push_back({kMenuOpenWindow, Kind::standard, std::string(texts::kTrayOpenWindow), true, false});
    items.push_back({kMenuQuit, Kind::standard, std::string(texts::kTrayQuit), true, false});
    return items;
}

// Rebuilds the menu for the current status, so a click on an item that has since been greyed out
// gives nothing: a mode item clicked while connecting, for example. The rule mode passed in only
// makes the mode items count as known; which one is checked plays no part.
std::optional<IndicatorCommand> indicatorCommand(int id, CoreStatus status) {
    for (const auto& item : indicatorMenu(status, ProxyMode::rule)) {
        if (item.id != id)
            continue;
        if (!item.enabled || item.kind == IndicatorMenuItem::Kind::separator)
            return std::nullopt;
        if (id == kMenuModeRule || id == kMenuModeGlobal || id == kMenuModeDirect)
            // The mode itself is checked when the core answers; a click always asks.
            return id == kMenuModeRule     ? IndicatorCommand::modeRule
                   : id == kMenuModeGlobal ? IndicatorCommand::modeGlobal
                                           : IndicatorCommand::modeDirect;
        // The remaining items are enabled and are resolved below, where the connection item still
        // depends on the status.
        break;
    }
    switch (id) {
    case kMenuConnection:
        if (status == CoreStatus::disconnected)
            return IndicatorCommand::connect;
        if (status == CoreStatus::connected || status == CoreStatus::connecting)
            return IndicatorCommand::disconnect;
        // Disconnecting has nothing to offer: a second stop or an early start would cut across the
        // one under way.
        return std::nullopt;
    case kMenuOpenWindow:
        return IndicatorCommand::openWindow;
    case kMenuQuit:
        return IndicatorCommand::quit;
    default:
        return std::nullopt;
    }
}

// Gives at most one notice per change, and nothing for a disconnect without `connectionLost`.
// `coreError` is used only for the text of a lost connection.
std::optional<DesktopNotice> NoticePolicy::statusChanged(CoreStatus status, bool connectionLost,
                                                         std::string_view coreError) {
    // The new status is stored before any return, so changes without a notice also count as the
    // previous status next time.
    const CoreStatus before = std::exchange(last_, status);
    // Only the step from connecting counts, so a repeated connected status does not announce
    // itself again.
    if (status == CoreStatus::connected && before == CoreStatus::connecting)
        return DesktopNotice{"connection", std::string(texts::kConnectedTitle),
                             std::string(texts::kConnectedBody)};
    if (status == CoreStatus::disconnected && connectionLost)
        return DesktopNotice{"connection", std::string(texts::kDisconnectedTitle),
                             connectionLostText(coreError)};
    return std::nullopt;
}

// The DNS takeover failure is recognised by its exact text, which becomes the title with its own
// explanation below. Any other text is shown as the body under the general title.
std::optional<DesktopNotice> NoticePolicy::startFailed(std::string_view text) {
    if (text == texts::kDnsTakeoverFailed)
        return DesktopNotice{"connection", std::string(texts::kDnsTakeoverFailed),
                             std::string(texts::kDnsTakeoverFailedBody)};
    return DesktopNotice{"connection", std::string(texts::kConnectFailedTitle), std::string(text)};
}

std::optional<DesktopNotice> NoticePolicy::windowHidden() {
    // Sets the flag and reads its old value in one step, so the notice appears for the first
    // hiding only, for as long as this object lives.
    if (std::exchange(hiddenOnce_, true))
        return std::nullopt;
    return DesktopNotice{"background", std::string(texts::kInBackgroundTitle),
                         std::string(texts::kInBackgroundBody)};
}

} // namespace vonelo::app
