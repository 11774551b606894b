/*
 * Maps and unmaps anonymous private pages for generated machine code; the caller keeps the size,
 * since munmap needs it again.
 */
#include "platform/kernel/code_memory.h"

#include <sys/mman.h>

namespace platform {

void* AllocateCodeMemory(size_t size) {
    if (size == 0) return nullptr;
    void* p =
        mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void FreeCodeMemory(void* block, size_t size) {
    if (block != nullptr && size != 0) munmap(block, size);
}

}  // namespace platform
