/*
 * Runs real child processes on Linux and checks what the launcher reports about them against what
 * the kernel shows. The usual path is that `shell` builds the options for a script, the script
 * writes into an `OutputFile`, and the test waits for the child before reading that file back.
 * Termination handlers run on another thread, so their findings travel through a shared
 * `Observation`, and facts with no event to wait for are polled with `eventually`. Several tests
 * change state of the whole process (umask, standard input, environment, working directory, signal
 * handling) around a spawn and restore it, so these tests must not run in parallel within one
 * process.
 */
#include "vonelo/platform/process.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vonelo::platform {
namespace {

using namespace std::chrono_literals;

// Only guards against hangs; nothing here measures speed.
constexpr auto hangGuard = 10s;

// Polls every 5 ms and returns false on timeout instead of failing, so the caller decides between
// ASSERT and EXPECT. The deadline is looked at after a failed check, so the predicate runs at
// least once.
template <class Predicate>
bool eventually(Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + hangGuard;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True once the child has been collected; WNOWAIT keeps this check from reaping it.
bool reaped(pid_t pid) {
    siginfo_t info{};
    // With WNOHANG, a child that still runs or is an uncollected zombie makes waitid return 0.
    // ECHILD means the pid is no longer a child of this process, which is also the answer for a
    // pid that never was one, so pass the pid of a child that was really started.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Every process whose parent is this one, zombies included.
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can vanish between the directory listing and this read; it is skipped, not
        // treated as an error.
        if (!std::getline(stat, line))
            continue;
        // The command name stands in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last one. In "12 (a) b) S 7 ..." that leaves " S 7 ...", giving state S
        // and parent 7.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
            children.insert(std::stoi(name));
    }
    return children;
}

// A log file that a child writes through `fd` and the test reads by path. `fd` is -1 if the open
// failed, hence the checks at the start of many tests. By default it is close-on-exec, so this
// descriptor number does not itself survive into the program.
struct OutputFile {
    explicit OutputFile(int extraFlags = O_CLOEXEC)
        : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extraFlags, 0644)) {}
    ~OutputFile() {
        if (fd >= 0)
            ::close(fd);
    }
    // Opens the file anew by its path, since `fd` is write-only. It can be called while the child
    // is still writing, which the tests that poll for "ready" depend on.
    std::string read() const { return testing::readFile(path); }

    // Declaration order matters: `path` is built from `dir`, and the constructor opens `path` to
    // set `fd`, so `fd` has to stay last.
    testing::TempDir dir{"vonelo-process"};
    std::filesystem::path path = dir / "output.log";
    int fd;
};

// Follows the rule of `sh -c`: the first extra argument becomes $0 and the next ones $1, $2 and so
// on. With {"sh", a, b} the script sees a as $1, while with a single extra argument it has to read
// "$0".
SpawnOptions shell(const std::string& script, int outputFd = -1, std::vector<std::string> extra = {}) {
    SpawnOptions options{.executable = "/bin/sh", .arguments = {"-c", script}, .outputFd = outputFd};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    return options;
}

