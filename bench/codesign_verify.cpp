// Checking a 32 MiB signed file as a program does, against `openssl dgst -sha256` of the same file.
//
// Both sides are whole processes that read the whole file and hash it with SHA-256, so the ratio shows
// what the signature checks add on top of the unavoidable hashing and a process start. Cold runs find
// the file out of the page cache (flushed and dropped before each one, that file only), as the first
// start after a boot or an update does; warm runs find it cached. The cached check is what the core
// runner does before a start when it already knows the file: its code hash alone, read from the
// trailer.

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

#include <fcntl.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
namespace cs = vonelo::codesign;
namespace t = vonelo::testing;

namespace {

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Written back and dropped from the page cache, so the next read comes from the disk.
bool dropFromCache(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool dropped = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

struct Pair {
    double verify = 1e300;
    double dgst = 1e300;
};

void report(const char* what, const Pair& p) {
    const double ratio = p.verify / p.dgst;
    std::printf("vonelo-codesign verify, 32 MiB %s: %.1f ms; openssl dgst -sha256: %.1f ms; ratio %.2fx "
                "(goal <= 1.2x: %s)\n",
                what, p.verify * 1e3, p.dgst * 1e3, ratio, ratio <= 1.2 ? "met" : "NOT met");
}

} // namespace

int main() {
    t::TempDir dir("vonelo-bench");
    auto ca = t::makeCa(t::named("Bench CA", "Moltenreed"));
    auto leaf = t::makeCert(ca, t::teamLeaf());
    auto identity = cs::SigningIdentity::fromPem(leaf.keyPem, leaf.certPem);
    auto anchors = cs::AnchorStore::fromPem(ca.certPem);
    t::writeFile(dir / "anchor.pem", ca.certPem);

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

    const std::vector<std::string> verifyArgv = {
        VONELO_CODESIGN_PATH, "verify",
        "--anchor",           (dir / "anchor.pem").string(),
        "--requirement",      std::string(vonelo::protocol::coreRequirement()),
        file.string()};
    const std::vector<std::string> dgstArgv = {"/usr/bin/openssl", "dgst", "-sha256", file.string()};
    bool ok = true;
    // Rounds alternate between the two, so a slow patch of the machine hits both alike.
    auto measure = [&](bool cold, int rounds) {
        Pair p;
        for (int i = 0; i < rounds; ++i) {
            ok = (!cold || dropFromCache(file)) && ok;
            auto start = Clock::now();
            ok = t::run(verifyArgv).exitCode == 0 && ok;
            p.verify = std::min(p.verify, seconds(start));
            ok = (!cold || dropFromCache(file)) && ok;
            start = Clock::now();
            ok = t::run(dgstArgv).exitCode == 0 && ok;
            p.dgst = std::min(p.dgst, seconds(start));
        }
        return p;
    };
    const Pair cold = measure(true, 5);
    measure(false, 1); // brings the file back into the cache
    const Pair warm = measure(false, 7);

    // The cached check: the best mean over several batches.
    const auto expected = cs::verify(file, vonelo::protocol::coreRequirement(), *anchors).codeHash;
    double cached = 1e300;
    for (int batch = 0; batch < 5; ++batch) {
        constexpr int calls = 200;
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            ok = expected && cs::codeHash(file) == expected && ok;
        cached = std::min(cached, seconds(start) / calls);
    }
    ok = dropFromCache(file) && ok;
    auto start = Clock::now();
    ok = expected && cs::codeHash(file) == expected && ok;
    const double cachedCold = seconds(start);

    if (!ok) {
        std::fprintf(stderr, "bench_codesign_verify: a run or a check failed\n");
        return 1;
    }
    report("cold", cold);
    report("warm", warm);
    std::printf(
        "cached check (code hash only): %.3f ms warm (goal <= 1 ms: %s); %.3f ms with the file out of "
        "the page cache\n",
        cached * 1e3, cached <= 1e-3 ? "met" : "NOT met", cachedCold * 1e3);
    return 0;
}
