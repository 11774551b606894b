// The standard library's MT19937 as the outside reference for the game's
// random generator.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>

namespace test_support {

// std::mt19937 loaded with the state of the 69069 seeding, its index at the
// end of the state, as the game's generator starts from a seed. loaded, when
// given, says whether the state was read whole.
inline std::mt19937 SeededMt19937(uint32_t seed, bool* loaded = nullptr) {
    std::stringstream words;
    uint32_t word = seed;
    for (int i = 0; i < 624; ++i) {
        words << word << ' ';
        word *= 69069u;
    }
    words << 624;
    std::mt19937 reference;
    words >> reference;
    if (loaded != nullptr) *loaded = !words.fail();
    return reference;
}

}  // namespace test_support
