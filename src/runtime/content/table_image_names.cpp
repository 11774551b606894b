/*
 * Reads a table image file into one block and gives access to its root's child names without
 * copying them. The reader accepts an image only if its name list checks out, and the names it
 * yields point into that block, so the image must outlive them.
 */
#include "runtime/content/table_image_names.h"

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

namespace {

// The root's child name list, when every name lies inside the image.
bool ReadRootNames(const void* image, uint32_t size, TableImageNames* result) {
    if (image == nullptr || size < kTableImageNodeSize) return false;
    const auto* root = static_cast<const uint8_t*>(image);
    // The count and the offset after it are read together as one RelArray.
    const auto& names =
        *reinterpret_cast<const RelArray<StrRef>*>(root + kTableImageChildCountOffset);
    const BlockBounds bounds(image, size);
    if (!bounds.CheckTexts(names)) return false;
    // The result is filled in only after the check, so a failed call leaves it untouched.
    result->count = names.count;
    result->names = names.Items();
    return true;
}

void ReportBadImage(const Path& path) {
    const String name = path.ToNarrow();
    TextBuilder line;
    line.SetFormat("bad table image: %s");
    line.ArgText(name.View());
    LogLine(kLogError, line.Data());
}

}  // namespace

void* ReadTableImageFile(const Path& path, uint32_t* size) {
    *size = 0;
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return nullptr;
    uint32_t n = 0;
    void* image = nullptr;
    // The size is compared with what the file still holds before allocating, so a damaged size
    // word cannot ask for more memory than the file could fill.
    if (stream->ReadU32(&n) && n != 0 && n <= stream->Remaining()) {
        image = MemResize(nullptr, n);
        if (image != nullptr && stream->Read(image, n) != n) {
            MemFree(image);
            image = nullptr;
        }
    }
    delete stream;
    TableImageNames names;
    if (image != nullptr && !ReadRootNames(image, n, &names)) {
        MemFree(image);
        image = nullptr;
    }
    if (image == nullptr) {
        ReportBadImage(path);
        return nullptr;
    }
    *size = n;
    return image;
}

// Checks the image again, so it does not depend on where the image came from.
TableImageNames RootChildNames(const void* image, uint32_t size) {
    TableImageNames result;
    if (!ReadRootNames(image, size, &result)) return TableImageNames{};
    return result;
}

}  // namespace runtime
