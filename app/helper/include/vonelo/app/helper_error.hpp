#pragma once

// The errors of the helper client and the installer, with the texts the user sees.

#include <string>

namespace vonelo::app {

struct HelperError {
    enum class Kind {
        installFailed, // carries the installer's message
        authorizationDenied,
        unavailable,
        timeout,
        transport, // carries the transport's own error text, unchanged
    };
    Kind kind = Kind::unavailable;
    std::string message;

    // The user-facing text: "后台服务安装失败:" + message, "未获得管理员授权", "后台服务不可用",
    // "后台服务响应超时", or the transport's text as it came.
    std::string text() const;

    static HelperError installFailed(std::string message) {
        return {Kind::installFailed, std::move(message)};
    }
    static HelperError authorizationDenied() { return {Kind::authorizationDenied, {}}; }
    static HelperError unavailable() { return {Kind::unavailable, {}}; }
    static HelperError timeout() { return {Kind::timeout, {}}; }
    static HelperError transport(std::string text) { return {Kind::transport, std::move(text)}; }
    bool operator==(const HelperError&) const = default;
};

} // namespace vonelo::app
