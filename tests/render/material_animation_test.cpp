// Material animation tracks, sprite frames and the animated state of a
// subset's draw; the material table view's reflection and texture lookups.
#include <gtest/gtest.h>

#include <vector>

#include "render/mesh_instance_renderer.h"

using namespace render;

namespace {

// Each case interpolates between two keys, then wraps the whole part of the value into the frame
// list. At time 2.0, halfway from 1 to 3, the value is 4 and the opacity 0.25; 4 wraps to index 1
// of 3, so the frames are 11 and 12. The value -1.5 is expected to give index 2 and then 0, which
// fits a whole part cut toward zero to -1 before wrapping, with a fraction of 0.5.
TEST(MaterialAnimation, SamplesFramesAndOpacityTable) {
    const float times[] = {0.0f, 1.0f, 3.0f};
    const float values[] = {0.0f, 2.0f, 6.0f};
    const float negative[] = {-1.5f, -1.5f, -1.5f};
    const float opacities[] = {1.0f, 0.5f, 0.0f};
    const int32_t frames[] = {10, 11, 12};
    struct Case {
        const char* name;
        int32_t keys;
        const float* values;
        int32_t frameCount;
        double time;
        int32_t current, next;
        float fraction, opacity;
    } cases[] = {
        {"first segment", 3, values, 3, 0.5, 11, 12, 0.0f, 0.75f},
        {"second segment wraps", 3, values, 3, 2.0, 11, 12, 0.0f, 0.25f},
        {"fraction", 3, values, 3, 0.25, 10, 11, 0.5f, 0.875f},
        {"before the first key", 3, values, 3, -1.0, 10, 11, 0.0f, 1.0f},
        {"after the last key", 3, values, 3, 10.0, 10, 11, 0.0f, 0.0f},
        {"negative values wrap", 3, negative, 3, 0.5, 12, 10, 0.5f, 0.75f},
        {"empty frame list", 3, values, 0, 0.5, 0, 0, 0.0f, 0.75f},
        {"one key", 1, values, 3, 5.0, 10, 11, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        MaterialAnimation track;
        track.keyCount = c.keys;
        track.times = times;
        track.frameValues = c.values;
        track.frames = frames;
        track.frameCount = c.frameCount;
        track.opacities = opacities;
        AnimationSample s;
        ASSERT_TRUE(track.Sample(c.time, s)) << c.name;
        EXPECT_EQ(s.current, c.current) << c.name;
        EXPECT_EQ(s.next, c.next) << c.name;
        EXPECT_FLOAT_EQ(s.fraction, c.fraction) << c.name;
        EXPECT_FLOAT_EQ(s.opacity, c.opacity) << c.name;
    }
    // A track left at its defaults has nothing to sample, and the false result is how a caller
    // learns that.
    MaterialAnimation empty;
    AnimationSample s;
    EXPECT_FALSE(empty.Sample(1.0, s));

    // Sprite indices wrap in both directions: 4 becomes 1 and -1 becomes 2. Current and next get
    // the same frame, so there is nothing to blend.
    SpriteFrames sprites = {frames, 3};
    for (const auto& [i, want] : std::vector<std::pair<int32_t, int32_t>>{{4, 11}, {-1, 12}}) {
        sprites.Select(i, s);
        EXPECT_EQ(s.current, want) << i;
        EXPECT_EQ(s.next, want) << i;
    }
    SpriteFrames none;
    none.Select(5, s);
    EXPECT_EQ(s.current, 0);
}

TEST(SubsetDrawState, TakesTableOpacityThenTheTrack) {
    const float times[] = {0.0f, 2.0f};
    const float values[] = {0.0f, 8.0f};
    const float opacities[] = {0.0f, 1.0f};
    const int32_t frames[] = {0, 1, 2, 3, 4, 5, 6, 7};
    MaterialAnimation track;
    track.flags = 1;
    track.columns = 4;
    track.cellWidth = 0.25f;
    track.cellHeight = 0.5f;
    track.keyCount = 2;
    track.times = times;
    track.frameValues = values;
    track.frames = frames;
    track.frameCount = 8;
    track.opacities = opacities;
    // The material's name field is the index into these slots. At 0.9375 of 2.0 the track is
    // 0.46875 along, which gives the value 8 * 0.46875 = 3.75 and the opacity 0.46875.
    MaterialAnimationSlot slots[] = {{nullptr, 0.0}, {&track, 0.9375}};  // v = 3.75
    RenderInstance instance;
    instance.animationSlots = slots;
    instance.animationSlotCount = 2;
    MaterialEntry entry = {};
    entry.opacity = 0.4f;

    MaterialRecord material = {};
    // An index of -1 selects no slot, so the opacity can only come from the table entry.
    material.name = -1;
    SubsetDrawState state;
    state.Prepare(material, &entry, &instance);
    EXPECT_FLOAT_EQ(MaterialFields::Opacity(material), 0.4f);
    EXPECT_EQ(state.flags, 0u);
    // With this flag the material's 0.9 has to survive Prepare; without it the entry's 0.4 would
    // be written over it.
    material.flags = kMaterialOwnOpacity;
    MaterialFields::SetOpacity(material, 0.9f);
    state.Prepare(material, &entry, &instance);
    EXPECT_FLOAT_EQ(MaterialFields::Opacity(material), 0.9f);

    // The track's opacity replaces the entry's 0.4 and is not multiplied by it.
    material.flags = 0;
    material.name = 1;
    state.Prepare(material, &entry, &instance);
    EXPECT_FLOAT_EQ(MaterialFields::Opacity(material), 0.46875f);
    EXPECT_EQ(state.flags, kMeshBlendFrames);
    EXPECT_FLOAT_EQ(state.frameBlend, 0.75f);
    // Two pairs of u and v. With 4 columns cell 3 is column 3 of row 0, at 3 * 0.25, and cell 4 is
    // column 0 of row 1, at 1 * 0.5.
    const float want[4] = {0.75f, 0.0f, 0.0f, 0.5f};  // cells 3 and 4
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(state.atlasOffsets[k], want[k]) << k;

    // state still holds the blend flag and the offset 0.75 of the animated draw, so Prepare must
    // clear both when it finds no track.
    for (const int32_t index : {0, 2, -1}) {  // no track, past the slots, none
        material.name = index;
        state.Prepare(material, &entry, &instance);
        EXPECT_EQ(state.flags, 0u) << index;
        EXPECT_EQ(state.atlasOffsets[0], 0.0f) << index;
    }
}

TEST(MaterialTableView, IndicesOutsideTheirArraysAreAbsent) {
    // One contiguous block holds the set and its arrays, so a wrong index would read a neighbour
    // and not fault. Reflection texture 2, for example, would be the slot that belongs to the
    // lightmaps.
    struct Block {
        MaterialSet set;
        MaterialEntry entries[2];
        ReflectionRecord reflections[1];
        RunTimeRef<PackageImage> slots[3];
    } block = {};
    // The size covers the whole block, and it is what the array counts are checked against at the
    // end of the test.
    block.set.size = sizeof(Block);
    block.set.materials.Set(2, block.entries);
    block.set.reflections.Set(1, block.reflections);
    block.set.reflectionTextures.Set(2, block.slots);
    block.set.lightmapTextures.Set(1, block.slots + 2);
    const MaterialTableView view(&block.set);
    EXPECT_EQ(view.Entry(1), &block.entries[1]);
    EXPECT_EQ(view.Entry(2), nullptr);
    EXPECT_EQ(view.Reflection(0), &block.reflections[0]);
    EXPECT_EQ(view.Reflection(1), nullptr);
    EXPECT_EQ(view.Reflection(-1), nullptr);
    EXPECT_EQ(view.ReflectionTexture(1), &block.slots[1]);
    EXPECT_EQ(view.ReflectionTexture(2), nullptr);
    EXPECT_EQ(view.LightmapTexture(0), &block.slots[2]);
    EXPECT_EQ(view.LightmapTexture(1), nullptr);

    // Record 0 itself lies inside the block, yet it is absent too: an array that does not fit is
    // refused as a whole.
    block.set.reflections.count = 1000;  // past the block: no records at all
    EXPECT_EQ(MaterialTableView(&block.set).Reflection(0), nullptr);
}

}  // namespace
