// What a user waits for: the whole `VoneloVPN ctl config PROFILE` process on a profile of about 10 MB,
// against `cat` of the same file. Both write to /dev/null and both start from a warm page cache, so
// the ratio shows what starting the app, reading the profile, building the configuration and printing
// it cost on top of the cheapest program that reads the file and writes it out.

#include "profiles.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using Clock = std::chrono::steady_clock;
namespace t = vonelo::testing;

namespace {

// Runs the program with stdout to `out` and stderr to `log`: its wall time, or a negative figure when it
// could not start or did not exit 0.
double timedRun(const std::vector<std::string>& argv, const std::filesystem::path& log,
                const std::filesystem::path& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    std::vector<double> app, cat, ratio;
    bool ok = true;
};

double at(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Rounds alternate between the two, so a slow patch of the machine hits both alike; each round's ratio
// is kept.
Figures measure(const std::filesystem::path& profile, const std::filesystem::path& log, int rounds) {
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        const double app = timedRun({VONELO_STAGED_APP, "ctl", "config", profile.string()}, log);
        const double cat = timedRun({"/bin/cat", profile.string()}, log);
        f.ok = f.ok && app > 0 && cat > 0;
        f.app.push_back(app);
        f.cat.push_back(cat);
        f.ratio.push_back(app / cat);
    }
    return f;
}

} // namespace

int main() {
    t::TempDir dir("vonelo-bench-ctl");
    const std::string yaml = vonelo::bench::yamlProfile();
    const std::string json = vonelo::bench::jsonProfile();
    t::writeFile(dir / "profile.yaml", yaml);
    t::writeFile(dir / "profile.json", json);
    const auto log = dir / "stderr.log";

    // Once each first, so every later round finds the files and the programs in the page cache; these
    // runs' output shows the app built the configuration a start would send.
    bool built = true;
    for (const char* name : {"profile.yaml", "profile.json"}) {
        const auto out = dir / (std::string(name) + ".out");
        built = timedRun({VONELO_STAGED_APP, "ctl", "config", (dir / name).string()}, log, out) > 0 &&
                timedRun({"/bin/cat", (dir / name).string()}, log) > 0 && built;
        const std::string config = t::readFile(out);
        built = built && config.find("<redacted>") != std::string::npos &&
                config.find("profile-secret") == std::string::npos &&
                config.find(name[8] == 'y' ? "MATCH,🐟 漏网之鱼\n" : "\"MATCH,DIRECT\"") != std::string::npos;
    }
    if (!built) {
        std::fprintf(stderr, "bench_ctl_config: the app did not print the configuration a start sends\n%s\n",
                     t::readFile(log).c_str());
        return 1;
    }
    const int rounds = 7;
    const Figures object = measure(dir / "profile.json", log, rounds);
    if (!object.ok) {
        std::fprintf(stderr, "bench_ctl_config: a run failed\n%s\n", t::readFile(log).c_str());
        return 1;
    }
    // At three sizes: the cost must grow with the file as cat's does. The copy baseline itself is not
    // linear on every machine, so linear here means the median ratio at 50 MB stays within 1.25x of 10 MB's.
    double ratioAt10 = 0;
    for (const std::size_t megabytes : {1u, 10u, 50u}) {
        const auto sized = dir / "sized.yaml";
        // The generator has a floor (its proxies and groups): the size printed is the file's own.
        const std::string text = vonelo::bench::yamlProfile(megabytes << 20);
        t::writeFile(sized, text);
        timedRun({"/bin/cat", sized.string()}, log);
        const Figures line = measure(sized, log, megabytes == 50 ? 3 : rounds);
        if (!line.ok) {
            std::fprintf(stderr, "bench_ctl_config: a run failed\n%s\n", t::readFile(log).c_str());
            return 1;
        }
        const double median = at(line.ratio, 0.5);
        if (megabytes == 10)
            ratioAt10 = median;
        std::printf("VoneloVPN ctl config, %.1f MB YAML profile, %zu rounds: ratio to cat min/median/max "
                    "%.2f/%.2f/%.2fx (goal <= 3x: %s%s); ctl config %.1f ms, cat %.1f ms (medians)\n",
                    static_cast<double>(text.size()) / 1e6, line.ratio.size(), at(line.ratio, 0), median,
                    at(line.ratio, 1), median <= 3.0 ? "met" : "NOT met",
                    megabytes != 50              ? ""
                    : median <= 1.25 * ratioAt10 ? "; linear, within 1.25x of 10 MB's ratio"
                                                 : "; NOT linear, above 1.25x of 10 MB's ratio",
                    at(line.app, 0.5) * 1e3, at(line.cat, 0.5) * 1e3);
    }
    std::printf("VoneloVPN ctl config, %.1f MB JSON profile: ratio to cat min/median/max %.2f/%.2f/%.2fx "
                "(for reference)\n",
                json.size() / 1e6, at(object.ratio, 0), at(object.ratio, 0.5), at(object.ratio, 1));
    return 0;
}
