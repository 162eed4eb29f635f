#pragma once

// The main screen's logic, without any toolkit: what the page is told and when, the
// reactions to the page's start / stop / restart requests, and the chat sheet's state.
// The window's web views are thin layers that call in here (pageDidLoad, appear, the
// chat sheet's events) and watch `changed` to present or close the sheet and show or
// hide the spinner.
//
// Runs on the main executor: create, call and destroy it there.

#include "vonelo/app/app_settings.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/executor.hpp"
#include "vonelo/app/notification_center.hpp"
#include "vonelo/app/subject.hpp"
#include "vonelo/app/user_defaults.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// What the page shows when the connected core is found gone without the app having stopped it
// (`texts::kConnectionLost`), with the last error the core wrote when there is one.
std::string connectionLostText(std::string_view coreError);

// The page's web view as the bridge sees it.
class PageView {
  public:
    virtual ~PageView() = default;
    // Runs the script in the page; `done` runs later on the main executor with the
    // error's description, or nothing when the script ran.
    virtual void evaluateScript(const std::string& script,
                                std::function<void(std::optional<std::string> error)> done) = 0;
};

class VoneHome {
  public:
    static constexpr std::string_view chatLinkKey = "VoneChatlink";

    // `diagnostics` receives the "Error JavaScript function: " lines and the quoted text
    // of a failed start.
    VoneHome(voneMger& vonevpn, NotificationCenter& center, UserDefaults& defaults, Executor& main,
             std::ostream& diagnostics);
    ~VoneHome();
    VoneHome(const VoneHome&) = delete;
    VoneHome& operator=(const VoneHome&) = delete;

    // The screen came on / left the screen: the notification and statusChanged
    // subscriptions exist only in between.
    void appear();
    void disappear();

    // A navigation of the page's view finished: one main-loop hop later the view is kept
    // as the bridge's target and, when connected, told "true".
    void pageDidLoad(std::shared_ptr<PageView> view);

    // Composes the bridge script and runs it in `target`, else in the stored page view;
    // dropped when there is neither. "true" goes with the current core run's secret, and only
    // when the core manager hands it over (root owns the controller's listener right now);
    // otherwise the page is told nothing and keeps waiting.
    void callInitBridge(std::string_view state, std::optional<std::string> message = std::nullopt,
                        std::shared_ptr<PageView> target = nullptr);
    void pushStatus();
    void handleStart();
    void handleStop();
    void handleRestart();
    void openChat(const Notification& notification);
    // Tells the page whether the profile it handed over was stored.
    void answerProfileSaved(const Notification& notification);
    // Applies the page's changes to the settings, if any, and tells it the settings.
    void answerSettings(const Notification& notification);
    // The store the 设置 section reads and changes (the user's own unless set).
    void setSettingsStore(SettingsStore& store) { settings_ = &store; }

    // The chat sheet's events, from the window.
    void chatSheetAppeared();     // sets Vonechating
    void chatCloseClicked();      // Vonechating, then Vonechat, to false
    void chatSheetDismissed();    // any other dismissal: Vonechat to false only
    void setChatLoading(bool on); // the chat view's binding to Vonechating

    bool Vonechat() const { return Vonechat_; }
    bool Vonechating() const { return Vonechating_; }
    const std::string& VoneChatlink() const { return VoneChatlink_; }
    const std::shared_ptr<PageView>& webView() const { return webView_; }

    // Sent after every change of Vonechat, Vonechating or VoneChatlink.
    Subject<int>& changed() { return changed_; }

  private:
    void startReportingErrors();
    void notifyChanged();

    voneMger& vonevpn_;
    NotificationCenter& center_;
    UserDefaults& defaults_;
    Executor& main_;
    std::ostream& diagnostics_;

    std::shared_ptr<PageView> webView_;
    bool Vonechat_ = false;
    bool Vonechating_ = false;
    std::string VoneChatlink_;
    Subscription VPNSTART_, VPNSTOP_, VPNSRESTART_, VPNWEB_, VPNSTATUS_, PROFILESAVED_, SETTINGS_,
        statusChanged_;
    SettingsStore* settings_ = nullptr;
    Subject<int> changed_;
    // Held only by the screen; posted tasks and completions check it.
    std::shared_ptr<char> alive_;
};

// The chat view's loading rule: which address to hand to its web view, and the
// 3-second reset of the owner's loading flag after every finished navigation. One per
// appearance of the chat view.
class VonewkCoordinator {
  public:
    // `setLoading` is the owner's flag; it is only ever set to false from here, and may be
    // called after this coordinator is gone (the owner outlives the sheet).
    VonewkCoordinator(Executor& main, std::function<void(bool)> setLoading);

    // The address to load now, or nothing (already loaded, or it does not parse).
    std::optional<std::string> update(const std::string& urlString);
    void didFinishNavigation();
    const std::optional<std::string>& loadedURL() const { return loadedURL_; }

    static constexpr std::chrono::milliseconds resetDelay{3000};

  private:
    Executor& main_;
    std::function<void(bool)> setLoading_;
    std::optional<std::string> loadedURL_;
};

} // namespace vonelo::app
