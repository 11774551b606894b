// What every effect pass shares, against a recording device: clamped image
// binding, constants skipped without a register, the reset at a pass's end,
// and the renderer reaching the installed passes.
#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "effects/light_state_fixture.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/shadow_slots.h"
#include "effects/passes/effect_pass_states.h"
#include "effects/passes/effect_passes.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "support/recording_device.h"

using namespace effects;

namespace {

namespace gpu = platform::gpu;

// Joins a recording device to the renderer's device, so helpers that take either one write into
// the same recorder. The tests then read the recorded textures, sampler states, constants and
// shaders instead of drawn pixels.
class EffectPassStates : public ::testing::Test {
protected:
    EffectPassStates() { owner.device = &recorder; }
    // The recorder belongs to the fixture and not to owner, so the pointer is taken back before
    // the members are destroyed, owner first and the recorder after it.
    ~EffectPassStates() override { owner.device = nullptr; }

    // The last value the stage's sampler state was set to, -1 when never.
    int64_t Sampler(uint32_t stage, gpu::SamplerState state) const {
        // The 64-bit result keeps -1 apart from any unsigned 32-bit state value.
        int64_t value = -1;
        for (const auto& call : recorder.samplerStates)
            if (call.sampler == stage && call.state == state) value = call.value;
        return value;
    }

    render_test::PassRecordingDevice recorder;
    render::dx9::Device owner;
};

TEST_F(EffectPassStates, ClampedTextureBindsTheImageOrNothingClampedLinearWithoutMips) {
    // The address of a local int serves as the texture, since the test only compares the pointer
    // with what was bound.
    int textureObject = 0;
    auto* texture = reinterpret_cast<gpu::BaseTexture*>(&textureObject);
    TextureHandle handle;
    handle.texture = texture;
    imagePackage::ImageRecord withTexture, withoutHandle;
    withTexture.handle = &handle;
    struct Case {
        const char* name;
        const imagePackage::ImageRecord* image;
        gpu::BaseTexture* bound;
    };
    const Case cases[] = {{"image with a texture", &withTexture, texture},
                          {"image without one", &withoutHandle, nullptr},
                          {"no image", nullptr, nullptr}};
    // Each case takes the next stage. The recorded sampler calls are not cleared between cases, so
    // on a shared stage an earlier case could satisfy a later one's checks.
    uint32_t stage = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Something else was bound there before.
        recorder.textures[stage] = texture;
        BindClampedTexture(owner, stage, c.image);
        // The stage was filled just before, so a null here shows that the bind cleared it and did
        // not simply skip the missing image.
        EXPECT_EQ(recorder.textures[stage], c.bound);
        const uint32_t clamp = uint32_t(gpu::TextureAddress::Clamp);
        const uint32_t linear = uint32_t(gpu::TextureFilter::Linear);
        // These hold for the cases without a texture too: the sampler states are set even when
        // nothing is bound.
        EXPECT_EQ(Sampler(stage, gpu::SamplerState::AddressU), clamp);
        EXPECT_EQ(Sampler(stage, gpu::SamplerState::AddressV), clamp);
        EXPECT_EQ(Sampler(stage, gpu::SamplerState::MinFilter), linear);
        EXPECT_EQ(Sampler(stage, gpu::SamplerState::MagFilter), linear);
        EXPECT_EQ(Sampler(stage, gpu::SamplerState::MipFilter), uint32_t(gpu::TextureFilter::None));
        ++stage;
    }
}

TEST_F(EffectPassStates, ConstantsWithoutARegisterAreSkipped) {
    const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        ConstantStage stage;
        int32_t reg;
        uint32_t count;
    };
    // Register 4 with count 2 must fill registers 4 and 5 with {1, 2, 3, 4} and {5, 6, 7, 8}.
    // Register 0 is a real register, so only a negative one may be skipped.
    const Case cases[] = {{ConstantStage::Vertex, 4, 2},
                          {ConstantStage::Pixel, 0, 1},
                          {ConstantStage::Vertex, -1, 2},
                          {ConstantStage::Pixel, -1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        recorder.vertexConstants.clear();
        recorder.pixelConstants.clear();
        SetEffectConstant(recorder, c.stage, c.reg, values, c.count);
        // The stage's own constants are checked against the values, and the other stage's must
        // stay empty, so a write to the wrong stage fails.
        auto& written =
            c.stage == ConstantStage::Vertex ? recorder.vertexConstants : recorder.pixelConstants;
        auto& untouched =
            c.stage == ConstantStage::Vertex ? recorder.pixelConstants : recorder.vertexConstants;
        EXPECT_TRUE(untouched.empty());
        if (c.reg < 0) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        // A size equal to the count also rules out writes to registers beyond the asked range.
        ASSERT_EQ(written.size(), c.count);
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(written[uint32_t(c.reg) + i],
                      std::vector<float>(values + 4 * i, values + 4 * i + 4));
    }
}

