#include "gui_app.hpp"

#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/install_layout.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/gtk/glib_executor.hpp"
#include "vonelo/gtk/test_switches.hpp"
#include "vonelo/gtk/vone_home_view.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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
        // The status screen comes later; for now the main screen fills the window.
        auto layout = InstallLayout::current();
        home_ = std::make_unique<gtk::VoneHomeView>(
            voneMger::shared(gtk::GlibExecutor::main()), gtk::GlibExecutor::main(),
            layout ? layout->resourceDirectory() : std::nullopt, *this);
        set_child(*home_);
    }

  private:
    std::unique_ptr<gtk::VoneHomeView> home_;
};

} // namespace

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

int runGui(int argc, char** argv) {
    // Without any display the window cannot open: say how to use the app from a terminal
    // instead of letting GTK fail.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("GDK_BACKEND")) {
        std::fprintf(stderr,
                     "VoneloVPN: no display to open the window on\n"
                     "usage: VoneloVPN [--socket PATH]          the window\n"
                     "       VoneloVPN ctl [--socket PATH] version|status|start [--profile FILE]|stop|config "
                     "PROFILE\n"
                     "       (see VoneloVPN ctl --help)\n");
        return 2;
    }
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
    application->signal_activate().connect([&] {
        if (!window) {
            VoneFile::shared().ensureProfileDirectory();
            window = std::make_unique<MainWindow>();
            application->add_window(*window);
        }
        window->present();
    });
    const int status = application->run(restCount, rest.data());
    window.reset();
    return status;
}

} // namespace vonelo::app