// What a termination handler saw; shared with the reaper thread, which may still be
// leaving the handler when the test ends.
struct Observation {
    // A later call overwrites the values of an earlier one while `calls` keeps counting. The lock
    // ends before the notification, so a woken waiter need not block on the mutex again.
    void record(int seenStatus, bool seenRunning = false, std::optional<int> seenStatusInside = {}) {
        {
            std::lock_guard lock(mutex);
            ++calls;
            status = seenStatus;
            runningInside = seenRunning;
            statusInside = seenStatusInside;
        }
        changed.notify_all();
    }
    bool waitForCall() {
        std::unique_lock lock(mutex);
        // The predicate looks at `calls`, so a handler that ran before the wait began is noticed
        // and spurious wakeups are ignored.
        return changed.wait_for(lock, hangGuard, [this] { return calls > 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // The starting values differ from what the tests expect: -100 is neither an exit code nor a
    // signal number, and `runningInside` begins as true where the tests want false. A handler that
    // recorded nothing can't pass for a good result.
    int status = -100;
    bool runningInside = true;
    std::optional<int> statusInside;
};

TEST(ChildProcess, RunsTheExactExecutableWithArgumentsInTheWorkingDirectoryWithJoinedOutput) {
    OutputFile out;
    ASSERT_GE(out.fd, 0);
    auto work = out.dir / "work dir";
    std::filesystem::create_directory(work);
    // $$ stays the pid of the shell even inside the redirection for tr, so this prints the shell's
    // own argument list, one argument per line instead of NUL-separated.
    const std::string script = "tr '\\0' '\\n' < /proc/$$/cmdline; pwd; echo to-stderr >&2";
    auto options = shell(script, out.fd, {"first arg", "", "last"});
    options.workingDirectory = work;

    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_GT(child->pid(), 0);
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(child->terminationStatus(), 0);
    // The empty argument must show up as an empty line between "first arg" and "last". The
    // directory is made canonical because pwd may print a resolved path when the temporary
    // directory lies behind a symbolic link. The last line proves that stderr goes to the same
    // file.
    EXPECT_EQ(out.read(), "/bin/sh\n-c\n" + script + "\nfirst arg\n\nlast\n" +
                              std::filesystem::canonical(work).string() + "\nto-stderr\n");
}

TEST(ChildProcess, SetsTheChildsUmaskOnlyWhenAsked) {
    // umask can be read only by setting it, so this call both saves the old mask and fixes a known
    // one. The case without a mask can then expect exactly 0022.
    const mode_t own = ::umask(022);
    // The parent's mask when none is given; else the given one, whatever the parent has.
    for (const auto& [mask, expected] :
         {std::pair<std::optional<mode_t>, std::string>{std::nullopt, "0022"}, {077, "0077"}, {07, "0007"}}) {
        OutputFile out;
        ASSERT_GE(out.fd, 0);
        auto options = shell("umask", out.fd);
        options.fileModeMask = mask;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->waitFor(hangGuard));
        EXPECT_EQ(out.read(), expected + "\n");
    }
    // Restores the original mask and in the same call gets the one in force until now, which must
    // still be 022 after children ran with 077 and 07.
    EXPECT_EQ(::umask(own), 022u) << "the parent's own mask stays";
}

// The capability lines and no_new_privs of a status file, as /proc shows them.
std::string privilegeLines(const std::string& status) {
    std::string lines;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Cap") || line.starts_with("NoNewPrivs"))
            lines += line + "\n";
    return lines;
}

// Formats a mask the way /proc prints capability sets: 16 hex digits, padded with zeros, plus the
// terminating NUL. CAP_NET_ADMIN (bit 12) with CAP_NET_RAW (bit 13) gives 0000000000003000.
std::string hexMask(std::uint64_t mask) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
    return text;
}

// Checks confinement twice: by the sets the kernel lists, and by what the child can really do. The
// child stays uid 0 throughout, so a refusal comes from the missing capability and not from a
// changed user.
TEST(ChildProcess, AConfinedChildHoldsOnlyTheKeptCapabilitiesAndNoNewPrivileges) {
    ASSERT_EQ(::geteuid(), 0u) << "confining a child takes root; run the suite as root";
    constexpr std::uint64_t netAdmin = 1ULL << CAP_NET_ADMIN, netRaw = 1ULL << CAP_NET_RAW;
    constexpr std::uint64_t dacOverride = 1ULL << CAP_DAC_OVERRIDE, chown = 1ULL << CAP_CHOWN;
    struct Case {
        std::optional<std::uint64_t> kept;
        bool writesOthersFile; // another uid's 0600 file: CAP_DAC_OVERRIDE
        bool chowns;           // through a program it runs: CAP_CHOWN
    };
    // The child reads its own status (a shell builtin, so it is the exec'd child itself), then
    // tries what root may do, the chown through a second exec.
    const std::string script = "while IFS= read -r l; do echo \"$l\"; done < /proc/$$/status; "
                               "if (: >> \"$1\") 2>/dev/null; then echo wrote; else echo refused; fi; "
                               "if chown 65534 \"$2\" 2>/dev/null; then echo chowned; else echo refused; fi";
    // The baseline is read from this process instead of being written down, because a container
    // may already have reduced root's capabilities.
    const std::string own = privilegeLines(testing::readFile("/proc/self/status"));
    for (const auto& c : {Case{std::nullopt, true, true}, Case{netAdmin | netRaw, false, false},
                          Case{dacOverride, true, false}, Case{chown, false, true}}) {
        OutputFile out;
        ASSERT_GE(out.fd, 0);
        // `others` is handed to uid 65534 with mode 0600, so root can write it only through
        // CAP_DAC_OVERRIDE. `mine` stays root's, and giving it away takes CAP_CHOWN.
        const auto others = out.dir / "others", mine = out.dir / "mine";
        testing::writeFile(others, "");
        testing::writeFile(mine, "");
        ASSERT_EQ(::chmod(others.c_str(), 0600), 0);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        auto options = shell(script, out.fd, {"sh", others.string(), mine.string()});
        options.keptCapabilities = c.kept;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->waitFor(hangGuard));

        const std::string output = out.read();
        if (c.kept) {
            const auto m = hexMask(*c.kept);
            // For uid 0 an exec grants the inheritable and bounding sets anew, so both have to be
            // narrowed along with the others; otherwise the chown program, started by a second
            // exec, would regain what was dropped.
            EXPECT_EQ(privilegeLines(output), "CapInh:\t" + m + "\nCapPrm:\t" + m + "\nCapEff:\t" + m +
                                                  "\nCapBnd:\t" + m + "\nCapAmb:\t" + hexMask(0) +
                                                  "\nNoNewPrivs:\t1\n");
        } else {
            EXPECT_EQ(privilegeLines(output), own) << "unconfined: the parent's privileges";
        }
        const std::string tried = std::string(c.writesOthersFile ? "wrote\n" : "refused\n") +
                                  (c.chowns ? "chowned\n" : "refused\n");
        // The status lines come first in the output, so the two results are matched at its end.
        EXPECT_TRUE(output.ends_with(tried)) << output;
    }
    EXPECT_EQ(privilegeLines(testing::readFile("/proc/self/status")), own) << "the parent keeps its own";
}

