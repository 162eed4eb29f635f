// Preloaded into the helper by the daemon tests to play an older kernel: setsockopt at
// SOL_SOCKET fails with ENOPROTOOPT for every option number listed, comma-separated, in
// VONELO_FAIL_SOCKOPTS (76 is SO_PASSPIDFD, which Linux has only from 6.5; 16 is
// SO_PASSCRED).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int listed(int option) {
    const char* list = getenv("VONELO_FAIL_SOCKOPTS");
    while (list && *list) {
        char* end = NULL;
        long value = strtol(list, &end, 10);
        if (end == list)
            return 0;
        if (value == option)
            return 1;
        list = *end == ',' ? end + 1 : end;
    }
    return 0;
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    static int (*real)(int, int, int, const void*, socklen_t);
    if (!real)
        real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    if (level == SOL_SOCKET && listed(option)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return real(fd, level, option, value, length);
}
