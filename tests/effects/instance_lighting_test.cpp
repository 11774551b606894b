// The scene's baked lighting bound to writer-built models: light blocks
// linked where the scene data has them, the load-time probes and their
// filters, and lightmap slots from a package the package's own writer made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "effects/instance_lighting.h"
#include "effects/light_scene_fake.h"
#include "effects/lights/scene_light_state.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_flags.h"
#include "model/instance/model_instance.h"
#include "render/model_part.h"
#include "runtime/content/lightmap_package.h"

using namespace effects;

namespace {

// Two parts ("body", "lid") on meshes of one triangle each, drawn with one
// material of the given flags; the lid's mesh is also drawn by a third part.
tools::ModelDesc Crate(uint32_t materialFlags) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.parts = {{"body", 0, -1, 0}, {"lid", 1, -1, 0}, {"lid copy", 1, -1, 0}};
    tools::MeshDesc mesh;
    mesh.attachPoints = {{-1, {0, 1, 0}, 0.5f}};
    mesh.geometry.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.geometry.indices = {0, 1, 2};
    mesh.geometry.subsets = {{0, 3, 0}};
    // The two meshes are identical copies, so only their index tells them apart: "body" draws mesh
    // 0, while "lid" and "lid copy" both draw mesh 1.
    m.meshes = {mesh, mesh};
    m.materials = {{materialFlags, {1, 1, 1}, -1}};
    return m;
}

// A render state, when there is one, decides alone and the parts are not looked at. Without it,
// one part with a valid sample is enough, and parts with no render data or draw parameters are
// passed over.
bool Sampled(const ModelInstance& m) {
    if (m.renderState != nullptr) return (m.renderState->flags & render::kDrawSampleValid) != 0;
    bool any = false;
    for (const model::ModelPart* part : m.parts) {
        const render::PartRenderData* data = part->renderData;
        if (data == nullptr || data->drawParams == nullptr) continue;
        any = any || (data->drawParams->flags & render::kDrawSampleValid) != 0;
    }
    return any;
}

// Unlike Sampled, this clears the render state and the parts alike, so no flag from an earlier
// pass survives in the place Sampled does not read.
void ClearSamples(ModelInstance& m) {
    if (m.renderState != nullptr) m.renderState->flags &= ~render::kDrawSampleValid;
    for (model::ModelPart* part : m.parts)
        if (part->renderData != nullptr && part->renderData->drawParams != nullptr)
            part->renderData->drawParams->flags &= ~render::kDrawSampleValid;
}

}  // namespace

class InstanceLightingTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"plain", Crate(0)}, {"marked", Crate(1)}});
        state_.scene = &scene_;
        // The lightmap test writes its package below a folder of this same name, so the two must
        // stay equal.
        scene_.folder = "yard";
    }
    void TearDown() override {
        // The state is cleared while the models still exist, and the base fixture, which installed
        // their elements, goes last.
        state_.Clear();
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    ModelInstance* Make(const char* kind) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(kind));
        // An ASSERT cannot be used in a function that returns a value, so a failed creation
        // returns null and the tests assert on the pointers themselves.
        EXPECT_NE(m, nullptr);
        if (m != nullptr) {
            Transform3d at;
            at.SetScaledIdentity(1.0);
            // With an identity placement, heights in the model are also world heights, which the
            // probe positions checked later rely on.
            m->SetTransform(at, false);
        }
        return m;
    }

    test_support::LightSceneFake scene_;
    SceneLightState state_;
};