TEST(ChildProcess, InheritsStandardInputAndEnvironment) {
    OutputFile out;
    testing::writeFile(out.dir / "input", "from stdin\n");
    // Standard input is swapped for a file just for the spawn. The restore comes before the child
    // is checked, so a failed spawn can't leave later tests with the wrong input; the child has
    // its own copy of the descriptor and keeps reading.
    int savedStdin = ::dup(STDIN_FILENO);
    int input = ::open((out.dir / "input").c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    ::dup2(input, STDIN_FILENO);
    ::close(input);
    ::setenv("VONELO_PROCESS_TEST", "marker value", 1);

    auto child = ChildProcess::spawn(shell("cat; echo \"$VONELO_PROCESS_TEST\"", out.fd));

    ::unsetenv("VONELO_PROCESS_TEST");
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(out.read(), "from stdin\nmarker value\n");
}

TEST(ChildProcess, LeaksNoOtherDescriptorIntoTheChild) {
    OutputFile out(0); // the output descriptor itself is inheritable too
    // A number of 3 or more keeps this descriptor apart from the standard three, so it would
    // appear in the child's listing if it leaked.
    ASSERT_GE(out.fd, 3);
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves close-on-exec off, so 200 would survive an exec unless it is dealt with on
    // purpose. The high number catches a cleanup that covers just the lowest descriptors.
    ASSERT_EQ(::dup2(leaky, 200), 200);

    auto child =
        ChildProcess::spawn(shell("ls /proc/self/fd; test -e /proc/self/fd/200 && echo leaked", out.fd));
    ::close(leaky);
    ::close(200);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->waitFor(hangGuard));
    // 3 is the directory ls opened to list.
    EXPECT_EQ(out.read(), "0\n1\n2\n3\n");
}

