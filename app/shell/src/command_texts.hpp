#pragma once

// What the `VoneloVPN` command itself says on a terminal: finding the window program and ctl's
// advice. The errors it relays from the helper client, the core manager and the profile check are
// the app's and read in vonelo/app/texts.hpp.

#include <cstring>
#include <string>
#include <string_view>

namespace vonelo::app::texts {

inline constexpr std::string_view kNoWindowProgram = "找不到窗口程序：无法读取 /proc/self/exe";
inline std::string windowProgramNotOpened(std::string_view program, int error) {
    return "无法打开窗口程序 " + std::string(program) + "：" + std::strerror(error);
}

// After a transport error's own words: what it means here and what to do.
inline constexpr std::string_view kHelperNotRunning =
    "后台服务没有运行：请打开 VoneloVPN 窗口按提示安装后台服务，"
    "或请管理员运行 systemctl start us.moltenreed.Vonelo.Helper.socket";
inline constexpr std::string_view kAccountNotAdmitted =
    "后台服务不接受这个账户的请求：请管理员在这个账户里打开 VoneloVPN 窗口安装后台服务，"
    "安装后这个账户即可使用";
// After a refused `start --profile`: the profile the core reads stayed as it was.
inline constexpr std::string_view kProfileKept = "配置未保存，仍使用原来的配置";

// The terminal's commands that need the core.
inline constexpr std::string_view kNotConnected = "未连接：请先运行 VoneloVPN ctl start 或在窗口中连接";
inline constexpr std::string_view kControllerGone = "内核控制接口没有回应：内核可能已停止运行，请重新连接";
inline constexpr std::string_view kControllerBadAnswer = "内核控制接口的回答无法读取";
inline std::string controllerRefused(int status, std::string_view message) {
    return "内核拒绝了请求（" + std::to_string(status) + "）" +
           (message.empty() ? "" : "：" + std::string(message));
}
inline std::string noGroupOrNode(std::string_view name) {
    return "没有名为 “" + std::string(name) + "” 的代理组或节点";
}
inline std::string noGroup(std::string_view name) {
    return "没有名为 “" + std::string(name) + "” 的代理组";
}
inline std::string notAMember(std::string_view group, std::string_view member) {
    return "代理组 “" + std::string(group) + "” 中没有 “" + std::string(member) + "”";
}
inline std::string notSelectable(std::string_view group) {
    return "代理组 “" + std::string(group) + "” 不能手动选择";
}
inline std::string selected(std::string_view group, std::string_view member) {
    return std::string(group) + "：已选择 " + std::string(member);
}
inline std::string noConnection(std::string_view id) {
    return "没有编号为 " + std::string(id) + " 的连接";
}
inline std::string ambiguousConnection(std::string_view id) {
    return "编号 " + std::string(id) + " 对应多个连接，请写出更长的编号";
}
inline constexpr std::string_view kClosedAll = "已断开全部连接";
inline std::string closedOne(std::string_view id) {
    return "已断开连接 " + std::string(id);
}
inline constexpr std::string_view kTestFailed = "失败";
inline constexpr std::string_view kTestTimedOut = "超时";
inline constexpr std::string_view kModeLabel = "模式";
inline constexpr std::string_view kStateLabel = "状态";
inline constexpr std::string_view kProfileLabel = "配置";
inline constexpr std::string_view kCoreLabel = "内核";
inline constexpr std::string_view kTrafficLabel = "本次流量";
inline constexpr std::string_view kConnectionsLabel = "连接";

// The profile list from a terminal.
inline std::string noProfile(std::string_view name) {
    return "没有名为 “" + std::string(name) + "” 的配置";
}
inline std::string ambiguousProfile(std::string_view name) {
    return "有多个名为 “" + std::string(name) + "” 的配置：请用配置的编号（ctl profile list --json 中的 id）";
}
inline constexpr std::string_view kRestarting = "正在用新的配置重新连接…";
inline constexpr std::string_view kNoSubscriptions = "没有订阅配置需要更新";
inline std::string profileUpdated(std::string_view name, bool changed) {
    return std::string(name) + (changed ? "：已更新" : "：没有变化");
}
inline std::string profileAdded(std::string_view name) {
    return "已添加并使用配置 " + std::string(name);
}
inline std::string profileInUse(std::string_view name) {
    return "正在使用配置 " + std::string(name);
}
inline std::string profileRemoved(std::string_view name) {
    return "已删除配置 " + std::string(name);
}

} // namespace vonelo::app::texts
