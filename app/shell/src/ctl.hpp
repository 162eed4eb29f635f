#pragma once

namespace vonelo::app {

// `VoneloVPN ctl …`: the connection from a terminal, through the same core control
// as the window, without any GUI. argv[0] is "ctl". Exit 0 success, 1 failure
// (message on stderr), 2 usage.
int runCtl(int argc, char** argv);

} // namespace vonelo::app
