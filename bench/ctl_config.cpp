// What a user waits for: the whole `VoneloVPN ctl config PROFILE` process on a profile of about 10 MB,
// against `cat` of the same file. Both write to /dev/null and both start from a warm page cache, so
// the ratio shows what starting the app, reading the profile, building the configuration and printing
// it cost on top of the cheapest program that reads the file and writes it out.

#include "measure.hpp"
#include "profiles.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using vonelo::bench::quantile;
using vonelo::bench::timedRun;
namespace t = vonelo::testing;

namespace {

struct Figures {
    std::vector<double> app, cat, ratio;
    bool ok = true;
};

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
        const double median = quantile(line.ratio, 0.5);
        if (megabytes == 10)
            ratioAt10 = median;
        std::printf("VoneloVPN ctl config, %.1f MB YAML profile, %zu rounds: ratio to cat min/median/max "
                    "%.2f/%.2f/%.2fx (goal <= 3x: %s%s); ctl config %.1f ms, cat %.1f ms (medians)\n",
                    static_cast<double>(text.size()) / 1e6, line.ratio.size(), quantile(line.ratio, 0),
                    median, quantile(line.ratio, 1), median <= 3.0 ? "met" : "NOT met",
                    megabytes != 50              ? ""
                    : median <= 1.25 * ratioAt10 ? "; linear, within 1.25x of 10 MB's ratio"
                                                 : "; NOT linear, above 1.25x of 10 MB's ratio",
                    quantile(line.app, 0.5), quantile(line.cat, 0.5));
    }
    std::printf("VoneloVPN ctl config, %.1f MB JSON profile: ratio to cat min/median/max %.2f/%.2f/%.2fx "
                "(for reference)\n",
                json.size() / 1e6, quantile(object.ratio, 0), quantile(object.ratio, 0.5),
                quantile(object.ratio, 1));
    return 0;
}
