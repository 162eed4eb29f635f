#include "vonelo/helper/resolver_caches.hpp"

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/process.hpp"

namespace vonelo::helper {

std::vector<ResolverCache> systemResolverCaches() {
    return {
        {"/run/systemd/resolve/io.systemd.Resolve", "/usr/bin/resolvectl", {"flush-caches"}},
        {"/var/run/nscd/socket", "/usr/sbin/nscd", {"-i", "hosts"}},
    };
}

void flushResolverCaches(const std::vector<ResolverCache>& caches) {
    for (const auto& cache : caches)
        if (platform::fs::itemExists(cache.socket))
            (void)platform::runTool(cache.tool, cache.arguments);
}

void flushCaches() {
    flushResolverCaches(systemResolverCaches());
}

} // namespace vonelo::helper
