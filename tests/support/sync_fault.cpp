/*
 * Defines fdatasync ahead of the C library's and forwards to that one through RTLD_NEXT unless the
 * flag is armed.
 */
#include "support/sync_fault.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_failNext{false};

}  // namespace

void FailNextSync() {
    g_failNext.store(true);
}

extern "C" int fdatasync(int fd) {
    // Reads and clears in one step, so concurrent callers cannot both take one armed failure.
    if (g_failNext.exchange(false)) {
        errno = EIO;
        return -1;
    }
    static const auto system = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return system(fd);
}
