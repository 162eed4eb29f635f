// Shows the window's root view in one status-screen state against a scripted setup and
// saves the screen (import -window root) once that state has been drawn:
//   vonelo-status-shot STATE OUT.png RESOURCE_DIR
// STATE: checking | needsInstall | installError | installing | requiresApproval
// Run it on a virtual display (tests/status_screenshots.sh does).

#include "vonelo/app/core_manager.hpp"
#include "vonelo/gtk/content_view.hpp"
#include "vonelo/gtk/glib_executor.hpp"

#include <glibmm/main.h>
#include <glibmm/spawn.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vonelo;

// Answers every check with one status (or never), every install with one outcome (or never).
class ScriptedSetup : public app::HelperSetup {
  public:
    std::optional<app::HelperStatus> status;
    std::optional<app::InstallResult> installResult;

    void checkStatus(app::Executor& executor, std::function<void(app::HelperStatus)> done) override {
        if (status)
            executor.post([done, s = *status] { done(s); });
    }
    void install(app::Executor& executor, std::function<void(app::InstallResult)> done) override {
        if (installResult)
            executor.post([done, r = *installResult] { done(r); });
    }
    void allowInBackground(app::Executor&, std::function<void(app::InstallResult)>) override {}
};

// The main screen is never reached here; its manager only has to exist.
class NoHelper : public app::HelperCaller {
  public:
    void call(std::chrono::milliseconds, protocol::Request, app::Executor& executor,
              app::HelperCompletion completion) override {
        executor.post([completion] { completion(std::unexpected(app::HelperError::unavailable())); });
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STATE OUT.png RESOURCE_DIR\n", argv[0]);
        return 2;
    }
    const std::string state = argv[1];
    const std::string out = argv[2];
    const std::filesystem::path resources = argv[3];

    ScriptedSetup setup;
    app::HelperCheckState want = app::HelperCheckState::needsInstall;
    bool pressInstall = false;
    if (state == "checking") {
        want = app::HelperCheckState::checking;
    } else if (state == "needsInstall") {
        setup.status = app::HelperStatus::notInstalled;
    } else if (state == "installError") {
        setup.status = app::HelperStatus::notInstalled;
        setup.installResult = std::unexpected(app::HelperError::authorizationDenied());
        pressInstall = true;
    } else if (state == "installing") {
        setup.status = app::HelperStatus::notInstalled;
        pressInstall = true;
    } else if (state == "requiresApproval") {
        setup.status = app::HelperStatus::awaitingApproval;
        want = app::HelperCheckState::requiresApproval;
    } else {
        std::fprintf(stderr, "unknown state %s\n", state.c_str());
        return 2;
    }

    auto application =
        Gtk::Application::create("us.moltenreed.Vonelo.StatusShot", Gio::Application::Flags::NON_UNIQUE);
    auto& main = gtk::GlibExecutor::main();
    NoHelper helper;
    std::unique_ptr<app::voneMger> manager;
    std::unique_ptr<Gtk::Window> window;
    std::unique_ptr<gtk::ContentView> view;
    int status = 1;
    int frames = 0;
    bool pressed = false;

    application->signal_activate().connect([&] {
        manager = std::make_unique<app::voneMger>(
            main, helper, [] { return std::optional<std::string>(); }, [] { return app::CoreLocation{}; },
            [] { return std::expected<std::string, std::string>(std::unexpected("none")); },
            [](std::uint16_t) { return std::optional<std::uint32_t>(); });
        window = std::make_unique<Gtk::Window>();
        window->set_title("VoneloVPN");
        window->set_default_size(660, 700);
        window->set_resizable(false);
        view = std::make_unique<gtk::ContentView>(*manager, main, setup, resources, *window);
        window->set_child(*view);
        application->add_window(*window);
        window->present();
        // Each frame: once the wanted state is on screen (and the install pressed where the
        // state needs it) and the cross-fade is over, let a few more frames paint, then save
        // the screen.
        window->add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
            auto& screen = view->screen();
            if (screen.checkState() != want) {
                frames = 0;
                return true;
            }
            if (pressInstall && !pressed) {
                pressed = true;
                screen.installHelper();
                return true;
            }
            if (pressInstall && setup.installResult && screen.isInstalling())
                return true;
            if (!view->settled()) {
                frames = 0;
                return true;
            }
            if (++frames < 5)
                return true;
            int exitStatus = 1;
            Glib::spawn_sync("", std::vector<std::string>{"import", "-window", "root", out},
                             Glib::SpawnFlags::SEARCH_PATH, {}, nullptr, nullptr, &exitStatus);
            status = exitStatus == 0 ? 0 : 1;
            application->quit();
            return false;
        });
    });
    // Hang guard: every state is reached within a few frames.
    Glib::signal_timeout().connect_seconds_once(
        [&] {
            std::fprintf(stderr, "%s: the state was never shown\n", state.c_str());
            application->quit();
        },
        60);
    application->run(1, argv);
    view.reset();
    window.reset();
    manager.reset();
    return status;
}
