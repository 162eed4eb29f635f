#include "gui_app.hpp"

#include "program_usage.hpp"
#include "termination.hpp"

#include "vonelo/app/autostart.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/desktop_presence.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/install_layout.hpp"
#include "vonelo/app/legacy_cleanup.hpp"
#include "vonelo/app/notification_center.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/app/user_defaults.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/gtk/content_view.hpp"
#include "vonelo/gtk/controller_client.hpp"
#include "vonelo/gtk/glib_executor.hpp"
#include "vonelo/gtk/status_notifier.hpp"
#include "vonelo/gtk/test_switches.hpp"
#include "vonelo/gtk/vone_home_view.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <giomm/notification.h>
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

    // The page's host, where links to import go.
    gtk::VoneHomeView* home() {
        auto* content = dynamic_cast<gtk::ContentView*>(root_.get());
        return content ? content->home() : nullptr;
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

    // The window's close button: never closes on its own. While `keepRunning` says so (a
    // connection is up or on its way) the window goes to the background and the app stays;
    // otherwise it asks to quit.
    void watch(Gtk::Window& window, std::function<bool()> keepRunning) {
        window_ = &window;
        window.signal_close_request().connect(
            [this, keepRunning = std::move(keepRunning)] {
                if (!gate_ || !gate_->waiting())
                    if (keepRunning && keepRunning())
                        return true;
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
            self->inhibitCookie_ =
                self->application_.inhibit(*self->window_, Gtk::Application::InhibitFlags::LOGOUT,
                                           std::string(texts::kDisconnectingOnLogout));
        self->request();
    }

    Gtk::Application& application_;
    Gtk::Window* window_ = nullptr;
    std::optional<TerminationGate> gate_;
    std::vector<guint> signalSources_;
    guint inhibitCookie_ = 0;
    bool held_ = false;
};

// The app away from its window: the indicator, the desktop notifications, what the indicator's
// menu asks for, and the window going to the background while a connection is up.
class Background {
  public:
    Background(Gtk::Application& application, Termination& termination, std::function<void()> presentWindow)
        : application_(application), termination_(termination), presentWindow_(std::move(presentWindow)),
          manager_(voneMger::shared(gtk::GlibExecutor::main())) {
        auto layout = InstallLayout::current();
        std::optional<std::string> icons;
        if (auto resources = layout ? layout->resourceDirectory() : std::nullopt)
            icons = (*resources / "icons").string();
        indicator_.emplace(
            gtk::StatusNotifier::Callbacks{[this](IndicatorCommand command) { carryOut(command); },
                                           [this] { refreshMode(); }},
            icons);
        indicator_->show(manager_.status(), std::nullopt);
        statusChanged_ = manager_.statusChanged().subscribe([this](const CoreStatus& status) {
            if (status != CoreStatus::connected)
                mode_.reset();
            indicator_->show(status, mode_);
            gtk::TestSwitches::current().event("indicator " + std::string(toString(status)));
            if (status == CoreStatus::connected)
                refreshMode();
            tell(notices_.statusChanged(status, manager_.connectionLost(), manager_.lostCoreError()));
        });
        startFailed_ =
            NotificationCenter::defaultCenter().addObserver(kVPNSTARTFAILED, [this](const Notification& n) {
                if (n.userInfo)
                    if (auto error = n.userInfo->find("error"); error != n.userInfo->end())
                        tell(notices_.startFailed(error->second));
            });
    }

    // The window's close while a connection is up or on its way: the window hides, the app stays.
    bool keepRunning(Gtk::Window& window) {
        const auto status = manager_.status();
        if (status != CoreStatus::connected && status != CoreStatus::connecting)
            return false;
        window.set_visible(false);
        stayWithoutWindow();
        gtk::TestSwitches::current().event("window hidden");
        tell(notices_.windowHidden());
        return true;
    }

    // GTK ends the application when its last window is hidden: from the first time the window goes
    // to the background the app is held for good, so the connection and the indicator stay until the
    // user quits (every quit ends the application whatever holds it).
    void stayWithoutWindow() {
        if (!std::exchange(held_, true))
            application_.hold();
    }

    // Connects as the page's switch does; a failure is told as the page tells it.
    void connect() {
        manager_.start([](StartResult result) {
            if (!result)
                NotificationCenter::defaultCenter().post(kVPNSTARTFAILED,
                                                         UserInfo{{"error", result.error().text()}});
        });
    }

  private:
    void carryOut(IndicatorCommand command) {
        gtk::TestSwitches::current().event("indicator command");
        switch (command) {
        case IndicatorCommand::connect:
            connect();
            break;
        case IndicatorCommand::disconnect:
            manager_.stop();
            break;
        case IndicatorCommand::modeRule:
            setMode(ProxyMode::rule);
            break;
        case IndicatorCommand::modeGlobal:
            setMode(ProxyMode::global);
            break;
        case IndicatorCommand::modeDirect:
            setMode(ProxyMode::direct);
            break;
        case IndicatorCommand::openWindow:
            presentWindow_();
            break;
        case IndicatorCommand::quit:
            termination_.request();
            break;
        }
    }

    // The core manager's consent for one connection to the controller, given who took it.
    app::relay::AccessCheck controllerCheck() {
        return
            [this](std::optional<std::uint32_t> peerOwner) { return manager_.controllerAccess(peerOwner); };
    }

    // The running core's mode, asked of its controller (the page may have changed it).
    void refreshMode() {
        if (!manager_.controllerAccess())
            return;
        std::weak_ptr<char> alive = alive_;
        gtk::controllerRequest(gtk::GlibExecutor::main(), controllerCheck(), "GET", "/configs", "",
                               [this, alive](std::optional<std::string> body) {
                                   if (!alive.lock() || !body || manager_.status() != CoreStatus::connected)
                                       return;
                                   showMode(gtk::modeOfConfigs(*body));
                               });
    }

    void setMode(ProxyMode mode) {
        if (!manager_.controllerAccess())
            return;
        std::weak_ptr<char> alive = alive_;
        const std::string body = "{\"mode\":\"" + std::string(toString(mode)) + "\"}";
        gtk::controllerRequest(gtk::GlibExecutor::main(), controllerCheck(), "PATCH", "/configs", body,
                               [this, alive](std::optional<std::string> answer) {
                                   if (alive.lock() && answer)
                                       refreshMode();
                               });
    }

    void showMode(std::optional<ProxyMode> mode) {
        mode_ = mode;
        indicator_->show(manager_.status(), mode_);
        gtk::TestSwitches::current().event("indicator mode " +
                                           (mode ? std::string(toString(*mode)) : std::string("unknown")));
    }

    void tell(const std::optional<DesktopNotice>& notice) {
        if (!notice)
            return;
        auto notification = Gio::Notification::create(notice->title);
        notification->set_body(notice->body);
        // A click on it brings the window back.
        notification->set_default_action("app.show-window");
        application_.send_notification(notice->id, notification);
    }

    Gtk::Application& application_;
    Termination& termination_;
    std::function<void()> presentWindow_;
    voneMger& manager_;
    NoticePolicy notices_;
    std::optional<gtk::StatusNotifier> indicator_;
    std::optional<ProxyMode> mode_;
    Subscription statusChanged_;
    Subscription startFailed_;
    bool held_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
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
    // Answered before GTK sees the command line, with a display or without: its own --help knows
    // nothing of ours.
    if (auto answered = answerHelpOrVersion(argc, argv))
        return *answered;
    // Without any display the window cannot open: say how to use the app from a terminal
    // instead of letting GTK fail.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("GDK_BACKEND")) {
        std::fprintf(stderr, "VoneloVPN: no display to open the window on\n%s", kProgramUsage);
        return 2;
    }
    makeUsersFolders();
    // Our own options go before GTK sees the command line: Gtk::Application takes every
    // argument it does not know for a file to open (here only a link to import is one).
    std::vector<char*> rest{argv[0]};
    // Launched at login: the app comes up in the background (its indicator, a connection if asked
    // for), the window only when the user asks for it.
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == kHiddenArgument) {
            hidden = true;
        } else if (std::strcmp(argv[i], "--socket") == 0) {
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
    // It also opens clash://install-config links (the desktop entry handles that scheme): the
    // first instance gets them, however many launches hand them over.
    auto application = Gtk::Application::create(std::string(protocol::kAppIdentifier),
                                                Gio::Application::Flags::HANDLES_OPEN);
    std::unique_ptr<MainWindow> window;
    std::optional<Background> background;
    // Only the primary instance installs these: a second launch just activates the first.
    Termination termination(*application);
    termination.followSession();
    auto presentWindow = [&] {
        // A window hidden to the background is shown again before it is raised.
        window->set_visible(true);
        window->present();
        gtk::TestSwitches::current().event("window presented");
    };
    application->signal_startup().connect([&] {
        termination.install();
        // The notifications' click.
        auto show = Gio::SimpleAction::create("show-window");
        show->signal_activate().connect([&](const Glib::VariantBase&) { application->activate(); });
        application->add_action(show);
    });
    application->signal_activate().connect([&] {
        if (!window) {
            VoneFile::shared().ensureProfileDirectory();
            window = std::make_unique<MainWindow>();
            application->add_window(*window);
            background.emplace(*application, termination, presentWindow);
            termination.watch(*window, [&] { return background->keepRunning(*window); });
            if (UserDefaults::standard().string(kConnectAtStartKey) == "1")
                background->connect();
            // Only this first activation: a later launch means the user wants the window.
            if (std::exchange(hidden, false)) {
                background->stayWithoutWindow();
                gtk::TestSwitches::current().event("started hidden");
                return;
            }
        }
        presentWindow();
    });
    // The window comes up and its page asks the user before anything is imported. A link is never
    // printed: its address may hold the subscription's token.
    application->signal_open().connect(
        [&](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
            hidden = false;
            application->activate();
            for (const auto& file : files) {
                auto* home = window ? window->home() : nullptr;
                if (!home || !home->openLink(file->get_uri()))
                    std::fprintf(stderr, "VoneloVPN: %s\n", std::string(texts::kOnlyImportLinks).c_str());
            }
        });
    const int status = application->run(restCount, rest.data());
    background.reset();
    window.reset();
    return status;
}

} // namespace vonelo::app
