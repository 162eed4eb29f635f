#pragma once

// The resolver caches flushCaches() empties besides systemd-resolved's (emptied over the bus
// where it runs): each one belongs to a service that is running when its socket exists, and is
// emptied by running its tool.

#include <filesystem>
#include <string>
#include <vector>

namespace vonelo::helper {

struct ResolverCache {
    std::filesystem::path socket;
    std::filesystem::path tool;
    std::vector<std::string> arguments;
};

// nscd.
std::vector<ResolverCache> systemResolverCaches();

// Runs the tool of every cache whose socket exists, in order; outcomes are ignored
// (a cache that was not flushed only answers from old entries until they expire).
void flushResolverCaches(const std::vector<ResolverCache>& caches);

} // namespace vonelo::helper
