// Model effects stepped by the models playing them: the clock, the opacity
// fade that finishes the effect, and the ray that measures the room in
// front of the entry, passing the model's own shapes by.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "effects/model_effect.h"
#include "geometry/light_scene.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/render/model_effect.h"
#include "support/model_scene_fake.h"

using namespace effects;

class ModelEffectTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m;
        m.joints = {{"root", -1, tools::kIdentity, 0}};
        Install({{"post", m}});
        scene_.useTree = true;
        model_ = ModelInstance::Create(&scene_, ElementIndex("post"));
        ASSERT_NE(model_, nullptr);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation = {0.0, 1.0, 0.0};
        model_->SetTransform(at, false);
    }
    void TearDown() override {
        parts_.clear();
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    // A box in the scene's tree between z0 and z1 in front of the model.
    void Box(float z0, float z1, void* owner) {
        TriMesh mesh;
        AppendBox(mesh, {-1.0f, 0.0f, z0}, {1.0f, 2.0f, z1});
        parts_.push_back(MakeTestPart(scene_.tree, mesh, owner));
    }

    test_support::FakeModelScene scene_;
    ModelInstance* model_ = nullptr;
    std::vector<std::unique_ptr<TestPart>> parts_;
};

TEST_F(ModelEffectTest, FreshEffectIsStoppedOpaqueWithItsDefaultRay) {
    effects::ModelEffect effect;
    EXPECT_EQ(effect.time, 2e20);
    EXPECT_EQ(effect.opacity.Value(), 1.0f);
    EXPECT_EQ(effect.rayDistance, 2.0f);
    EXPECT_EQ(effect.references, 0);
    effect.Play();
    EXPECT_EQ(effect.time, 0.0);
    effect.Stop();
    EXPECT_EQ(effect.time, 2e20);
    EXPECT_NE(effect.flags & kEffectStopped, 0u);
    effect.Play();
    EXPECT_EQ(effect.flags & kEffectStopped, 0u);
}

TEST_F(ModelEffectTest, RayFindsTheFirstShapeButNotTheModelsOwn) {
    Box(0.5f, 1.5f, model_);  // the model's own: passed by
    Box(3.0f, 4.0f, nullptr);
    struct Case {
        const char* name;
        uint32_t flags;
        float d;
        bool flat;  // the entry's link has no direction
        float distance;
    };
    const Case cases[] = {
        {"no ray", 0, 10.0f, false, 2.0f},
        {"hit within d", kEffectCastsRay, 10.0f, false, 3.0f},
        {"nothing within d", kEffectCastsRay, 2.5f, false, 2.5f},
        {"no direction", kEffectCastsRay, 10.0f, true, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* effect = new effects::ModelEffect();
        effect->flags = c.flags;
        effect->d = c.d;
        effect->Play();
        effect->AddReference();
        model_->InsertEffect(effect, nullptr);
        ASSERT_EQ(model_->effects.count, 1);
        model::ModelEffectEntry& entry = *model_->effects[0];
        EXPECT_EQ(entry.instance, model_);
        if (c.flat) entry.frame.axes.axisZ = {0.0, 0.0, 0.0};
        model_->UpdateEffects(0.25);
        EXPECT_NEAR(effect->rayDistance, c.distance, 1e-5);
        EXPECT_EQ(effect->time, 0.25);
        EXPECT_EQ(model_->renderState, nullptr);  // no fade: opacity untouched
        model_->ReleaseEffects();
        effect->Release();
    }
}

TEST_F(ModelEffectTest, OpacityFadeFinishesTheEffect) {
    auto* effect = new effects::ModelEffect();
    effect->SetAnimated();
    effect->opacity.from = 1.0f;
    effect->opacity.to = 0.0f;
    effect->opacity.time = 0.0;
    effect->opacity.target = 1.0;
    effect->Play();
    model_->InsertEffect(effect, nullptr);
    model_->UpdateEffects(0.5);
    ASSERT_NE(model_->renderState, nullptr);
    EXPECT_FLOAT_EQ(model_->renderState->opacity, 0.5f);
    EXPECT_EQ(effect->flags & kEffectFinished, 0u);
    EXPECT_EQ(model_->effects.count, 1);
    model_->UpdateEffects(0.75);
    EXPECT_EQ(model_->renderState->opacity, 0.0f);
    EXPECT_EQ(model_->effects.count, 0);  // finished: the entry went, and the effect with it
}
