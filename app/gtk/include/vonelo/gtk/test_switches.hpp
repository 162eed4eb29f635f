#pragma once

// Test-only switches, read once from the environment at start-up. A shipped app leaves
// them unset, and then nothing of this exists: no automation, no event file.
//
//   VONELO_WEBDRIVER=1       lets WebKitWebDriver drive the page: automation is allowed on
//                            the web context and the page's view is the one a session
//                            gets. Without it no local process can attach a driver.
//   VONELO_TEST_EVENTS=PATH  (only together with VONELO_WEBDRIVER=1) appends one line per
//                            event the driver cannot see: "page loaded <uri>", "sheet shown",
//                            "sheet closed", "spinner on", "spinner off", "chat load <address>".

#include <optional>
#include <string>
#include <string_view>

namespace vonelo::gtk {

struct TestSwitches {
    bool automation = false;
    std::optional<std::string> eventsFile;

    // From the process environment (first call reads it; later calls return the same).
    static const TestSwitches& current();

    // Appends "<line>\n" to the events file when there is one; otherwise nothing.
    void event(std::string_view line) const;
};

} // namespace vonelo::gtk
