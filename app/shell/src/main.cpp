// VoneloVPN: the desktop app. With no arguments it opens the window; `VoneloVPN ctl …`
// drives the same core control from a terminal and never touches the display.

#include "ctl.hpp"
#include "gui_app.hpp"

#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return vonelo::app::runCtl(argc - 1, argv + 1);
    return vonelo::app::runGui(argc, argv);
}