TEST_F(EffectPassStates, PassEndUnbindsShadersAndItsStages) {
    int object = 0;
    recorder.vertexShader = reinterpret_cast<gpu::VertexShader*>(&object);
    recorder.pixelShader = reinterpret_cast<gpu::PixelShader*>(&object);
    // Four stages are filled but the reset is asked for three, so stage 3 shows that it stops at
    // its count.
    for (uint32_t stage = 0; stage < 4; ++stage)
        recorder.textures[stage] = reinterpret_cast<gpu::BaseTexture*>(&object);
    ResetEffectPass(recorder, 3);
    EXPECT_EQ(recorder.vertexShader, nullptr);
    EXPECT_EQ(recorder.pixelShader, nullptr);
    for (uint32_t stage = 0; stage < 3; ++stage) EXPECT_EQ(recorder.textures[stage], nullptr);
    EXPECT_NE(recorder.textures[3], nullptr);
}

// The view's light update hands the allocation to the view's scene: its
// records follow the slots, and each shadowed light names the record of
// its first slot (what the renderer reads), not the allocation's entry.
TEST_F(EffectPassStates, ViewLightUpdateFillsTheSceneSlots) {
    const uint8_t savedShadows = render::FrameOptions.shadows;
    render::FrameOptions.shadows = 1;
    EffectPasses passes;
    RenderScene scene;
    SceneLightState state;
    // Cascades asked for, -1 for a light that casts no shadow.
    const int32_t cascades[] = {2, 1, -1};
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t at = state.lights.Grow(1);
        ASSERT_GE(at, 0);
        // Grow gives an index to storage, so the light is built in place there and starts from its
        // default values.
        SceneLight& l = *new (&state.lights[at]) SceneLight();
        l.kind = kLightKindPoint;
        // The lights stand 5, 10 and 15 units in front of the eye, along the -Z it looks down.
        l.position = {0.0f, 0.0f, -5.0f * float(i + 1)};
        l.direction = {0.0f, 0.0f, -1.0f};
        l.up = {1.0f, 0.0f, 0.0f};
        l.fogStart = 1.0f;
        l.fogEnd = 10.0f;
        l.zoneMask = ~0u;
        l.shadowRanges = cascades[i];
        if (cascades[i] > 0) l.flags = kLightCastsShadow;
    }
    render::Camera eye = EyeLooking({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    View view;
    view.scene = &scene;
    view.camera = &eye;
    // UpdateViewLights is given only the view, so the lights must be attached to the view's scene
    // before it runs.
    ASSERT_TRUE(passes.Attach(&scene, &state));
    passes.UpdateViewLights(owner, view);

    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SceneLight& l = state.lights[i];
        if (cascades[i] < 0) {
            EXPECT_EQ(l.shadowSlot, nullptr);
            continue;
        }
        const auto* record = static_cast<const render::ShadowSlot*>(l.shadowSlot);
        ASSERT_NE(record, nullptr);
        // The record's distance from the start of the scene's array is its index, checked against
        // both ends before neighbouring records are read.
        const ptrdiff_t first = record - scene.shadowSlots;
        ASSERT_GE(first, 0);
        ASSERT_LT(first, render::kShadowSlotCount);
        EXPECT_EQ(record->light, &l);
        EXPECT_EQ(record->cascade, 0);
        EXPECT_NE(record->definition, nullptr);
        // The record before must belong to another light or to none, or this one would not be the
        // light's first.
        if (first > 0) {
            EXPECT_NE(scene.shadowSlots[first - 1].light, &l);
        }
        // For the light that asked for 2 cascades, exactly 2 slots may name it, and the loop below
        // finds them side by side as cascades 0 and 1.
        int32_t slots = 0;
        for (const render::ShadowSlot& s : scene.shadowSlots) slots += s.light == &l;
        EXPECT_EQ(slots, cascades[i]);
        for (int32_t c = 0; c < cascades[i]; ++c) {
            EXPECT_EQ(record[c].cascade, c);
        }
    }
    // passes was declared first and so is destroyed last. Detaching drops the pairing while the
    // scene and the state still exist.
    passes.Attach(&scene, nullptr);
    render::FrameOptions.shadows = savedShadows;
}

TEST(EffectPasses, ViewsFindTheStateTheirSceneWasAttachedWith) {
    EffectPasses passes;
    RenderScene first, second;
    SceneLightState lightsA, lightsB;
    SceneLightState* a = &lightsA;
    SceneLightState* b = &lightsB;
    View view;
    view.scene = &first;
    EXPECT_EQ(passes.StateOf(view), nullptr);
    ASSERT_TRUE(passes.Attach(&first, a));
    ASSERT_TRUE(passes.Attach(&second, b));
    EXPECT_EQ(passes.StateOf(view), a);
    // Attaching a scene again replaces its state, and one state may serve two scenes: b now
    // belongs to both.
    ASSERT_TRUE(passes.Attach(&first, b));
    EXPECT_EQ(passes.StateOf(view), b);
    ASSERT_TRUE(passes.Attach(&first, nullptr));
    EXPECT_EQ(passes.StateOf(view), nullptr);
    // Detaching the first scene must leave b with the second.
    view.scene = &second;
    EXPECT_EQ(passes.StateOf(view), b);

    InstallEffectPasses();
    EXPECT_EQ(&TheSceneEffects(), &TheEffectPasses());
    // The installed passes are reached through a global, so they are taken out again for the tests
    // that follow in this process.
    InstallSceneEffects(nullptr);
}

}  // namespace
