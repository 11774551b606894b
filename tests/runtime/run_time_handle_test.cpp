/*
 * Tests 32-bit words that stand for run-time objects through a handle table. Set enters an object
 * and stores its handle, Get looks the handle up, and Clear or Take gives the entry back. The
 * tests compare the number of live handles before and after, and feed in stale, foreign and random
 * words, which must neither find an object nor release one.
 */
#include "runtime/run_time_handle.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/counted_string.h"

namespace {
struct Texture {
    int id = 0;
};
struct Sound {
    int id = 0;
};
}  // namespace

TEST(RunTimeHandle, WordsNameObjectsOfTheirOwnKind) {
    // Handles may already be in use when the test starts, so the count is compared with this
    // baseline instead of zero.
    const uint32_t live = LiveRunTimeHandles();
    Texture texture{7};
    RunTimeRef<Texture> word{0};
    EXPECT_EQ(word.Get(), nullptr);
    ASSERT_TRUE(word.Set(&texture));
    EXPECT_NE(word.handle, 0u);
    EXPECT_EQ(word.Get(), &texture);
    EXPECT_EQ(LiveRunTimeHandles(), live + 1);

    // The same number read as another kind finds nothing.
    const RunTimeRef<Sound> other{word.handle};
    EXPECT_EQ(other.Get(), nullptr);

    // A stale copy of a freed handle finds nothing, even after reuse.
    const RunTimeRef<Texture> stale{word.handle};
    word.Clear();
    EXPECT_EQ(stale.Get(), nullptr);
    Texture second{8};
    RunTimeRef<Texture> again{0};
    ASSERT_TRUE(again.Set(&second));
    EXPECT_EQ(stale.Get(), nullptr);
    EXPECT_EQ(again.Take(), &second);
    EXPECT_EQ(again.handle, 0u);
    EXPECT_EQ(LiveRunTimeHandles(), live);
}

TEST(RunTimeHandle, GarbageWordsFindNothingAndFreeNothing) {
    Texture texture;
    RunTimeRef<Texture> word{0};
    ASSERT_TRUE(word.Set(&texture));
    const uint32_t live = LiveRunTimeHandles();
    // The third value differs from the live handle in a single bit, so a near match must be turned
    // down as well.
    for (uint32_t garbage : {0xFFFFFFFFu, 0x000FFFFFu, word.handle ^ (1u << 20), 0x12345678u}) {
        RunTimeRef<Texture> damaged{garbage};
        EXPECT_EQ(damaged.Get(), nullptr) << std::hex << garbage;
        damaged.Clear();
    }
    EXPECT_EQ(LiveRunTimeHandles(), live);
    EXPECT_EQ(word.Get(), &texture);
    word.Clear();
}

TEST(RunTimeHandle, TableGrowsPastOneCommitStep) {
    std::vector<RunTimeRef<Texture>> words(10000, RunTimeRef<Texture>{0});
    std::vector<Texture> textures(words.size());
    for (size_t i = 0; i < words.size(); ++i) ASSERT_TRUE(words[i].Set(&textures[i]));
    // Looked up only after all entries exist, so handles given out early must still work once the
    // table has grown.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i].Get(), &textures[i]);
    for (auto& word : words) word.Clear();
}

TEST(RunTimeSideRecord, OwnsALargerRunTimeArea) {
    RunTimeSideRecord<String> area{};
    EXPECT_EQ(area.Get(), nullptr);
    String* text = area.Ensure();
    ASSERT_NE(text, nullptr);
    text->AssignCString("loaded");
    // A second Ensure returns the area that is already there, with its contents, instead of
    // creating another.
    EXPECT_EQ(area.Ensure(), text);
    EXPECT_TRUE(area.Get()->Equals(TextRef("loaded")));
    area.Release();
    EXPECT_EQ(area.Get(), nullptr);
    EXPECT_EQ(area.ref.handle, 0u);
}
