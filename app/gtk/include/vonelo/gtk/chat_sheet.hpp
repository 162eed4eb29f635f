#pragma once

// The chat sheet: a modal window over the main one with a close button and the chat view
// (a plain second web view) under a spinner while the chat page loads. One sheet, one web
// view and one loading coordinator per appearance; the main screen makes it when Vonechat
// turns true and destroys it when it turns false.

#include "vonelo/app/vone_home.hpp"
#include "vonelo/gtk/file_requests.hpp"
#include "vonelo/gtk/loading_view.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace vonelo::gtk {

class ChatSheet {
  public:
    static constexpr int kWidth = 660;
    static constexpr int kChatHeight = 635;
    // How long a chat load may go without its first response committing.
    static constexpr unsigned kRequestTimeoutSeconds = 60;

    ChatSheet(app::VoneHome& home, Gtk::Window& parent, app::Executor& main);
    ~ChatSheet();
    ChatSheet(const ChatSheet&) = delete;
    ChatSheet& operator=(const ChatSheet&) = delete;

    // Shows the sheet and tells the screen it came on.
    void present();
    // Follows the screen's state: a new chat link loads (once), the spinner shows while
    // Vonechating holds.
    void update();

    Gtk::Window& window() { return window_; }

  private:
    void load(const std::string& address);

    app::VoneHome& home_;
    Gtk::Window window_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL};
    Gtk::Box bar_{Gtk::Orientation::HORIZONTAL};
    Gtk::Label title_;
    Gtk::Box spacer_;
    Gtk::Button close_;
    Gtk::Overlay overlay_;
    LoadingView spinner_{2.0};
    FileRequests files_;
    WebKitWebView* view_ = nullptr; // our reference
    app::VonewkCoordinator coordinator_;
    bool committed_ = false;
    // The running load failed: WebKit still ends it with LOAD_FINISHED, which must not end the spinner.
    bool loadFailed_ = false;
    unsigned timeout_ = 0; // GLib source of the running load's time-out
    std::optional<bool> spinnerShown_;
    bool shown_ = false;
};

} // namespace vonelo::gtk
