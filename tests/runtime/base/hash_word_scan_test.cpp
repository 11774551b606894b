#include "runtime/base/hash_word_scan.h"

#include <gtest/gtest.h>

#include <vector>

using namespace runtime;

namespace {

using Scan = int32_t (*)(const uint32_t*, int32_t, int32_t, uint32_t);

struct ScanForm {
    const char* name;
    Scan scan;
    bool needsAvx2;
};
const ScanForm kForms[] = {{"dispatched", FindHashWord, false},
                           {"avx2", FindHashWordAvx2, true},
                           {"sse2", FindHashWordSse2, false}};

// A processor without AVX2 cannot run that form; the others still run.
bool Runs(const ScanForm& form) {
    return !form.needsAvx2 || __builtin_cpu_supports("avx2") != 0;
}

constexpr uint32_t kKey = 0x5EED5EEDu;

// Words that differ from the key in one lane bit each, so a wrong lane
// or a half-compared word would show.
uint32_t Filler(int32_t i) {
    return kKey ^ (1u << (i % 32));
}

}  // namespace

// Every length up to a few wide steps, every start alignment inside a
// vector, and the key at every position: the scan must report the first
// word equal to the key and -1 without one.
TEST(HashWordScan, FindsTheFirstMatchAtEveryPosition) {
    constexpr int32_t kMaxWords = 300;  // past two steps of 128 words, odd tails
    constexpr int32_t kShifts = 16;     // word offsets against 64-byte alignment
    alignas(64) uint32_t storage[kShifts + kMaxWords];
    for (const ScanForm& form : kForms) {
        if (!Runs(form)) continue;
        for (int32_t shift = 0; shift < kShifts; ++shift) {
            uint32_t* words = storage + shift;
            for (int32_t n = 0; n <= kMaxWords; ++n) {
                for (int32_t i = 0; i < n; ++i) words[i] = Filler(i);
                ASSERT_EQ(form.scan(words, 0, n - 1, kKey), -1) << form.name << " n " << n;
                for (int32_t at = 0; at < n; ++at) {
                    words[at] = kKey;
                    ASSERT_EQ(form.scan(words, 0, n - 1, kKey), at)
                        << form.name << " shift " << shift << " n " << n << " at " << at;
                    // A second match later, in the same vector or beyond.
                    const int32_t later = at + 1 + (at * 7) % (n - at > 1 ? n - at - 1 : 1);
                    if (later < n) {
                        words[later] = kKey;
                        ASSERT_EQ(form.scan(words, 0, n - 1, kKey), at) << form.name;
                        ASSERT_EQ(form.scan(words, at + 1, n - 1, kKey), later) << form.name;
                        words[later] = Filler(later);
                    }
                    words[at] = Filler(at);
                }
            }
        }
    }
}

TEST(HashWordScan, KeepsToTheRange) {
    std::vector<uint32_t> words(200, kKey);
    for (const ScanForm& form : kForms) {
        if (!Runs(form)) continue;
        struct Case {
            int32_t first, last, expected;
        };
        const Case cases[] = {
            {0, 199, 0}, {5, 199, 5}, {199, 199, 199}, {70, 69, -1}, {0, -1, -1}, {3, 1, -1},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(form.scan(words.data(), c.first, c.last, kKey), c.expected)
                << form.name << " " << c.first << ".." << c.last;
        }
        // Words past last are not read as matches.
        std::vector<uint32_t> tail(260, 0);
        tail[259] = kKey;
        for (int32_t last = 0; last < 259; ++last) {
            ASSERT_EQ(form.scan(tail.data(), 0, last, kKey), -1) << form.name << " " << last;
        }
        EXPECT_EQ(form.scan(tail.data(), 0, 259, kKey), 259) << form.name;
    }
}
