#include "gui_app.hpp"

#include "termination.hpp"

#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/install_layout.hpp"
#include "vonelo/app/legacy_cleanup.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/gtk/content_view.hpp"
#include "vonelo/gtk/glib_executor.hpp"
#include "vonelo/gtk/test_switches.hpp"
#include "vonelo/gtk/vone_home_view.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <giomm/simpleaction.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vonelo::app {

namespace {

constexpr int kWidth = 660;
constexpr int kHeight = 700;

class MainWindow : public Gtk::Window {
  public:
    MainWindow() {
        set_title("VoneloVPN");
        set_default_size(kWidth, kHeight);
        set_size_request(kWidth, kHeight);
        set_resizable(false);
        root_ = makeRootView();
        set_child(*root_);
        // Under the test switches, each change of the connection state is told to the events file.
        if (gtk::TestSwitches::current().eventsFile)
            statusEvents_ =
                voneMger::shared(gtk::GlibExecutor::main())
                    .statusChanged()
                    .subscribe([](const CoreStatus& status) {
                        gtk::TestSwitches::current().event("status " + std::string(toString(status)));
                    });
        // Each time the root view comes on screen (the window's map brings it), retired system VPN
        // configurations are cleared away in a task of their own; its outcome never reaches the view.
        root_->signal_map().connect([] {
            auto& executor = gtk::GlibExecutor::main();
            executor.post(
                [&executor] { removeLegacyVpnConfigurations(systemVpnConfigurationStore(), executor); });
        });
    }

  private:
    // The window's one root view, handed the shared core manager: the helper's status screen,
    // which gives way to the main screen for good once the helper is ready.
    std::unique_ptr<Gtk::Widget> makeRootView() {
        auto& executor = gtk::GlibExecutor::main();
        auto layout = InstallLayout::current();
        return std::make_unique<gtk::ContentView>(voneMger::shared(executor), executor,
                                                  HelperManager::shared(),
                                                  layout ? layout->resourceDirectory() : std::nullopt, *this);
    }

    std::unique_ptr<Gtk::Widget> root_;
    Subscription statusEvents_;
};

// Every way of ending the app goes through one decision: while a core is known, the app is held
// (the window stays as it is) until the helper has stopped it, then quits; otherwise it quits at
// once without a word to the helper.
class Termination {
  public:
    explicit Termination(Gtk::Application& application) : application_(application) {}
    Termination(const Termination&) = delete;
    Termination& operator=(const Termination&) = delete;
    ~Termination() {
        for (auto source : signalSources_)
            g_source_remove(source);
    }

    // The quit action with its accelerator, signals from a terminal or a session manager, and
    // the session's end when a session manager asks us.
    void install() {
        auto quit = Gio::SimpleAction::create("quit");
        quit->signal_activate().connect([this](const Glib::VariantBase&) { request(); });
        application_.add_action(quit);
        application_.set_accels_for_action("app.quit", {"<Control>q"});
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            signalSources_.push_back(g_unix_signal_add(signal, &Termination::onSignal, this));
    }

    // Before the application registers: the session's end cannot wait on "shutdown"; with
    // register-session GTK asks us first through query-end, and an inhibitor keeps the logout
    // waiting while the core stops.
    void followSession() {
        application_.property_register_session() = true;
        g_signal_connect(application_.gobj(), "query-end", G_CALLBACK(&Termination::onQueryEnd), this);
    }

    // The window's close button: never closes on its own, it asks to quit.
    void watch(Gtk::Window& window) {
        window_ = &window;
        window.signal_close_request().connect(
            [this] {
                request();
                return true;
            },
            false);
    }

    void request() {
        auto& executor = gtk::GlibExecutor::main();
        if (!gate_)
            gate_.emplace(voneMger::shared(executor), executor);
        if (gate_->shouldTerminate([this] { finish(); }) == TerminateReply::now) {
            application_.quit();
            return;
        }
        if (!held_) {
            held_ = true;
            application_.hold();
            gtk::TestSwitches::current().event("quit waiting for stop");
        }
    }

