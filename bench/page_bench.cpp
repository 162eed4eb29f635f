/*
 * Takes one sample of the app's page, from an unused controller port through to full teardown. The
 * core is started first, then the app, whose event file tells when the page has loaded; only then
 * does a WebDriver session attach, wait for the connected state, time an idle second and hand over
 * to the caller's measurement. The script that times an action is built here as text and runs
 * inside the page, reporting back through WebDriver's asynchronous callback.
 */
#include "page_bench.hpp"

#include "process_tree.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace vonelo::bench::page {

namespace {

using namespace std::chrono;
namespace gui = vonelo::testing::gui;
using gui::Json;

constexpr std::uint16_t kControllerPort = 19690;

// Reads the file from the start on each call. A file that does not exist yet gives no lines and so
// false, which lets a caller poll before it is created.
bool hasLine(const std::filesystem::path& file, std::string_view prefix) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            return true;
    return false;
}

} // namespace

// The three strings are pasted in as JavaScript: `action` as statements, possibly none, the other
// two as expressions evaluated once per frame until they first hold. The times are therefore as
// coarse as the frames.
std::string measuredAction(const std::string& action, const std::string& firstWhen,
                           const std::string& doneWhen, int settleMs) {
    // WebDriver passes its completion callback as the last argument. The clock and `last` are set
    // in a frame callback right before the action, so time the action itself blocks counts towards
    // `maxGap`. If the run has not finished 20 s after the action, it answers with `timedOut` set,
    // which callers must check before using the figures.
    return "const finish = arguments[arguments.length - 1];"
           "const longtask = typeof PerformanceObserver !== 'undefined' &&"
           "  (PerformanceObserver.supportedEntryTypes || []).includes('longtask');"
           "const tasks = []; let observer = null;"
           "if (longtask) { observer = new PerformanceObserver((l) => tasks.push(...l.getEntries()"
           "  .map((e) => e.duration))); observer.observe({type: 'longtask'}); }"
           "let last = performance.now(), maxGap = 0, first = -1, done = -1, t0 = 0;"
           "const frame = () => { const now = performance.now(); maxGap = Math.max(maxGap, now - last);"
           "  last = now;"
           "  if (first < 0 && (" +
           firstWhen +
           ")) first = now - t0;"
           "  if (done < 0 && (" +
           doneWhen +
           ")) done = now - t0;"
           "  if (done >= 0 && now - t0 - done > " +
           std::to_string(settleMs) +
           ") {"
           "    if (observer) observer.disconnect();"
           "    finish({first, done, maxGap, longtask, tasks}); return; }"
           "  if (now - t0 > 20000) { finish({first, done, maxGap, longtask, tasks, timedOut: true}); "
           "return; }"
           "  requestAnimationFrame(frame); };"
           "requestAnimationFrame(() => { last = performance.now(); t0 = last;" +
           action + "; requestAnimationFrame(frame); });";
}

// Failures are reported through `measured` staying false. `loadedMs` alone proves nothing, as it
// is also filled in when the wait for the page ends without the event.
Run withConnectedPage(const char* bench, const std::string& app, const std::string& socket,
                      const std::string& profileText, const std::filesystem::path& dir,
                      const std::function<bool(gui::Session&, const platform::ChildProcess&)>& measure) {
    Run run;
    // These folders go into this process's own environment below and stay there after the return,
    // until the next call replaces them.
    for (auto folder : {"data", "config", "home"})
        std::filesystem::create_directories(dir / folder);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    vonelo::testing::writeFile(dir / "profile.yaml", profileText);

    // Another core on the controller's port would answer the page instead.
    if (!vonelo::testing::eventually([] { return !gui::waitForListener(kControllerPort, milliseconds(100)); },
                                     seconds(60))) {
        std::fprintf(stderr, "%s: 127.0.0.1:19690 stays taken\n", bench);
        return run;
    }
    auto started = vonelo::testing::run(
        {app, "ctl", "--socket", socket, "start", "--profile", (dir / "profile.yaml").string()});
    if (started.exitCode != 0) {
        std::fprintf(stderr, "%s: ctl start: %s\n", bench, started.err.c_str());
        return run;
    }

    const std::uint16_t inspector = gui::freeLoopbackPort();
    const auto events = dir / "events";
    platform::SpawnOptions o;
    // env takes the leading NAME=value words as variables and then executes the app in its own
    // place, so the spawned pid is the app's.
    o.executable = "/usr/bin/env";
    o.arguments = {"VONELO_WEBDRIVER=1",
                   "VONELO_TEST_EVENTS=" + events.string(),
                   "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
                   app,
                   "--socket",
                   socket};
    const int log = ::open((dir / "app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    o.outputFd = log;
    // Taken before the spawn, so process creation counts towards the load time.
    const auto start = steady_clock::now();
    auto spawned = platform::ChildProcess::spawn(o);
    ::close(log);
    // The core is already running by now, so this early return has to stop it itself.
    if (!spawned) {
        std::fprintf(stderr, "%s: %s\n", bench, spawned.error().c_str());
        vonelo::testing::run({app, "ctl", "--socket", socket, "stop"});
        return run;
    }
    auto process = std::move(*spawned);
    // Ends on the event, on the app's exit or after 60 s; the 1 ms sleep limits how finely the
    // load time is resolved.
    while (!hasLine(events, "page loaded ") && process.isRunning() &&
           steady_clock::now() - start < seconds(60))
        std::this_thread::sleep_for(milliseconds(1));
    run.loadedMs = duration<double, std::milli>(steady_clock::now() - start).count();

    // A return in here leaves only the lambda, so the teardown below runs whichever step fails.
    // The session and driver are its locals and are gone before the app is told to terminate.
    [&] {
        if (!hasLine(events, "page loaded ") || !gui::waitForListener(inspector, seconds(20)))
            return;
        auto driver = gui::WebDriverProcess::start(inspector, dir / "driver.log");
        if (!driver)
            return;
        auto session =
            gui::Session::create(driver->port(), {{"alwaysMatch", {{"timeouts", {{"pageLoad", 20000}}}}}});
        if (!session)
            return;
        // A failed script becomes a null value, which does not equal "connected", so the poll
        // below simply tries again.
        auto script = [&](const std::string& code) { return session->execute(code).value_or(Json()); };
        if (!vonelo::testing::eventually(
                [&] {
                    return script("return document.querySelector('#state').dataset.state") == "connected";
                },
                seconds(20)))
            return;
        // With no action and conditions that are already true, `done` is set on the first frame
        // after the start and the probe then watches frames for just over 1000 ms more.
        auto idle = session->executeAsync(measuredAction("", "true", "true", 1000));
        if (!idle || idle->contains("timedOut"))
            return;
        run.idleGapMs = (*idle)["maxGap"].get<double>();
        run.measured = measure(*session, process);
    }();

    // Collected while the app still lives: once it exits, its children are given another parent
    // and can no longer be found from its pid.
    const auto tree = gui::descendants(process.pid());
    process.terminate();
    if (!process.waitFor(seconds(15))) {
        process.kill();
        process.waitFor(seconds(10));
    }
    // The single-instance app and its WebKit processes must be gone before the next sample.
    for (pid_t child : tree)
        if (!vonelo::testing::eventually([&] { return gui::commandName(child).empty(); }, seconds(15)))
            ::kill(child, SIGKILL);
    vonelo::testing::run({app, "ctl", "--socket", socket, "stop"});
    return run;
}

} // namespace vonelo::bench::page
