#include "vonelo/helper/resolver_caches.hpp"

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/resolved_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/process.hpp"

namespace vonelo::helper {

std::vector<ResolverCache> systemResolverCaches() {
    return {
        {"/var/run/nscd/socket", "/usr/sbin/nscd", {"-i", "hosts"}},
    };
}

void flushResolverCaches(const std::vector<ResolverCache>& caches) {
    for (const auto& cache : caches)
        if (platform::fs::itemExists(cache.socket))
            (void)platform::runTool(cache.tool, cache.arguments);
}

void flushCaches() {
    // Over the bus where resolved runs: resolvectl comes only with resolved's own package.
    (void)flushResolvedCaches();
    flushResolverCaches(systemResolverCaches());
}

} // namespace vonelo::helper
