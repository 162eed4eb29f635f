// Two figures of the core runner, each against a baseline in the same run:
//  1. how long after the core writes its readiness line `start` returns, against
//     the 50 ms poll interval that bounds the wait;
//  2. a start with an unchanged core (no copy, cached validation) against the
//     first start, which copies and fully validates the core.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/helper/core_runner.hpp"

#include "signing.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include <sys/stat.h>

namespace t = vonelo::testing;
using Clock = std::chrono::steady_clock;

// The readiness line's own time stamp, as wall-clock time.
static std::optional<std::chrono::system_clock::time_point> readyStamp(const std::string& log) {
    std::smatch m;
    static const std::regex line(
        R"re(time="(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|([+-])(\d{2}):(\d{2}))"[^\n]*Tun adapter listening at)re");
    if (!std::regex_search(log, m, line))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    long offset =
        m[8] == "Z" ? 0 : (std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60) * (m[9] == "-" ? -1 : 1);
    auto utc = std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
    std::string fraction = m[7].str();
    fraction.resize(9, '0');
    return utc + std::chrono::nanoseconds(std::stoll(fraction));
}

int main() {
    t::TempDir root("vonelo-bench-runner");
    auto ca = t::makeCa(t::named("Bench CA", "Moltenreed"));
    auto leaf = t::makeCert(ca, t::teamLeaf());
    auto anchors = vonelo::codesign::AnchorStore::fromPem(ca.certPem);
    auto identity = vonelo::codesign::SigningIdentity::fromPem(leaf.keyPem, leaf.certPem);
    auto core = root / "mihomo";
    t::writeFile(core, t::stripSignature(t::readFile(VONELO_STANDIN_PATH)));
    ::chmod(core.c_str(), 0755);
    if (!vonelo::codesign::sign(core, "us.moltenreed.Vonelo.mihomo", *identity))
        return 1;
    t::writeFile(root / "resolv.conf", "nameserver 192.0.2.1\n");

    vonelo::helper::CoreRunnerOptions options;
    options.supportDir = root / "support";
    options.preferences = *vonelo::helper::makePreferences("resolvconf:" + (root / "resolv.conf").string());
    options.flushCaches = [] {};
    options.anchors = &*anchors;
    auto runner = vonelo::helper::CoreRunner::create(options);
    const std::string config = "vonelo-standin:\n  mode: ready\n  delay-ms: 37\n";

    double firstStart = 0, cachedStart = 1e300, latencySum = 0;
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        auto started = Clock::now();
        auto reply = runner->start(core.string(), root.path().string(), config);
        auto returnedWall = std::chrono::system_clock::now();
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (reply) {
            std::fprintf(stderr, "start failed: %s\n", reply->c_str());
            return 1;
        }
        if (i == 0)
            firstStart = seconds;
        else
            cachedStart = std::min(cachedStart, seconds);
        auto stamp = readyStamp(t::readFile(runner->paths().logFile));
        if (!stamp) {
            std::fprintf(stderr, "no readiness stamp in the log\n");
            runner->queue().sync([&] { runner->stop(); });
            return 1;
        }
        latencySum += std::chrono::duration<double>(returnedWall - *stamp).count();
        // Stopped outside the timed part, so no start pays for ending the one before.
        runner->queue().sync([&] { runner->stop(); });
    }
    double latency = latencySum / rounds;
    std::printf(
        "readiness line to start returning: %.1f ms mean over %d starts; ratio to the 50 ms poll %.2fx\n",
        latency * 1e3, rounds, latency / 0.050);
    std::printf("start with a cached core: %.1f ms; first start (copy + validation): %.1f ms; ratio %.2fx\n",
                cachedStart * 1e3, firstStart * 1e3, cachedStart / firstStart);
    return 0;
}
