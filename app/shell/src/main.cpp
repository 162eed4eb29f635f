// VoneloVPN: the desktop app. `VoneloVPN ctl …` drives the core control from a terminal in this
// process, which links no GUI library: a command starts as fast as any small program, instead of
// first loading the GTK and WebKit stack it never uses. Anything else is the window, a program of its
// own beside this one (signed as the app like this one, so the helper admits it the same way), which
// this process becomes: the same process, arguments and environment.

#include "command_texts.hpp"
#include "ctl.hpp"
#include "program_usage.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// The window program beside this executable, from the kernel's own record of which file runs: the
// command on the PATH is a link to it, and argv[0] may name anything.
std::string windowProgram() {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= self.size())
        return {};
    self.resize(static_cast<std::size_t>(length));
    const auto slash = self.rfind('/');
    if (slash == std::string::npos)
        return {};
    return self.substr(0, slash + 1) + VONELO_WINDOW_PROGRAM;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return vonelo::app::runCtl(argc - 1, argv + 1);
    if (auto answered = vonelo::app::answerHelpOrVersion(argc, argv))
        return *answered;
    const std::string window = windowProgram();
    if (window.empty()) {
        std::fprintf(stderr, "VoneloVPN: %s\n", std::string(vonelo::app::texts::kNoWindowProgram).c_str());
        return 1;
    }
    // argv[0] stays as given: GLib names the program (and so the window's class) after it.
    ::execv(window.c_str(), argv);
    std::fprintf(stderr, "VoneloVPN: %s\n",
                 vonelo::app::texts::windowProgramNotOpened(window, errno).c_str());
    return 1;
}
