// Verifying a 32 MiB signed file against `openssl dgst -sha256` of the same file.
// Both read the whole file and hash it with SHA-256, so the ratio shows what the
// signature checks add on top of the unavoidable hashing.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/protocol/identity.hpp"

#include "run.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

using Clock = std::chrono::steady_clock;
namespace cs = vonelo::codesign;
namespace t = vonelo::testing;

template <typename F>
static double bestOf(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

int main() {
    t::TempDir dir("vonelo-bench");
    auto ca = t::makeCa(t::named("Bench CA", "Moltenreed"));
    auto leaf = t::makeCert(ca, t::teamLeaf());
    auto identity = cs::SigningIdentity::fromPem(leaf.keyPem, leaf.certPem);
    auto anchors = cs::AnchorStore::fromPem(ca.certPem);

    std::string body(32u << 20, '\0');
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        auto v = rng();
        std::memcpy(body.data() + i, &v, 8);
    }
    auto file = dir / "core";
    t::writeFile(file, body);
    if (!cs::sign(file, vonelo::protocol::kCoreIdentifier, *identity)) {
        std::fprintf(stderr, "signing failed\n");
        return 1;
    }

    const int rounds = 7;
    bool ok = true;
    double verifySeconds = bestOf(rounds, [&] {
        ok = ok && cs::verify(file, vonelo::protocol::coreRequirement(), *anchors).satisfied;
    });
    double dgstSeconds = bestOf(rounds, [&] {
        ok = ok && t::run({"/usr/bin/openssl", "dgst", "-sha256", file.string()}).exitCode == 0;
    });
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf(
        "codesign verify 32 MiB: %.1f ms; openssl dgst -sha256: %.1f ms; ratio %.2fx (goal <= 1.2x)\n",
        verifySeconds * 1e3, dgstSeconds * 1e3, verifySeconds / dgstSeconds);
    return 0;
}
