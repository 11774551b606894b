#include "render/font_table.h"

namespace render {

int32_t FontTable::GlyphIndex(uint32_t code) const {
    const int64_t c = code & 0xFFFFu;
    int64_t base = 0;
    for (const FontCodeRange& range : ranges) {
        const int64_t offset = c - range.first;
        if (offset >= 0 && offset < range.count) return static_cast<int32_t>(base + offset);
        base += range.count;
    }
    return -1;
}

float FontTable::Kerning(uint32_t first, uint32_t second) const {
    // Both codes are taken as 16 bits, as for glyphs; a wider second code
    // would set bits of the first's half of the key.
    const uint32_t key = (first & 0xFFFFu) << 16 | (second & 0xFFFFu);
    for (const FontKerningPair& pair : kerning)
        if (pair.key == key) return pair.adjustment;
    return 0.0f;
}

}  // namespace render
