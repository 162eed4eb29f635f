// Building the core configuration from a large profile, against copying that profile unchanged.
//
// A subscription profile of about 10 MB (thousands of proxies, their groups, a long rule list, the
// profile's own dns, port and tun settings) is read from a file, turned into the core's configuration and
// written out, as a start does. The baseline reads the same file and writes it back unchanged, so the
// ratio shows what the builder adds on top of the file I/O every start pays anyway. The line path runs on
// a YAML profile and the object path on a JSON profile of the same shape and size.

#include "vonelo/app/config_builder.hpp"

#include "profiles.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
namespace t = vonelo::testing;
using vonelo::bench::jsonProfile;
using vonelo::bench::yamlProfile;

namespace {

const std::string kToken = "tK9v2Qx7LmN4pR8sWz1aB6cD3eF0gH5j";

// Plain POSIX I/O for both sides, so the baseline is the cheapest honest copy.
std::string readAll(const std::filesystem::path& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    struct stat st{};
    text.resize(::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size())
            text.resize(text.size() + (1u << 16));
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

bool writeAll(const std::filesystem::path& path, std::string_view text) {
    // A fresh file each time: truncating one that was just written makes the file system flush it
    // (ext4's replace-by-truncate heuristic), and that flush would land in whichever side runs next.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && text.empty();
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Figures {
    double copy = 1e300;  // read + write unchanged
    double build = 1e300; // read + build + write
    std::string output;   // of the last build
};

// Rounds alternate between the two, so a slow patch of the machine hits both alike.
Figures measure(const std::filesystem::path& profile, const std::filesystem::path& out, int rounds) {
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!writeAll(out.string() + ".copy", readAll(profile)))
            std::fprintf(stderr, "writing %s failed\n", out.c_str());
        f.copy = std::min(f.copy, seconds(start));

        start = Clock::now();
        f.output = vonelo::app::buildCoreConfig(readAll(profile), vonelo::app::controllerPort,
                                                vonelo::app::mixedPort, kToken)
                       .value_or(std::string());
        if (!writeAll(out, f.output))
            std::fprintf(stderr, "writing %s failed\n", out.c_str());
        f.build = std::min(f.build, seconds(start));
    }
    return f;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void report(const char* path, std::size_t bytes, const Figures& f, const char* goal) {
    const double ratio = f.build / f.copy;
    std::printf("config builder, %s path, %.1f MB profile: %.1f ms; read + write unchanged: %.1f ms; "
                "ratio %.2fx%s\n",
                path, bytes / 1e6, f.build * 1e3, f.copy * 1e3, ratio, goal);
}

} // namespace

int main(int argc, char** argv) {
    // The allocator is left as a start finds it: a one-shot start maps its large buffers fresh and pays
    // their page faults, and so do both sides here.
    // `--line-only N` repeats the line path N times and prints nothing else: a target for a profiler.
    const bool lineOnly = argc == 3 && std::string_view(argv[1]) == "--line-only";
    t::TempDir dir("vonelo-bench-builder");
    const std::string yaml = yamlProfile();
    t::writeFile(dir / "profile.yaml", yaml);
    if (lineOnly) {
        measure(dir / "profile.yaml", dir / "config.yaml", std::max(1, std::atoi(argv[2])));
        return 0;
    }
    const std::string json = jsonProfile();
    t::writeFile(dir / "profile.json", json);

    const int rounds = 7;
    Figures line = measure(dir / "profile.yaml", dir / "config.yaml", rounds);
    Figures object = measure(dir / "profile.json", dir / "config.json", rounds);

    // A figure for a builder that dropped the work, or took the wrong path, would be meaningless.
    const bool lineOk = contains(line.output, "\nsecret: \"" + kToken + "\"\n") &&
                        contains(line.output, "\ntun:\n  enable: true\n") &&
                        !contains(line.output, "0.0.0.0:1053") && !contains(line.output, "profile-secret") &&
                        !contains(line.output, "\nport: 7890") &&
                        contains(line.output, "MATCH,🐟 漏网之鱼\n");
    const bool objectOk = line.output.size() > yaml.size() / 2 && object.output.starts_with("{") &&
                          contains(object.output, "\"secret\": \"" + kToken + "\"") &&
                          !contains(object.output, "0.0.0.0:1053") &&
                          !contains(object.output, "profile-secret") &&
                          contains(object.output, "\"MATCH,DIRECT\"");
    if (!lineOk || !objectOk) {
        std::fprintf(stderr,
                     "bench_config_builder_throughput: the built configuration is not what a start "
                     "sends (line path %s, object path %s)\n",
                     lineOk ? "ok" : "wrong", objectOk ? "ok" : "wrong");
        return 1;
    }
    const double lineRatio = line.build / line.copy;
    report("line (YAML)", yaml.size(), line,
           lineRatio <= 5.0 ? " (goal <= 5x: met)" : " (goal <= 5x: NOT met)");
    const double objectRatio = object.build / object.copy;
    report("object (JSON)", json.size(), object,
           objectRatio <= 10.0 ? " (goal <= 10x: met)" : " (goal <= 10x: NOT met)");

    // The line path at 1, 10 and 50 MB (the proxies and groups alone make the smallest about 4 MB). The
    // copy itself is not linear on every machine (a large buffer's page faults cost more in some virtual
    // machines), so linear here means the ratio against it does not rise with the size.
    double ratioAt10 = 0;
    for (const std::size_t megabytes : {1u, 10u, 50u}) {
        const std::string sized = yamlProfile(megabytes << 20);
        t::writeFile(dir / "sized.yaml", sized);
        const Figures f =
            measure(dir / "sized.yaml", dir / "sized-config.yaml", megabytes == 50 ? 3 : rounds);
        if (!contains(f.output, "MATCH,🐟 漏网之鱼\n")) {
            std::fprintf(stderr, "bench_config_builder_throughput: the %zu MB build is incomplete\n",
                         megabytes);
            return 1;
        }
        const double ratio = f.build / f.copy;
        if (megabytes == 10)
            ratioAt10 = ratio;
        std::printf(
            "config builder, line (YAML) path, %.1f MB: %.1f ms (%.2f ms/MB); read + write unchanged: "
            "%.1f ms (%.2f ms/MB); ratio %.2fx%s\n",
            sized.size() / 1e6, f.build * 1e3, f.build * 1e3 / (sized.size() / 1e6), f.copy * 1e3,
            f.copy * 1e3 / (sized.size() / 1e6), ratio,
            megabytes == 50 ? (ratio <= 1.25 * ratioAt10 ? "; linear (ratio within 1.25x of 10 MB's)"
                                                         : "; NOT linear (ratio above 1.25x of 10 MB's)")
                            : "");
    }
    return 0;
}
