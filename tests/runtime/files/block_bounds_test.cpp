/*
 * Checks that BlockBounds accepts arrays, texts and name indexes only when they lie inside a block
 * of known size. A small valid block is built by hand, then damaged one field at a time, and each
 * damaged copy must be refused. Offsets count from the field that holds them, so the fields are
 * set and damaged in place.
 */
#include "runtime/files/block_bounds.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace runtime;

namespace {

// A 64-byte block: a name index at 0 (one name) and a word array at 12.
struct Block {
    alignas(8) uint8_t bytes[64] = {};
    NameIndex& index() { return *reinterpret_cast<NameIndex*>(bytes); }
    RelArray<uint32_t>& words() { return *reinterpret_cast<RelArray<uint32_t>*>(bytes + 12); }
    StrRef& name() { return *reinterpret_cast<StrRef*>(bytes + 20); }

    // Bytes 0 to 11 hold the index, 12 to 19 the array header, 20 to 27 the name's reference, 28
    // to 31 its hash and 32 to 35 its text. The four words fill 40 to 55.
    Block() {
        index().count = 1;
        index().names.Set(&name());
        index().hashes.Set(bytes + 28);
        name().Set(4, reinterpret_cast<char*>(bytes + 32));
        memcpy(bytes + 32, "name", 4);
        words().Set(4, reinterpret_cast<uint32_t*>(bytes + 40));
    }
};

}  // namespace

TEST(BlockBounds, AcceptsAWellFormedBlock) {
    Block block;
    const BlockBounds bounds(block.bytes, sizeof(block.bytes));
    EXPECT_TRUE(bounds.CheckNameIndex(block.index()));
    EXPECT_TRUE(bounds.CheckArray(block.words()));
    EXPECT_TRUE(bounds.CheckText(block.name()));
    // The words end exactly at the block's end.
    EXPECT_FALSE(BlockBounds(block.bytes, 55).CheckArray(block.words()));
}

TEST(BlockBounds, RejectsFieldsThatLeaveTheBlock) {
    struct Case {
        const char* what;
        void (*damage)(Block&);
    };
    // For example, 7 words from 40 end at 68, 9 name references from 20 end at 92, and a hash
    // offset of 62 from the field at 8 leads to 70, all past 64. The huge count would wrap if
    // multiplied by 4 in 32 bits.
    const Case cases[] = {
        {"array past the end", [](Block& b) { b.words().count = 7; }},
        {"huge count", [](Block& b) { b.words().count = 0xFFFFFFFFu; }},
        {"array before the start", [](Block& b) { b.words().items.value = -100; }},
        {"offset to the far end of memory", [](Block& b) { b.words().items.value = 0x7FFFFFFF; }},
        {"misaligned word array", [](Block& b) { b.words().items.value += 2; }},
        {"count without items", [](Block& b) { b.words().items.value = 0; }},
        {"name text past the end", [](Block& b) { b.name().length = 40; }},
        {"name without text", [](Block& b) { b.name().text.value = 0; }},
        {"name count past the end", [](Block& b) { b.index().count = 9; }},
        {"hashes past the end", [](Block& b) { b.index().hashes.value = 62; }},
        {"names without an offset", [](Block& b) { b.index().names.value = 0; }},
    };
    for (const Case& c : cases) {
        // A fresh block for each case, so that one damage can't hide another.
        Block block;
        c.damage(block);
        const BlockBounds bounds(block.bytes, sizeof(block.bytes));
        // Each case harms either the index or the array, so one refusal is enough. Damaged name
        // text has to be caught by CheckNameIndex, which must therefore follow the references.
        EXPECT_FALSE(bounds.CheckNameIndex(block.index()) && bounds.CheckArray(block.words()))
            << c.what;
    }
}

TEST(BlockBounds, EmptyArraysAreNeverFollowed) {
    Block block;
    block.words().count = 0;
    block.words().items.value = 0x7FFFFFF0;
    const BlockBounds bounds(block.bytes, sizeof(block.bytes));
    EXPECT_TRUE(bounds.CheckArray(block.words()));
    // A header that itself lies partly outside the bounds is refused (the
    // bytes past them are still storage, so the header is an object).
    alignas(8) uint8_t wider[72] = {};
    // The header covers bytes 60 to 67, so its offset word lies past the bound of 64. Its count is
    // 0, so only the header's position can cause the refusal.
    EXPECT_FALSE(
        BlockBounds(wider, 64).CheckArray(*reinterpret_cast<RelArray<uint32_t>*>(wider + 60)));
}
