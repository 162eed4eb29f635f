#pragma once

// The main screen in the window: the page's web view wired to the bridge and the main
// screen's logic (VoneHome), and the chat sheet that logic asks for. The logic's
// subscriptions exist while this view is mapped.

#include "vonelo/app/bridge.hpp"
#include "vonelo/app/vone_home.hpp"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace vonelo::gtk {

class ChatSheet;
class ProfilesHost;
class WebViewContainer;

// The page file under the resource directory.
std::filesystem::path pageFile(const std::filesystem::path& resourceDirectory);

class VoneHomeView : public Gtk::Box {
  public:
    // `resourceDirectory` is the install layout's (nothing when it has none): the page is
    // its web/app.html. `window` is the one this view fills.
    VoneHomeView(app::voneMger& vonevpn, app::Executor& main,
                 const std::optional<std::filesystem::path>& resourceDirectory, Gtk::Window& window);
    ~VoneHomeView() override;

    app::VoneHome& home() { return home_; }
    // A clash://install-config link the app was opened with: the page asks the user before importing.
    bool openLink(const std::string& link);

  private:
    class Services;
    void onChanged();

    Gtk::Window& window_;
    app::Executor& main_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<ProfilesHost> profiles_;
    app::voneHandler handler_;
    app::VoneHome home_;
    std::unique_ptr<WebViewContainer> page_;
    std::unique_ptr<Gtk::Label> missing_;
    std::unique_ptr<ChatSheet> sheet_;
    app::Subscription changed_;
};

} // namespace vonelo::gtk
