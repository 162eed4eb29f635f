/*
 * Asks for huge pages before populating, since that advice shapes only later faults, and ignores
 * failure of either call.
 */
#include "vonelo/platform/memory.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace vonelo::platform {

void prefault(void* data, std::size_t size) {
    constexpr std::size_t worthIt = 2u << 20;
    if (size < worthIt)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, so only whole pages inside the buffer are advised:
    // with 4096-byte pages, 4112 becomes 8192.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin)
        return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

} // namespace vonelo::platform