// The status holds either an exit code or a signal number, so 15 alone is ambiguous;
// `terminatedBySignal` tells the two apart. "exit 3" gives 3 and false, "kill -TERM $$" gives 15
// and true.
TEST(ChildProcess, ReportsExitCodesAndTerminatingSignals) {
    struct Case {
        std::string script;
        int status;
        bool bySignal;
    } cases[] = {
        {"exit 0", 0, false},        {"exit 3", 3, false},       {"exit 255", 255, false},
        {"kill -TERM $$", 15, true}, {"kill -KILL $$", 9, true}, {"kill -USR1 $$", SIGUSR1, true},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::spawn(shell(c.script));
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->waitFor(hangGuard)) << c.script;
        EXPECT_FALSE(child->isRunning());
        EXPECT_EQ(child->terminationStatus(), c.status) << c.script;
        EXPECT_EQ(child->terminatedBySignal(), c.bySignal) << c.script;
        // Once the end is known, both signalling calls must report that nothing was sent.
        EXPECT_FALSE(child->terminate()) << c.script;
        EXPECT_FALSE(child->kill()) << c.script;
    }
}

TEST(ChildProcess, CallsTheHandlerOnceAfterTheHandleReportsTheEnd) {
    auto seen = std::make_shared<Observation>();
    // The handler needs the address of the handle, which exists only after spawn has returned, yet
    // the child may end sooner. The future makes the handler wait until that address is published.
    std::promise<const ChildProcess*> published;
    auto self = published.get_future().share();
    auto releasedWhenDone = std::make_shared<int>(0);
    // The handler owns the one strong reference, moved into its capture, so this weak pointer
    // expires exactly when the handler object is destroyed.
    std::weak_ptr<int> handlerAlive = releasedWhenDone;

    auto child =
        ChildProcess::spawn(shell("exit 5"), [seen, self, keep = std::move(releasedWhenDone)](int status) {
            const ChildProcess* handle = self.get();
            seen->record(status, handle->isRunning(), handle->terminationStatus());
        });
    ASSERT_TRUE(child) << child.error();
    published.set_value(&*child);

    ASSERT_TRUE(seen->waitForCall());
    // The reaper lets go of the handler after its one call, so no second call can come.
    ASSERT_TRUE(eventually([&] { return handlerAlive.expired(); }));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->status, 5);
    EXPECT_FALSE(seen->runningInside);
    EXPECT_EQ(seen->statusInside, 5);
}

