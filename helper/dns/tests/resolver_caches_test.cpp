/*
 * Checks flushResolverCaches against a temporary directory, where shell scripts stand in for the
 * cache tools and log their calls to one shared file.
 */
#include "vonelo/helper/resolver_caches.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using vonelo::testing::readFile;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;

// A tool that records its name and arguments, then exits with `status`.
std::filesystem::path recordingTool(const TempDir& dir, const std::string& name, int status) {
    auto path = dir / name;
    // Appending with >> keeps the calls of all tools in the order they ran.
    writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + (dir / "calls").string() + "\"\nexit " +
                        std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ResolverCaches, RunsTheToolOfEveryRunningCacheAndIgnoresOutcomes) {
    TempDir dir;
    writeFile(dir / "resolved.sock", "");
    writeFile(dir / "nscd.sock", "");
    writeFile(dir / "other.sock", "");
    // Nothing creates absent.sock, so running its tool would add "never x". The missing tool comes
    // before nscd to show that a failed launch doesn't end the loop.
    const std::vector<ResolverCache> caches = {
        {dir / "resolved.sock", recordingTool(dir, "resolvectl", 0), {"flush-caches"}},
        {dir / "absent.sock", recordingTool(dir, "never", 0), {"x"}},
        {dir / "other.sock", dir / "no-such-tool", {"y"}},
        {dir / "nscd.sock", recordingTool(dir, "nscd", 3), {"-i", "hosts"}},
    };
    flushResolverCaches(caches);
    // Read right after the flush, so the tools must have finished when it returns.
    EXPECT_EQ(readFile(dir / "calls"), "resolvectl flush-caches\nnscd -i hosts\n");
}

} // namespace
} // namespace vonelo::helper
