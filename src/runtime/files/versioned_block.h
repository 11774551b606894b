// Versioned block files: a u32 version word, then the block, which is the
// file from offset 4 for size bytes, so offsets computed by the block's
// writer against the file (version word stripped) hold in memory.
//
//   sized:  u32 version; u32 size; size - 4 bytes   -> block = size, rest
//   tagged: u32 version; u32 tag; u32 size; size - 8 bytes
//                                                   -> block = tag, size, rest
//
// The block comes in one allocation from the calling thread's current heap
// (the caller picks it with a HeapScope) and is freed with MemFree by its
// owner. The file's path and stream are temporaries of the thread's own heap.
//
// A missing file or another version gives null without a message. A file
// that ends before its size word says, a size that cannot hold the header,
// or a block the caller's check rejects is logged ("missing: " and the
// path) and gives null: no block is used that was not read whole and checked.
#pragma once

#include <cstdint>

namespace runtime {

class DataStream;
class Path;
class WinFileStream;

// Versions of the sized block files.
constexpr uint32_t kModelElementBlockVersion = 200;  // ".0000"
constexpr uint32_t kSharedElementBlockVersion = 33;  // ".s000"
constexpr uint32_t kModelCatalogBlockVersion = 30;   // "model.m000"
constexpr uint32_t kMaterialBlockVersion = 25;       // "mtl.m000"
// Versions of the tagged block files.
constexpr uint32_t kSoundBankBlockVersion = 22;      // ".v000"
constexpr uint32_t kTexturePackageBlockVersion = 6;  // ".t000"

// Bytes of the header words inside the block of each shape.
constexpr uint32_t kSizedBlockHeader = 4;
constexpr uint32_t kTaggedBlockHeader = 8;

// Checks a block that was read whole (block_bounds.h helps); false rejects it.
using BlockCheck = bool (*)(const void* block, uint32_t size);

// A reading stream over the file, null when it cannot be opened.
WinFileStream* OpenFileRead(const Path& path);

void* ReadVersionedBlock(const Path& path, uint32_t version, BlockCheck check = nullptr);
void* ReadTaggedBlock(const Path& path, uint32_t version, BlockCheck check = nullptr);

// The same from a stream positioned at the version word; name is what a
// rejection is logged with.
void* ReadVersionedBlockFrom(DataStream& stream, uint32_t version, BlockCheck check,
                             const char* name);
void* ReadTaggedBlockFrom(DataStream& stream, uint32_t version, BlockCheck check, const char* name);

// The size word of a block of either shape.
inline uint32_t SizedBlockSize(const void* block) {
    return *static_cast<const uint32_t*>(block);
}
inline uint32_t TaggedBlockSize(const void* block) {
    return static_cast<const uint32_t*>(block)[1];
}

// Writes the version word and size bytes of block (atomically replacing the
// file); false when any write or the close failed, the old file then intact.
bool WriteBlockFile(const Path& path, uint32_t version, const void* block, uint32_t size);
bool WriteVersionedBlock(const Path& path, uint32_t version, const void* block);
bool WriteTaggedBlock(const Path& path, uint32_t version, const void* block);

}  // namespace runtime