// The quick child's handler kills the slow child and then destroys both handles, including the one
// for the child it is being called for. The slow child's own handler must still run afterwards,
// without a handle.
TEST(ChildProcess, HandlerMaySignalAndDestroyHandlesWithoutDeadlock) {
    struct Handles {
        std::mutex mutex;
        std::optional<ChildProcess> quick;
        std::optional<ChildProcess> slow;
    };
    auto handles = std::make_shared<Handles>();
    std::promise<void> published;
    auto ready = published.get_future().share();

    auto slowSeen = std::make_shared<Observation>();
    auto slow = ChildProcess::spawn({.executable = "/bin/sleep", .arguments = {"30"}},
                                    [slowSeen](int status) { slowSeen->record(status); });
    ASSERT_TRUE(slow) << slow.error();
    const pid_t slowPid = slow->pid();

    auto quickSeen = std::make_shared<Observation>();
    auto quick = ChildProcess::spawn(shell("exit 0"), [handles, ready, quickSeen](int status) {
        // Has to come before the lock: the test fills in the handles under the same mutex, and a
        // handler that held it while waiting would block that for good.
        ready.wait();
        std::lock_guard lock(handles->mutex);
        bool running = handles->quick->isRunning();
        auto statusInside = handles->quick->terminationStatus();
        // Kill comes before the reset, since without a handle nothing here could end the 30-second
        // sleep early.
        handles->slow->kill();
        handles->slow.reset();  // the other child's handle, while it may be ending
        handles->quick.reset(); // and this child's own
        // Recorded last, so that `waitForCall` returning means both handles were destroyed without
        // blocking.
        quickSeen->record(status, running, statusInside);
    });
    ASSERT_TRUE(quick) << quick.error();
    {
        std::lock_guard lock(handles->mutex);
        handles->quick.emplace(std::move(*quick));
        handles->slow.emplace(std::move(*slow));
    }
    published.set_value();

    ASSERT_TRUE(quickSeen->waitForCall()) << "handler deadlocked";
    ASSERT_TRUE(slowSeen->waitForCall()) << "child without a handle was not reaped";
    EXPECT_TRUE(eventually([&] { return reaped(slowPid); }));
    // The handler may still be on its way out, holding this mutex; taking it also makes the reads
    // of both handles orderly.
    std::lock_guard lock(handles->mutex);
    EXPECT_FALSE(handles->quick);
    EXPECT_FALSE(handles->slow);
    EXPECT_FALSE(quickSeen->runningInside);
    EXPECT_EQ(quickSeen->statusInside, 0);
    EXPECT_EQ(slowSeen->status, SIGKILL);
}

// Covers a child that ends at once and one that is most likely still running when its handle goes
// out of scope. The second also shows that a handler is called although the handle no longer
// exists.
TEST(ChildProcess, ReapsChildrenWhoseHandlesAreGone) {
    auto seen = std::make_shared<Observation>();
    pid_t ended = 0;
    pid_t running = 0;
    {
        auto a = ChildProcess::spawn(shell("exit 0"));
        auto b = ChildProcess::spawn({.executable = "/bin/sleep", .arguments = {"0.2"}},
                                     [seen](int status) { seen->record(status); });
        ASSERT_TRUE(a && b);
        ended = a->pid();
        running = b->pid();
    }
    EXPECT_TRUE(eventually([&] { return reaped(ended) && reaped(running); }));
    ASSERT_TRUE(seen->waitForCall());
    EXPECT_EQ(seen->status, 0);
    // A zombie would still be listed under this parent, so absence from /proc confirms through a
    // second source that the child was collected.
    EXPECT_FALSE(childrenOfThisProcess().contains(ended));
    EXPECT_FALSE(childrenOfThisProcess().contains(running));
}

// Threads of this process that carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ended after the listing has no readable name and isn't counted. The kernel
        // keeps 15 bytes of a thread name, so a longer `name` could not match.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// The children sleep for 30 seconds so that they are all alive when the threads are counted; one
// thread per child would give 6 instead of 1.
TEST(ChildProcess, OneReaperThreadCollectsEveryChild) {
    constexpr int kChildren = 6;
    auto seen = std::make_shared<Observation>();
    std::vector<ChildProcess> children;
    for (int i = 0; i < kChildren; ++i) {
        auto child = ChildProcess::spawn({.executable = "/bin/sleep", .arguments = {"30"}},
                                         [seen](int status) { seen->record(status); });
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    EXPECT_EQ(threadsNamed("vonelo-reaper"), 1);
    for (const auto& child : children)
        EXPECT_TRUE(child.kill());
    for (const auto& child : children)
        EXPECT_TRUE(child.waitFor(hangGuard));
    // `waitFor` can return before the handler has run, so the count of calls is polled separately.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->calls == kChildren;
    }));
    for (const auto& child : children) {
        EXPECT_EQ(child.terminationStatus(), SIGKILL);
        EXPECT_TRUE(reaped(child.pid()));
    }
}

