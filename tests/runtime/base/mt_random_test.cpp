/*
 * Checks the MtRandom generator and the global g_random built on it by running them in lockstep
 * with a std::mt19937 that starts from the same seeded state. Derived draws are recomputed from
 * the reference's raw words, so both sides must consume the same number of words or all later
 * comparisons drift. The global tests share g_random and the tick count offset, which their
 * fixture restores after each test.
 */
#include "runtime/base/mt_random.h"

#include "platform/kernel/kernel.h"
#include "support/mt_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace runtime;

namespace {

// The standard library's MT19937 loaded with the state of the 69069 seeding,
// its index at the end of the state, as the reference generator starts.
std::mt19937 Reference(uint32_t seed) {
    bool loaded = false;
    std::mt19937 reference = test_support::SeededMt19937(seed, &loaded);
    // A non-fatal check, because ASSERT_TRUE returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(loaded);
    return reference;
}

class GlobalRandomTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::SetTickCountOffset(0);
        g_random.Reset();
    }
};

}  // namespace

TEST(MtRandom, MatchesStdMt19937LoadedWithTheSeededState) {
    for (uint32_t seed : {4357u, 0u, 1u, 19650218u, 0xFFFFFFFFu}) {
        std::mt19937 reference = Reference(seed);
        MtRandom random;
        random.Seed(seed);
        EXPECT_EQ(random.Draws(), 0u);
        // Seeding generates no output yet: the index marks the state as used up, so the first Next
        // has to refill it.
        EXPECT_EQ(random.Index(), MtRandom::kStateUsedUp);
        // Several refills of the state.
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(random.Next(), reference()) << "seed " << seed << " draw " << i;
        }
        EXPECT_EQ(random.Draws(), 3000u);
        EXPECT_EQ(random.SeedValue(), seed);
    }
}

TEST(MtRandom, NeverSeededStartsWithTheDefaultSeed) {
    MtRandom random;
    EXPECT_EQ(random.Index(), MtRandom::kNeverSeeded);
    // The default seed is applied lazily by the first Next, so until then the seed value reads 0.
    EXPECT_EQ(random.SeedValue(), 0u);
    std::mt19937 reference = Reference(MtRandom::kDefaultSeed);
    EXPECT_EQ(random.Next(), reference());
    EXPECT_EQ(random.SeedValue(), MtRandom::kDefaultSeed);
    EXPECT_EQ(random.Draws(), 1u);

    // Reset returns to the never-seeded state and the same sequence.
    random.Next();
    random.Reset();
    EXPECT_EQ(random.Index(), MtRandom::kNeverSeeded);
    EXPECT_EQ(random.Draws(), 0u);
    EXPECT_EQ(random.Next(), Reference(MtRandom::kDefaultSeed)());
}

TEST(MtRandom, RecordCopiedByteForByteContinuesTheSequence) {
    MtRandom source;
    source.Seed(99);
    // 700 draws pass the 624-word state once and stop 76 words into the next block, so the copy is
    // taken mid-block.
    for (int i = 0; i < 700; ++i) source.Next();
    MtRandom copy;
    std::memcpy(static_cast<void*>(&copy), &source, sizeof copy);
    // Both advance in turn, so state shared through a pointer would make the two sequences
    // diverge.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(copy.Next(), source.Next());
    EXPECT_EQ(copy.Draws(), source.Draws());
}

