// The pass recording device's texture bookkeeping: every draw keeps the
// textures bound when it was made, whether a stage changed through a bind,
// a test's own write or a clear, and however many draws shared them.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/recording_device.h"

namespace {

using namespace render_test;

BaseTexture* Texture(uintptr_t n) {
    return n == 0 ? nullptr : reinterpret_cast<BaseTexture*>(n * 16);
}

// Random binds (often the same texture again), writes through operator[],
// reads, clears of the stages and of the draws, against a plain map of what
// is bound; each draw's stages are checked once the sequence has run.
TEST(PassRecordingDevice, DrawsKeepTheTexturesBoundWhenMade) {
    std::mt19937 random(97);
    for (int round = 0; round < 20; ++round) {
        PassRecordingDevice device;
        std::map<uint32_t, BaseTexture*> bound;
        std::vector<std::map<uint32_t, BaseTexture*>> expected;
        for (int step = 0; step < 400; ++step) {
            const uint32_t stage = random() % 4;
            BaseTexture* const texture = Texture(random() % 3);
            switch (random() % 16) {
                case 0:
                    device.textures[stage] = texture;
                    bound[stage] = texture;
                    break;
                case 1:
                    // A read through operator[] adds the stage, null, like a map.
                    bound[stage] = device.textures[stage];
                    break;
                case 2:
                    if (random() % 8 == 0) {
                        device.textures.clear();
                        bound.clear();
                    }
                    break;
                case 3:
                    if (random() % 16 == 0) {
                        device.draws.clear();
                        expected.clear();
                    }
                    break;
                case 4:
                case 5:
                case 6:
                case 7:
                case 8:
                    device.SetTexture(stage, texture);
                    bound[stage] = texture;
                    break;
                default:
                    device.DrawPrimitive(PrimitiveType::TriangleList, 0, 1);
                    expected.push_back(bound);
                    break;
            }
            ASSERT_TRUE(device.textures.map() == bound);
        }
        ASSERT_EQ(device.draws.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", draw " << i);
            for (uint32_t stage = 0; stage < 4; ++stage) {
                const auto it = expected[i].find(stage);
                if (it == expected[i].end()) {
                    EXPECT_THROW(device.draws[i].textures.at(stage), std::out_of_range);
                } else {
                    EXPECT_EQ(device.draws[i].textures.at(stage), it->second);
                }
            }
        }
    }
}

// The common case: one stage bound to the same texture draw after draw, then
// changed, then bound back.
TEST(PassRecordingDevice, RebindingTheSameTextureKeepsTheDrawsEqual) {
    PassRecordingDevice device;
    EXPECT_THROW(BoundTextures().at(0), std::out_of_range);
    const uintptr_t sequence[] = {1, 1, 1, 2, 2, 1, 0, 0, 1};
    for (const uintptr_t t : sequence) {
        device.SetTexture(0, Texture(t));
        device.DrawPrimitive(PrimitiveType::TriangleList, 0, 2);
    }
    ASSERT_EQ(device.draws.size(), std::size(sequence));
    for (size_t i = 0; i < std::size(sequence); ++i) {
        EXPECT_EQ(device.draws[i].textures.at(0), Texture(sequence[i])) << i;
        EXPECT_THROW(device.draws[i].textures.at(1), std::out_of_range) << i;
    }
}

}  // namespace
