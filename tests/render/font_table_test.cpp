#include "render/font_table.h"

#include <gtest/gtest.h>

#include <vector>

using namespace render;

namespace {

// A font block laid out as compiled: the table, then its ranges and pairs.
class FontBlock {
public:
    FontBlock(const std::vector<FontCodeRange>& ranges, const std::vector<FontKerningPair>& pairs)
        : bytes_(sizeof(FontTable) + 8 * (ranges.size() + pairs.size()) + 16, 0) {
        FontTable* t = table();
        auto* r = reinterpret_cast<FontCodeRange*>(bytes_.data() + sizeof(FontTable));
        auto* k = reinterpret_cast<FontKerningPair*>(r + ranges.size());
        std::copy(ranges.begin(), ranges.end(), r);
        std::copy(pairs.begin(), pairs.end(), k);
        t->ranges.Set(static_cast<uint32_t>(ranges.size()), r);
        t->kerning.Set(static_cast<uint32_t>(pairs.size()), k);
        t->data.Set(k + pairs.size());
    }
    FontTable* table() { return reinterpret_cast<FontTable*>(bytes_.data()); }
    const void* end() const { return bytes_.data() + bytes_.size() - 16; }

private:
    std::vector<uint8_t> bytes_;
};

TEST(FontTableTest, GlyphIndices) {
    FontBlock block({{32, 95}, {160, 96}}, {});
    const FontTable& t = *block.table();
    EXPECT_EQ(t.GlyphIndex(65), 33);
    EXPECT_EQ(t.GlyphIndex(32), 0);
    EXPECT_EQ(t.GlyphIndex(126), 94);
    EXPECT_EQ(t.GlyphIndex(160), 95);
    EXPECT_EQ(t.GlyphIndex(255), 190);
    EXPECT_EQ(t.GlyphIndex(128), -1);
    EXPECT_EQ(t.GlyphIndex(256), -1);
    // Only the low 16 bits of a code count.
    EXPECT_EQ(t.GlyphIndex(0x10041), 33);
    EXPECT_EQ(t.Data(), block.end());
}

TEST(FontTableTest, Kerning) {
    FontBlock none({{32, 95}}, {});
    EXPECT_EQ(none.table()->Kerning('A', 'V'), 0.0f);
    FontBlock block({{32, 95}},
                    {{'A' << 16 | 'V', -1.5f}, {'T' << 16 | 'o', -0.75f}, {'A' << 16 | 'V', 9.0f}});
    const FontTable& t = *block.table();
    EXPECT_EQ(t.Kerning('A', 'V'), -1.5f);  // the first pair with the key
    EXPECT_EQ(t.Kerning('V', 'A'), 0.0f);
    EXPECT_EQ(t.Kerning('T', 'o'), -0.75f);
    // Codes count by their low 16 bits, as for glyphs: a code above 0xFFFF
    // in the second place keeps to its half of the key.
    EXPECT_EQ(t.Kerning('T', 0x1006F), -0.75f);
    EXPECT_EQ(t.Kerning(0x10054, 'o'), -0.75f);
    EXPECT_EQ(t.Kerning('@', 0x10056), 0.0f);  // not ('A', 'V')
}

}  // namespace
