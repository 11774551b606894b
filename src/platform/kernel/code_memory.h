// Memory that holds machine code the program writes at run time (the
// window thunks): readable, writable and executable at once.
#pragma once

#include <cstddef>

namespace platform {

// Whole pages, zero-filled; null on failure (a system that forbids writable
// code refuses it).
void* AllocateCodeMemory(size_t size);
void FreeCodeMemory(void* block, size_t size);

}  // namespace platform
