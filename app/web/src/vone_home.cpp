#include "vonelo/app/vone_home.hpp"

#include "vonelo/app/bridge.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/platform/log.hpp"

#include <cstdio>
#include <ostream>
#include <utility>

namespace vonelo::app {

std::string connectionLostText(std::string_view coreError) {
    std::string text(texts::kConnectionLost);
    if (!coreError.empty())
        text += std::string(texts::kCoreLastError) + std::string(coreError);
    return text;
}

namespace {

// A text as a debug print shows it: quoted, with quotes, backslashes and control
// characters escaped, so a diagnostic line stays one line.
std::string debugQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\0':
            quoted += "\\0";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\'':
            quoted += "\\'";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escape;
            } else {
                quoted += c;
            }
        }
    }
    quoted += "\"";
    return quoted;
}

} // namespace

VoneHome::VoneHome(voneMger& vonevpn, NotificationCenter& center, UserDefaults& defaults, Executor& main,
                   std::ostream& diagnostics)
    : vonevpn_(vonevpn), center_(center), defaults_(defaults), main_(main), diagnostics_(diagnostics),
      VoneChatlink_(defaults.string(chatLinkKey).value_or(std::string())), alive_(std::make_shared<char>()) {}

VoneHome::~VoneHome() {
    disappear();
    alive_.reset();
}

void VoneHome::appear() {
    VPNSTART_ = center_.addObserver(kVPNSTART, [this](const Notification&) { handleStart(); });
    VPNSTOP_ = center_.addObserver(kVPNSTOP, [this](const Notification&) { handleStop(); });
    VPNSRESTART_ = center_.addObserver(kVPNSRESTART, [this](const Notification&) { handleRestart(); });
    VPNWEB_ = center_.addObserver(kWEB, [this](const Notification& notification) { openChat(notification); });
    VPNSTATUS_ = center_.addObserver(kVPNSTATUS, [this](const Notification&) { pushStatus(); });
    PROFILESAVED_ = center_.addObserver(
        kPROFILESAVED, [this](const Notification& notification) { answerProfileSaved(notification); });
    SETTINGS_ = center_.addObserver(
        kSETTINGS, [this](const Notification& notification) { answerSettings(notification); });
    // The value published decides, not a fresh read of the status.
    statusChanged_ = vonevpn_.statusChanged().subscribe([this](const CoreStatus& status) {
        if (status == CoreStatus::disconnected) {
            callInitBridge(bridge::kStateDisconnected);
            // Not the user's doing: said as a failed start is.
            if (vonevpn_.connectionLost())
                callInitBridge(bridge::kStateError, connectionLostText(vonevpn_.lostCoreError()));
        } else if (status == CoreStatus::connected)
            callInitBridge(bridge::kStateConnected);
    });
}

void VoneHome::disappear() {
    VPNSTART_.cancel();
    VPNSTOP_.cancel();
    VPNSRESTART_.cancel();
    VPNWEB_.cancel();
    VPNSTATUS_.cancel();
    PROFILESAVED_.cancel();
    SETTINGS_.cancel();
    statusChanged_.cancel();
}

void VoneHome::pageDidLoad(std::shared_ptr<PageView> view) {
    // After the web engine's own call has returned, as a view framework would update.
    std::weak_ptr<char> alive = alive_;
    main_.post([this, alive, view = std::move(view)] {
        if (!alive.lock())
            return;
        webView_ = view;
        if (vonevpn_.status() == CoreStatus::connected)
            callInitBridge(bridge::kStateConnected, std::nullopt, view);
    });
}

void VoneHome::callInitBridge(std::string_view state, std::optional<std::string> message,
                              std::shared_ptr<PageView> target) {
    if (!target)
        target = webView_;
    // The page has not loaded yet: it learns the state when it has.
    if (!target)
        return;
    if (state == bridge::kStateConnected && !vonevpn_.controllerAccess()) {
        // Looked at for every hand-over: the core may have died since the state last changed. The page
        // holds no secret (the app adds it to each request it relays, after checking that request's
        // connection), but it is told "connected" only for a core of ours.
        platform::log::write("VoneVPN controller not handed to the page: no core of ours listens on " +
                             voneMger::apiHost());
        return;
    }
    auto script = bridge::initBridgeScript(kControllerBase, state, message);
    std::weak_ptr<char> alive = alive_;
    target->evaluateScript(script, [this, alive](std::optional<std::string> error) {
        if (error && alive.lock())
            diagnostics_ << "Error JavaScript function: " << *error << "\n" << std::flush;
    });
}

void VoneHome::answerProfileSaved(const Notification& notification) {
    if (!webView_)
        return;
    std::optional<std::string_view> failure;
    if (notification.userInfo)
        if (auto error = notification.userInfo->find("error"); error != notification.userInfo->end())
            failure = error->second;
    std::weak_ptr<char> alive = alive_;
    webView_->evaluateScript(
        bridge::profileSavedScript(failure), [this, alive](std::optional<std::string> error) {
            if (error && alive.lock())
                diagnostics_ << "Error JavaScript function: " << *error << "\n" << std::flush;
        });
}

