#pragma once

// Every sentence the installer prints for the user: the app shows its last line under
// "后台服务安装失败:". A text made of fixed words around a value is a function here, so the whole
// sentence reads in one place; the causes after a colon are the system's own.

#include <string>
#include <string_view>

namespace texts {

inline constexpr std::string_view kNeedsAdministrator = "需要管理员权限";
inline constexpr std::string_view kUnknownInvoker = "无法确定发起安装的用户";
inline constexpr std::string_view kNotInstalled = "后台服务尚未安装";
inline constexpr std::string_view kOwnLocationUnknown = "找不到安装程序自身的位置";
inline std::string helperMissing(std::string_view path) {
    return "找不到后台服务程序 " + std::string(path);
}
inline std::string helperSignatureInvalid(std::string_view reason) {
    return "后台服务程序的签名无效(" + std::string(reason) + ")";
}
inline std::string cannotCreate(std::string_view directory, std::string_view why) {
    return "无法创建 " + std::string(directory) + ":" + std::string(why);
}
inline std::string cannotWrite(std::string_view name, std::string_view why) {
    return "无法写入 " + std::string(name) + ":" + std::string(why);
}
inline constexpr std::string_view kCannotCopyHelper = "无法复制后台服务程序:";
inline constexpr std::string_view kCannotInstallHelper = "无法安装后台服务程序:";
inline std::string operatorsUnreadable(std::string_view why) {
    return "无法读取操作者名单(" + std::string(why) + "),请检查或删除该文件后重试";
}
inline constexpr std::string_view kCannotWriteOperators = "无法写入操作者名单:";
inline constexpr std::string_view kCannotEnable = "无法启用后台服务:";
// systemctl failed without a line of its own.
inline std::string systemctlStatus(int status) {
    return "systemctl 退出状态 " + std::to_string(status);
}

} // namespace texts
