/*
 * Checks the 32-bit handles that stand for object pointers, and the side records that own an
 * object through such a handle. Set takes a handle for an object, Get looks it up again by number
 * and type, and Clear or Take gives it back. The number of live handles is shared by the whole
 * process, so tests compare it with a value read beforehand and return what they took.
 */
#include "runtime/files/run_time_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"

using namespace runtime;

namespace {
// Same layout as Sound, so only the type can tell their handles apart.
struct Texture {
    int id = 0;
};
struct Sound {
    int id = 0;
};
}  // namespace

TEST(RunTimeHandle, WordsNameObjectsOfTheirOwnKind) {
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
    // Gives back the handle, not the texture; the copy in stale keeps the old number.
    word.Clear();
    EXPECT_EQ(stale.Get(), nullptr);
    Texture second{8};
    RunTimeRef<Texture> again{0};
    ASSERT_TRUE(again.Set(&second));
    EXPECT_EQ(stale.Get(), nullptr);
    // Take returns the object and also frees the handle, so the live count drops back without a
    // Clear.
    EXPECT_EQ(again.Take(), &second);
    EXPECT_EQ(again.handle, 0u);
    EXPECT_EQ(LiveRunTimeHandles(), live);
}

TEST(RunTimeHandle, GarbageWordsFindNothingAndFreeNothing) {
    Texture texture;
    RunTimeRef<Texture> word{0};
    ASSERT_TRUE(word.Set(&texture));
    // Read after Set, so it already includes the handle in word.
    const uint32_t live = LiveRunTimeHandles();
    // The third value differs from a live handle in a single bit, so a near miss is tried as well
    // as plain nonsense.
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
    // A separate pass, so early handles are looked up after all 10000 were taken and must have
    // survived the growth. The textures vector is never resized, which keeps their addresses
    // valid.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i].Get(), &textures[i]);
    for (auto& word : words) word.Clear();
}

TEST(RunTimeSideRecord, OwnsALargerRunTimeArea) {
    RunTimeSideRecord<String> area{};
    EXPECT_EQ(area.Get(), nullptr);
    String* text = area.Ensure();
    ASSERT_NE(text, nullptr);
    text->AssignCString("loaded");
    // A second Ensure returns the existing object instead of making a new one.
    EXPECT_EQ(area.Ensure(), text);
    EXPECT_TRUE(area.Get()->Equals(TextRef("loaded")));
    area.Release();
    EXPECT_EQ(area.Get(), nullptr);
    EXPECT_EQ(area.ref.handle, 0u);
}

// A loaded block whose reserved words carry what the loader attaches: a
// handle to another block and a side record with a name list.
TEST(RunTimeSideRecord, LoadedBlockWordsHoldHandles) {
    struct Stored {
        uint32_t size;
        RunTimeRef<Stored> linked;                   // reserved: a pointer to another block
        RunTimeSideRecord<HashedStringArray> names;  // reserved: 12 bytes of name list
        uint32_t spare[2];
    };
    // 4 for size, 4 for linked, 4 for names and 8 spare. The side record and spare together fill
    // the 12 bytes reserved for the name list.
    static_assert(sizeof(Stored) == 20);
    Stored first{};
    Stored second{};
    first.size = second.size = sizeof(Stored);
    const uint32_t live = LiveRunTimeHandles();
    ASSERT_TRUE(first.linked.Set(&second));
    HashedStringArray* names = first.names.Ensure();
    ASSERT_NE(names, nullptr);
    names->Add(String::FromCString("door"));
    // Brings the hashes up to date after the Add, before Find relies on them.
    names->UpdateHashes();
    EXPECT_EQ(first.linked.Get(), &second);
    EXPECT_EQ(first.names.Get()->Find(TextRef("door")), 0);
    EXPECT_EQ(first.spare[0], 0u);  // the rest of the area stays zero
    // The owner clears its words before it frees the block.
    first.linked.Clear();
    first.names.Release();
    EXPECT_EQ(LiveRunTimeHandles(), live);
}

TEST(RunTimeHandle, ThreadsTakeAndFreeHandlesTogether) {
    const uint32_t live = LiveRunTimeHandles();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own textures and words, so the handle table is the only thing they
        // contend for besides the error counter. Up to 4 x 500 = 2000 handles are live at once.
        threads.emplace_back([&wrong] {
            std::vector<Texture> textures(500);
            std::vector<RunTimeRef<Texture>> words(textures.size(), RunTimeRef<Texture>{0});
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < words.size(); ++i) words[i].Set(&textures[i]);
                for (size_t i = 0; i < words.size(); ++i) {
                    if (words[i].Get() != &textures[i]) ++wrong;
                }
                for (auto& word : words) word.Clear();
            }
        });
    }
    // All threads must have finished before the totals are read, or handles still in use would be
    // counted.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(LiveRunTimeHandles(), live);
}
