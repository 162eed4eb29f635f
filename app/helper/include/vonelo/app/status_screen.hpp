#pragma once

// What the window shows until the privileged helper is installed, allowed to run and
// answering with the expected version: the state, the install in progress and the error
// row's text, and what moves them (the first appearance, a 2-second poll, the window
// becoming active, the re-check button, the install and allow buttons). No toolkit here:
// the GTK view draws these values and forwards its events.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_setup.hpp"
#include "vonelo/app/subject.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vonelo::app {

enum class HelperCheckState { checking, ready, needsInstall, requiresApproval };

// The error row's texts for a failed install or allow action.
std::string installErrorText(const HelperError& error);
std::string allowErrorText(const HelperError& error);

class StatusScreen {
  public:
    static constexpr std::chrono::milliseconds pollInterval{2000};

    // Nothing runs until appear(). `setup` and `main` must outlive this object; answers that
    // arrive after it is gone are dropped.
    StatusScreen(HelperSetup& setup, Executor& main);
    ~StatusScreen();
    StatusScreen(const StatusScreen&) = delete;
    StatusScreen& operator=(const StatusScreen&) = delete;

    HelperCheckState checkState() const { return checkState_; }
    bool isInstalling() const { return isInstalling_; }
    // The approval action is running (it asks for a password, so a second press must wait).
    bool isAllowing() const { return isAllowing_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    // Sent after every change of the values above.
    Subject<int>& changed() { return changed_; }

    // The view came on screen: the first time, one refresh and the poll begin; later calls
    // do nothing (ready must stay final).
    void appear();
    // The window became active or inactive.
    void windowActiveChanged(bool active);
    // The re-check button: always passes through checking.
    void recheck();
    // The install buttons ("安装后台服务", "重新安装").
    void installHelper();
    // The approval button: lets the installed helper run in the background. On success a
    // refresh follows; a failure goes to the error row.
    void openLoginItemsSettings();

    // One check: shows checking first when asked, then the outcome; the last refresh to end
    // wins, and nothing moves the screen away from ready. `then` runs when this refresh has
    // ended, after its outcome is stored.
    void refreshStatus(bool showChecking, std::function<void()> then = {});

  private:
    void pollTick();
    void armPoll();
    void setState(HelperCheckState state);
    void notify();

    HelperSetup& setup_;
    Executor& main_;
    std::shared_ptr<StatusScreen*> self_; // answers hold a weak copy: a gone screen drops them
    HelperCheckState checkState_ = HelperCheckState::checking;
    bool isInstalling_ = false;
    bool isAllowing_ = false;
    std::optional<std::string> errorMessage_;
    bool appeared_ = false;
    Subject<int> changed_;
};

} // namespace vonelo::app
