// The damage definition view over hand-built blocks, sound and damaged.
#include "geometry/damage_definition.h"

#include <vector>

#include <gtest/gtest.h>

#include "support/block_writer.h"

using namespace geometry;

namespace {

// Two entries and five variants (catalog indices 100..104); entry 1's
// hit-decal range is given.
BlockWriter DefinitionBlock(int32_t firstHit, int32_t hitCount) {
    // `Reserve` gives the block offsets that the writes below add to, and the table header takes
    // up the start of the block.
    BlockWriter w(sizeof(DamageDefinitionTable));
    const uint32_t entries = w.Reserve(2 * sizeof(DamageDefinitionEntry));
    const uint32_t variants = w.Reserve(5 * 4);
    // The header keeps the entry count at byte 32 with the place of the entries at byte 36, and
    // the variant count at byte 52. The second test overwrites these fields directly.
    w.Array(32, 2, entries);
    w.Array(52, 5, variants);
    for (int i = 0; i < 5; ++i) w.I32(variants + 4 * i, 100 + i);
    // Entry 0 covers variants 0 and 1 with its first range and variant 2 with its second. With
    // entry 1 at (3, 2) each of the five variants is named exactly once.
    w.I32(entries + 32, 0);
    w.I32(entries + 36, 2);
    w.F32(entries + 40, 0.25f);
    w.I32(entries + 44, 2);
    w.I32(entries + 48, 1);
    // Entries are 80 bytes apart, so this is entry 1's copy of the range that entry 0 has at
    // offsets 32 and 36.
    w.I32(entries + 80 + 32, firstHit);
    w.I32(entries + 80 + 36, hitCount);
    w.StoreSize();
    return w;
}

void Collect(void* context, int32_t index) {
    static_cast<std::vector<int32_t>*>(context)->push_back(index);
}

TEST(DamageDefinitionTest, ReadsEntriesAndVariants) {
    const BlockWriter w = DefinitionBlock(3, 2);
    const DamageDefinitionView view(w.Bytes().data(), w.Size());
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(view.EntryCount(), 2);
    EXPECT_EQ(view.VariantCount(), 5);
    EXPECT_FLOAT_EQ(view.Entry(0)->rollStep, 0.25f);
    EXPECT_EQ(view.Entry(2), nullptr);
    EXPECT_EQ(view.Entry(-1), nullptr);
    int32_t index = 0;
    EXPECT_TRUE(view.Variant(4, index));
    EXPECT_EQ(index, 104);
    EXPECT_FALSE(view.Variant(5, index));
    EXPECT_FALSE(view.Variant(-1, index));
    // `Walk` goes through entry 0's ranges, then entry 1's, so the indices arrive in catalog
    // order.
    std::vector<int32_t> seen;
    EXPECT_TRUE(view.Walk(&Collect, &seen));
    EXPECT_EQ(seen, (std::vector<int32_t>{100, 101, 102, 103, 104}));
}

TEST(DamageDefinitionTest, DamagedBlocksGiveNothing) {
    // With five variants, 3 + 2 ends exactly at the end and passes, while 4 + 2 = 6 is one too
    // many. An empty range at 5 is allowed. The last start would overflow int32 if the count were
    // simply added.
    const struct {
        int32_t firstHit, hitCount;
        bool walks;
    } ranges[] = {{3, 2, true},   {4, 2, false}, {-1, 1, false},
                  {0, -1, false}, {5, 0, true},  {2147483647, 2, false}};
    for (const auto& r : ranges) {
        const BlockWriter w = DefinitionBlock(r.firstHit, r.hitCount);
        const DamageDefinitionView view(w.Bytes().data(), w.Size());
        // Without a callback `Walk` still reports whether the ranges fit.
        EXPECT_EQ(view.Walk(nullptr, nullptr), r.walks) << r.firstHit << " " << r.hitCount;
    }
    // Arrays that leave the block, a block shorter than its header.
    BlockWriter w = DefinitionBlock(3, 2);
    std::vector<uint8_t> bytes = w.Bytes();
    EXPECT_FALSE(DamageDefinitionView(bytes.data(), w.Size() - 4).IsValid());
    // 40 bytes end before the variant count at byte 52.
    EXPECT_FALSE(DamageDefinitionView(bytes.data(), 40).IsValid());
    EXPECT_FALSE(DamageDefinitionView(nullptr, 0).IsValid());
    w.U32(52, 6);
    EXPECT_FALSE(DamageDefinitionView(w.Bytes().data(), w.Size()).IsValid());
    // The count is put right again so that the misaligned entries are the only damage left.
    w.U32(52, 5);
    w.I32(36, w.GetU32(36) + 2);  // misaligned entries
    const DamageDefinitionView misaligned(w.Bytes().data(), w.Size());
    EXPECT_FALSE(misaligned.IsValid());
    EXPECT_EQ(misaligned.EntryCount(), 0);
    EXPECT_EQ(misaligned.Entry(0), nullptr);
}

}  // namespace
