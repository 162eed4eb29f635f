// The smallest WebKitGTK 6.0 program that shows a page: one GtkWindow, one WebKitWebView, an empty page.
// It is the baseline the app's start time and memory are measured against, and the probe for how
// WebKitWebDriver drives a program that embeds WebKit rather than a browser.
//
//   webkit_minimal [URI]     loads URI (default about:blank)
//
// VONELO_WEBDRIVER=1 lets WebKitWebDriver take the view over; VONELO_TEST_EVENTS=PATH appends
// "page loaded <uri>" to PATH when a load finishes, the line the app writes at the same moment.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Program {
    std::string uri = "about:blank";
    const char* eventsPath = nullptr;
    bool automation = false;
    WebKitWebView* view = nullptr;
};

void appendEvent(const Program& program, const std::string& line) {
    if (program.eventsPath == nullptr) {
        return;
    }
    if (FILE* f = std::fopen(program.eventsPath, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        appendEvent(*static_cast<Program*>(data), std::string("page loaded ") + (uri ? uri : ""));
    }
}

// The driver asks for a browsing context; an embedding program has exactly one to offer.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
    return static_cast<Program*>(data)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "webkit_minimal");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

void onActivate(GtkApplication* app, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->view != nullptr) {
        return;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    if (program->automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), program);
    }
    program->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "is-controlled-by-automation",
                                                 program->automation ? TRUE : FALSE, nullptr));
    g_signal_connect(program->view, "load-changed", G_CALLBACK(onLoadChanged), program);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "webkit_minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 660, 700);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(program->view));
    webkit_web_view_load_uri(program->view, program->uri.c_str());
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main(int argc, char** argv) {
    Program program;
    program.eventsPath = std::getenv("VONELO_TEST_EVENTS");
    const char* webdriver = std::getenv("VONELO_WEBDRIVER");
    program.automation = webdriver != nullptr && std::strcmp(webdriver, "1") == 0;
    // Only the first argument that is not a switch is ours; GApplication must not see it as a file.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            program.uri = argv[i];
            break;
        }
    }
    GtkApplication* app = gtk_application_new("us.moltenreed.Vonelo.BenchMinimal", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &program);
    char* appArgv[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, appArgv);
    g_object_unref(app);
    return status;
}
