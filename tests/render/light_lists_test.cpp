// Per-model light lists and ambient samples: light weighing and the
// candidate list, the view's light choice, the smoothed ambient sample and
// BuildDrawLists over a scene's instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model_block_support.h"
#include "render/draw_statistics.h"
#include "render/light_lists.h"
#include "render/render_instance.h"
#include "render/view.h"

using namespace render;

namespace {

// Checks how point lights are weighed, ranked and cut to a limit, and how a view turns a scene
// into draw records. The tests climb from one light's weight and the sorted candidate list,
// through a single record's lights and ambient sample, to a whole frame built from several
// instances. LitScene stands in for the scene and answers from plain vectors, so records can be
// compared by the addresses of its lights. The last test rebuilds each list by brute force from
// the same weighing function and compares it with what the frame stored. The attenuation and part
// lighting hooks are static, so the fixture sets and clears them around each test.
SceneLight PointAt(float x, Vector3f colour = {1.0f, 1.0f, 1.0f}) {
    SceneLight light;
    light.kind = kLightKindPoint;
    light.position = {x, 0.0f, 0.0f};
    light.inverseRadii[0] = light.inverseRadii[1] = light.inverseRadii[2] = 0.5f;
    light.colour = colour;
    light.zoneMask = 1;
    return light;
}

// Attenuation terms a = 1.5, b = 1: full (capped) weight near, none at 1.5
// beyond the radius.
void Terms(const SceneLight&, float& a, float& b) {
    a = 1.5f;
    b = 1.0f;
}

// The hooks outlive a test because they are static. A test may replace the terms after SetUp has
// run, and TearDown clears both hooks so that nothing installed here reaches the next test.
class LightListTest : public ::testing::Test {
protected:
    void SetUp() override { SceneLightHooks::attenuationTerms = Terms; }
    void TearDown() override {
        SceneLightHooks::attenuationTerms = nullptr;
        ModelPartLighting::update = nullptr;
    }
};

TEST_F(LightListTest, WeighingAndCandidateOrder) {
    // With a scale of 0.5 a light 2 away lies at a scaled distance of 1, which leaves 1.5 - 1 =
    // 0.5 when the model has no radius. At 4 away the scaled distance is 2, the result is below
    // zero and the light does not reach.
    struct Case {
        const char* name;
        SceneLight light;
        Vector3f point;
        float radius;
        bool reaches;
        float weight;
    } cases[] = {
        // |(p - c) s| = 1 inside a radius of 2: d = 0, a = 1.5 capped at 1.
        {"inside the radius", PointAt(2.0f), {0, 0, 0}, 2.0f, true, 1.0f},
        {"beyond the radius", PointAt(2.0f), {0, 0, 0}, 0.0f, true, 0.5f},
        {"too far", PointAt(4.0f), {0, 0, 0}, 0.0f, false, 0.0f},
        {"colour weighs by luminance",
         PointAt(0.0f, {1.0f, 0.0f, 0.0f}),
         {0, 0, 0},
         0.0f,
         true,
         Luminance({1.0f, 0.0f, 0.0f})},
    };
    for (Case& c : cases) {
        LightCandidates list;
        // Weight does two things: it returns whether the light reaches, and it inserts a reaching
        // light into the list. A fresh list per case keeps the expected count at 0 or 1.
        EXPECT_EQ(PointLight::Weight(list, c.light, c.point, c.radius), c.reaches) << c.name;
        EXPECT_EQ(list.count, c.reaches ? 1 : 0) << c.name;
        if (c.reaches) {
            EXPECT_FLOAT_EQ(list.weights[0], c.weight) << c.name;
        }
    }
    // The spot sits exactly on the tested point, where a point light would get full weight, so
    // only its kind can be the cause of the refusal.
    SceneLight spot = PointAt(0.0f);
    spot.kind = 2;
    LightCandidates none;
    EXPECT_FALSE(PointLight::Weight(none, spot, {0, 0, 0}, 0.0f));

    // Five equal lights keep the first four met; a brighter one goes first
    // and pushes out the weakest.
    SceneLight lights[6];
    LightCandidates list;
    // Insert returns the slot taken, or -1 when the light is not kept. Equal weights stay in order
    // of arrival, so the fifth light finds four that are no weaker and is dropped.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list.Insert(&lights[i], 1.0f), i < 4 ? i : -1);
    EXPECT_EQ(list.Insert(&lights[5], 0.5f), -1);
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(list.lights[3], &lights[3]);
    // The weight 2 takes slot 0 and moves the others down one: lights 0, 1 and 2 now fill slots 1
    // to 3, and light 3 falls off the end.
    EXPECT_EQ(list.Insert(&lights[5], 2.0f), 0);
    EXPECT_EQ(list.lights[0], &lights[5]);
    EXPECT_EQ(list.lights[1], &lights[0]);
    EXPECT_EQ(list.lights[3], &lights[2]);
    // A list that is not yet full sorts the same way. Weights arriving as 1, 3, 2 end as 3, 2, 1,
    // so the first light moves from slot 0 to slot 2.
    LightCandidates two;
    two.Insert(&lights[0], 1.0f);
    EXPECT_EQ(two.Insert(&lights[1], 3.0f), 0);
    EXPECT_EQ(two.Insert(&lights[2], 2.0f), 1);
    EXPECT_EQ(two.lights[2], &lights[0]);
}

// The two zone pointers are mere markers with different values, so a test can tell which of the
// two lookups filled a record. Records keep addresses into the light vectors, so these must not
// grow between building a list and checking it.
class LitScene : public RenderScene {
public:
    std::vector<SceneLight> statics;
    std::vector<SceneLight> dynamics;
    uint32_t zoneMask = 1;
    LightProbe answer = {};
    int32_t samples = 0;
    std::vector<RenderInstance*> instances;
    const void* zone = reinterpret_cast<const void*>(0x100);
    const void* found = reinterpret_cast<const void*>(0x200);

