#include "vonelo/gtk/chat_sheet.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/gtk/test_switches.hpp"

#include <gtkmm/image.h>
#include <webkit/webkit.h>

namespace vonelo::gtk {

ChatSheet::ChatSheet(app::VoneHome& home, Gtk::Window& parent, app::Executor& main)
    : home_(home), files_(&window_), coordinator_(main, [&home](bool on) { home.setChatLoading(on); }) {
    window_.set_transient_for(parent);
    window_.set_modal(true);
    window_.set_resizable(false);
    window_.set_title("");

    // The top bar: an empty title, a spacer and the close button.
    title_.set_margin(8);
    spacer_.set_hexpand(true);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("window-close-symbolic");
    icon->set_pixel_size(22);
    close_.set_child(*icon);
    close_.set_has_frame(false);
    close_.set_margin(8);
    close_.set_tooltip_text(std::string(app::texts::kClose));
    close_.signal_clicked().connect([this] { home_.chatCloseClicked(); });
    bar_.set_valign(Gtk::Align::CENTER);
    bar_.append(title_);
    bar_.append(spacer_);
    bar_.append(close_);

    // The chat view: default settings and user agent, no message handler of any kind.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr)));
    g_object_unref(content);
    gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kChatHeight);
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    // A load that fails (an address that never answers, one the time-out stopped) leaves the spinner on;
    // only a load that succeeds ends it. WebKit's error page would be such a load, so none is shown.
    g_signal_connect(
        view_, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self) -> gboolean {
            static_cast<ChatSheet*>(self)->loadFailed_ = true;
            TestSwitches::current().event(std::string("chat load failed ") + (uri ? uri : ""));
            return TRUE;
        }),
        this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* sheet = static_cast<ChatSheet*>(self);
                         if (event == WEBKIT_LOAD_STARTED)
                             sheet->loadFailed_ = false;
                         else if (event == WEBKIT_LOAD_COMMITTED)
                             sheet->committed_ = true;
                         else if (event == WEBKIT_LOAD_FINISHED && !sheet->loadFailed_)
                             sheet->coordinator_.didFinishNavigation();
                     }),
                     this);
    files_.attach(view_);

    overlay_.set_child(*Glib::wrap(GTK_WIDGET(view_)));
    overlay_.add_overlay(spinner_);
    spinner_.set_visible(false);
    overlay_.set_halign(Gtk::Align::CENTER);

    column_.append(bar_);
    column_.append(overlay_);
    window_.set_child(column_);

    // Closed by the window manager (or Escape): only Vonechat goes back to false.
    window_.signal_close_request().connect(
        [this] {
            home_.chatSheetDismissed();
            return true; // the screen destroys the sheet
        },
        false);
}

ChatSheet::~ChatSheet() {
    if (timeout_)
        g_source_remove(timeout_);
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    window_.hide();
    if (shown_)
        TestSwitches::current().event("sheet closed");
    g_object_unref(view_);
}

void ChatSheet::present() {
    window_.present();
    shown_ = true;
    TestSwitches::current().event("sheet shown");
    home_.chatSheetAppeared();
    update();
}

void ChatSheet::update() {
    if (auto address = coordinator_.update(home_.VoneChatlink()))
        load(*address);
    const bool on = home_.Vonechating();
    if (spinnerShown_ != on) {
        spinnerShown_ = on;
        spinner_.set_visible(on);
        TestSwitches::current().event(on ? "spinner on" : "spinner off");
    }
}

void ChatSheet::load(const std::string& address) {
    TestSwitches::current().event("chat load " + address);
    committed_ = false;
    if (timeout_)
        g_source_remove(timeout_);
    timeout_ = g_timeout_add_seconds(
        kRequestTimeoutSeconds,
        [](gpointer self) -> gboolean {
            auto* sheet = static_cast<ChatSheet*>(self);
            sheet->timeout_ = 0;
            // Nothing answered in time: give up as a request time-out would.
            if (!sheet->committed_)
                webkit_web_view_stop_loading(sheet->view_);
            return G_SOURCE_REMOVE;
        },
        this);
    webkit_web_view_load_uri(view_, address.c_str());
}

} // namespace vonelo::gtk
