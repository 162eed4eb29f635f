// Two figures of the core runner, each against a baseline in the same run:
//  1. how long after the core writes its readiness line `start` returns, against
//     the 50 ms poll interval that bounds the wait;
//  2. a start with an unchanged core (no copy, cached validation) against the
//     first start, which copies and fully validates the core.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/helper/core_runner.hpp"

#include "core_log.hpp"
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
        if (!reply) {
            std::fprintf(stderr, "start failed: %s\n", reply.error().c_str());
            return 1;
        }
        if (i == 0)
            firstStart = seconds;
        else
            cachedStart = std::min(cachedStart, seconds);
        auto stamps = vonelo::bench::coreLogStamps(t::readFile(runner->paths().logFile));
        if (!stamps) {
            std::fprintf(stderr, "no readiness stamp in the log\n");
            runner->queue().sync([&] { runner->stop(); });
            return 1;
        }
        latencySum += std::chrono::duration<double>(returnedWall - stamps->ready).count();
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
