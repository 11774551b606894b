#include "runtime/base/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"

using namespace runtime;

namespace {

std::string Std(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// text copied into the arena, with the two zero bytes counted texts end
// with, as out's text.
void SetArenaText(Arena& arena, String& out, const char* text) {
    const auto n = int32_t(strlen(text));
    auto* chars = static_cast<char*>(arena.Allocate(size_t(n) + 2));
    memcpy(chars, text, size_t(n) + 1);
    chars[n + 1] = 0;
    out.AliasArenaText(chars, n);
}

TEST(Arena, BlocksAreAlignedAndKnownAsArenaMemory) {
    Arena arena;
    const size_t sizes[] = {1, 7, 8, 13, 4096, size_t(1) << 20, 3};
    char* previous = nullptr;
    for (const size_t size : sizes) {
        auto* block = static_cast<char*>(arena.Allocate(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
        EXPECT_TRUE(IsArenaMemory(block));
        EXPECT_TRUE(IsArenaMemory(block + size - 1));
        memset(block, 0x5A, size);  // committed as far as it reaches
        if (previous != nullptr) {
            EXPECT_GT(block, previous);
        }
        previous = block;
    }
    EXPECT_GE(arena.BytesUsed(), (size_t(1) << 20) + 4096 + 40);
    int onStack = 0;
    String counted = String::FromCString(std::string("counted").c_str());
    void* heap = nullptr;
    ASSERT_NE(ResizeBlock(&heap, 64), nullptr);
    EXPECT_FALSE(IsArenaMemory(nullptr));
    EXPECT_FALSE(IsArenaMemory(&onStack));
    EXPECT_FALSE(IsArenaMemory(heap));
    EXPECT_FALSE(IsArenaMemory(counted.Data()));
    EXPECT_FALSE(IsArenaMemory("literal"));
    MemFree(heap);
    // More than a slot can hold is refused; the caller takes the heap.
    EXPECT_EQ(arena.Allocate(kArenaSlotBytes + 1), nullptr);
}

TEST(Arena, FullSlotsChainAndReleasedSlotsAreReused) {
    void* first = nullptr;
    {
        Arena arena;
        first = arena.Allocate(16);
        // Past the first slot: the next one takes over.
        for (int i = 0; i < 3; ++i) ASSERT_NE(arena.Allocate(kArenaSlotBytes / 2), nullptr);
        EXPECT_GT(arena.BytesUsed(), kArenaSlotBytes);
    }
    // The slot given back last (the first of that arena) comes first.
    Arena again;
    EXPECT_EQ(again.Allocate(16), first);
    again.ReleaseAll();
    EXPECT_EQ(again.BytesUsed(), 0u);
}

// Every way a string can leave the structure that holds arena text gives it
// a counted text of its own; the arena bytes are never counted or changed.
TEST(Arena, ArenaTextIsCopiedWhenSharedMovedOrEdited) {
    struct Case {
        const char* name;
        String (*leave)(String& inArena);
        std::string expected;
    };
    const Case cases[] = {
        {"copy", [](String& s) { return String(s); }, "arena text"},
        {"assign",
         [](String& s) {
             String out;
             out = s;
             return out;
         },
         "arena text"},
        {"move", [](String& s) { return String(static_cast<String&&>(s)); }, "arena text"},
        {"move assign",
         [](String& s) {
             String out = String::FromCString(std::string("old").c_str());
             out = static_cast<String&&>(s);
             return out;
         },
         "arena text"},
        {"from view", [](String& s) { return String::FromRef(s.View()); }, "arena text"},
        {"edit",
         [](String& s) {
             s.AppendChar('!');
             return String(s);
         },
         "arena text!"},
        {"write",
         [](String& s) {
             *s.MutableAt(0) = 'A';
             return String(s);
         },
         "Arena text"},
        {"wide bytes",
         [](String& s) {
             WString wide;
             wide.ShareNarrowBytes(s);
             String back;
             back.ShareWideBytes(wide);
             return back;
         },
         "arena text"},
    };
    for (const Case& c : cases) {
        Arena arena;
        String inArena;
        SetArenaText(arena, inArena, "arena text");
        const char* bytes = inArena.Data();
        char before[4];
        memcpy(before, bytes - 4, 4);
        ASSERT_TRUE(inArena.IsArena());
        EXPECT_EQ(inArena.View().shared, 0) << c.name;
        EXPECT_EQ(inArena.CountedBlock(), nullptr) << c.name;

        String out = c.leave(inArena);
        EXPECT_FALSE(IsArenaMemory(out.Data())) << c.name;
        EXPECT_NE(out.CountedBlock(), nullptr) << c.name;
        EXPECT_EQ(memcmp(bytes - 4, before, 4), 0) << c.name;
        EXPECT_EQ(std::string(bytes, 10), "arena text") << c.name;
        inArena.Release();
        arena.ReleaseAll();
        // Whatever takes the arena next cannot reach the copy.
        Arena next;
        memset(next.Allocate(256), 'x', 256);
        EXPECT_EQ(Std(out), c.expected) << c.name;
    }
}

TEST(Arena, SharedArenaTextMovesOnceAndIsCountedAfter) {
    Arena arena;
    String inArena;
    SetArenaText(arena, inArena, "shared");
    const String a(inArena);
    const String b(inArena);
    EXPECT_FALSE(inArena.IsArena());
    EXPECT_EQ(inArena.Data(), a.Data());
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(*inArena.CountedBlock(), 3u);
}

// Arrays filled in an arena move to the heap when they first change size.
TEST(Arena, ArraysMoveToTheHeapWhenTheyGrow) {
    Arena arena;
    baseArray<int32_t> numbers;
    numbers.data = static_cast<int32_t*>(arena.Allocate(3 * sizeof(int32_t)));
    numbers.count = 3;
    for (int32_t i = 0; i < 3; ++i) numbers[i] = 10 + i;
    ASSERT_EQ(numbers.Add(13), 3);
    EXPECT_FALSE(IsArenaMemory(numbers.data));
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(numbers[i], 10 + i);

    StringArray names;
    names.data = static_cast<String*>(arena.Allocate(3 * sizeof(String)));
    names.count = 3;
    const char* const texts[] = {"a", "bb", "ccc"};
    for (int i = 0; i < 3; ++i) SetArenaText(arena, *new (&names[i]) String(), texts[i]);
    names.RemoveAt(1);  // in place
    EXPECT_TRUE(IsArenaMemory(names.data));
    ASSERT_EQ(names.count, 2);
    EXPECT_EQ(Std(names[1]), "ccc");
    ASSERT_EQ(names.Add(String::FromCString(std::string("dddd").c_str())), 2);
    EXPECT_FALSE(IsArenaMemory(names.data));
    EXPECT_EQ(Std(names[0]) + Std(names[1]) + Std(names[2]), "acccdddd");

    StringArray kept;
    kept.data = static_cast<String*>(arena.Allocate(sizeof(String)));
    kept.count = 1;
    new (&kept[0]) String();
    kept[0].AliasArenaText(names[0].Data(), 1);
    kept.clear();  // the block stays with the arena
    EXPECT_EQ(kept.data, nullptr);
}

// A string or array lying in an arena marks the arena when it comes to hold
// heap memory, however it gets there; parts off the arena, and arena text,
// mark nothing. A slot taken again starts unmarked.
TEST(Arena, PartsThatTakeHeapMemoryMarkTheirArena) {
    const String counted = String::FromCString(std::string("counted").c_str());
    struct Case {
        const char* name;
        bool marks;
        void (*take)(String& s, baseArray<int32_t>& a, const String& counted);
    };
    const Case cases[] = {
        {"nothing", false, [](String&, baseArray<int32_t>&, const String&) {}},
        {"literal text", false,
         [](String& s, baseArray<int32_t>&, const String&) { s = String::FromCString("lit"); }},
        {"new text", true,
         [](String& s, baseArray<int32_t>&, const String&) { s.Allocate(3, 'a'); }},
        {"shared text", true, [](String& s, baseArray<int32_t>&, const String& c) { s = c; }},
        {"moved text", true,
         [](String& s, baseArray<int32_t>&, const String& c) { s = String(c); }},
        {"constructed in place", true,
         [](String& s, baseArray<int32_t>&, const String& c) {
             s.~String();
             new (&s) String(c);
         }},
        {"arena text shared", true,
         [](String& s, baseArray<int32_t>&, const String&) { const String copy(s); }},
        {"array grown", true, [](String&, baseArray<int32_t>& a, const String&) { a.Add(1); }},
        {"array moved in", true,
         [](String&, baseArray<int32_t>& a, const String&) {
             baseArray<int32_t> heap;
             heap.Add(2);
             a = static_cast<baseArray<int32_t>&&>(heap);
         }},
    };
    for (const Case& c : cases) {
        Arena arena;
        auto* s = new (arena.Allocate(sizeof(String))) String();
        SetArenaText(arena, *s, "arena text");
        auto* a = new (arena.Allocate(sizeof(baseArray<int32_t>))) baseArray<int32_t>();
        // The same parts off the arena mark nothing.
        String offArena;
        baseArray<int32_t> offArray;
        c.take(offArena, offArray, counted);
        EXPECT_FALSE(arena.HoldsHeapParts()) << c.name;
        c.take(*s, *a, counted);
        EXPECT_EQ(arena.HoldsHeapParts(), c.marks) << c.name;
        s->~String();
        a->~baseArray<int32_t>();
        arena.ReleaseAll();
        Arena next;
        next.Allocate(8);
        EXPECT_FALSE(next.HoldsHeapParts()) << c.name;
    }
    Arena told;
    told.NoteHeapParts();
    EXPECT_TRUE(told.HoldsHeapParts());
}

// Only the block handed out last grows, in place and within its slot.
TEST(Arena, TheLastBlockExtendsInPlace) {
    Arena arena;
    auto* first = static_cast<char*>(arena.Allocate(100));
    ASSERT_NE(first, nullptr);
    memset(first, 1, 100);
    ASSERT_TRUE(arena.Extend(first, 100, 3u << 20));  // past the committed pages
    memset(first, 2, 3u << 20);
    auto* second = static_cast<char*>(arena.Allocate(8));
    EXPECT_EQ(second, first + (3u << 20));
    EXPECT_FALSE(arena.Extend(first, 3u << 20, 4u << 20));   // no longer the last
    EXPECT_FALSE(arena.Extend(second, 8, kArenaSlotBytes));  // more than the slot
    EXPECT_TRUE(arena.Extend(second, 8, 12));
    EXPECT_EQ(static_cast<char*>(arena.Allocate(1)), second + 16);
}

}  // namespace