// The second child is started from inside the first one's handler, so collecting must go on after
// a handler has itself called spawn. The shared optional keeps the new handle beyond the handler's
// own scope.
TEST(ChildProcess, AHandlerMaySpawnTheNextChild) {
    auto secondSeen = std::make_shared<Observation>();
    auto second = std::make_shared<std::optional<ChildProcess>>();
    auto first = ChildProcess::spawn(shell("exit 3"), [second, secondSeen](int) {
        auto next =
            ChildProcess::spawn(shell("exit 4"), [secondSeen](int status) { secondSeen->record(status); });
        // If this spawn fails nothing is recorded, and the test fails at `waitForCall`.
        if (next)
            second->emplace(std::move(*next));
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(secondSeen->waitForCall());
    EXPECT_EQ(secondSeen->status, 4);
    EXPECT_EQ(first->terminationStatus(), 3);
}

// Linux limits a thread name to 15 bytes plus the NUL. A longer name keeps its end, so the 32-byte
// example becomes "elo.Helper.core", exactly 15 bytes.
TEST(ThreadName, NamesTheCallingThreadKeepingTheTailOfALongName) {
    struct Case {
        std::string name;
        std::string kept;
    };
    const Case cases[] = {
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"us.moltenreed.Vonelo.Helper.core", "elo.Helper.core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        // Uses a thread of its own so that the test runner's name stays as it is; the join below
        // makes `seen` ready to read.
        std::thread named([&] {
            setThreadName(c.name);
            char buf[32] = {};
            ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
            seen = buf;
        });
        named.join();
        EXPECT_EQ(seen, c.kept);
    }
}

TEST(ChildProcess, TerminateLetsAChildThatHandlesSigtermExitItsOwnWay) {
    OutputFile out;
    auto child = ChildProcess::spawn(
        shell("trap 'echo got TERM; exit 7' TERM; echo ready; while :; do sleep 0.05; done", out.fd));
    ASSERT_TRUE(child) << child.error();
    // The script prints "ready" after setting its trap. A SIGTERM sent sooner could meet the
    // default action and end the shell by signal instead of with 7. The sleeps are short because a
    // shell runs a trap only after its foreground command ends.
    ASSERT_TRUE(eventually([&] { return out.read() == "ready\n"; }));

    EXPECT_TRUE(child->terminate());
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(child->terminationStatus(), 7);
    EXPECT_FALSE(child->terminatedBySignal());
    EXPECT_EQ(out.read(), "ready\ngot TERM\n");
}

TEST(ChildProcess, KillEndsAChildThatIgnoresSigterm) {
    OutputFile out;
    auto child = ChildProcess::spawn(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done", out.fd));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return out.read() == "ready\n"; }));

    // True means that the signal was sent, not that the child obeyed it; the wait that follows is
    // expected to run out.
    EXPECT_TRUE(child->terminate());
    EXPECT_FALSE(child->waitFor(200ms));
    EXPECT_TRUE(child->isRunning());
    EXPECT_FALSE(child->terminationStatus());

    EXPECT_TRUE(child->kill());
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(child->terminationStatus(), SIGKILL);
    EXPECT_TRUE(child->terminatedBySignal());
    EXPECT_FALSE(child->terminate());
}

// A blocked signal mask and ignored signals both survive an exec, so the spawn has to reset them
// in the child. The test sets up both at once and restores them before checking anything.
TEST(ChildProcess, ChildStartsWithDefaultSignalsWhateverTheCallerBlocksOrIgnores) {
    // A daemon waiting on a signalfd blocks SIGTERM; its core must still obey it.
    sigset_t term;
    sigset_t previousMask;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
    auto previousAction = ::signal(SIGTERM, SIG_IGN);

    // Sleeps longer than the 10-second guard, so a normal end can't be mistaken for a reaction to
    // SIGTERM.
    auto child = ChildProcess::spawn({.executable = "/bin/sleep", .arguments = {"30"}});

    ::signal(SIGTERM, previousAction);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->terminate());
    if (!child->waitFor(hangGuard)) {
        // Ends the child before failing, so that it doesn't sleep on after the test.
        child->kill();
        FAIL() << "the child inherited the blocked or ignored SIGTERM";
    }
    EXPECT_EQ(child->terminationStatus(), SIGTERM);
    EXPECT_TRUE(child->terminatedBySignal());
}

TEST(ChildProcess, ReportsLaunchFailuresAndLeavesNoChildBehind) {
    testing::TempDir dir;
    testing::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    // The explicit length of 11 keeps the two trailing NUL bytes, which a plain C string would
    // lose.
    testing::writeFile(dir / "not-a-program", std::string("\x7f\x01garbage\0\0", 11));
    ::chmod((dir / "not-a-program").c_str(), 0755);
    testing::writeFile(dir / "plain-file", "x");
    int closedFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closedFd);

    struct Case {
        const char* name;
        SpawnOptions options;
        std::string error;
    } cases[] = {
        {"missing file", {.executable = dir / "missing"}, "No such file or directory"},
        {"bare name, no PATH search", {.executable = "sh"}, "No such file or directory"},
        {"empty path", {.executable = ""}, "No such file or directory"},
        {"not executable", {.executable = dir / "not-executable"}, "Permission denied"},
        {"a directory", {.executable = dir.path()}, "Permission denied"},
        {"not a program", {.executable = dir / "not-a-program"}, "Exec format error"},
        {"missing working directory",
         {.executable = "/bin/sh", .workingDirectory = dir / "missing"},
         "No such file or directory"},
        {"working directory is a file",
         {.executable = "/bin/sh", .workingDirectory = dir / "plain-file"},
         "Not a directory"},
        {"closed output descriptor", {.executable = "/bin/sh", .outputFd = closedFd}, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        // Compared as a subset, not for equality: a child from an earlier test may disappear
        // meanwhile, but no new one may appear.
        auto before = childrenOfThisProcess();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto child = ChildProcess::spawn(c.options, [calls](int) { ++*calls; });
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error(), c.error) << c.name;
        // One remaining reference is the test's own, so the handler and its captures are already
        // destroyed when spawn reports the failure.
        EXPECT_EQ(calls.use_count(), 1) << c.name << ": the handler is still held";
        EXPECT_EQ(*calls, 0) << c.name;
        for (pid_t pid : childrenOfThisProcess())
            EXPECT_TRUE(before.contains(pid)) << c.name << " left child " << pid;
    }
}

TEST(ChildProcess, RunsTheBeforeExecStepWithThePidBeforeTheProgramRuns) {
    OutputFile out;
    const auto marker = out.dir / "written-before-exec";
    pid_t seenPid = 0;
    // The program prints what the step wrote: the step ran before any of it.
    auto child = ChildProcess::spawn(shell("cat \"$0\"", out.fd, {marker.string()}), {},
                                     [&](pid_t pid) -> std::expected<void, std::string> {
                                         seenPid = pid;
                                         testing::writeFile(marker, "pid " + std::to_string(pid) + "\n");
                                         return {};
                                     });
    ASSERT_TRUE(child) << child.error();
    // Equality also shows that the step changed this process's variable, not a copy in a forked
    // child. Capturing by reference works because the step is finished when spawn returns.
    EXPECT_EQ(seenPid, child->pid());
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(child->terminationStatus(), 0);
    EXPECT_EQ(out.read(), "pid " + std::to_string(child->pid()) + "\n");
}

TEST(ChildProcess, AFailedBeforeExecStepKillsTheChildBeforeItRunsAnything) {
    OutputFile out;
    const auto ran = out.dir / "ran";
    auto before = childrenOfThisProcess();
    auto calls = std::make_shared<std::atomic<int>>(0);
    pid_t held = 0;
    auto child = ChildProcess::spawn(
        shell("touch \"$0\"; echo ran", out.fd, {ran.string()}), [calls](int) { ++*calls; },
        [&](pid_t pid) -> std::expected<void, std::string> {
            held = pid;
            return std::unexpected("Couldn't write “core.pid”: Is a directory");
        });
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "Couldn't write “core.pid”: Is a directory");
    EXPECT_GT(held, 0);
    // Checked without polling: the held child must already be collected when spawn returns its
    // error, and that error is the step's own text, unchanged.
    EXPECT_TRUE(reaped(held));
    for (pid_t pid : childrenOfThisProcess())
        EXPECT_TRUE(before.contains(pid)) << "left child " << pid;
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(out.read(), "");
    EXPECT_EQ(calls.use_count(), 1) << "the handler is still held";
    EXPECT_EQ(*calls, 0);
}

