// Blocks of memory that are not backed by a file and can be mapped again
// through their handle (the system's page-file mappings). On Linux the
// handle is a descriptor of an anonymous memory file; a child process that
// inherits it can map the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct SharedMemoryRecord;  // opaque
using SharedMemoryHandle = SharedMemoryRecord*;

// size bytes, zero-filled; null on failure.
SharedMemoryHandle CreateSharedMemory(size_t size);
size_t SharedMemorySize(SharedMemoryHandle memory);
// A view of the whole block; null on failure.
void* MapSharedMemory(SharedMemoryHandle memory, bool writable);
void UnmapSharedMemory(SharedMemoryHandle memory, void* view);
void CloseSharedMemory(SharedMemoryHandle memory);

}  // namespace platform
