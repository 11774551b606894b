/*
 * Loads a table image from a file and finds the names of its root's children in the loaded bytes,
 * without copying them.
 */
#include "runtime/table_image_names.h"

#include "runtime/block_bounds.h"
#include "runtime/mspace.h"
#include "runtime/path.h"
#include "runtime/versioned_block.h"
#include "runtime/win_file_stream.h"

// The file holds a 32-bit length and then that many bytes. The caller owns the block returned and
// frees it with MemFree; size is 0 whenever null comes back.
void* ReadTableImageFile(const Path& path, uint32_t* size) {
    *size = 0;
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return nullptr;
    uint32_t n = 0;
    void* image = nullptr;
    if (stream->ReadU32(&n) && n != 0 && n <= stream->Remaining()) {
        image = MemResize(nullptr, n);
        if (image != nullptr && stream->Read(image, n) != n) {
            MemFree(image);
            image = nullptr;
        }
    }
    delete stream;
    if (image != nullptr) *size = n;
    return image;
}

TableImageNames RootChildNames(const void* image, uint32_t size) {
    TableImageNames result;
    if (image == nullptr || size < kTableImageNodeSize) return result;
    const auto* root = static_cast<const uint8_t*>(image);
    const auto& names =
        *reinterpret_cast<const RelArray<StrRef>*>(root + kTableImageChildCountOffset);
    const BlockBounds bounds(image, size);
    // The names are checked against the block's bounds first, since the result points into the
    // image and needs it to stay alive.
    if (!bounds.CheckTexts(names)) return result;
    result.count = names.count;
    result.names = names.Items();
    return result;
}