TEST_F(InstanceLightingTest, FilterBitsChooseTheInstancesSampled) {
    // A: a render state, per-part detail; B: marked material, parts own
    // their draw parameters; C: marked but hidden; D: a render state only.
    ModelInstance* a = Make("plain");
    ModelInstance* b = Make("marked");
    ModelInstance* c = Make("marked");
    ModelInstance* d = Make("plain");
    ASSERT_TRUE(a && b && c && d);
    a->SetOpacity(0.5f);
    d->SetOpacity(0.5f);
    a->flags |= model::kModelPerPartDetail;
    c->flags2 = 1;
    // These checks pin down what the table below assumes: B has no render state, so its samples
    // can only land in its parts' own draw parameters.
    ASSERT_EQ(b->renderState, nullptr);
    ASSERT_NE(b->parts[0]->renderData, nullptr);
    ASSERT_NE(b->parts[0]->renderData->flags & render::kPartOwnsDrawParams, 0u);

    struct Case {
        uint32_t filter;
        bool sampled[4];
    };
    // Filter bits narrow the choice together. A has per-part detail but no marked material and B
    // the reverse, so with both bits set neither passes; filter 0 leaves out nobody.
    const Case cases[] = {
        {0, {true, true, true, true}},
        {kSampleNone, {false, false, false, false}},
        {kSamplePerPartDetail, {true, false, false, false}},
        {kSampleMarkedShown, {false, true, false, false}},
        {kSampleMarkedShown | kSamplePerPartDetail, {false, false, false, false}},
    };
    ModelInstance* models[] = {a, b, c, d};
    for (const Case& k : cases) {
        // The sample flags stay set between passes, so without this the first case, which samples
        // all four, would make every later one look sampled too.
        for (ModelInstance* m : models) ClearSamples(*m);
        SampleInstanceLighting(state_, k.filter);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Sampled(*models[i]), k.sampled[i]) << "filter " << k.filter << " model " << i;
    }
    // The render state's probe sits at the reference point; a part's at its
    // first attach point.
    EXPECT_EQ(a->renderState->samplePosition[1], 0.0f);
    // The attach point of the crate's meshes is at height 1, against 0 for the reference point, so
    // the height shows which of the two was used.
    EXPECT_EQ(b->parts[0]->renderData->drawParams->samplePosition[1], 1.0f);
}

TEST_F(InstanceLightingTest, LightBlocksLinkOnlyWhereTheSceneHasThem) {
    ModelInstance* first = Make("plain");
    ModelInstance* second = Make("plain");
    ModelInstance* skipped = Make("plain");
    ASSERT_TRUE(first && second && skipped);
    // This model is given a light block below as well, so only the flag can be what keeps it from
    // being linked.
    skipped->flags |= model::kModelAllPartsVisible;
    // One empty entry per mesh: nothing to copy, but the meshes are marked.
    const RelArray<uint8_t> perMesh[2] = {{0, {0}}, {0, {0}}};
    // The blocks stand in the order the models were created: the second has none, the third has
    // one that must be ignored.
    scene_.lightBlocks = {perMesh, nullptr, perMesh};
    LinkInstanceLighting(state_);
    for (const auto& [m, linked] : {std::pair{first, true}, {second, false}, {skipped, false}}) {
        for (const model::ModelPart* part : m->parts) {
            ASSERT_NE(part->renderData, nullptr);
            // Comparing with the expected value, not just testing for set bits, also proves that
            // the unlinked models' parts stay unmarked.
            EXPECT_EQ((part->renderData->flags & render::kPartLit) != 0, linked);
            EXPECT_EQ((part->renderData->drawParams->flags & render::kDrawDynamicLightsOnly) != 0,
                      linked);
        }
        EXPECT_TRUE(Sampled(*m));  // every instance is sampled afterwards
    }
}

