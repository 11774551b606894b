#include "runtime/files/self_relative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/string_array.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/name_index.h"

using namespace runtime;

TEST(RelOffset, ZeroIsNoTargetAndSettersStoreTheDistance) {
    uint32_t block[8] = {};
    auto* field = reinterpret_cast<RelOffset*>(&block[2]);
    EXPECT_EQ(field->Get(), nullptr);  // 0 never means the field itself
    field->Set(&block[6]);
    EXPECT_EQ(field->value, 16);
    EXPECT_EQ(field->Get<uint32_t>(), &block[6]);
    field->Set(&block[0]);
    EXPECT_EQ(field->value, -8);
    field->Set(nullptr);
    EXPECT_EQ(field->value, 0);
}

TEST(RelOffset, CopiesReBaseOntoTheDestination) {
    uint32_t block[16] = {};
    auto* source = reinterpret_cast<RelOffset*>(&block[1]);
    auto* destination = reinterpret_cast<RelOffset*>(&block[10]);
    source->Set(&block[4]);
    destination->CopyFrom(*source);
    EXPECT_EQ(destination->Get<uint32_t>(), &block[4]);
    EXPECT_EQ(destination->value, -24);

    source->Clear();
    destination->CopyFrom(*source);
    EXPECT_EQ(destination->value, 0);
}

TEST(RelArray, CopyOfAnEmptyArrayIsZeroWhateverItsItemsHeld) {
    uint32_t block[16] = {};
    auto* source = reinterpret_cast<RelArray<uint32_t>*>(&block[0]);
    auto* destination = reinterpret_cast<RelArray<uint32_t>*>(&block[8]);
    source->count = 0;
    source->items.value = 1234;
    destination->count = 7;
    destination->items.value = 99;
    destination->CopyFrom(*source);
    EXPECT_EQ(destination->count, 0u);
    EXPECT_EQ(destination->items.value, 0);
    EXPECT_EQ(destination->Items(), nullptr);

    source->Set(3, &block[4]);
    block[4] = 10;
    block[6] = 30;
    destination->CopyFrom(*source);
    EXPECT_EQ(destination->count, 3u);
    EXPECT_EQ((*destination)[0], 10u);
    EXPECT_EQ((*destination)[2], 30u);
}

TEST(NameHash, SignExtendsBytesIntoFourLanes) {
    struct Case {
        const char* text;
        int32_t length;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 0x636261u},
        {"abcd", 4, 0x64636261u},
        {"abcde", 5, 0x64636261u ^ 0x65u},
        {"\x80", 1, 0xFFFFFF80u},
        {"a\xE9", 2, 0x61u ^ 0xFFFFE900u},
        // A negative byte at each place of a group of four, and past one.
        {"\x80\x80\x80\x80", 4, 0x7F807F80u},
        {"a\xE9"
         "bc",
         4, 0x9C9DE961u},
        {"ab\xFF"
         "c",
         4, 0x9CFF6261u},
        {"abc\x90", 4, 0x90636261u},
        {"\x01\x82\x03\x84\x05", 5, 0x7BFC8204u},
        {"scenes\\props\\crate_\xC3\xA9t\xC3\xA9", 24, 0x6658F2E5u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameHash(TextRef(c.text, c.length)), c.hash) << c.text;
    }
    EXPECT_EQ(NameHash(String::FromCString("abc")), 0x636261u);
}

namespace {

// The hash as defined, one byte at a time.
uint32_t NameHashByBytes(const char* bytes, int32_t length) {
    uint32_t hash = 0;
    for (int32_t i = 0; i < length; ++i) {
        const auto widened =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
        hash ^= widened << (8 * (i & 3));
    }
    return hash;
}

// A list's names written into a block as its NameIndex, freed with it.
class WrittenIndex {
public:
    explicit WrittenIndex(const HashedStringArray& names) {
        BlobBuilder blob;
        if (blob.Start(16) && blob.PutHashedNames(blob.At(4), names)) block_ = blob.TakeBlock();
    }
    ~WrittenIndex() {
        if (block_ != nullptr) MemFree(block_);
    }
    WrittenIndex(const WrittenIndex&) = delete;
    WrittenIndex& operator=(const WrittenIndex&) = delete;

