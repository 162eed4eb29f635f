#include "vonelo/app/desktop_presence.hpp"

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
    return "rule";
}

std::optional<ProxyMode> parseProxyMode(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::direct})
        if (lower == toString(mode))
            return mode;
    return std::nullopt;
}

IndicatorLook indicatorLook(CoreStatus status) {
    switch (status) {
    case CoreStatus::connected:
        return {"us.moltenreed.Vonelo-connected", "VoneloVPN", "VoneloVPN：已连接", "Active"};
    case CoreStatus::connecting:
        return {"us.moltenreed.Vonelo-connecting", "VoneloVPN", "VoneloVPN：正在连接…", "Active"};
    case CoreStatus::disconnecting:
        return {"us.moltenreed.Vonelo-connecting", "VoneloVPN", "VoneloVPN：正在断开…", "Active"};
    case CoreStatus::disconnected:
        break;
    }
    return {"us.moltenreed.Vonelo-disconnected", "VoneloVPN", "VoneloVPN：未连接", "Passive"};
}

std::vector<IndicatorMenuItem> indicatorMenu(CoreStatus status, std::optional<ProxyMode> mode) {
    using Kind = IndicatorMenuItem::Kind;
    std::vector<IndicatorMenuItem> items;
    const bool stopping = status == CoreStatus::disconnecting;
    items.push_back({kMenuConnection, Kind::standard,
                     status == CoreStatus::disconnected || stopping ? "连接" : "断开", !stopping, false});
    items.push_back({2, Kind::separator, "", true, false});
    // The mode is the running core's: greyed out (and none checked) until it is known.
    const bool modes = status == CoreStatus::connected && mode.has_value();
    items.push_back({kMenuModeRule, Kind::radio, "规则", modes, modes && *mode == ProxyMode::rule});
    items.push_back({kMenuModeGlobal, Kind::radio, "全局", modes, modes && *mode == ProxyMode::global});
    items.push_back({kMenuModeDirect, Kind::radio, "直连", modes, modes && *mode == ProxyMode::direct});
    items.push_back({6, Kind::separator, "", true, false});
    items.push_back({kMenuOpenWindow, Kind::standard, "打开主界面", true, false});
    items.push_back({kMenuQuit, Kind::standard, "退出", true, false});
    return items;
}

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
        break;
    }
    switch (id) {
    case kMenuConnection:
        if (status == CoreStatus::disconnected)
            return IndicatorCommand::connect;
        if (status == CoreStatus::connected || status == CoreStatus::connecting)
            return IndicatorCommand::disconnect;
        return std::nullopt;
    case kMenuOpenWindow:
        return IndicatorCommand::openWindow;
    case kMenuQuit:
        return IndicatorCommand::quit;
    default:
        return std::nullopt;
    }
}

std::optional<DesktopNotice> NoticePolicy::statusChanged(CoreStatus status, bool connectionLost,
                                                         std::string_view coreError) {
    const CoreStatus before = std::exchange(last_, status);
    if (status == CoreStatus::connected && before == CoreStatus::connecting)
        return DesktopNotice{"connection", "VPN 已连接", "VoneloVPN 已连接，流量正经由代理转发"};
    if (status == CoreStatus::disconnected && connectionLost)
        return DesktopNotice{"connection", "VPN 连接已断开", connectionLostText(coreError)};
    return std::nullopt;
}

std::optional<DesktopNotice> NoticePolicy::startFailed(std::string_view text) {
    if (text == kDnsTakeoverFailedText)
        return DesktopNotice{"connection", "DNS 接管失败",
                             "系统 DNS 未能切换到 VoneloVPN，连接已停止，请重新连接"};
    return DesktopNotice{"connection", "连接失败", std::string(text)};
}

std::optional<DesktopNotice> NoticePolicy::windowHidden() {
    if (std::exchange(hiddenOnce_, true))
        return std::nullopt;
    return DesktopNotice{"background", "VoneloVPN 仍在后台运行",
                         "VPN 连接保持不变。点击托盘图标或再次打开 VoneloVPN，即可回到主界面"};
}

} // namespace vonelo::app
