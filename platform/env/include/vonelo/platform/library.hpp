#pragma once

// A system library opened while the program runs, for code that needs it only sometimes: linking it
// would load it, and everything it needs, into every run of the program.

namespace vonelo::platform {

// The library with this file name (its soname, "libcurl.so.4"), opened once and kept for the process's
// life; nothing when it cannot be loaded.
void* openLibrary(const char* name);

// The address of `symbol` in a library openLibrary gave; nothing when it is not there.
void* librarySymbol(void* library, const char* symbol);

} // namespace vonelo::platform