    uint32_t CurrentZoneMask() override { return zoneMask; }
    const SceneLight* StaticLights(int32_t& count) override {
        count = int32_t(statics.size());
        return statics.data();
    }
    int32_t DynamicLightCount() override { return int32_t(dynamics.size()); }
    const SceneLight* DynamicLightAt(int32_t i) override { return &dynamics[i]; }
    void SampleLight(const LightProbeQuery&, LightProbe& out) override {
        // Counting the calls lets a test show that a sample was skipped, which the colours alone
        // could not prove when the answer has not changed.
        ++samples;
        out = answer;
    }
    int32_t InstanceCount() override { return int32_t(instances.size()); }
    RenderInstance* InstanceAt(int32_t i) override { return instances[i]; }
    const void* ZoneRecord(int32_t) override { return zone; }
    const void* FindZone(const Vector3d&) override { return found; }
};

// All lights that pass are close enough for full attenuation; even the one at x = 1 gives 1.5 -
// 0.5 = 1. Their colours of 2, 1 and 0.5 therefore decide the order, and the dynamic light comes
// first although the static ones are listed apart from it.
TEST_F(LightListTest, ViewChoosesLightsByZoneKindAndLimit) {
    LitScene scene;
    scene.statics = {PointAt(0.0f), PointAt(1.0f), PointAt(0.0f, {0.5f, 0.5f, 0.5f})};
    scene.statics[0].zoneMask = 2;  // another zone
    scene.dynamics = {PointAt(0.5f, {2.0f, 2.0f, 2.0f})};
    scene.dynamics.push_back(PointAt(0.0f));
    scene.dynamics.back().kind = 1;  // not a point light
    View view;
    view.scene = &scene;
    DrawParams record;
    view.CollectLights(record, {0, 0, 0}, 0.0f);
    ASSERT_EQ(record.lightCount, 3);
    EXPECT_EQ(record.lights[0], &scene.dynamics[0]);
    EXPECT_EQ(record.lights[1], &scene.statics[1]);
    EXPECT_EQ(record.lights[2], &scene.statics[2]);
    EXPECT_EQ(record.lights[3], nullptr);

    // The same record is used again without clearing it. With the static lights left out, only the
    // dynamic point light remains and the count drops from 3 to 1.
    record.flags = kDrawDynamicLightsOnly;
    view.CollectLights(record, {0, 0, 0}, 0.0f);
    EXPECT_EQ(record.lightCount, 1);
    record.flags = 0;
    // The limit keeps the strongest light rather than the first one met. Slot 1 held a static
    // light after the first call and must be null now, so that no stale pointer stays behind the
    // shorter count.
    view.maxLights = 1;
    view.CollectLights(record, {0, 0, 0}, 0.0f);
    EXPECT_EQ(record.lightCount, 1);
    EXPECT_EQ(record.lights[0], &scene.dynamics[0]);
    EXPECT_EQ(record.lights[1], nullptr);
}

TEST_F(LightListTest, AmbientSampleBlendsOneSixthAfterMoving) {
    LitScene scene;
    scene.answer.front = {0.6f, 0.0f, 0.0f};
    scene.answer.back = {0.0f, 0.3f, 0.0f};
    scene.answer.direction = {0.0f, 1.0f, 0.0f};
    View view;
    view.scene = &scene;
    DrawParams record;
    // The record has no valid sample yet, so the answer is taken whole, without blending against
    // the empty colours. That is why exact comparison works here.
    view.UpdateAmbientSample(record, {1.0f, 0.0f, 0.0f}, 0.0f);
    EXPECT_EQ(record.flags & kDrawSampleValid, kDrawSampleValid);
    EXPECT_EQ(record.sampleColour0[0], 0.6f);
    EXPECT_EQ(record.sampleDirection[1], 1.0f);

    scene.answer.front = {0.0f, 0.0f, 0.0f};
    scene.answer.direction = {1.0f, 0.0f, 0.0f};
    // The limit applies to the squared distance from the last sampled position, here 0.4 * 0.4. A
    // skipped call leaves that position at 1, so small moves add up: the next step to 1.5 counts
    // as 0.5, not 0.1.
    view.UpdateAmbientSample(record, {1.4f, 0.0f, 0.0f}, 0.0f);  // 0.16 < 0.2: kept
    EXPECT_EQ(scene.samples, 1);
    EXPECT_EQ(record.samplePosition[0], 1.0f);
    view.UpdateAmbientSample(record, {1.5f, 0.0f, 0.0f}, 0.0f);  // 0.25: blended
    EXPECT_EQ(scene.samples, 2);
    // Five sixths of the old value and one sixth of the new: 0.6 * 5/6 + 0 = 0.5.
    EXPECT_NEAR(record.sampleColour0[0], 0.6f * 5.0f / 6.0f, 1e-6f);
    EXPECT_NEAR(record.sampleColour1[1], 0.3f, 1e-6f);  // same answer: unchanged
    // The blend of the two directions is (1/6, 5/6, 0), which is parallel to (0.2, 1, 0). Dividing
    // by the length of the latter gives the expected unit vector.
    const float len = std::sqrt(1.0f + 0.04f);
    EXPECT_NEAR(record.sampleDirection[0], 0.2f / len, 1e-6f);
    EXPECT_NEAR(record.sampleDirection[1], 1.0f / len, 1e-6f);
    EXPECT_EQ(record.samplePosition[0], 1.5f);

    // A static record that already holds a valid sample is not sampled again, however far the
    // point moves.
    record.flags |= kDrawStatic;
    view.UpdateAmbientSample(record, {9.0f, 0.0f, 0.0f}, 0.0f);
    EXPECT_EQ(scene.samples, 2);
}

TEST_F(LightListTest, BuildDrawListsFillsRecordsMorphListsAndZones) {
    LitScene scene;
    scene.statics = {PointAt(0.0f)};
    scene.answer.front = {0.25f, 0.25f, 0.25f};

    // A model with its own record and morph weights.
    render_test::ModelBlock block(4096);
    runtime::ModelMesh* mesh = block.New<runtime::ModelMesh>();
    // Each entry is an index into the instance's morph targets, and the weights are looked up by
    // that same index, not by position in this list: the first entry, 2, must come out with weight
    // 0.75.
    int32_t* targets = block.New<int32_t>(3);
    targets[0] = 2;
    targets[1] = 0;
    targets[2] = 7;  // outside the model's table: skipped
    mesh->array16.count = 3;
    mesh->array16.items.Set(targets);
    block.Fill(mesh->attachPoints,
               std::vector<runtime::MeshAttachPoint>{{-1, {1.0f, 0.0f, 0.0f}, 0.5f, {0}}});
    runtime::ModelMorph morphs[3] = {};
    const float weights[3] = {0.5f, 0.25f, 0.75f};
    // The list lives inside this byte buffer, which must outlive it. Two entries are enough
    // because the index 7 is skipped.
    std::vector<uint8_t> listBytes(MorphList::Size(2));
    auto* list = reinterpret_cast<MorphList*>(listBytes.data());
    list->capacity = 2;
    PartRenderData morphPart;
    morphPart.mesh = mesh;
    morphPart.mask = 1;
    morphPart.morphList = list;
    RenderInstancePart morphEntry = {&morphPart, 0};
    DrawParams own;
    // Static but without a valid sample, so this record still gets its first ambient sample.
    own.flags = kDrawStatic;
    RenderInstance withRecord;
    withRecord.parts = &morphEntry;
    withRecord.partCount = 1;
    withRecord.morphWeights = weights;
    withRecord.morphTargets = morphs;
    withRecord.morphTargetCount = 3;
    withRecord.lightRecord = &own;

    // A model whose part owns its lighting, one hidden and one unlit.
    DrawParams partParams;
    PartRenderData lit;
    lit.mesh = mesh;
    lit.mask = 1;
    lit.flags = kPartOwnsDrawParams;
    lit.drawParams = &partParams;
    RenderInstancePart litEntry = {&lit, 0};
    RenderInstance perPart;
    perPart.parts = &litEntry;
    perPart.partCount = 1;
    perPart.scale = 2.0f;
    DrawParams hiddenParams;
    PartRenderData hiddenPart = lit;
    // The copied part would otherwise write to the visible part's record, and the checks could not
    // tell the two apart.
    hiddenPart.drawParams = &hiddenParams;
    RenderInstancePart hiddenEntry = {&hiddenPart, 0};
    RenderInstance hidden = perPart;
    hidden.parts = &hiddenEntry;
    hidden.hidden = 1;
    ModelPart attached;
    ModelPart* attachedList[] = {&attached};
    // This copy still points at the hidden model's part, so one untouched record proves that both
    // the hidden and the unlit model were passed over.
    RenderInstance unlit = hidden;
    unlit.hidden = 0;
    unlit.unlit = 1;
    unlit.renderParts = attachedList;
    unlit.renderPartCount = 1;
    RenderInstance withAttached = perPart;
    withAttached.parts = nullptr;
    withAttached.partCount = 0;
    withAttached.renderParts = attachedList;
    withAttached.renderPartCount = 1;
    scene.instances = {&withRecord, &perPart, &hidden, &unlit, &withAttached};

    // A lambda without captures can reach this counter because it is static. It is set to zero
    // again for runs that repeat the test in one process.
    static int updates = 0;
    updates = 0;
    ModelPartLighting::update = [](ModelPart&, const void*, View&) { ++updates; };
    View view;
    view.scene = &scene;
    view.BuildDrawLists();

    EXPECT_EQ(view.listsBuilt, 1);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->Entries()[0].morph, &morphs[2]);
    EXPECT_EQ(list->Entries()[0].weight, 0.75f);
    EXPECT_EQ(list->Entries()[1].morph, &morphs[0]);
    EXPECT_EQ(own.lightCount, 1);
    EXPECT_EQ(own.zone, scene.found);  // a static record looks its zone up
    EXPECT_EQ(own.flags & kDrawSampleValid, kDrawSampleValid);
    EXPECT_EQ(partParams.lightCount, 1);
    EXPECT_EQ(partParams.zone, scene.zone);
    // The point comes from the mesh's attach point at x = 1, and the instance's scale of 2 leaves
    // it there.
    EXPECT_EQ(partParams.samplePosition[0], 1.0f);
    EXPECT_EQ(partParams.sampleColour0[0], 0.25f);
    EXPECT_EQ(hiddenParams.lightCount, 0);
    EXPECT_EQ(hiddenParams.flags, 0u);
    EXPECT_EQ(updates, 1);  // the unlit model's attached part is not lit
    // One sample for the model with its own record and one for the part that owns its lighting.
    EXPECT_EQ(scene.samples, 2);
}

