// The program's random numbers: the 32-bit Mersenne Twister MT19937 in its
// 1998 reference form (state seeded by the multiplier-69069 recurrence).
// Sequences are reproducible from their seed. The record is copied whole
// between machines, so its layout is fixed.
#pragma once

#include <cstdint>

namespace runtime {

class MtRandom {
public:
    static constexpr int kStateWords = 624;
    static constexpr uint32_t kDefaultSeed = 4357;
    static constexpr int32_t kStateUsedUp = kStateWords;
    static constexpr int32_t kNeverSeeded = kStateWords + 1;

    constexpr MtRandom() : seed_(0), draws_(0), state_{}, index_(kNeverSeeded) {}

    // Back to the never-seeded state.
    void Reset() { *this = MtRandom(); }
    void Seed(uint32_t seed);

    uint32_t Next() {
        if (index_ >= kStateWords) Regenerate();
        uint32_t y = state_[index_++];
        ++draws_;
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        return y;
    }

    // 0 <= result < n for n > 0 (the high word of n times a draw).
    uint32_t NextBelow(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} * Next()) >> 32); }
    // A draw times 2^-32 + 2^-64: from 0 up to 1 inclusive once rounded.
    double NextUnit() { return Next() * kUnitScale; }

    uint32_t SeedValue() const { return seed_; }
    uint32_t Draws() const { return draws_; }
    int32_t Index() const { return index_; }

private:
    static constexpr double kUnitScale = 2.3283064370807974e-10;

    // Seeds with the default first when never seeded, then refills the state.
    void Regenerate();

    uint32_t seed_;   // as last given
    uint32_t draws_;  // numbers drawn since seeding
    uint32_t state_[kStateWords];
    int32_t index_;  // next word; kStateUsedUp, or kNeverSeeded
};

static_assert(sizeof(MtRandom) == 2508, "the generator record is exchanged byte for byte");

// The game's generator.
extern MtRandom g_random;

// Seeds the game's generator with the tick count when seed is -1, else with
// seed + 4357 (so a stored seed of 0 gives the default sequence).
void SeedGlobalRandom(int32_t seed);

// A random index below n from the game's generator, or from the one given;
// 0 when n is not positive. Each call draws once.
int32_t RandomIndex(int32_t n);
int32_t RandomIndex(MtRandom& random, int32_t n);
// x times a unit draw of the game's generator.
float RandomScale(float x);
// a + unit draw times (b - a).
float RandomRange(float a, float b);

}  // namespace runtime
