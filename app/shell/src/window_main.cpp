// VoneloVPN-window: the window (GTK, WebKit), which `VoneloVPN` becomes when it is not given `ctl`.

#include "gui_app.hpp"

#include <sys/prctl.h>

int main(int argc, char** argv) {
    // The kernel named the process after this file ("VoneloVPN-windo", cut to 15 bytes); process lists
    // and monitors show the app's own name, as before the window had a program of its own.
    ::prctl(PR_SET_NAME, "VoneloVPN", 0, 0, 0);
    return vonelo::app::runGui(argc, argv);
}
