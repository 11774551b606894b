#include "runtime/base/hash_word_scan.h"

#include <immintrin.h>

namespace runtime {

namespace {

// Word by word: what the vector loops leave over.
inline int32_t ScanWords(const uint32_t* words, int32_t k, int32_t end, uint32_t hash) {
    for (; k < end; ++k) {
        if (words[k] == hash) return k;
    }
    return -1;
}

// Word by word up to the first word on a boundary of align bytes (or end),
// so that the vector loads after it are aligned and never straddle a cache
// line. True at a match on the way, which *k then names.
inline bool ScanToBoundary(const uint32_t* words, int32_t* k, int32_t end, uint32_t hash,
                           uintptr_t align) {
    for (; *k < end && (reinterpret_cast<uintptr_t>(words + *k) & (align - 1)) != 0; ++*k) {
        if (words[*k] == hash) return true;
    }
    return false;
}

// SSE2, which every x86-64 processor has: 4 words a vector, 16 a step.
int32_t ScanSse2(const uint32_t* words, int32_t k, int32_t end, uint32_t hash) {
    if (ScanToBoundary(words, &k, end, hash, 16)) return k;
    const __m128i key = _mm_set1_epi32(static_cast<int32_t>(hash));
    auto equal = [&](int32_t at) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(words + at));
        return _mm_cmpeq_epi32(v, key);
    };
    for (; end - k >= 16; k += 16) {
        const __m128i any = _mm_or_si128(_mm_or_si128(equal(k), equal(k + 4)),
                                         _mm_or_si128(equal(k + 8), equal(k + 12)));
        if (_mm_movemask_epi8(any) != 0) break;  // the loop below finds which
    }
    for (; end - k >= 4; k += 4) {
        const int mask = _mm_movemask_epi8(equal(k));
        if (mask != 0) return k + __builtin_ctz(static_cast<unsigned>(mask)) / 4;
    }
    return ScanWords(words, k, end, hash);
}

// AVX2 where the processor has it: 8 words a vector, 64 a step.
__attribute__((target("avx2"))) int32_t ScanAvx2(const uint32_t* words, int32_t k, int32_t end,
                                                 uint32_t hash) {
    if (ScanToBoundary(words, &k, end, hash, 32)) return k;
    const __m256i key = _mm256_set1_epi32(static_cast<int32_t>(hash));
    auto equal = [&](int32_t at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(words + at));
        return _mm256_cmpeq_epi32(v, key);
    };
    for (; end - k >= 64; k += 64) {
        const __m256i low = _mm256_or_si256(_mm256_or_si256(equal(k), equal(k + 8)),
                                            _mm256_or_si256(equal(k + 16), equal(k + 24)));
        const __m256i high = _mm256_or_si256(_mm256_or_si256(equal(k + 32), equal(k + 40)),
                                             _mm256_or_si256(equal(k + 48), equal(k + 56)));
        if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) break;
    }
    for (; end - k >= 8; k += 8) {
        const int mask = _mm256_movemask_epi8(equal(k));
        if (mask != 0) return k + __builtin_ctz(static_cast<unsigned>(mask)) / 4;
    }
    return ScanSse2(words, k, end, hash);
}

// AVX-512 where the processor has it: 16 words a vector, 128 a step. The
// step XORs each vector with the key, so that a match is a zero word, and
// folds the eight by unsigned minimum: a zero survives the fold. A masked
// load takes the words before the first 64-byte boundary and those after
// the last vector, reading nothing outside [k, end).
__attribute__((target("avx512f"))) int32_t ScanAvx512(const uint32_t* words, int32_t k, int32_t end,
                                                      uint32_t hash) {
    const __m512i key = _mm512_set1_epi32(static_cast<int32_t>(hash));
    auto firstOf = [&](int32_t at, int32_t n) __attribute__((target("avx512f"))) {
        const auto lanes = static_cast<__mmask16>((1u << n) - 1);
        const __mmask16 hits =
            _mm512_mask_cmpeq_epi32_mask(lanes, _mm512_maskz_loadu_epi32(lanes, words + at), key);
        return hits != 0 ? at + __builtin_ctz(hits) : -1;
    };
    const auto offset = static_cast<int32_t>((reinterpret_cast<uintptr_t>(words + k) & 63) / 4);
    if (offset != 0) {
        const int32_t n = end - k < 16 - offset ? end - k : 16 - offset;
        if (n <= 0) return -1;
        const int32_t found = firstOf(k, n);
        if (found >= 0) return found;
        k += n;
    }
    auto apart = [&](int32_t at) __attribute__((target("avx512f"))) {
        return _mm512_xor_si512(_mm512_load_si512(words + at), key);
    };
    // The zero-masked form with every lane on: the plain one trips g++ 12's
    // uninitialised-value warning inside its own header.
    auto least = [&](__m512i a, __m512i b) __attribute__((target("avx512f"))) {
        return _mm512_maskz_min_epu32(0xFFFF, a, b);
    };
    for (; end - k >= 128; k += 128) {
        const __m512i low =
            least(least(apart(k), apart(k + 16)), least(apart(k + 32), apart(k + 48)));
        const __m512i high =
            least(least(apart(k + 64), apart(k + 80)), least(apart(k + 96), apart(k + 112)));
        const __m512i all = least(low, high);
        if (_mm512_test_epi32_mask(all, all) != 0xFFFF) break;  // found below
    }
    for (; end - k >= 16; k += 16) {
        const __mmask16 hits = _mm512_cmpeq_epi32_mask(_mm512_load_si512(words + k), key);
        if (hits != 0) return k + __builtin_ctz(hits);
    }
    return k < end ? firstOf(k, end - k) : -1;
}

enum class ScanLevel { kSse2, kAvx2, kAvx512 };

// Read once; a lookup from an earlier initialiser takes the SSE2 form.
const ScanLevel g_level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") != 0) return ScanLevel::kAvx512;
    if (__builtin_cpu_supports("avx2") != 0) return ScanLevel::kAvx2;
    return ScanLevel::kSse2;
}();

}  // namespace

int32_t FindHashWord(const uint32_t* words, int32_t first, int32_t last, uint32_t hash) {
    if (last < first) return -1;
    switch (g_level) {
        case ScanLevel::kAvx512:
            return ScanAvx512(words, first, last + 1, hash);
        case ScanLevel::kAvx2:
            return ScanAvx2(words, first, last + 1, hash);
        case ScanLevel::kSse2:
            break;
    }
    return ScanSse2(words, first, last + 1, hash);
}

int32_t FindHashWordSse2(const uint32_t* words, int32_t first, int32_t last, uint32_t hash) {
    return last < first ? -1 : ScanSse2(words, first, last + 1, hash);
}

int32_t FindHashWordAvx2(const uint32_t* words, int32_t first, int32_t last, uint32_t hash) {
    if (last < first) return -1;
    return g_level != ScanLevel::kSse2 ? ScanAvx2(words, first, last + 1, hash)
                                       : ScanSse2(words, first, last + 1, hash);
}

}  // namespace runtime
