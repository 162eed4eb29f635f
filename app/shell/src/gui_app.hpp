#pragma once

namespace vonelo::app {

// The window: runs the GTK application until its last window closes. Takes the process's
// arguments without "ctl"; `--socket PATH` points it at another helper socket.
int runGui(int argc, char** argv);

} // namespace vonelo::app
