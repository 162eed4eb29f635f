// main() of every sandboxed test binary (vonelo_add_netns_test): enters a new network namespace and a
// new mount namespace before GoogleTest (or anything that might start a thread) runs; a multithreaded
// process can no longer unshare its mount namespace. Listing the tests (CTest's discovery at build
// time) needs neither, so it works without root.

#include "netns_sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vonelo::testing::detail {
void markPrivateNamespaces();
void killOtherProcessesInNamespace(const std::set<pid_t>& spared);
} // namespace vonelo::testing::detail

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests"))
            listing = true;
    if (!listing) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            std::fprintf(stderr, "cannot enter a private network and mount namespace (root needed): %s\n",
                         std::strerror(errno));
            return 1;
        }
        // Nothing mounted here may reach the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "cannot make the mounts private: %s\n", std::strerror(errno));
            return 1;
        }
        vonelo::testing::detail::markPrivateNamespaces();
        // The tests run in a child; this process waits for it and then ends whatever is still running
        // in the namespace, also after a crash or a failed assertion that skipped a destructor.
        pid_t tests = ::fork();
        if (tests < 0) {
            std::perror("fork");
            return 1;
        }
        if (tests > 0) {
            int status = 0;
            while (::waitpid(tests, &status, 0) < 0 && errno == EINTR) {
            }
            vonelo::testing::detail::killOtherProcessesInNamespace({::getpid()});
            if (WIFSIGNALED(status)) {
                ::signal(WTERMSIG(status), SIG_DFL);
                ::raise(WTERMSIG(status));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    // The code under test opens "the system bus": make sure that is the sandbox's, whatever the
    // caller's environment says.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
