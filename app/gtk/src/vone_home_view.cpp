/*
 * Builds the main view, either the web page in its container or a label saying the page is
 * missing, and connects it to the app's state. Messages from the page go to profiles_ first and to
 * handler_ if it declines them. A finished load hands the page to profiles_ and home_, and mapping
 * or unmapping the widget tells home_ to appear or disappear. Changes in home_ come back through
 * onChanged(), which opens, updates or closes the chat sheet.
 */
#include "vonelo/gtk/vone_home_view.hpp"

#include "vonelo/app/notification_center.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/app/user_defaults.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/gtk/app_scheme.hpp"
#include "vonelo/gtk/chat_sheet.hpp"
#include "vonelo/gtk/profiles_host.hpp"
#include "vonelo/gtk/test_switches.hpp"
#include "vonelo/gtk/web_view_container.hpp"
#include "vonelo/platform/env.hpp"

#include <gdkmm/clipboard.h>
#include <gdkmm/display.h>
#include <giomm/appinfo.h>
#include <glibmm/main.h>

#include <iostream>

namespace vonelo::gtk {

std::filesystem::path pageFile(const std::filesystem::path& resourceDirectory) {
    return resourceDirectory / "web" / "app.html";
}

// The desktop's means for the bridge: the default handler for addresses, the clipboard.
class VoneHomeView::Services : public app::BridgeServices {
  public:
    // The widget is kept by reference for its clipboard, so it has to outlive this object; here it
    // is the view that owns it.
    explicit Services(Gtk::Widget& widget) : widget_(widget) {}

    void openURL(const std::string& address) override {
        try {
            Gio::AppInfo::launch_default_for_uri(address);
        } catch (const Glib::Error& error) {
            // Whether it opened is not looked at; the line helps whoever wonders why not.
            std::cout << "open " << address << ": " << error.what() << std::endl;
        }
    }

    void copyText(const std::string& text) override { widget_.get_clipboard()->set_text(text); }

  private:
    Gtk::Widget& widget_;
};

VoneHomeView::VoneHomeView(app::voneMger& vonevpn, app::Executor& main,
                           const std::optional<std::filesystem::path>& resourceDirectory, Gtk::Window& window)
    : Gtk::Box(Gtk::Orientation::VERTICAL), window_(window), main_(main),
      services_(std::make_unique<Services>(*this)), profiles_(std::make_unique<ProfilesHost>(main)),
      handler_(
          app::NotificationCenter::defaultCenter(), *services_,
          [](std::string_view text) { return app::VoneFile::shared().writeProfile(text); }, std::cout),
      home_(vonevpn, app::NotificationCenter::defaultCenter(), app::UserDefaults::standard(), main,
            std::cout) {
    set_halign(Gtk::Align::FILL);
    set_valign(Gtk::Align::FILL);
    set_hexpand(true);
    set_vexpand(true);

    std::optional<std::filesystem::path> page;
    if (resourceDirectory && std::filesystem::is_regular_file(pageFile(*resourceDirectory)))
        page = pageFile(*resourceDirectory);

    // On this path page_ stays null and profiles_ never gets a page, so an install link is
    // accepted but stays pending.
    if (!page) {
        missing_ = std::make_unique<Gtk::Label>(std::string(app::texts::kPageMissing));
        missing_->set_wrap(true);
        missing_->set_vexpand(true);
        missing_->set_valign(Gtk::Align::CENTER);
        append(*missing_);
    } else {
        const auto& switches = TestSwitches::current();
        WebViewContainer::Options options;
        options.page = *page;
        // For a resource directory /opt/x the page is /opt/x/web/app.html and the web root is
        // /opt/x/web.
        options.webRoot = page->parent_path();
        options.automation = switches.automation;
        WebViewContainer::prepareContext(options.webRoot, options.automation);
        AppScheme::install(options.webRoot, [&vonevpn](std::optional<std::uint32_t> peerOwner) {
            return vonevpn.controllerAccess(peerOwner);
        });

        WebViewContainer::Callbacks callbacks;
        callbacks.message = [this](const nlohmann::json& body) {
            // A false return means the message was not one for profiles, so each message is
            // handled by one side only.
            if (!profiles_->handleMessage(body))
                handler_.didReceiveScriptMessage(body);
        };
        callbacks.openExternally = [this](const std::string& uri) { services_->openURL(uri); };
        callbacks.didFinishLoading = [this](std::shared_ptr<app::PageView> view, const std::string& uri) {
            TestSwitches::current().event("page loaded " + uri);
            // Passed as a copy here because the move on the next line empties the pointer. This is
            // also where an install link that came before the page is delivered.
            profiles_->setPage(view);
            home_.pageDidLoad(std::move(view));
            // The start's garbage (widgets, styles, the page's first answers) is freed by now; given
            // back once the page's own first requests have settled, not carried for the session.
            Glib::signal_timeout().connect_seconds_once([] { platform::env::returnFreedMemory(); }, 2);
        };
        page_ = std::make_unique<WebViewContainer>(std::move(options), std::move(callbacks), &window_);
        auto& web = page_->widget();
        web.set_hexpand(true);
        web.set_vexpand(true);
        append(web);
    }

    changed_ = home_.changed().subscribe([this](int) { onChanged(); });
    signal_map().connect([this] { home_.appear(); });
    signal_unmap().connect([this] { home_.disappear(); });
}

bool VoneHomeView::openLink(const std::string& link) {
    return profiles_->openLink(link);
}

VoneHomeView::~VoneHomeView() {
    // Cancelled first, so that nothing below can call onChanged() and open or update a sheet. The
    // sheet goes before home_, which it was given on creation. The container goes while the
    // members its callbacks use still exist.
    changed_.cancel();
    sheet_.reset();
    home_.disappear();
    page_.reset();
}

void VoneHomeView::onChanged() {
    // Brings the sheet in line with the state in home_: opened if it is wanted and absent, updated
    // if it is already there.
    if (home_.Vonechat()) {
        if (!sheet_) {
            sheet_ = std::make_unique<ChatSheet>(home_, window_, main_);
            sheet_->present();
        } else {
            sheet_->update();
        }
        return;
    }
    if (!sheet_)
        return;
    // The change may come from inside the sheet's own button handler: hide now, destroy
    // on the next turn of the loop.
    std::shared_ptr<ChatSheet> closing(sheet_.release());
    // sheet_ is already null here, so a change reported while hiding finds nothing left to close.
    closing->window().hide();
    // The callback's copy keeps the sheet alive until the idle turn has run. The pointer is a
    // shared one because the slot must be copyable, which a unique_ptr capture would prevent.
    Glib::signal_idle().connect_once([closing] {});
}

} // namespace vonelo::gtk
