#pragma once

#include <cstddef>

namespace vonelo::platform {

// Fresh memory is faulted in a page at a time as it is first written, and on a virtual machine each of
// those traps costs far more than the write into the page: for a profile of megabytes they were most of
// reading it and splitting it into lines. A buffer of a few megabytes or more is asked for in huge pages
// and faulted in by one call instead; a smaller one is left alone. Both are hints: a system without them
// faults the pages in as they are written, as before.
void prefault(void* data, std::size_t size);

} // namespace vonelo::platform