// Both the tool and the working directory are given relative to the caller's directory. Entering
// "work" first and then resolving "tool" would run the other script and print "working-directory".
TEST(ChildProcess, RelativeExecutableIsTheCallersFileNotOneInTheWorkingDirectory) {
    testing::TempDir dir;
    OutputFile out;
    std::filesystem::create_directory(dir / "work");
    testing::writeFile(dir / "tool", "#!/bin/sh\necho caller\n");
    testing::writeFile(dir / "work/tool", "#!/bin/sh\necho working-directory\n");
    ::chmod((dir / "tool").c_str(), 0755);
    ::chmod((dir / "work/tool").c_str(), 0755);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    auto child = ChildProcess::spawn({.executable = "tool", .workingDirectory = "work", .outputFd = out.fd});

    std::filesystem::current_path(previous);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->waitFor(hangGuard));
    EXPECT_EQ(out.read(), "caller\n");
}

// The child that exits with 6 passes from `first` through `moved` into `second`, which already
// held another child. Pid and status 6 prove that the assignment replaced the old one, whose
// status was 0.
TEST(ChildProcess, MovedHandlesFollowTheChild) {
    auto first = ChildProcess::spawn(shell("exit 6"));
    auto second = ChildProcess::spawn(shell("exit 0"));
    ASSERT_TRUE(first && second);
    const pid_t pid = first->pid();

    ChildProcess moved(std::move(*first));
    *second = std::move(moved);
    EXPECT_EQ(second->pid(), pid);
    ASSERT_TRUE(second->waitFor(hangGuard));
    EXPECT_EQ(second->terminationStatus(), 6);

    // The emptied handles answer without a child.
    for (const ChildProcess* empty : {&*first, &moved}) {
        EXPECT_EQ(empty->pid(), -1);
        EXPECT_FALSE(empty->isRunning());
        EXPECT_FALSE(empty->terminationStatus());
        EXPECT_FALSE(empty->terminate());
        // With no child there is nothing to wait for, so even a zero timeout counts as ended.
        EXPECT_TRUE(empty->waitFor(0ms));
    }
}

TEST(ProcessHandle, SignalsTheProcessItOpenedAndNothingOnceItIsGone) {
    EXPECT_FALSE(ProcessHandle::open(0));
    EXPECT_FALSE(ProcessHandle::open(-1));
    // This number lies above the highest pid Linux can hand out (4194304), so no process can have
    // it.
    EXPECT_FALSE(ProcessHandle::open(0x3fffffff));
    // The forked child calls nothing but pause and _exit, because after a fork in a program with
    // threads, locks held by other threads stay locked in the child. _exit also skips the exit
    // handlers and buffers copied from the parent.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        _exit(0);
    }
    auto handle = ProcessHandle::open(child);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->terminate());
    int status = 0;
    // Until this call the child stays at least a zombie and keeps its pid, so the handle opened
    // above can't have met a different process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Reaped: its pid may belong to someone else now, and nothing is sent.
    EXPECT_FALSE(handle->kill());
    EXPECT_FALSE(handle->terminate());
}

} // namespace
} // namespace vonelo::platform