    bool Made() const { return block_ != nullptr; }
    const NameIndex& Index() const {
        return *reinterpret_cast<const NameIndex*>(static_cast<char*>(block_) + 4);
    }

private:
    void* block_ = nullptr;
};

}  // namespace

// Random texts of every length up to a few folding steps, at every start
// within eight bytes, with bytes drawn from all 256 values or only from
// those with the top bit set (so the sign parity of each place flips).
TEST(NameHash, EqualsTheByteLoopOnRandomTexts) {
    std::mt19937 random(17);
    std::vector<char> buffer(8 + 200);
    for (int round = 0; round < 6; ++round) {
        const bool negativeOnly = round % 2 == 1;
        for (int32_t length = 0; length <= 200; ++length) {
            for (int32_t start = 0; start < 8; ++start) {
                char* text = buffer.data() + start;
                for (int32_t i = 0; i < length; ++i) {
                    const auto byte = static_cast<uint8_t>(random());
                    text[i] = static_cast<char>(negativeOnly ? byte | 0x80u : byte);
                }
                ASSERT_EQ(NameHash(text, length), NameHashByBytes(text, length))
                    << "length " << length << " start " << start << " round " << round;
            }
        }
    }
}

TEST(StrRef, EqualityIsLengthThenBytes) {
    char block[32] = "xxxxxxxxhello";
    auto* ref = reinterpret_cast<StrRef*>(block);
    ref->Set(5, block + 8);
    EXPECT_TRUE(ref->Equals(TextRef("hello")));
    EXPECT_FALSE(ref->Equals(TextRef("hell")));
    EXPECT_FALSE(ref->Equals(TextRef("hellO")));
    ref->Set(0, block + 8);
    EXPECT_EQ(ref->text.value, 0);
    EXPECT_TRUE(ref->Equals(TextRef("")));
}

// A name index laid out by hand: three names, two of which collide.
TEST(NameIndex, FindsByHashAndSkipsCollisions) {
    alignas(4) uint8_t block[128] = {};
    auto* index = reinterpret_cast<NameIndex*>(block);
    auto* names = reinterpret_cast<StrRef*>(block + 12);
    auto* hashes = reinterpret_cast<uint32_t*>(block + 36);
    char* text = reinterpret_cast<char*>(block + 48);
    const char* words[] = {"abcde", "ebcda", "x"};
    int at = 0;
    for (int i = 0; i < 3; ++i) {
        const int n = static_cast<int>(strlen(words[i]));
        memcpy(text + at, words[i], n);
        names[i].Set(n, text + at);
        hashes[i] = NameHash(TextRef(words[i]));
        at += n;
    }
    ASSERT_EQ(hashes[0], hashes[1]);
    index->count = 3;
    index->names.Set(names);
    index->hashes.Set(hashes);

    EXPECT_EQ(index->Find(TextRef("abcde")), 0);
    EXPECT_EQ(index->Find(TextRef("ebcda")), 1);
    EXPECT_EQ(index->Find(TextRef("x")), 2);
    EXPECT_EQ(index->Find(TextRef("y")), -1);
    EXPECT_EQ(index->Find(TextRef("x"), 1), -1);  // past last
    EXPECT_EQ(index->Find(TextRef("x"), 50), 2);  // last clipped to the list
    EXPECT_EQ(index->FindHashed(TextRef("abcde"), hashes[0], 1, 2), -1);
}