TEST(MtRandom, DerivedDrawsTakeOneWordEach) {
    MtRandom random;
    random.Seed(7);
    std::mt19937 reference = Reference(7);
    for (uint32_t n : {1u, 2u, 3u, 10u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
        const uint32_t word = reference();
        const uint32_t got = random.NextBelow(n);
        // Scales the word by n in 64 bits and keeps the high half: n = 10 with word 0x80000000
        // gives 5. The largest word gives n - 1.
        EXPECT_EQ(got, static_cast<uint32_t>((uint64_t{n} * word) >> 32));
        EXPECT_LT(got, n);
    }
    for (int i = 0; i < 100; ++i) {
        const double unit = random.NextUnit();
        EXPECT_EQ(unit, reference() * (0x1p-32 + 0x1p-64));
        EXPECT_GE(unit, 0.0);
        // 1.0 is included: the largest word gives 1 - 2^-64, which rounds to 1.0 in a double.
        EXPECT_LE(unit, 1.0);
    }
    EXPECT_EQ(random.Draws(), 107u);
    // Zero and negative counts return 0 but still use up a word, taking the count from 107 to 109.
    EXPECT_EQ(RandomIndex(random, 0), 0);
    EXPECT_EQ(RandomIndex(random, -3), 0);
    EXPECT_EQ(random.Draws(), 109u);
}

TEST_F(GlobalRandomTest, SeedsWithTheStoredSeedPlusDefault) {
    SeedGlobalRandom(0);
    EXPECT_EQ(g_random.SeedValue(), MtRandom::kDefaultSeed);
    std::mt19937 reference = Reference(MtRandom::kDefaultSeed);
    EXPECT_EQ(g_random.Next(), reference());

    SeedGlobalRandom(-2);
    EXPECT_EQ(g_random.SeedValue(), MtRandom::kDefaultSeed - 2);
    SeedGlobalRandom(100);
    // The argument is added to the default seed: 100 + 4357 = 4457.
    EXPECT_EQ(g_random.SeedValue(), 4457u);
    EXPECT_EQ(g_random.Draws(), 0u);

    reference = Reference(4457);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(RandomIndex(1), 0);
        EXPECT_EQ(RandomIndex(0), 0);
        // Both calls above return 0 whatever the word, so the reference skips two words per pass
        // to stay aligned.
        reference();
        reference();
    }
    const uint32_t r1 = reference();
    EXPECT_EQ(RandomIndex(6), static_cast<int32_t>((6ull * r1) >> 32));
    const uint32_t r2 = reference();
    EXPECT_EQ(RandomScale(3.0f), static_cast<float>(3.0 * (r2 * (0x1p-32 + 0x1p-64))));
    const uint32_t r3 = reference();
    // The range is computed in double and narrowed to float once at the end; rounding earlier
    // could change the last bit.
    EXPECT_EQ(
        RandomRange(-0.6f, 0.6f),
        static_cast<float>(-0.6f + r3 * (0x1p-32 + 0x1p-64) * (static_cast<double>(0.6f) - -0.6f)));
    EXPECT_EQ(g_random.Draws(), 103u);
}

TEST_F(GlobalRandomTest, MinusOneSeedsWithTheTickCountAcrossTheWrap) {
    // Put the tick count a few milliseconds before it wraps to 0 (again when
    // the thread was held up long enough to pass the wrap already).
    uint32_t before = 0;
    for (int attempt = 0; attempt < 10 && before < 0xFFFFFFF0u; ++attempt) {
        // Clears the offset first so that the next line reads the unshifted count, even on a
        // retry.
        platform::SetTickCountOffset(0);
        platform::SetTickCountOffset(0xFFFFFFFFu - 10u - platform::GetTickCount());
        before = platform::GetTickCount();
    }
    // At most 16 ms remain before the wrap, so the 20 ms sleep is sure to cross it.
    ASSERT_GE(before, 0xFFFFFFF0u);
    platform::Sleep(20);
    SeedGlobalRandom(-1);
    const uint32_t after = platform::GetTickCount();
    EXPECT_LT(after, before) << "the tick count did not wrap";
    const uint32_t seed = g_random.SeedValue();
    EXPECT_LT(seed, before) << "seeded before the wrap";
    // Unsigned subtraction gives the elapsed time across the wrap: from 0xFFFFFFF5 to 9 is 20. The
    // upper bound below also shows that -1 uses the tick count without adding the default seed.
    EXPECT_GE(seed - before, 20u);
    EXPECT_LE(seed - before, after - before);
}
