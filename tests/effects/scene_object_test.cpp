// The scene's registration with a headless render device through a device
// loss: the mesh sets' buffers go and come back, the lights' occlusion
// queries are forgotten, and the instances' textures are bound again.
#include <gtest/gtest.h>

#include <vector>

#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_object.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "render/image_package_fake.h"
#include "render/mesh_resource.h"
#include "render/render_device_test_support.h"
#include "render/texture_combo.h"
#include "support/model_scene_fake.h"

using namespace effects;
namespace gpu = platform::gpu;

namespace {

// The smallest model that still has a texture slot to bind to: one root joint (parent -1) and one
// default slot.
tools::ModelDesc TexturedModel() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.textureSlots = {tools::TextureSlotDesc{}};
    return m;
}

// Joins a model library and a render device in one fixture. The state, the scene and the build
// counter belong to the test object, whose address is handed to the mesh sets as their owner.
class SceneObjectTest : public ModelFixture, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"crate", TexturedModel()}});
        Start();
        state_.scene = &scene_;
    }
    // Runs from the users down to what they use: the render object goes before the state it was
    // created for, then the mesh sets and instances go, and the device closes only after the
    // buffers' holders are gone.
    void TearDown() override {
        delete state_.renderObject;
        state_.renderObject = nullptr;
        state_.Clear();
        for (MeshGpuBuffers* set : state_.meshSets) delete set;
        state_.meshSets.clear();
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        device.Close();
        ModelFixture::TearDown();
    }

    // A mesh set whose build makes one small vertex buffer and counts.
    static void Build(void* owner, MeshResource& resource) {
        // The owner is the test itself, passed as an untyped pointer when the set was made, so the
        // cast is only valid for sets created with this.
        auto* test = static_cast<SceneObjectTest*>(owner);
        ++test->builds_;
        test->device.device->CreateVertexBuffer(64, gpu::kUsageWriteOnly, 0, gpu::Pool::Default,
                                                &resource.vertexBuffer);
    }

    test_support::FakeModelScene scene_;
    SceneLightState state_;
    int builds_ = 0;
};

}  // namespace

TEST_F(SceneObjectTest, DeviceLossReleasesBuffersAndQueriesAndReappliesTextures) {
    auto* set = new MeshGpuBuffers(&SceneObjectTest::Build, this);
    state_.meshSets.Add(set);
    // Grow gives the index of the first of the two new elements, and placement new constructs a
    // light in each before anything reads them.
    const int at = state_.lights.Grow(2);
    for (int i = 0; i < 2; ++i) new (&state_.lights[at + i]) SceneLight();
    // Only the address of this int is used, as a query handle. The loss must therefore forget the
    // pointer and not try to release it.
    int query = 0;
    ASSERT_NE(Element("crate"), nullptr);
    ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex("crate"));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->Block(), nullptr) << Logged();
    scene_.placed.Add(model);
    ASSERT_TRUE(device.CheckAndRestore());
    // An image bound to the instance's texture slot at run time.
    TextureOverride binding;
    binding.combo = new TextureCombo(device);
    device.AddObject(binding.combo);
    const std::string tga = render_test::PatternTga(4, 4, 7);
    binding.combo->SetSource(reinterpret_cast<const uint8_t*>(tga.data()), tga.size());
    // Add returns the new entry's index, so a negative result means it was not stored.
    ASSERT_GE(model->textureOverrides.Add(binding), 0);
    model->ReapplyTextures();
    // Held by reference through the loss and the recovery, so the later checks read the instance's
    // live slot and not a copy.
    TextureSlot& slot = model->Block()->textureSlots[0];
    ASSERT_NE(slot.texture, 0u);
    CreateRenderObject(state_, device);
    ASSERT_NE(state_.renderObject, nullptr);
    SceneObject* object = state_.renderObject;
    // A second call must keep the first object. The build count of 1 below also shows that it did
    // not make the mesh buffers again.
    CreateRenderObject(state_, device);
    EXPECT_EQ(state_.renderObject, object);  // once per scene
    EXPECT_EQ(builds_, 1);
    EXPECT_NE(set->resource.vertexBuffer, nullptr);

    for (SceneLight& light : state_.lights) light.occlusionQuery = &query;
    // With the fault raised, the check reports failure and the resources are let go. The fault is
    // cleared before the next check so that the device can come back.
    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    gpu::TestFaults().deviceLost = false;
    EXPECT_EQ(set->resource.vertexBuffer, nullptr);
    for (const SceneLight& light : state_.lights) EXPECT_EQ(light.occlusionQuery, nullptr);
    // The slot is emptied by hand; otherwise the old handle would still be there and the check
    // after recovery would pass without any rebinding.
    slot.texture = 0;

    ASSERT_TRUE(device.CheckAndRestore());
    // One build from the start and one from the recovery.
    EXPECT_EQ(builds_, 2);
    EXPECT_NE(set->resource.vertexBuffer, nullptr);
    // The placed list's instance had its texture bound again.
    EXPECT_EQ(slot.texture, model->textureOverrides[0].handle.handle);
    EXPECT_NE(slot.texture, 0u);
}