// Lists of colliding names with the wanted one at every place relative to
// the scan's vector width, once more further on: both lookups give the
// first equal name and step past the colliding ones.
TEST(NameIndex, FirstMatchAmongCollisionsAtEveryPosition) {
    constexpr int32_t kCount = 100;
    const TextRef wanted("abcde");
    const TextRef colliding("ebcda");
    ASSERT_EQ(NameHash(wanted), NameHash(colliding));
    for (int32_t at = 0; at < kCount; ++at) {
        const int32_t again = at + 1 + (at * 13) % 40;
        HashedStringArray names;
        for (int32_t i = 0; i < kCount; ++i) {
            const TextRef name = i == at || i == again ? wanted : colliding;
            names.Add(String(name.data, name.length));
        }
        ASSERT_TRUE(names.UpdateHashes());
        const WrittenIndex written(names);
        ASSERT_TRUE(written.Made());
        const NameIndex& index = written.Index();

        const int32_t expectedAgain = again < kCount ? again : -1;
        const uint32_t hash = NameHash(wanted);
        EXPECT_EQ(names.Find(wanted), at);
        EXPECT_EQ(index.Find(wanted), at);
        EXPECT_EQ(names.FindHashed(wanted, hash, at + 1, kCount - 1), expectedAgain);
        EXPECT_EQ(index.FindHashed(wanted, hash, at + 1, kCount - 1), expectedAgain);
        const int32_t firstColliding = at > 0 ? 0 : again > 1 ? 1 : 2;
        EXPECT_EQ(names.Find(colliding), firstColliding);
        EXPECT_EQ(index.Find(colliding), firstColliding);
        EXPECT_EQ(index.Find(wanted, at - 1), -1);
    }
}

// Both name lists against a plain loop over the texts, on lists of random
// names built from a few four-byte pieces: reordering the pieces of a name
// or repeating one twice keeps its hash, so collisions, duplicates, empty
// names and hashes shared with absent names are all common. List lengths
// straddle the scan's vector steps; ranges are random, also out of bounds.
TEST(NameIndex, AgreesWithAPlainLoopAmongCollisionsAndDuplicates) {
    std::mt19937 random(29);
    const char* const pieces[] = {"abcd", "efgh", "\x80\x81\xFE\xFF", "ab", "e", ""};
    const auto randomName = [&] {
        std::string name;
        const int parts = static_cast<int>(random() % 4);
        for (int p = 0; p < parts; ++p) name += pieces[random() % 3];
        return name + pieces[3 + random() % 3];
    };
    int64_t collisions = 0;
    for (const int32_t count : {0, 1, 2, 15, 16, 17, 63, 127, 128, 129, 200, 300, 700}) {
        std::vector<std::string> model;
        HashedStringArray names;
        for (int32_t i = 0; i < count; ++i) {
            model.push_back(randomName());
            names.Add(String(model.back().data(), static_cast<int32_t>(model.back().size())));
        }
        ASSERT_TRUE(names.UpdateHashes());
        const WrittenIndex written(names);
        ASSERT_TRUE(written.Made());
        const NameIndex& index = written.Index();

        const auto expected = [&](const std::string& key, int32_t first, int32_t last) {
            for (int32_t k = std::max(first, 0); k <= std::min(last, count - 1); ++k) {
                if (model[k] == key) return k;
            }
            return -1;
        };
        for (int query = 0; query < 400; ++query) {
            const std::string key = randomName();
            const TextRef text(key.data(), static_cast<int32_t>(key.size()));
            const uint32_t hash = NameHash(text);
            for (int32_t k = 0; k < count; ++k)
                collisions += names.hashes[k] == hash && model[k] != key;
            const int32_t first = static_cast<int32_t>(random() % (count + 3)) - 2;
            const int32_t last = static_cast<int32_t>(random() % (count + 3)) - 2;
            const std::string where = "count " + std::to_string(count) + " key '" + key + "' " +
                                      std::to_string(first) + ".." + std::to_string(last);
            ASSERT_EQ(index.Find(text), expected(key, 0, count - 1)) << where;
            ASSERT_EQ(index.Find(text, last), expected(key, 0, last)) << where;
            ASSERT_EQ(index.FindHashed(text, hash, first, last), expected(key, first, last))
                << where;
            ASSERT_EQ(names.Find(text), expected(key, 0, count - 1)) << where;
            ASSERT_EQ(names.Find(text, first, last), expected(key, first, last)) << where;
        }
    }
    EXPECT_GT(collisions, 10000);  // the pieces did make colliding names
}