  private:
    void finish() {
        if (inhibitCookie_ != 0)
            application_.uninhibit(std::exchange(inhibitCookie_, 0));
        if (std::exchange(held_, false))
            application_.release();
        application_.quit();
    }

    static gboolean onSignal(gpointer self) {
        static_cast<Termination*>(self)->request();
        return G_SOURCE_CONTINUE;
    }

    static void onQueryEnd(GtkApplication*, gpointer data) {
        auto* self = static_cast<Termination*>(data);
        auto& manager = voneMger::shared(gtk::GlibExecutor::main());
        if (manager.status() != CoreStatus::disconnected && self->window_ && self->inhibitCookie_ == 0)
            self->inhibitCookie_ = self->application_.inhibit(
                *self->window_, Gtk::Application::InhibitFlags::LOGOUT, "正在断开 VPN 连接");
        self->request();
    }

    Gtk::Application& application_;
    Gtk::Window* window_ = nullptr;
    std::optional<TerminationGate> gate_;
    std::vector<guint> signalSources_;
    guint inhibitCookie_ = 0;
    bool held_ = false;
};

} // namespace

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

// The user's data, configuration, cache and runtime folders, made where they are named but missing (a
// fresh account, a container, a test): WebKit's default context ends the process (SIGSEGV in
// webkit_web_context_add_path_to_sandbox) when they are not there. The XDG base directory rules say to
// make a missing one private to the user; what cannot be made is named on standard error.
static void makeUsersFolders() {
    for (const char* folder :
         {g_get_user_data_dir(), g_get_user_config_dir(), g_get_user_cache_dir(), g_get_user_runtime_dir()}) {
        if (!folder || !g_path_is_absolute(folder) || g_file_test(folder, G_FILE_TEST_IS_DIR))
            continue;
        if (g_mkdir_with_parents(folder, 0700) != 0)
            std::fprintf(stderr, "VoneloVPN: %s does not exist and cannot be made: %s\n", folder,
                         std::strerror(errno));
    }
}

int runGui(int argc, char** argv) {
    static constexpr const char* usage =
        "usage: VoneloVPN [--socket PATH]          the window\n"
        "       VoneloVPN ctl [--socket PATH] version|status|start [--profile FILE]|stop|config PROFILE\n"
        "                                          core control from a terminal (see VoneloVPN ctl --help)\n"
        "       VoneloVPN --help | --version\n";
    // Answered before GTK sees the command line, with a display or without: its own --help knows
    // nothing of ours.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("VoneloVPN %.*s\n", static_cast<int>(protocol::kHelperVersion.size()),
                        protocol::kHelperVersion.data());
            return 0;
        }
    }
    // Without any display the window cannot open: say how to use the app from a terminal
    // instead of letting GTK fail.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("GDK_BACKEND")) {
        std::fprintf(stderr, "VoneloVPN: no display to open the window on\n%s", usage);
        return 2;
    }
    makeUsersFolders();
    // Our own options go before GTK sees the command line: Gtk::Application refuses
    // arguments it does not know (it would take them for files to open).
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "VoneloVPN: --socket needs a path\n");
                return 2;
            }
            HelperManager::configureShared(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    int restCount = static_cast<int>(rest.size()) - 1;

    // WebKit opens a remote inspector port for any local process when these are set; only a
    // test run (VONELO_WEBDRIVER=1, read in TestSwitches) keeps them, for WebKitWebDriver.
    if (!gtk::TestSwitches::current().automation) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    // One instance per user session: a second launch activates the first, which presents
    // its window.
    auto application = Gtk::Application::create(std::string(protocol::kAppIdentifier));
    std::unique_ptr<MainWindow> window;
    // Only the primary instance installs these: a second launch just activates the first.
    Termination termination(*application);
    termination.followSession();
    application->signal_startup().connect([&] { termination.install(); });
    application->signal_activate().connect([&] {
        if (!window) {
            VoneFile::shared().ensureProfileDirectory();
            window = std::make_unique<MainWindow>();
            application->add_window(*window);
            termination.watch(*window);
        }
        window->present();
    });
    const int status = application->run(restCount, rest.data());
    window.reset();
    return status;
}

} // namespace vonelo::app
