// VoneloVPN: the desktop app. For now its connection is driven from a terminal
// with `VoneloVPN ctl …`; the window builds on the same core control.

#include "ctl.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return vonelo::app::runCtl(argc - 1, argv + 1);
    std::fprintf(
        stderr,
        "usage: VoneloVPN ctl [--socket PATH] version|status|start [--profile FILE]|stop|config PROFILE\n"
        "       (see VoneloVPN ctl --help)\n");
    return 2;
}
