// Reads blocks handed over through memory mappings that no file backs. The
// first byte picks how the mapping is made:
//   0: ShareBlock of the remaining bytes, read back through its handle;
//   1: a mapping whose size is kSharedBlockMapping plus the signed 16-bit
//      number of bytes 1 and 2, holding bytes 3 on (its size word first);
//   2: as 1, read while another block's handle is kept, which the next
//      ShareBlock closes;
//   3: no mapping (a null handle).
// A read succeeds exactly when the mapping has its full size and the size
// word fits it, and then returns the bytes behind the word; a refused read
// returns nothing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/files/shared_block.h"

using namespace runtime;

namespace {

// A failed check names its line before the crash libFuzzer reports.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

void CheckShared(const uint8_t* bytes, uint32_t size) {
    const platform::SharedMemoryHandle handle = ShareBlock(bytes, size);
    Check(handle != nullptr);
    void* block = nullptr;
    uint32_t read = 0;
    Check(ReadMappedBlock(handle, &block, &read));
    Check(read == size && (block == nullptr) == (size == 0));
    Check(size == 0 || memcmp(block, bytes, size) == 0);
    MemFree(block);
    // The handle is closed: sharing again must not close it a second time.
    Check(ShareBlock(bytes, 0) != nullptr);
}

void CheckMapping(const uint8_t* data, size_t size, bool keepAnother) {
    if (size < 3) return;
    int16_t delta;
    memcpy(&delta, data + 1, sizeof(delta));
    const size_t mapping = size_t(int64_t{kSharedBlockMapping} + delta);
    const uint8_t* bytes = data + 3;
    const size_t count = size - 3;
    if (count > mapping) return;
    platform::SharedMemoryHandle handle = platform::CreateSharedMemory(mapping);
    Check(handle != nullptr);
    auto* view = static_cast<uint8_t*>(platform::MapSharedMemory(handle, true));
    Check(view != nullptr);
    memcpy(view, bytes, count);
    uint32_t word = 0;
    memcpy(&word, view, sizeof(word));
    platform::UnmapSharedMemory(handle, view);
    const bool fits = mapping >= kSharedBlockMapping && word <= kSharedBlockLargest;
    if (keepAnother) Check(ShareBlock(bytes, uint32_t(count < 16 ? count : 16)) != nullptr);

    void* block = reinterpret_cast<void*>(uintptr_t{1});
    uint32_t read = 1;
    const bool ok = ReadMappedBlock(handle, &block, &read);
    Check(ok == fits);
    if (ok) {
        Check(read == word && (block == nullptr) == (word == 0));
        // The input's bytes after the word, then the mapping's zeros.
        const auto* got = static_cast<const uint8_t*>(block);
        const size_t given = count > sizeof(word) ? count - sizeof(word) : 0;
        const size_t same = given < word ? given : word;
        Check(same == 0 || memcmp(got, bytes + sizeof(word), same) == 0);
        static const std::vector<uint8_t> zeros(kSharedBlockLargest, 0);
        Check(word == same || memcmp(got + same, zeros.data(), word - same) == 0);
    } else {
        Check(block == nullptr && read == 0);
    }
    MemFree(block);
    // The kept handle, if any, is closed here.
    Check(ShareBlock(bytes, 0) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kSharedBlockLargest) return 0;
    switch (data[0] % 4) {
        case 0:
            CheckShared(data + 1, uint32_t(size - 1));
            break;
        case 1:
        case 2:
            CheckMapping(data, size, data[0] % 4 == 2);
            break;
        default: {
            void* block = nullptr;
            uint32_t read = 1;
            Check(!ReadMappedBlock(nullptr, &block, &read) && block == nullptr && read == 0);
            break;
        }
    }
    return 0;
}
