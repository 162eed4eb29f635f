#pragma once

// Every sentence the helper puts in a reply the app shows its user: why a start failed. The app
// relays them unchanged, and answers "DNS 接管失败" with a notice of its own, so they change only
// together with the app's table.

#include <string_view>

namespace vonelo::helper::texts {

// The start was overtaken: a stop, a newer start or the helper's own end came first.
inline constexpr std::string_view kCancelled = "连接已取消";
// Each followed by the cause: the system's error, or the core's last log lines on a line of their own.
inline constexpr std::string_view kPrepareFailed = "准备内核失败:";
inline constexpr std::string_view kCoreStartFailed = "内核启动失败:";
inline constexpr std::string_view kTunFailed = "TUN 启动失败,请先退出其他 VPN 或代理软件后再连接:";
inline constexpr std::string_view kCoreStartTimedOut = "内核启动超时:";
inline constexpr std::string_view kCoreSignatureRejected = "内核签名校验失败";
inline constexpr std::string_view kCoreLogNotCreated = "无法创建内核日志";
inline constexpr std::string_view kDnsTakeoverFailed = "DNS 接管失败";

} // namespace vonelo::helper::texts
