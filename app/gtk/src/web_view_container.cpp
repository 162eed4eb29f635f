#include "vonelo/gtk/web_view_container.hpp"

#include "vonelo/app/bridge.hpp"
#include "vonelo/gtk/test_switches.hpp"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <iostream>

namespace vonelo::gtk {

// The page's view as the bridge sees it: scripts run in the page, their outcome comes back
// on the main loop (WebKit answers there).
class WebViewContainer::Page : public app::PageView {
  public:
    explicit Page(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
    ~Page() override { g_object_unref(view_); }

    void evaluateScript(const std::string& script,
                        std::function<void(std::optional<std::string> error)> done) override {
        auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(std::optional<std::string>)>> doneFn(
                    static_cast<std::function<void(std::optional<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                std::optional<std::string> failure;
                if (error) {
                    failure = error->message ? error->message : "unknown error";
                    g_error_free(error);
                }
                if (value)
                    g_object_unref(value);
                if (*doneFn)
                    (*doneFn)(std::move(failure));
            },
            callback);
    }

  private:
    WebKitWebView* view_;
};

void WebViewContainer::prepareContext(const std::filesystem::path& webRoot, bool automation) {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The page's own files must be readable in the web process's sandbox wherever the app
    // is installed (a build tree, /usr, /opt).
    std::error_code ec;
    auto real = std::filesystem::canonical(webRoot, ec);
    webkit_web_context_add_path_to_sandbox(context, (ec ? webRoot : real).c_str(), TRUE);
    // One local page that asks the core for fresh answers every second: nothing is worth keeping for a
    // later visit, and a browser's memory cache kept every answer it was handed.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (automation)
        webkit_web_context_set_automation_allowed(context, TRUE);
}

WebViewContainer::WebViewContainer(Options options, Callbacks callbacks, Gtk::Window* window)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), files_(window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Registered before anything loads, so the page's first script can already post.
    webkit_user_content_manager_register_script_message_handler(content, "VoneJS", nullptr);
    g_signal_connect(content, "script-message-received::VoneJS",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer self) {
                         // undefined has no JSON text: ignored like any other malformed body.
                         gchar* json = jsc_value_to_json(value, 0);
                         if (!json)
                             return;
                         static_cast<WebViewContainer*>(self)->onMessage(json);
                         g_free(json);
                     }),
                     this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, kPageUserAgent);
    // The page and its modules come from the app's own scheme (AppScheme), not from files: what the
    // page can reach stays fenced by its CSP (scripts and styles from the app's own files,
    // connections only to its own origin) and by the navigation policy (nothing but the app's own
    // pages is shown here).
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings,
                     "web-context", webkit_web_context_get_default(), "is-controlled-by-automation",
                     options_.automation ? TRUE : FALSE, nullptr)));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                         return static_cast<WebViewContainer*>(self)->decide(decision, type);
                     }),
                     this);
    // No new windows, whatever asks.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    page_ = std::make_shared<Page>(view_);
    // A navigation that fails (a missing own file, one stopped by the policy) leaves the page that was
    // shown, without WebKit's error page: the bridge script must never run in anything else.
    g_signal_connect(
        view_, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self) -> gboolean {
            static_cast<WebViewContainer*>(self)->loadFailed_ = true;
            TestSwitches::current().event(std::string("page load failed ") + (uri ? uri : ""));
            return TRUE;
        }),
        this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* container = static_cast<WebViewContainer*>(self);
                         if (event == WEBKIT_LOAD_STARTED)
                             container->loadFailed_ = false;
                         if (event != WEBKIT_LOAD_FINISHED || container->loadFailed_)
                             return;
                         const char* uri = webkit_web_view_get_uri(view);
                         if (container->callbacks_.didFinishLoading)
                             container->callbacks_.didFinishLoading(container->page_, uri ? uri : "");
                     }),
                     this);
    files_.attach(view_);

    if (options_.automation) {
        // A WebDriver session drives this view: it is the one "create-web-view" hands out.
        automationHandler_ = g_signal_connect(
            webkit_web_context_get_default(), "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "VoneloVPN");
                webkit_application_info_set_version(info, 1, 0, 5);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer container) -> WebKitWebView* {
                        return static_cast<WebViewContainer*>(container)->view_;
                    }),
                    self);
            }),
            this);
    }

    webkit_web_view_load_uri(
        view_, app::appUri(options_.page.lexically_relative(options_.webRoot).string()).c_str());
}

WebViewContainer::~WebViewContainer() {
    if (automationHandler_)
        g_signal_handler_disconnect(webkit_web_context_get_default(), automationHandler_);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
        if (GTK_IS_BOX(parent))
            gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view_));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    g_signal_handlers_disconnect_by_data(content, this);
    page_.reset();
    g_object_unref(view_);
}

Gtk::Widget& WebViewContainer::widget() {
    return *Glib::wrap(GTK_WIDGET(view_));
}

void WebViewContainer::onMessage(const char* json) {
    const char* uri = webkit_web_view_get_uri(view_);
    // The bridge answers the app's own page only.
    if (!uri || !app::isOwnPage(uri, options_.webRoot))
        return;
    auto body = nlohmann::json::parse(json, nullptr, false);
    if (body.is_discarded())
        return;
    if (callbacks_.message)
        callbacks_.message(body);
}

bool WebViewContainer::decide(void* decisionPtr, int typeValue) {
    auto* decision = static_cast<WebKitPolicyDecision*>(decisionPtr);
    const auto type = static_cast<WebKitPolicyDecisionType>(typeValue);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return false; // responses: WebKit's default
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A click on a link, by the user or by the page's own script (nothing else runs in this
    // view); form submissions, reloads, history moves and redirects are not followed links.
    const bool followed =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    switch (app::decideNavigation(uri ? uri : "", options_.webRoot, followed)) {
    case app::NavigationDecision::allow:
        webkit_policy_decision_use(decision);
        break;
    case app::NavigationDecision::openExternally:
        webkit_policy_decision_ignore(decision);
        if (callbacks_.openExternally)
            callbacks_.openExternally(uri);
        break;
    case app::NavigationDecision::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return true;
}

} // namespace vonelo::gtk