void VoneHome::answerSettings(const Notification& notification) {
    auto& store = settings_ ? *settings_ : SettingsStore::standard();
    std::optional<std::string> failure;
    if (notification.userInfo && !notification.userInfo->empty())
        failure = store.apply(*notification.userInfo);
    if (!webView_)
        return;
    std::weak_ptr<char> alive = alive_;
    webView_->evaluateScript(
        settingsScript(store.current(), failure), [this, alive](std::optional<std::string> error) {
            if (error && alive.lock())
                diagnostics_ << "Error JavaScript function: " << *error << "\n" << std::flush;
        });
}

void VoneHome::pushStatus() {
    switch (vonevpn_.status()) {
    case CoreStatus::disconnected:
        callInitBridge(bridge::kStateDisconnected);
        break;
    case CoreStatus::connected:
        callInitBridge(bridge::kStateConnected);
        break;
    case CoreStatus::connecting:
    case CoreStatus::disconnecting:
        break;
    }
}

void VoneHome::handleStart() {
    switch (vonevpn_.status()) {
    case CoreStatus::disconnected: {
        std::weak_ptr<char> alive = alive_;
        main_.post([this, alive] {
            if (alive.lock())
                startReportingErrors();
        });
        break;
    }
    case CoreStatus::connected:
        pushStatus();
        break;
    case CoreStatus::connecting:
    case CoreStatus::disconnecting:
        break;
    }
}

void VoneHome::handleStop() {
    switch (vonevpn_.status()) {
    case CoreStatus::disconnected:
        pushStatus();
        break;
    case CoreStatus::connecting:
    case CoreStatus::connected: {
        // Nothing to report from here: the status change tells the page "false".
        std::weak_ptr<char> alive = alive_;
        main_.post([this, alive] {
            if (alive.lock())
                vonevpn_.stop();
        });
        break;
    }
    case CoreStatus::disconnecting:
        break;
    }
}

void VoneHome::handleRestart() {
    switch (vonevpn_.status()) {
    case CoreStatus::disconnected:
        pushStatus();
        break;
    case CoreStatus::connected: {
        std::weak_ptr<char> alive = alive_;
        main_.post([this, alive] {
            if (!alive.lock())
                return;
            vonevpn_.stop([this, alive] {
                if (!alive.lock())
                    return;
                // The start is a task of its own; the stop's task ends without waiting for it.
                main_.post([this, alive] {
                    if (alive.lock())
                        startReportingErrors();
                });
            });
        });
        break;
    }
    case CoreStatus::connecting:
    case CoreStatus::disconnecting:
        break;
    }
}

void VoneHome::startReportingErrors() {
    std::weak_ptr<char> alive = alive_;
    // Success needs no word from here: the status change brings "true". The manager has
    // already published disconnected when a failure arrives, so the page reads "false"
    // and then this "error".
    vonevpn_.start([this, alive](StartResult result) {
        if (result || !alive.lock())
            return;
        auto text = result.error().text();
        diagnostics_ << debugQuoted(text) << "\n" << std::flush;
        callInitBridge(bridge::kStateError, text);
        // Told beyond the page too: the user may not be looking at it.
        center_.post(kVPNSTARTFAILED, UserInfo{{"error", text}});
    });
}

void VoneHome::openChat(const Notification& notification) {
    bool changed = false;
    if (notification.userInfo) {
        auto url = notification.userInfo->find("url");
        if (url != notification.userInfo->end() && bridge::parseUrlReference(url->second)) {
            VoneChatlink_ = url->second;
            // Kept for this run even when the file cannot be written.
            (void)defaults_.set(chatLinkKey, VoneChatlink_);
            changed = true;
        }
    }
    // A shown sheet is not opened twice; it picks up a changed link itself.
    if (!Vonechat_) {
        Vonechat_ = true;
        changed = true;
    }
    if (changed)
        notifyChanged();
}

void VoneHome::chatSheetAppeared() {
    Vonechating_ = true;
    notifyChanged();
}

void VoneHome::chatCloseClicked() {
    Vonechating_ = false;
    Vonechat_ = false;
    notifyChanged();
}

void VoneHome::chatSheetDismissed() {
    Vonechat_ = false;
    notifyChanged();
}

void VoneHome::setChatLoading(bool on) {
    Vonechating_ = on;
    notifyChanged();
}

void VoneHome::notifyChanged() {
    changed_.send(0);
}

VonewkCoordinator::VonewkCoordinator(Executor& main, std::function<void(bool)> setLoading)
    : main_(main), setLoading_(std::move(setLoading)) {}

std::optional<std::string> VonewkCoordinator::update(const std::string& urlString) {
    if (loadedURL_ == urlString)
        return std::nullopt;
    if (!bridge::parseUrlReference(urlString))
        return std::nullopt;
    loadedURL_ = urlString;
    return urlString;
}

void VonewkCoordinator::didFinishNavigation() {
    // Each finished navigation has its own reset, never cancelled; the owner's flag
    // outlives this coordinator.
    main_.postAfter(resetDelay, [setLoading = setLoading_] { setLoading(false); });
}

} // namespace vonelo::app
