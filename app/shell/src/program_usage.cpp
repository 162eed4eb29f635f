/*
 * Prints the usage or the version to standard output and returns the exit code for the caller to
 * end with, or an empty result when the launch should go on.
 */
#include "program_usage.hpp"

#include "vonelo/protocol/build_constants.hpp"

#include <cstdio>
#include <cstring>

namespace vonelo::app {

const char* const kProgramUsage =
    "usage: VoneloVPN [--socket PATH] [--hidden] the window (--hidden: in the background)\n"
    "       VoneloVPN clash://install-config?url=…  import a subscription (the page asks first)\n"
    "       VoneloVPN ctl [--socket PATH] version|status|start [--profile FILE]|stop|config PROFILE\n"
    "                                          core control from a terminal (see VoneloVPN ctl --help)\n"
    "       VoneloVPN --help | --version\n";

std::optional<int> answerHelpOrVersion(int argc, char** argv) {
    // The arguments are scanned in order from 1, past the program's name, and the first match
    // wins: `--version --help` prints the version alone.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kProgramUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("VoneloVPN %.*s\n", static_cast<int>(protocol::kHelperVersion.size()),
                        protocol::kHelperVersion.data());
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace vonelo::app
