/*
 * Tests loading sound banks from files and finding sounds in them. BankBlock lays out a bank from
 * a BankPlan, BankFile wraps it as a versioned file, and the fixture writes it with a catalog
 * table naming the banks to load. The tests then go through SoundCatalog: Load first, next Resolve
 * to fill a SoundRef, and PickVariant or GetSample on what was found. Damaged banks and catalogs
 * are made by patching such blocks, and must be left out without stopping the banks beside them.
 */
#include "runtime/content/sound_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/mt_random.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/data_context.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

// Content of one bank. The numbers of a set are positions in sounds, and BankBlock writes them
// unchecked, so a plan can also describe a bad set.
struct BankPlan {
    std::vector<std::string> sounds;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> sets;
    std::vector<std::string> samples;
};

BlockWriter BankBlock(const BankPlan& plan) {
    BlockWriter b(sizeof(SoundBank));
    b.U32(0, 0x7A6);  // the tag, kept as it is
    const auto n = static_cast<uint32_t>(plan.sounds.size());
    const uint32_t entries = b.Reserve(kSoundEntrySize * n);
    // The first word of entry i is 100 + i, which lets a test tell from the entry alone which one
    // it was given: 101 is entry 1.
    for (uint32_t i = 0; i < n; ++i) b.U32(entries + kSoundEntrySize * i, 100 + i);
    b.Array(96, n, entries);
    b.Names(60, plan.sounds);
    std::vector<std::string> setNames;
    for (const auto& set : plan.sets) setNames.push_back(set.first);
    b.Names(72, setNames);
    const auto m = static_cast<uint32_t>(plan.sets.size());
    const uint32_t sets = b.Reserve(12 * m);
    for (uint32_t i = 0; i < m; ++i) {
        const std::vector<uint32_t>& numbers = plan.sets[i].second;
        const uint32_t at = b.Reserve(4 * static_cast<uint32_t>(numbers.size()));
        for (size_t k = 0; k < numbers.size(); ++k) b.U32(at + 4 * uint32_t(k), numbers[k]);
        b.Array(sets + 12 * i, static_cast<uint32_t>(numbers.size()), at);
    }
    b.Array(104, m, sets);
    const auto s = static_cast<uint32_t>(plan.samples.size());
    const uint32_t records = b.Reserve(8 * s);
    for (uint32_t i = 0; i < s; ++i) b.Text(records + 8 * i, plan.samples[i]);
    b.Array(120, s, records);
    // The size is kept at 4, behind the tag, and is stored last so that it includes the strings
    // and arrays reserved above. A test that reserves more has to store it again.
    b.StoreSize(4);
    return b;
}

std::string BankFile(const BankPlan& plan) {
    return BankBlock(plan).TaggedFile(kSoundBankBlockVersion);
}

class SoundCatalogTest : public CatalogTest {
protected:
    void WriteBank(const std::string& name, const std::string& file) {
        Write("sound/" + name + ".v000", file);
    }
    void WriteCatalog(const std::vector<std::string>& banks) {
        Write("sound/catalog.table", TableImageWithNames(banks));
    }
};

uint32_t EntryWord(const SoundEntry* entry) {
    return entry->words[0];
}

}  // namespace

TEST_F(SoundCatalogTest, LoadsListedBanksInOrderAndSkipsMissingOnes) {
    WriteBank("music", BankFile({{"theme"}, {}, {}}));
    WriteBank("fx", BankFile({{"shot", "step"}, {}, {}}));
    WriteCatalog({"fx", "gone", "music"});
    SoundCatalog catalog;
    // False means that not everything loaded, not that the catalog is unusable. The banks close
    // up, so "music", third in the list, ends at position 1.
    EXPECT_FALSE(catalog.Load());  // "gone" is missing, the others load
    ASSERT_EQ(catalog.banks.count, 2);
    EXPECT_EQ(catalog.FindBank(TextRef("fx")), catalog.banks[0]);
    EXPECT_EQ(catalog.FindBank(TextRef("music")), catalog.banks[1]);
    EXPECT_EQ(catalog.FindBank(TextRef("gone")), nullptr);
    EXPECT_EQ(catalog.banks[0]->useCount, 1u);
    EXPECT_EQ(catalog.banks[0]->tag, 0x7A6u);
}

