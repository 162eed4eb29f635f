/*
 * Reads the test settings from the environment once, on the first call to current(), and lets the
 * app report events to a test through a file. Later changes to the environment have no effect.
 */
#include "vonelo/gtk/test_switches.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vonelo::gtk {

const TestSwitches& TestSwitches::current() {
    static const TestSwitches switches = [] {
        TestSwitches s;
        const char* driver = std::getenv("VONELO_WEBDRIVER");
        s.automation = driver && std::strcmp(driver, "1") == 0;
        if (s.automation) {
            const char* events = std::getenv("VONELO_TEST_EVENTS");
            if (events && *events)
                s.eventsFile = events;
        }
        return s;
    }();
    return switches;
}

void TestSwitches::event(std::string_view line) const {
    // Without automation no file is ever set, so calls in ordinary runs end here.
    if (!eventsFile)
        return;
    // One append per event, so a test reading the file sees whole lines.
    const int fd = ::open(eventsFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text(line);
    text.push_back('\n');
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

} // namespace vonelo::gtk
