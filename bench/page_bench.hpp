#pragma once

// What the page benches share: a connected page to measure (the helper's core started on a profile,
// the staged app open on it and driven through WebKitWebDriver) and the in-page probe that times an
// action and watches the gaps between animation frames while it runs.

#include "measure.hpp"
#include "webdriver.hpp"

#include "processes.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vonelo::bench::page {

// In the page: watches frames (and long tasks when WebKit reports them) from before `action` runs
// until `settleMs` after `doneWhen` first holds; answers the times from the action to the first and
// to the final state, the longest frame gap and the long tasks' durations.
std::string measuredAction(const std::string& action, const std::string& firstWhen,
                           const std::string& doneWhen, int settleMs);

struct Run {
    double loadedMs = -1;  // app start to "page loaded"
    double idleGapMs = -1; // longest frame gap over an idle second once connected, for scale
    bool measured = false; // `measure` ran and said it finished
};

// Starts the core on `profileText` through the helper at `socket`, opens `app` on it with the scratch
// folders under `dir`, and once its page shows connected, times an idle second and runs `measure` with
// a WebDriver session and the app's process. Then closes the app (its WebKit processes gone too) and
// stops the core, so the next run starts clean. `bench` names the program in its messages.
Run withConnectedPage(
    const char* bench, const std::string& app, const std::string& socket, const std::string& profileText,
    const std::filesystem::path& dir,
    const std::function<bool(testing::gui::Session&, const platform::ChildProcess&)>& measure);

} // namespace vonelo::bench::page
