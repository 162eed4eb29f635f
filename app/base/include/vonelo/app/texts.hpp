#pragma once

// Every sentence the app itself may put before its user: errors, statuses, the tray's entries,
// notifications and the status screen. The page's own texts live with the page; the helper's
// reasons reach the user unchanged and are the helper's. A text made of fixed words around a value
// is a function here, so the whole sentence reads in one place.

#include <string>
#include <string_view>

namespace vonelo::app::texts {

// The helper client: what installing, allowing and calling the helper may end in.
inline constexpr std::string_view kHelperInstallFailed = "后台服务安装失败:";
inline constexpr std::string_view kNotAuthorized = "未获得管理员授权";
inline constexpr std::string_view kHelperUnavailable = "后台服务不可用";
inline constexpr std::string_view kHelperTimedOut = "后台服务响应超时";
// The installer failed without a word of its own.
inline constexpr std::string_view kUnknownError = "未知错误";

// The status screen: a dismissed password dialog says what the password was for.
inline constexpr std::string_view kInstallNeedsPassword = "需要输入开机密码才能安装后台服务";
inline constexpr std::string_view kAllowNeedsPassword = "需要输入管理员密码才能允许后台服务运行";
inline constexpr std::string_view kAllowFailed = "允许后台运行失败:";
inline constexpr std::string_view kCheckingHelper = "正在检测后台服务状态…";
inline constexpr std::string_view kInstallTitle = "首次使用需要安装VoneloVPN后台服务";
inline constexpr std::string_view kApprovalTitle = "请允许VoneloVPN后台服务在后台运行";
inline constexpr std::string_view kRefreshesItself = "授权完成后本页面会自动刷新，无需重启应用";
inline constexpr std::string_view kHelperCardTitle = "后台服务";
inline constexpr std::string_view kNotInstalledBadge = "未安装";
inline constexpr std::string_view kAwaitingApprovalBadge = "待允许";
inline constexpr std::string_view kHelperExplanation =
    "VoneloVPN 需要一个后台服务来创建虚拟网卡并接管系统流量。点击安装后，输入开机密码即可。";
inline constexpr std::string_view kApprovalNote =
    "点击下方「允许后台运行」，输入管理员密码后，VoneloVPN 的后台服务会被启用并在后台运行。";
inline constexpr std::string_view kInstallButton = "安装后台服务";
inline constexpr std::string_view kInstallingButton = "安装中…";
inline constexpr std::string_view kReinstallButton = "重新安装";
inline constexpr std::string_view kAllowButton = "允许后台运行";
inline constexpr std::string_view kRecheckButton = "重新检测";

// The core manager: why a connection did not start.
inline constexpr std::string_view kNoConfig = "未获取到节点配置";
inline constexpr std::string_view kMissingCore = "应用内缺少内核文件,请重新下载安装";
inline constexpr std::string_view kControllerTokenUnavailable = "内核控制密钥不可用:";
inline std::string controllerPortTaken(int port) {
    return "控制端口 " + std::to_string(port) + " 被其他程序占用";
}
// The helper's words for a failed DNS takeover, which the app answers with a notice of its own.
inline constexpr std::string_view kDnsTakeoverFailed = "DNS 接管失败";

// Profiles: what the check finds wrong with a profile (the page says the same of the same problems).
inline constexpr std::string_view kProfileEmpty = "配置内容为空";
inline constexpr std::string_view kProfileNotUTF8 = "配置不是 UTF-8 文本，请用 UTF-8 编码保存后再导入";
inline constexpr std::string_view kYamlUnreadable = "YAML 格式错误：无法解析这一处";
inline constexpr std::string_view kYamlTooDeep = "YAML 格式错误：列表或映射嵌套的层数太多";
inline constexpr std::string_view kYamlRepeatedKey = "YAML 格式错误：同一层级出现了重复的键";
inline constexpr std::string_view kYamlSeveralDocuments =
    "YAML 格式错误：只能包含一份配置（不能有多个 --- 分隔的文档）";
inline constexpr std::string_view kNotAProfile =
    "这不是代理配置：配置应由 proxies:、proxy-groups:、rules: 等键组成";
inline constexpr std::string_view kProvidersNotAMapping = "“proxy-providers”应当是名称到订阅设置的映射";
inline std::string notAList(std::string_view key) {
    return "“" + std::string(key) + "”应当是一个列表（每项以 - 开头）";
}
// Where in the profile a problem is.
inline std::string atLineColumn(int line, int column) {
    return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列：";
}

// Profiles: the list's names and what its changes may end in.
inline constexpr std::string_view kTakenInProfileName = "当前配置";
inline constexpr std::string_view kFileProfileName = "文件导入的配置";
inline constexpr std::string_view kPastedProfileName = "粘贴的配置";
inline constexpr std::string_view kProfileMissing = "找不到这份配置";
inline constexpr std::string_view kProfileInUse = "这份配置正在使用，请先选用另一份配置再删除";
inline constexpr std::string_view kProfileNotFromAddress = "这份配置不是从订阅地址导入的，无法更新";
inline constexpr std::string_view kSubscriptionNotAProfile = "订阅内容不是可用的配置：";
inline constexpr std::string_view kUnknownProfileSource = "无法识别配置的来源";
inline constexpr std::string_view kUnknownProfileRequest = "无法识别的请求";
// As the page has always said it of the profile file the core reads.
inline std::string cannotWriteProfile(std::string_view why) {
    return "无法写入配置文件（" + std::string(why) + "）";
}

// Subscriptions: why a download failed, naming the server.
inline constexpr std::string_view kSubscriptionBadAddress = "订阅地址不是有效的网址（应以 https:// 开头）";
inline std::string subscriptionUnreachable(std::string_view host) {
    return "无法连接订阅服务器 " + std::string(host) + "，请检查网络或订阅地址";
}
inline std::string subscriptionCertificate(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 的证书无法验证，为了安全没有下载";
}
inline std::string subscriptionTimedOut(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 响应超时，请稍后再试";
}
inline std::string subscriptionTooLarge(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 返回的内容太大，不像是一份配置";
}
inline std::string subscriptionTooManyRedirects(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 重定向次数太多";
}
inline std::string subscriptionInsecureRedirect(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 把加密的 https 地址转到了不加密的地址，为了安全没有下载";
}
inline std::string subscriptionHttpStatus(std::string_view host, long status) {
    return "订阅服务器 " + std::string(host) + " 返回错误 " + std::to_string(status) +
           (status == 404 ? "（找不到这个订阅，请检查订阅地址）" : "");
}
inline std::string subscriptionEmpty(std::string_view host) {
    return "订阅服务器 " + std::string(host) + " 返回的内容为空";
}
inline std::string subscriptionFailed(std::string_view host) {
    return "订阅下载失败（" + std::string(host) + "）";
}

// The main screen and the notifications.
inline constexpr std::string_view kConnectionLost = "连接意外中断：内核已停止运行，请重新连接";
inline constexpr std::string_view kCoreLastError = "\n内核最后的错误：";
inline constexpr std::string_view kConnectedTitle = "VPN 已连接";
inline constexpr std::string_view kConnectedBody = "VoneloVPN 已连接，流量正经由代理转发";
inline constexpr std::string_view kDisconnectedTitle = "VPN 连接已断开";
inline constexpr std::string_view kDnsTakeoverFailedBody =
    "系统 DNS 未能切换到 VoneloVPN，连接已停止，请重新连接";
inline constexpr std::string_view kConnectFailedTitle = "连接失败";
inline constexpr std::string_view kInBackgroundTitle = "VoneloVPN 仍在后台运行";
inline constexpr std::string_view kInBackgroundBody =
    "VPN 连接保持不变。点击托盘图标或再次打开 VoneloVPN，即可回到主界面";
inline constexpr std::string_view kPageMissing = "找不到界面文件 app.html，请重新安装 VoneloVPN";

// The tray: the icon's tooltip and its menu.
inline constexpr std::string_view kTooltipConnected = "VoneloVPN：已连接";
inline constexpr std::string_view kTooltipConnecting = "VoneloVPN：正在连接…";
inline constexpr std::string_view kTooltipDisconnecting = "VoneloVPN：正在断开…";
inline constexpr std::string_view kTooltipDisconnected = "VoneloVPN：未连接";
inline constexpr std::string_view kTrayConnect = "连接";
inline constexpr std::string_view kTrayDisconnect = "断开";
inline constexpr std::string_view kTrayRule = "规则";
inline constexpr std::string_view kTrayGlobal = "全局";
inline constexpr std::string_view kTrayDirect = "直连";
inline constexpr std::string_view kTrayOpenWindow = "打开主界面";
inline constexpr std::string_view kTrayQuit = "退出";

// Settings: start at login and connect at start.
inline constexpr std::string_view kAutostartComment = "登录后在后台运行 VoneloVPN";
inline constexpr std::string_view kAutostartNotRemoved = "无法移除登录启动项：";
inline constexpr std::string_view kAutostartNotCreated = "无法创建登录启动项：";
inline constexpr std::string_view kSettingsNotSaved = "设置未能保存：";
inline constexpr std::string_view kNoConfigFolder = "无法设置登录时启动：找不到用户的配置文件夹";

// The window's own: the chat sheet, the file chooser, the logout it holds back, a link it cannot open.
inline constexpr std::string_view kClose = "关闭";
inline constexpr std::string_view kChooseFile = "选择文件";
inline constexpr std::string_view kOpen = "打开";
inline constexpr std::string_view kCancel = "取消";
inline constexpr std::string_view kDisconnectingOnLogout = "正在断开 VPN 连接";
inline constexpr std::string_view kOnlyImportLinks = "只能打开 clash://install-config 订阅导入链接";

} // namespace vonelo::app::texts
