// Clip records through the real catalog: a model whose clips take their
// curves from a shared block written with packed curves. A clip gives its
// length, loop and mask bytes, joint tracks and reference table, and its
// curves only while the shared block is loaded and its header checks out.
#include <random>

#include "curve_fixture.h"
#include "model/clip/animation_clip.h"
#include "model/data/model_fixture.h"
#include "sampled_animation.h"

using namespace model;

namespace {

// Two joints animated by a packed random clip.
tools::SampledClipDesc RandomClip(uint32_t seed) {
    std::mt19937 random(seed);
    const SampledAnimation animation = RandomAnimation(random, 40, 2);
    tools::SampledClipDesc clip;
    clip.length = animation.length;
    clip.times = animation.times;
    for (int32_t t = 0; t < animation.Tracks(); ++t) {
        std::vector<tools::Transform>& track = clip.tracks.emplace_back();
        for (const Transform34f& s : animation.transforms[size_t(t)]) {
            tools::Transform row;
            memcpy(row.data(), &s, sizeof(row));
            track.push_back(row);
        }
    }
    clip.labels = animation.labels;
    return clip;
}

class AnimationClipTest : public ModelFixture {
protected:
    // A model with three clips: 0 and 1 from the shared block's curve slot
    // (1 with a joint map and a reference table), 2 naming a record the
    // slot does not have.
    void InstallClips(std::vector<uint8_t> second) {
        tools::ModelDesc model;
        model.joints = {{"root", -1}, {"tip", 0}};
        model.subElements = {"shared\\clips"};
        model.subElementsLoadNow = {true};
        model.clips = {{"walk", 0, 1, 0, 2.0f, true, 0, {}, {}},
                       {"wave", 0, 1, 1, 1.5f, false, 3, {-1, 0}, {5, 6, 7, 8}},
                       {"lost", 0, 1, 7, 1.0f, false, 0, {}, {}}};
        tools::SharedDesc shared;
        shared.slots = {{100}};
        shared.curveSlots = {{tools::PackedCurves(RandomClip(1)), std::move(second)}};
        Write("shared\\clips.s000", tools::SharedElementFile(shared));
        Install({{"clipped", model}});
    }
};

TEST_F(AnimationClipTest, ClipsReadTheirRecordsAndBoundCurves) {
    InstallClips(tools::PackedCurves(RandomClip(2)));
    const LoadedElement* element = Element("clipped");
    ASSERT_NE(element, nullptr);

    const AnimationClip walk(element->block, 0);
    ASSERT_TRUE(walk.IsValid());
    EXPECT_EQ(walk.Length(), 2.0f);
    EXPECT_TRUE(walk.Loops());
    EXPECT_EQ(walk.JointTrack(1), 1);  // no map: track i is joint i
    EXPECT_EQ(walk.ReferencePairs(), 0u);
    const CurveBlock* curves = walk.Curves();
    ASSERT_NE(curves, nullptr);
    EXPECT_EQ(curves->trackCount, 2);
    // The header sits in the slot's record table; its parameters elsewhere.
    EXPECT_NE(curves->parameters.value, 4);

    const AnimationClip wave(element->block, 1);
    EXPECT_FALSE(wave.Loops());
    EXPECT_EQ(wave.Mask(), 3);
    EXPECT_EQ(wave.JointTrack(0), -1);
    EXPECT_EQ(wave.JointTrack(1), 0);
    EXPECT_EQ(wave.JointTrack(2), -1);
    ASSERT_GE(wave.ReferencePairs(), 2u);
    EXPECT_EQ(wave.ReferenceTable()[2], 7);
    ASSERT_NE(wave.Curves(), nullptr);

    // A record past the slot's table is never bound; an index past the
    // clip table is no clip.
    EXPECT_EQ(AnimationClip(element->block, 2).Curves(), nullptr);
    EXPECT_FALSE(AnimationClip(element->block, 3).IsValid());
    EXPECT_EQ(AnimationClip(element->block, 3).Curves(), nullptr);

    // The bound curves play: the cursor reads them as packed.
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(curves, walk.ReferenceTable(), walk.ReferencePairs()));
    cursor.time = 0.5;
    cursor.Update();
    Quaternion q;
    EXPECT_TRUE(cursor.GetRotation(1, q));

    // Unloaded, the shared data is gone and so are the curves.
    const int32_t index = Catalog()->FindOrAddShared(TextRef("shared\\clips"));
    SharedEntry* entry = Catalog()->Lists()->shared[index];
    ASSERT_NE(entry, nullptr);
    SharedBlock* data = entry->data;
    entry->data = nullptr;
    EXPECT_EQ(walk.Curves(), nullptr);
    entry->data = data;
    EXPECT_NE(walk.Curves(), nullptr);
}

TEST_F(AnimationClipTest, ABadCurveHeaderIsLoggedAndGivesNoCurves) {
    std::vector<uint8_t> bad = tools::PackedCurves(RandomClip(3));
    ASSERT_GE(bad.size(), 20u);
    bad[0] = 0;  // no tracks
    InstallClips(bad);
    const LoadedElement* element = Element("clipped");
    ASSERT_NE(element, nullptr);
    EXPECT_NE(AnimationClip(element->block, 0).Curves(), nullptr);
    EXPECT_EQ(AnimationClip(element->block, 1).Curves(), nullptr);
    EXPECT_NE(Logged().find("bad curves: clip 1"), std::string::npos);
}

}  // namespace