TEST_F(SoundCatalogTest, MissingCatalogLeavesItEmpty) {
    SoundCatalog catalog;
    EXPECT_FALSE(catalog.Load());
    EXPECT_EQ(catalog.banks.count, 0);
    SoundRef ref;
    EXPECT_FALSE(catalog.Resolve(ref, TextRef("shot")));
}

TEST_F(SoundCatalogTest, DamagedCatalogIsLoggedAndLeavesItEmpty) {
    WriteBank("fx", BankFile({{"shot"}, {}, {}}));
    // The root's name list reaching past the image, an image cut short and
    // one of size 0.
    std::string outside = TableImageWithNames({"fx"});
    // The image starts with a 4-byte size, so this changes the byte at 16 of the root behind it.
    outside[4 + 16] = 50;
    for (const std::string& file :
         {outside, TableImageWithNames({"fx"}).substr(0, 20), std::string(4, '\0')}) {
        Write("sound/catalog.table", file);
        // Clears the log so that the messages found below come from this image and not from the
        // one before.
        log_.lines.clear();
        SoundCatalog catalog;
        EXPECT_FALSE(catalog.Load());
        EXPECT_EQ(catalog.banks.count, 0);
        EXPECT_NE(Logged().find("bad table image: "), std::string::npos) << Logged();
        EXPECT_NE(Logged().find("catalog.table"), std::string::npos) << Logged();
    }
}

TEST_F(SoundCatalogTest, ResolvePrefersVariantSetsAndEarlierBanks) {
    // "hit" is both a single sound and a variant set of the first bank;
    // "shot" is in both banks.
    WriteBank("a", BankFile({{"hit", "shot"}, {{"hit", {0, 1}}}, {}}));
    WriteBank("b", BankFile({{"shot", "only_b"}, {}, {}}));
    WriteCatalog({"a", "b"});
    SoundCatalog catalog;
    ASSERT_TRUE(catalog.Load());
    SoundRef ref;
    ASSERT_TRUE(catalog.Resolve(ref, TextRef("hit")));
    EXPECT_NE(ref.variants, nullptr);
    EXPECT_EQ(ref.entry, nullptr);
    ASSERT_TRUE(catalog.Resolve(ref, TextRef("shot")));
    EXPECT_EQ(ref.bank, catalog.banks[0]);
    EXPECT_EQ(ref.entryNumber, 1);
    EXPECT_EQ(EntryWord(ref.entry), 101u);
    EXPECT_EQ(ref.variants, nullptr);
    ASSERT_TRUE(catalog.Resolve(ref, TextRef("only_b")));
    EXPECT_EQ(ref.bank, catalog.banks[1]);
    // The reference still holds the result for "only_b". A failed Resolve has to clear it, or the
    // caller would go on to play the earlier sound.
    EXPECT_FALSE(catalog.Resolve(ref, TextRef("nothing")));
    EXPECT_EQ(ref.bank, nullptr);
    EXPECT_EQ(ref.entryNumber, -1);
    EXPECT_EQ(ref.entry, nullptr);
    EXPECT_EQ(ref.variants, nullptr);
}

TEST_F(SoundCatalogTest, PickVariant) {
    WriteBank(
        "a",
        BankFile({{"s0", "s1", "s2"}, {{"one", {2}}, {"two", {0, 1}}, {"stuck", {1, 1, 1}}}, {}}));
    WriteCatalog({"a"});
    SoundCatalog catalog;
    ASSERT_TRUE(catalog.Load());
    SoundRef ref;
    ASSERT_TRUE(catalog.Resolve(ref, TextRef("s1")));
    EXPECT_EQ(ref.PickVariant(-1), nullptr);  // a single sound has no set

    ASSERT_TRUE(catalog.Resolve(ref, TextRef("one")));
    for (int i = 0; i < 5; ++i) {
        // The argument is the entry played before. The set holds just entry 2, so it is returned
        // although it repeats.
        EXPECT_EQ(EntryWord(ref.PickVariant(2)), 102u);
        EXPECT_EQ(ref.entryNumber, 2);
    }

    ASSERT_TRUE(catalog.Resolve(ref, TextRef("two")));
    MtRandom random;
    random.Seed(5489);
    int32_t previous = 0;
    for (int i = 0; i < 50; ++i) {
        const SoundEntry* entry = ref.PickVariant(random, previous);
        // With variants 0 and 1 and no repeats, the picks have to alternate: 1, 0, 1 and so on,
        // starting from the previous value 0. The fixed seed keeps the draws the same on each run.
        ASSERT_NE(ref.entryNumber, previous);
        EXPECT_EQ(entry, &ref.bank->entries[uint32_t(ref.entryNumber)]);
        previous = ref.entryNumber;
    }

    // Every variant names the previous entry: the draws end all the same.
    ASSERT_TRUE(catalog.Resolve(ref, TextRef("stuck")));
    EXPECT_EQ(EntryWord(ref.PickVariant(random, 1)), 101u);
}

