/*
 * Creates, maps and releases anonymous memory files, each handle owning one descriptor and the
 * block's size. Views cover the whole block, and unmapping takes the size from the handle, so
 * unmap the views before closing it.
 */
#include "platform/kernel/shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform {

struct SharedMemoryRecord {
    int fd;
    size_t size;
};

SharedMemoryHandle CreateSharedMemory(size_t size) {
    if (size == 0) return nullptr;
    const int fd = memfd_create("shared block", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // A new memory file is empty; growing it gives the zero-filled bytes.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    auto* record = new (std::nothrow) SharedMemoryRecord{fd, size};
    // Without a record nothing would own the descriptor.
    if (record == nullptr) close(fd);
    return record;
}

size_t SharedMemorySize(SharedMemoryHandle memory) {
    return memory != nullptr ? memory->size : 0;
}

void* MapSharedMemory(SharedMemoryHandle memory, bool writable) {
    if (memory == nullptr) return nullptr;
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    // MAP_SHARED lets the views see each other's writes.
    void* p = mmap(nullptr, memory->size, protection, MAP_SHARED, memory->fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void UnmapSharedMemory(SharedMemoryHandle memory, void* view) {
    if (memory != nullptr && view != nullptr) munmap(view, memory->size);
}

void CloseSharedMemory(SharedMemoryHandle memory) {
    if (memory == nullptr) return;
    close(memory->fd);
    delete memory;
}

}  // namespace platform
