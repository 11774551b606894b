/*
 * Passes a block between processes as a size word and its bytes in a fixed-size mapping.
 * ShareBlock fills the mapping and keeps its handle open in g_lastShared, so the memory outlives
 * the call; ReadMappedBlock copies the bytes out and closes the handle it was given.
 */
#include "runtime/files/shared_block.h"

#include <cstring>

#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

namespace {
platform::SharedMemoryHandle g_lastShared = nullptr;
}

platform::SharedMemoryHandle ShareBlock(const void* bytes, uint32_t size) {
    // Comes before the argument checks, so a rejected call also ends the previous share.
    platform::CloseSharedMemory(g_lastShared);
    g_lastShared = nullptr;
    if (size > kSharedBlockLargest || (bytes == nullptr && size != 0)) return nullptr;
    platform::SharedMemoryHandle handle = platform::CreateSharedMemory(kSharedBlockMapping);
    if (handle == nullptr) return nullptr;
    auto* view = static_cast<uint8_t*>(platform::MapSharedMemory(handle, true));
    if (view == nullptr) {
        platform::CloseSharedMemory(handle);
        return nullptr;
    }
    memcpy(view, &size, sizeof(size));
    if (size != 0) memcpy(view + sizeof(size), bytes, size);
    platform::UnmapSharedMemory(handle, view);
    g_lastShared = handle;
    return handle;
}

bool ReadMappedBlock(platform::SharedMemoryHandle handle, void** block, uint32_t* size) {
    *block = nullptr;
    *size = 0;
    const auto* view = static_cast<const uint8_t*>(platform::MapSharedMemory(handle, false));
    bool ok = view != nullptr && platform::SharedMemorySize(handle) >= kSharedBlockMapping;
    if (ok) {
        uint32_t n;
        // The size is copied once, so the value checked is the value used even if another process
        // changes the mapping meanwhile.
        memcpy(&n, view, sizeof(n));
        ok = n <= kSharedBlockLargest;
        if (ok && n != 0) {
            *block = MspaceAlloc(CurrentHeap(), n);
            ok = *block != nullptr;
            if (ok) memcpy(*block, view + sizeof(n), n);
        }
        // Set only after the copy, so a failed read reports size 0 with a null block.
        if (ok) *size = n;
    }
    if (view != nullptr) platform::UnmapSharedMemory(handle, const_cast<uint8_t*>(view));
    // The kept handle is the same one: forget it so that it is not closed twice.
    if (handle == g_lastShared) g_lastShared = nullptr;
    platform::CloseSharedMemory(handle);
    return ok;
}

}  // namespace runtime
