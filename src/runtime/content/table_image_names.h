// The child names of a compiled table image's root, read in place: the
// sound and texture catalogs list their files this way without building a
// table tree. The image file is {u32 size; size bytes}, the root node first;
// a root node holds the number of child names at 16 and a RelOffset to one
// StrRef per child at 20.
#pragma once

#include <cstdint>

#include "runtime/files/self_relative.h"

namespace runtime {

class Path;

constexpr uint32_t kTableImageNodeSize = 32;
constexpr uint32_t kTableImageChildCountOffset = 16;
constexpr uint32_t kTableImageChildNamesOffset = 20;

struct TableImageNames {
    uint32_t count = 0;
    const StrRef* names = nullptr;
};

// The image of the file as a new block of the current heap (free with
// MemFree); null when the file is missing. A file that is short, of size 0
// or whose root names lie outside the image is logged ("bad table image: "
// and the path) and gives null too. size gets the image's size.
void* ReadTableImageFile(const Path& path, uint32_t* size);
// The root's child names; none when the image is too small or any name
// lies outside it.
TableImageNames RootChildNames(const void* image, uint32_t size);

}  // namespace runtime