TEST_F(InstanceLightingTest, LightmapsBindTheRecordedSlotsByMeshName) {
    ModelInstance* placed = Make("plain");
    ModelInstance* other = Make("plain");
    ModelInstance* runtime = Make("plain");
    ASSERT_TRUE(placed && other && runtime);
    // The first word is the low half of the recorded id and the second the high half: 3 and 7 make
    // 0x0000000700000003. The other model has them swapped, so mixing up the halves would bind the
    // wrong record.
    placed->saveWords[0] = 3;
    placed->saveWords[1] = 7;
    other->saveWords[0] = 7;
    other->saveWords[1] = 3;
    // A slot that no record uses, so a mesh left alone (42) can be told from one that was bound.
    for (ModelInstance* m : {placed, other, runtime}) m->block->meshes[1].SetLightmapSlot(42);

    {
        // The package lives only in this block, so what is bound afterwards must have come from
        // the saved file.
        LightmapPackage package;
        auto* texels = static_cast<uint8_t*>(std::malloc(16));
        std::memset(texels, 0, 16);
        package.AddElement(String::FromCString("lm0"), texels, 16);
        package.entries.Add(LightmapEntry{0, 2, 2, {}, 0, 0.0});
        // Records: the placed model's id twice (the first counts), then the
        // other's, which names the lid's mesh only.
        struct Record {
            uint64_t id;
            std::vector<std::pair<const char*, uint32_t>> meshes;
        };
        // The lid is listed before the body although its mesh comes second, so binding by position
        // would swap 5 and 9. The name "wheel" matches no mesh and must do no harm.
        const Record records[] = {{0x0000000700000003ull, {{"lid", 5}, {"body", 9}}},
                                  {0x0000000700000003ull, {{"body", 1}, {"lid", 1}}},
                                  {0x0000000300000007ull, {{"lid", 6}, {"wheel", 2}}}};
        for (const Record& r : records) {
            // Grow returns the index of the added element, and placement new constructs the
            // instance there before its own arrays are filled.
            auto* instance = new (&package.instances[package.instances.Grow(1)]) LightmapInstance();
            instance->instanceId = r.id;
            for (const auto& [name, slot] : r.meshes) {
                // Names and slots are parallel arrays, so both must grow together for a name's
                // index to find its slot.
                instance->meshNames.Add(String::FromCString(name));
                instance->meshLightmaps.Add(slot);
            }
        }
        auto* group = new (&package.groups[package.groups.Grow(1)]) LightmapGroup();
        group->name = String::FromCString("day");
        group->entryIndices.Add(0);
        package.slotCount = 1;
        ASSERT_TRUE(folder_.Write("script/scenes/yard/lightmaps.t001", ""));
        ASSERT_TRUE(package.Save(
            Path(("C:" + folder_.path() + "/script/scenes/yard/lightmaps.t001").c_str()), 42));
    }
    LoadLightmaps(state_);
    ASSERT_NE(state_.lightmaps, nullptr);
    // The repeated id is kept as a record of its own; it merely loses to the earlier one when the
    // slots are bound.
    EXPECT_EQ(state_.lightmaps->instances.count, 3);
    EXPECT_EQ(placed->block->meshes[0].LightmapSlot(), 9);
    EXPECT_EQ(placed->block->meshes[1].LightmapSlot(), 5);
    EXPECT_EQ(other->block->meshes[0].LightmapSlot(), 0);  // "body" not listed: kept
    EXPECT_EQ(other->block->meshes[1].LightmapSlot(), 6);
    EXPECT_EQ(runtime->block->meshes[1].LightmapSlot(), 42);  // id -1, -1: none
    // The test enables no group itself, so loading alone must have enabled "day".
    ASSERT_EQ(state_.lightmaps->enabledGroups.count, 1);
    EXPECT_EQ(state_.lightmaps->enabledGroups[0], 0u);

    // A model added later is bound on its own.
    ModelInstance* later = Make("plain");
    ASSERT_NE(later, nullptr);
    // These are the other model's words, giving id 0x0000000300000007 and therefore slot 6 for the
    // lid. The model missed the pass made by LoadLightmaps, so it needs its own call.
    later->saveWords[0] = 7;
    later->saveWords[1] = 3;
    BindLightmaps(state_, *later);
    EXPECT_EQ(later->block->meshes[1].LightmapSlot(), 6);
}

TEST_F(InstanceLightingTest, MissingLightmapFileBindsNothing) {
    ModelInstance* placed = Make("plain");
    ASSERT_NE(placed, nullptr);
    placed->saveWords[0] = 3;
    placed->saveWords[1] = 7;
    // A nonzero slot, so that a reset to 0 would be noticed as well as a wrong binding.
    placed->block->meshes[0].SetLightmapSlot(4);
    LoadLightmaps(state_);
    // Even without a file the state gets a lightmap object, just an empty one.
    ASSERT_NE(state_.lightmaps, nullptr);
    EXPECT_EQ(state_.lightmaps->instances.count, 0);
    EXPECT_EQ(state_.lightmaps->enabledGroups.count, 0);
    EXPECT_EQ(placed->block->meshes[0].LightmapSlot(), 4);
}
