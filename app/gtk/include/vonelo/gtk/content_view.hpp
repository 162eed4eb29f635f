#pragma once

// The window's root view: the status screen while the helper is not ready (checking,
// needs install, requires approval), then the main screen for the rest of the window's
// life. The states and their triggers live in app::StatusScreen; this view draws them and
// reports its appearance and the window's activation.

#include "vonelo/app/status_screen.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/gtk/card_button.hpp"
#include "vonelo/gtk/loading_view.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace vonelo::app {
class voneMger;
}

namespace vonelo::gtk {

class VoneHomeView;

// The logo under the resource directory.
std::filesystem::path logoFile(const std::filesystem::path& resourceDirectory);

// The status screen's style sheet, added once to the default display; its rules apply inside a
// widget with the "vonelo-content" class. The view installs it itself.
void installStatusScreenStyle();

class ContentView : public Gtk::Box {
  public:
    // `setup` and `main` must outlive the view. `resourceDirectory` is the install layout's
    // (the logo and the page are found there). `window` is the one this view fills: its
    // activation starts a check.
    ContentView(app::voneMger& vonevpn, app::Executor& main, app::HelperSetup& setup,
                const std::optional<std::filesystem::path>& resourceDirectory, Gtk::Window& window);
    ~ContentView() override;

    app::StatusScreen& screen() { return screen_; }
    // No cross-fade between states is running.
    bool settled() const { return !stack_.get_transition_running(); }
    // The main screen: made with this view (its page loads while the helper is checked), shown once the
    // helper is ready.
    VoneHomeView* home() { return home_.get(); }

  private:
    void render();
    void showPage(const char* name, unsigned milliseconds);
    void updateAppearance();

    app::voneMger& vonevpn_;
    app::Executor& main_;
    std::optional<std::filesystem::path> resourceDirectory_;
    Gtk::Window& window_;
    app::StatusScreen screen_;

    Gtk::Stack stack_;

    Gtk::Box checking_{Gtk::Orientation::VERTICAL, 16};
    LoadingView spinner_;
    Gtk::Label checkingText_{std::string(app::texts::kCheckingHelper)};

    Gtk::ScrolledWindow scroller_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 20};
    Gtk::Box header_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Image logo_;
    Gtk::Label title_;
    Gtk::Label subtitle_{std::string(app::texts::kRefreshesItself)};
    Gtk::Box card_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Box titleRow_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label cardTitle_{std::string(app::texts::kHelperCardTitle)};
    Gtk::Box badge_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Box badgeDot_;
    Gtk::Label badgeText_;
    Gtk::Label explanation_{std::string(app::texts::kHelperExplanation)};
    Gtk::Box note_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image noteIcon_;
    Gtk::Label noteText_;
    Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 8};
    CardButton primary_;
    CardButton secondary_;
    Gtk::Box errorRow_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image errorIcon_;
    Gtk::Label errorText_;
    Gtk::Button recheck_;
    Gtk::Box recheckContent_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Image recheckIcon_;
    Gtk::Label recheckText_{std::string(app::texts::kRecheckButton)};

    std::unique_ptr<VoneHomeView> home_;
    std::string page_;
    app::Subscription changed_;
    sigc::connection active_;
    sigc::connection themeName_;
    sigc::connection preferDark_;
};

} // namespace vonelo::gtk
