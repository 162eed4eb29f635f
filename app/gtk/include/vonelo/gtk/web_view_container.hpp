#pragma once

// The page's web view: WebKitGTK around the app's own page, with the "VoneJS" message
// handler, the fixed user agent, the navigation rule that keeps foreign pages out of the
// bridged view and file requests through the toolkit's chooser. The controller's secret is
// not the view's: the bridge hands it to the app's own page with each "connected".

#include "vonelo/app/vone_home.hpp"
#include "vonelo/gtk/file_requests.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace Gtk {
class Widget;
class Window;
} // namespace Gtk

namespace vonelo::gtk {

// The user agent of every request the page's view makes: the whole string, nothing added.
inline constexpr const char* kPageUserAgent = "Vone 1.0.0 MacOS";

class WebViewContainer {
  public:
    struct Options {
        std::filesystem::path page;    // the file to load, inside webRoot
        std::filesystem::path webRoot; // the only folder whose pages the view may show
        bool automation = false;       // the view a WebDriver session gets (tests only)
    };
    struct Callbacks {
        // A message the app's own page posted, as JSON.
        std::function<void(const nlohmann::json&)> message;
        // An http(s) link the user followed: hand it to the default browser.
        std::function<void(const std::string&)> openExternally;
        // Every finished load, with the view as the bridge sees it.
        std::function<void(std::shared_ptr<app::PageView>, const std::string& uri)> didFinishLoading;
    };

    // Prepares the process's web context before the first view exists: the page folder is
    // readable inside WebKit's sandbox, and automation is allowed only when asked for.
    static void prepareContext(const std::filesystem::path& webRoot, bool automation);

    // Creates the view and starts loading the page once.
    WebViewContainer(Options options, Callbacks callbacks, Gtk::Window* window);
    ~WebViewContainer();
    WebViewContainer(const WebViewContainer&) = delete;
    WebViewContainer& operator=(const WebViewContainer&) = delete;

    Gtk::Widget& widget();
    WebKitWebView* view() const { return view_; }

  private:
    class Page;
    void onMessage(const char* json);
    bool decide(void* decision, int type);

    Options options_;
    Callbacks callbacks_;
    WebKitWebView* view_ = nullptr; // our reference
    std::shared_ptr<Page> page_;
    FileRequests files_;
    unsigned long automationHandler_ = 0;
    // The running load failed: WebKit still ends it with LOAD_FINISHED, which is then no page loaded.
    bool loadFailed_ = false;
};

} // namespace vonelo::gtk