TEST_F(SoundCatalogTest, SamplesReadFromTheBlockOrTheMappedFile) {
    WriteBank("a", BankFile({{"s"}, {}, {"first sample", "second"}}));
    WriteCatalog({"a"});
    SoundCatalog catalog;
    ASSERT_TRUE(catalog.Load());
    SoundBank* bank = catalog.banks[0];
    uint32_t size = 0;
    const uint8_t* data = bank->GetSample(1, &size);
    ASSERT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "second");
    // There are two samples, so number 2 is the first one out of range.
    EXPECT_EQ(bank->GetSample(2, &size), nullptr);

    catalog.MapBanks();
    const SoundBankRunTime* runTime = bank->runTime.Get();
    ASSERT_NE(runTime->file.view, nullptr);
    data = bank->GetSample(0, &size);
    const auto* view = static_cast<const uint8_t*>(runTime->file.view);
    // Once the bank is mapped, the sample has to come from the view and no longer from the loaded
    // block, so its address must lie within the file's bytes.
    EXPECT_GE(data, view);
    EXPECT_LT(data, view + runTime->file.fileSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "first sample");
}

TEST_F(SoundCatalogTest, SamplesComeFromTheBlockWhenTheFileCannotBeMappedAgain) {
    const std::string file = BankFile({{"s"}, {}, {"first sample"}});
    WriteBank("a", file);
    WriteCatalog({"a"});
    SoundCatalog catalog;
    ASSERT_TRUE(catalog.Load());
    SoundBank* bank = catalog.banks[0];
    const auto* block = reinterpret_cast<const uint8_t*>(bank);
    // Mapped, then mapped again after the file was cut short or removed:
    // the old mapping is gone, and the samples are read from the block.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "cut short");
        // Restores the full file, which the first pass left cut short, so that the first MapBanks
        // of each pass succeeds.
        WriteBank("a", file);
        catalog.MapBanks();
        ASSERT_NE(bank->runTime.Get()->file.view, nullptr);
        if (removed) {
            ASSERT_EQ(unlink((folder_ / "sound/a.v000").c_str()), 0);
        } else {
            // 40 bytes don't even hold the bank's header, whose sample array alone starts at 120.
            WriteBank("a", file.substr(0, 40));
        }
        catalog.MapBanks();
        EXPECT_EQ(bank->runTime.Get()->file.view, nullptr);
        uint32_t size = 0;
        const uint8_t* data = bank->GetSample(0, &size);
        ASSERT_EQ(size, 12u);
        ASSERT_GE(data, block);
        // Equality is allowed because data + size is one past the sample's last byte, and the
        // sample may end the block.
        ASSERT_LE(data + size, block + bank->size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "first sample");
    }
}

