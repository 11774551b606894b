// The scan behind every hashed name lookup: the first word of a hash array
// equal to a given hash. Lists hold thousands of names and are searched
// without an index, so the scan compares several words per step.
#pragma once

#include <cstdint>

namespace runtime {

// The first index in [first, last] whose word equals hash; -1 when none
// (also when last < first). The caller keeps the range inside the array.
int32_t FindHashWord(const uint32_t* words, int32_t first, int32_t last, uint32_t hash);
// The same with SSE2 alone, as on a processor without AVX2, and with AVX2
// as on one without AVX-512 (SSE2 where AVX2 is missing too); for tests.
int32_t FindHashWordSse2(const uint32_t* words, int32_t first, int32_t last, uint32_t hash);
int32_t FindHashWordAvx2(const uint32_t* words, int32_t first, int32_t last, uint32_t hash);

}  // namespace runtime
