#pragma once

// What the app shows of itself outside its window, without any toolkit or bus: the indicator's
// icon, title and menu for each connection state and proxy mode, what a click on each menu entry
// asks for, and which desktop notifications the connection's changes bring. The D-Bus and
// GNotification layers in app/gtk only carry these out.

#include "vonelo/app/core_manager.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::app {

// The core's routing mode, as its controller names it in `GET /configs` and takes it in
// `PATCH /configs`.
enum class ProxyMode { rule, global, direct };

std::string_view toString(ProxyMode mode);
// Case-insensitive ("Rule" from older cores); nothing for any other word.
std::optional<ProxyMode> parseProxyMode(std::string_view text);

// The indicator's look for one state: a themed icon name (installed with the app) and the
// texts a host shows beside or over it.
struct IndicatorLook {
    std::string iconName;
    std::string title;
    std::string tooltip;
    // "Active" or "Passive": hosts that hide quiet items may hide a disconnected one.
    std::string status;
    bool operator==(const IndicatorLook&) const = default;
};

IndicatorLook indicatorLook(CoreStatus status);

// What a menu entry asks the app to do.
enum class IndicatorCommand { connect, disconnect, modeRule, modeGlobal, modeDirect, openWindow, quit };

struct IndicatorMenuItem {
    enum class Kind { standard, radio, separator };
    int id = 0; // stable across states: a host may hold an id from an older layout
    Kind kind = Kind::standard;
    std::string label;
    bool enabled = true;
    bool checked = false; // radio entries only
    bool operator==(const IndicatorMenuItem&) const = default;
};

// The menu's ids.
inline constexpr int kMenuConnection = 1;
inline constexpr int kMenuModeRule = 3;
inline constexpr int kMenuModeGlobal = 4;
inline constexpr int kMenuModeDirect = 5;
inline constexpr int kMenuOpenWindow = 7;
inline constexpr int kMenuQuit = 8;

// 连接 / 断开 first, then the three modes (only while connected, since only a running core has a
// mode; the current one checked), 打开主界面 and 退出.
std::vector<IndicatorMenuItem> indicatorMenu(CoreStatus status, std::optional<ProxyMode> mode);

// What a click on entry `id` asks for in `status`; nothing for an entry that is disabled there,
// a separator or an unknown id.
std::optional<IndicatorCommand> indicatorCommand(int id, CoreStatus status);

// One desktop notification: `id` replaces an earlier one of the same id that is still shown.
struct DesktopNotice {
    std::string id;
    std::string title;
    std::string body;
    bool operator==(const DesktopNotice&) const = default;
};

// Which notifications the connection's changes bring. Fed every status change in order and every
// failed start's text; the user's own disconnect says nothing (they know), nor does a core found
// already running when the app starts.
class NoticePolicy {
  public:
    // `connectionLost` is the manager's word on a change to disconnected, `coreError` the last error
    // the lost core wrote (empty when none is known).
    std::optional<DesktopNotice> statusChanged(CoreStatus status, bool connectionLost,
                                               std::string_view coreError = {});
    std::optional<DesktopNotice> startFailed(std::string_view text);
    // The window went to the background for the first time in this run: once only.
    std::optional<DesktopNotice> windowHidden();

  private:
    CoreStatus last_ = CoreStatus::disconnected;
    bool hiddenOnce_ = false;
};

} // namespace vonelo::app