TEST_F(SoundCatalogTest, BadBanksAreSkipped) {
    const BankPlan plan{{"s0", "s1"}, {{"v", {0, 1}}}, {"abc"}};
    const std::string good = BankFile(plan);
    struct Case {
        const char* name;
        std::string file;
    };
    std::vector<Case> cases;
    cases.push_back({"short", good.substr(0, good.size() - 3)});
    cases.push_back({"header only", good.substr(0, 10)});
    std::string version = good;
    // The version is at the front of the file, so changing the first byte leaves the block behind
    // it intact.
    version[0] = 23;
    cases.push_back({"version", version});
    BlockWriter outside = BankBlock(plan);
    outside.U32(96, 1000);  // more entries than the block holds
    cases.push_back({"entries", outside.TaggedFile(kSoundBankBlockVersion)});
    BlockWriter variant = BankBlock(plan);
    // Offsets count from their own field: the set array's is at 108, and a set's offset to its
    // numbers is 4 bytes into the set.
    const uint32_t sets = variant.GetU32(108) + 108;
    const uint32_t numbers = variant.GetU32(sets + 4) + sets + 4;
    // The bank has entries 0 and 1, so 7 is out of range.
    variant.U32(numbers, 7);  // a variant naming no entry
    cases.push_back({"variant", variant.TaggedFile(kSoundBankBlockVersion)});
    BlockWriter sample = BankBlock(plan);
    const uint32_t records = sample.GetU32(124) + 124;
    sample.U32(records, 1u << 30);  // sample bytes past the end
    cases.push_back({"sample", sample.TaggedFile(kSoundBankBlockVersion)});
    BlockWriter tiny(8);
    // The size word is correct here, so the block is refused for being smaller than the bank
    // header, not for a mismatch.
    tiny.StoreSize(4);
    cases.push_back({"tiny", tiny.TaggedFile(kSoundBankBlockVersion)});
    // Loading clears a run-time word in each entry (at 24). Laid over the
    // header, the entries' word is the header's own offset to them.
    BlockWriter header = BankBlock({{"s0"}, {}, {}});
    // An entry starting at 76 has its word 24 at 100, the offset field of the entry array.
    header.Array(96, 1, 100 - 24);
    cases.push_back({"entries over the header", header.TaggedFile(kSoundBankBlockVersion)});
    // Laid over a variant set's offset to its numbers, the clearing leads
    // the set to its own words, the last of which names no entry.
    BlockWriter overSet = BankBlock({{"s0"}, {{"v", {0, 0, 0}}}, {}});
    const uint32_t set = overSet.GetU32(108) + 108;
    overSet.U32(set + 8, 7);
    overSet.Reserve(16);
    // The 16 bytes just reserved lengthen the block for the moved entry, which starts 20 bytes
    // before the set. The stored size has to be renewed to count them.
    overSet.StoreSize(4);
    overSet.Array(96, 1, set + 4 - 24);
    cases.push_back({"entries over a variant set", overSet.TaggedFile(kSoundBankBlockVersion)});
    // Lists the readers follow must lie apart from the words written after
    // the check: the header's side record (8) and use count (56), and each
    // entry's decoded sound (24), which decoding sets to a handle.
    BlockWriter namesInHeader = BankBlock(plan);
    namesInHeader.Rel(64, 8);
    cases.push_back({"names over the header", namesInHeader.TaggedFile(kSoundBankBlockVersion)});
    BlockWriter numbersOverEntry = BankBlock(plan);
    const uint32_t firstSet = numbersOverEntry.GetU32(108) + 108;
    const uint32_t entries = numbersOverEntry.GetU32(100) + 100;
    // The numbers now start at word 24 of entry 0, so they would change once that sound is
    // decoded.
    numbersOverEntry.Rel(firstSet + 4, entries + 24);
    cases.push_back(
        {"variant numbers over an entry", numbersOverEntry.TaggedFile(kSoundBankBlockVersion)});
    BlockWriter samplesOverEntry = BankBlock(plan);
    samplesOverEntry.Array(120, 1, entries + 24);
    cases.push_back({"samples over an entry", samplesOverEntry.TaggedFile(kSoundBankBlockVersion)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBank("bad", c.file);
        WriteBank("good", good);
        // The bad bank is listed first, so finding the good one shows that loading goes on after a
        // refusal.
        WriteCatalog({"bad", "good"});
        SoundCatalog catalog;
        EXPECT_FALSE(catalog.Load());
        ASSERT_EQ(catalog.banks.count, 1);
        EXPECT_NE(catalog.FindBank(TextRef("good")), nullptr);
    }
}

TEST_F(SoundCatalogTest, EnsureSoundCatalogMakesOneInTheSystemSet) {
    WriteBank("a", BankFile({{"s"}, {}, {}}));
    WriteCatalog({"a"});
    EnsureSoundCatalog();
    SoundCatalog* first = g_dataContext.soundCatalog;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->banks.count, 1);
    // A second call has to keep the existing catalog, since pointers to it or its banks may
    // already be held.
    EnsureSoundCatalog();
    EXPECT_EQ(g_dataContext.soundCatalog, first);
    EXPECT_EQ(g_dataManager.owned.soundCatalog, first);
    EXPECT_EQ(g_dataManager.system.soundCatalog, first);
}