// Each record of a frame holds what weighing the scene's lights one by one
// for its point gives: zones, kinds, dynamic-only records, per-light terms
// and the view's limit, over random scenes.
TEST_F(LightListTest, FrameListsMatchWeighingEachLight) {
    // Terms that differ from light to light would expose values computed for one light and used
    // for another.
    SceneLightHooks::attenuationTerms = [](const SceneLight& light, float& a, float& b) {
        a = 1.0f + light.fogStart;
        b = light.fogEnd;
    };
    // The fixed seed repeats the same scenes on each run, so a reported round and record can be
    // found again.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> position(-8.0f, 8.0f), unit(0.05f, 1.0f);
    const auto randomLight = [&] {
        SceneLight light = PointAt(position(random), {unit(random), unit(random), unit(random)});
        light.position.y = position(random);
        light.inverseRadii[0] = unit(random) * 0.5f;
        light.fogStart = unit(random);
        light.fogEnd = unit(random);
        // The mask is 0, 1 or 2 and the scene's is 1 or 2, so a mask of 0 matches no zone.
        light.zoneMask = random() % 3;
        if (random() % 5 == 0) light.kind = 1;
        return light;
    };
    for (int round = 0; round < 20; ++round) {
        LitScene scene;
        scene.zoneMask = 1 + random() % 2;
        for (int i = int(random() % 12); i > 0; --i) scene.statics.push_back(randomLight());
        for (int i = int(random() % 6); i > 0; --i) scene.dynamics.push_back(randomLight());
        // Both vectors get their full size at once because the scene and the instances hold
        // addresses of their elements.
        std::vector<RenderInstance> instances(30);
        std::vector<DrawParams> records(instances.size());
        for (size_t i = 0; i < instances.size(); ++i) {
            instances[i].lightRecord = &records[i];
            instances[i].referencePoint = {position(random), position(random), position(random)};
            // A static record with a valid sample skips ambient sampling, which this test does not
            // check.
            records[i].flags = kDrawStatic | kDrawSampleValid;
            if (random() % 4 == 0) records[i].flags |= kDrawDynamicLightsOnly;
            scene.instances.push_back(&instances[i]);
        }
        View view;
        view.scene = &scene;
        view.maxLights = 1 + int32_t(random() % 4);
        view.BuildDrawLists();
        for (size_t i = 0; i < instances.size(); ++i) {
            const Vector3f& p = instances[i].referencePoint;
            // Static lights are weighed before dynamic ones, and only the static ones are filtered
            // by zone. The lights are passed by reference from the scene's vectors, so the
            // addresses can be compared directly.
            LightCandidates expected;
            if ((records[i].flags & kDrawDynamicLightsOnly) == 0) {
                for (const SceneLight& l : scene.statics) {
                    if ((l.zoneMask & scene.zoneMask) != 0)
                        PointLight::Weight(expected, l, p, 0.0f);
                }
            }
            for (const SceneLight& l : scene.dynamics) PointLight::Weight(expected, l, p, 0.0f);
            const int32_t n = std::min(expected.count, view.maxLights);
            ASSERT_EQ(records[i].lightCount, n) << "round " << round << " record " << i;
            // The loop runs over all slots, not just the first n, so leftovers behind the count
            // are caught too.
            for (int32_t k = 0; k < kDrawMaxLights; ++k) {
                EXPECT_EQ(records[i].lights[k], k < n ? expected.lights[k] : nullptr)
                    << "round " << round << " record " << i << " light " << k;
            }
        }
    }
}

}  // namespace
