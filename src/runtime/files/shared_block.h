// A block handed to another process through a memory mapping that no file
// backs: {32-bit size; the bytes} in a mapping of kSharedBlockMapping bytes.
// The handle of the last block shared is kept until the next one is made.
#pragma once

#include <cstdint>

#include "platform/kernel/shared_memory.h"

namespace runtime {

constexpr uint32_t kSharedBlockMapping = 0x400000;
// The size word takes 4 bytes of the mapping.
constexpr uint32_t kSharedBlockLargest = kSharedBlockMapping - 4;

// Null for a block larger than kSharedBlockLargest or when no mapping can be made.
platform::SharedMemoryHandle ShareBlock(const void* bytes, uint32_t size);
// Copies the block into a new block of the current heap (null for size 0;
// free with MemFree), then closes the handle. False when the mapping cannot
// be read or holds a size that does not fit it.
bool ReadMappedBlock(platform::SharedMemoryHandle handle, void** block, uint32_t* size);

}  // namespace runtime
