#pragma once

// What `VoneloVPN --help` and `--version` print. Both programs answer them: the command, so that neither
// loads the window's libraries to say two lines, and the window, when it is run by its own name.

#include <optional>

namespace vonelo::app {

// The usage of the whole program, which the window also prints when there is no display to open on.
extern const char* const kProgramUsage;

// The exit code when an argument is --help, -h or --version (its answer printed); nothing otherwise.
std::optional<int> answerHelpOrVersion(int argc, char** argv);

} // namespace vonelo::app
