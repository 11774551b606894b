// The lookups that text layout makes on a compiled font block (shipped in the
// UI image packages) for every character: a character's glyph index and a
// pair's kerning. The block is self-relative data used in place, read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render_namespace.h"
#include "runtime/files/self_relative.h"

namespace render {

// Glyphs of the ranges are numbered consecutively in range order.
struct FontCodeRange {
    int32_t first;
    int32_t count;
};
static_assert(sizeof(FontCodeRange) == 8);

struct FontKerningPair {
    uint32_t key;      // first code << 16 | second code
    float adjustment;  // in the font's units
};
static_assert(sizeof(FontKerningPair) == 8);

// The fields the lookups use; the rest of the block belongs to text layout.
struct FontTable {
    uint32_t header;
    RelOffset data;
    uint8_t layoutFields[40];
    RelArray<FontCodeRange> ranges;
    RelArray<FontKerningPair> kerning;

    // -1 when no range holds the code (taken as 16 bits).
    int32_t GlyphIndex(uint32_t code) const;
    // 0 when the table has no adjustment for the pair (codes taken as 16
    // bits).
    float Kerning(uint32_t first, uint32_t second) const;
    const void* Data() const { return data.Get(); }
};
static_assert(offsetof(FontTable, data) == 4);
static_assert(offsetof(FontTable, ranges) == 48);
static_assert(offsetof(FontTable, kerning) == 56);

}  // namespace render
