#include "vonelo/app/status_screen.hpp"

#include "vonelo/app/texts.hpp"

#include <utility>

namespace vonelo::app {

std::string installErrorText(const HelperError& error) {
    // A dismissed password dialog is the common case; say what the password is for.
    if (error.kind == HelperError::Kind::authorizationDenied)
        return std::string(texts::kInstallNeedsPassword);
    return error.text();
}

std::string allowErrorText(const HelperError& error) {
    if (error.kind == HelperError::Kind::authorizationDenied)
        return std::string(texts::kAllowNeedsPassword);
    // The installer's reason is the same, but "install failed" would name the wrong action.
    if (error.kind == HelperError::Kind::installFailed)
        return std::string(texts::kAllowFailed) + error.message;
    return error.text();
}

namespace {

HelperCheckState fromStatus(HelperStatus status) {
    switch (status) {
    case HelperStatus::upToDate:
        return HelperCheckState::ready;
    case HelperStatus::awaitingApproval:
        return HelperCheckState::requiresApproval;
    case HelperStatus::notInstalled:
        break;
    }
    return HelperCheckState::needsInstall;
}

} // namespace

StatusScreen::StatusScreen(HelperSetup& setup, Executor& main)
    : setup_(setup), main_(main), self_(std::make_shared<StatusScreen*>(this)) {}

StatusScreen::~StatusScreen() = default;

void StatusScreen::notify() {
    changed_.send(0);
}

void StatusScreen::setState(HelperCheckState state) {
    checkState_ = state;
}

void StatusScreen::appear() {
    if (appeared_)
        return;
    appeared_ = true;
    refreshStatus(false);
    armPoll();
}

void StatusScreen::armPoll() {
    std::weak_ptr<StatusScreen*> weak = self_;
    main_.postAfter(pollInterval, [weak] {
        if (auto self = weak.lock())
            (*self)->pollTick();
    });
}

void StatusScreen::pollTick() {
    // Once ready nothing can move the screen again, so the poll ends there.
    if (checkState_ == HelperCheckState::ready)
        return;
    armPoll();
    // An install ends in a refresh of its own; checks meanwhile would only race it.
    if (isInstalling_)
        return;
    refreshStatus(false);
}

void StatusScreen::windowActiveChanged(bool active) {
    // Not skipped while installing: coming back from the password dialog is worth a look.
    if (!active || checkState_ == HelperCheckState::ready)
        return;
    refreshStatus(false);
}

void StatusScreen::recheck() {
    if (checkState_ == HelperCheckState::ready)
        return;
    refreshStatus(true);
}

void StatusScreen::refreshStatus(bool showChecking, std::function<void()> then) {
    if (checkState_ == HelperCheckState::ready) {
        if (then)
            then();
        return;
    }
    if (showChecking && checkState_ != HelperCheckState::checking) {
        setState(HelperCheckState::checking);
        notify();
    }
    std::weak_ptr<StatusScreen*> weak = self_;
    setup_.checkStatus(main_, [weak, then = std::move(then)](HelperStatus status) {
        auto self = weak.lock();
        if (!self)
            return;
        StatusScreen& screen = **self;
        // Checks are not serialised: each stores its own outcome, so the last to end wins,
        // except that nothing takes the screen away from ready.
        if (screen.checkState_ != HelperCheckState::ready) {
            screen.setState(fromStatus(status));
            if (screen.checkState_ == HelperCheckState::ready)
                screen.errorMessage_.reset();
            screen.notify();
        }
        if (then)
            then();
    });
}

void StatusScreen::installHelper() {
    if (isInstalling_ || checkState_ == HelperCheckState::ready)
        return;
    isInstalling_ = true;
    errorMessage_.reset();
    notify();
    std::weak_ptr<StatusScreen*> weak = self_;
    setup_.install(main_, [weak](InstallResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        StatusScreen& screen = **self;
        if (!result) {
            // No check follows a failure: the state stays as it was.
            screen.errorMessage_ = installErrorText(result.error());
            screen.isInstalling_ = false;
            screen.notify();
            return;
        }
        screen.refreshStatus(false, [weak] {
            auto alive = weak.lock();
            if (!alive)
                return;
            StatusScreen& after = **alive;
            // Installed but not allowed to run: ask for that right away rather than leave the
            // user to find the button.
            if (after.checkState_ == HelperCheckState::requiresApproval)
                after.openLoginItemsSettings();
            after.isInstalling_ = false;
            after.notify();
        });
    });
}

void StatusScreen::openLoginItemsSettings() {
    if (isAllowing_ || checkState_ == HelperCheckState::ready)
        return;
    isAllowing_ = true;
    notify();
    std::weak_ptr<StatusScreen*> weak = self_;
    setup_.allowInBackground(main_, [weak](InstallResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        StatusScreen& screen = **self;
        screen.isAllowing_ = false;
        if (!result) {
            screen.errorMessage_ = allowErrorText(result.error());
            screen.notify();
            return;
        }
        screen.notify();
        screen.refreshStatus(false);
    });
}

} // namespace vonelo::app
