#include "vonelo/platform/library.hpp"

#include <dlfcn.h>

namespace vonelo::platform {

void* openLibrary(const char* name) {
    // Its own symbols stay its own: nothing else in the process binds to them by accident.
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* librarySymbol(void* library, const char* symbol) {
    return library ? ::dlsym(library, symbol) : nullptr;
}

} // namespace vonelo::platform
