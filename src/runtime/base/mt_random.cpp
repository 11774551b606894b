/*
 * Refills the generator's state in one pass and derives the game's index and float draws from it.
 * Seed only fills the state and marks it used up, so the next draw runs Regenerate first. Helpers
 * given no generator share g_random, so each call shifts the sequence the others see.
 */
#include "runtime/base/mt_random.h"

#include "platform/kernel/kernel.h"

namespace runtime {

namespace {

constexpr uint32_t kSeedMultiplier = 69069;
constexpr int kShift = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr int32_t kTickSeed = -1;

inline uint32_t Twist(uint32_t upper, uint32_t lower, uint32_t far) {
    const uint32_t y = (upper & kUpperMask) | (lower & kLowerMask);
    return far ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

}  // namespace

constinit MtRandom g_random;

void MtRandom::Seed(uint32_t seed) {
    seed_ = seed;
    draws_ = 0;
    state_[0] = seed;
    for (int i = 1; i < kStateWords; ++i) state_[i] = state_[i - 1] * kSeedMultiplier;
    index_ = kStateUsedUp;
}

void MtRandom::Regenerate() {
    if (index_ == kNeverSeeded) {
        // Seeding clears the draw count; a never-seeded generator has drawn nothing.
        Seed(kDefaultSeed);
    }
    int k = 0;
    for (; k < kStateWords - kShift; ++k) {
        state_[k] = Twist(state_[k], state_[k + 1], state_[k + kShift]);
    }
    // From k = 227 on, k + 397 passes the end, so the index wraps to words this pass has already
    // refilled: 227 reads state_[0].
    for (; k < kStateWords - 1; ++k) {
        state_[k] = Twist(state_[k], state_[k + 1], state_[k + kShift - kStateWords]);
    }
    state_[kStateWords - 1] = Twist(state_[kStateWords - 1], state_[0], state_[kShift - 1]);
    index_ = 0;
}

void SeedGlobalRandom(int32_t seed) {
    if (seed == kTickSeed) {
        g_random.Seed(platform::GetTickCount());
    } else {
        // The sum is unsigned and wraps: a seed of -2 gives 4355.
        g_random.Seed(static_cast<uint32_t>(seed) + MtRandom::kDefaultSeed);
    }
}

int32_t RandomIndex(MtRandom& random, int32_t n) {
    // Drawn before the check, so a non-positive n still advances the sequence.
    const uint32_t draw = random.Next();
    if (n <= 0) return 0;
    // With n = 10, a draw of 0x80000000 gives 5.
    return static_cast<int32_t>((uint64_t{static_cast<uint32_t>(n)} * draw) >> 32);
}

int32_t RandomIndex(int32_t n) {
    return RandomIndex(g_random, n);
}

float RandomScale(float x) {
    return static_cast<float>(x * g_random.NextUnit());
}

float RandomRange(float a, float b) {
    const double unit = g_random.NextUnit();
    return static_cast<float>(a + unit * (static_cast<double>(b) - a));
}

}  // namespace runtime
