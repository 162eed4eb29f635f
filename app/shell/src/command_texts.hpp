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

} // namespace vonelo::app::texts
