// The pieces of the stand-in scene's look on the demo's data: the fog the
// views sample from the scene's area light editor, the self-lit sign, the
// glass box and the arm bent through its evaluator and skinned on the GPU.
#include <cmath>

#include <gtest/gtest.h>

#include "demo/demo_look.h"
#include "demo/stand_in_fixture.h"
#include "render/mesh_instance_renderer.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// The fog record at any eye is the demo table's "areaLight\demo" entry:
// colour 0x87A8CC times intensity 1, start 8, end 45, opacity 0.75.
TEST_F(StandInSceneTest, FogComesFromTheSceneAreaLightEditor) {
    ASSERT_TRUE(scene.Load());
    ASSERT_NE(scene.fogZones, nullptr);
    for (const Vector3f eye : {Vector3f{0.0f, 0.0f, 0.0f}, Vector3f{-5.0f, -7.0f, 4.5f}}) {
        SceneLight fog;
        scene.SampleFog(eye, fog);
        EXPECT_FLOAT_EQ(fog.colour.x, 0x87 / 255.0f);
        EXPECT_FLOAT_EQ(fog.colour.y, 0xA8 / 255.0f);
        EXPECT_FLOAT_EQ(fog.colour.z, 0xCC / 255.0f);
        EXPECT_FLOAT_EQ(fog.fogStart, 8.0f);
        EXPECT_FLOAT_EQ(fog.fogEnd, 45.0f);
        EXPECT_FLOAT_EQ(fog.fogOpacity, 0.75f);
    }
    EXPECT_EQ(scene.skyModelCount, 1);
    EXPECT_FLOAT_EQ(scene.skyDistance, kSkyDistance);
}

// The sign's board shines whatever the light and whatever the exposure;
// the glass box's glass is drawn blended over what lies behind it, its
// base opaque.
TEST_F(StandInSceneTest, SignShinesAndGlassBlends) {
    ImageBuffer image;
    // The white self-lit board stays white through the final pass's levels
    // at exposure 1 and at the exposure the lit scene adapts to (its probe
    // settles on the bright limit 2: 0.6 x 0.5 / 2), where a glow scaled by
    // the exposure would leave the board dark grey.
    for (const float exposure : {1.0f, 0.15f}) {
        MainViewParams.exposureOverride.Set(exposure);
        ASSERT_TRUE(DrawFrames(2, &image));
        Camera& camera = *scene.GetCamera();
        const DemoInstance* sign = scene.FindInstance(kSignModel);
        ASSERT_NE(sign, nullptr);
        const Vector3d s = sign->Pose().translation;
        int board[3];
        // The board's middle, just in front of its face.
        PixelAt(image, camera, {s.x, s.y - 0.06, s.z + 1.8}, board);
        for (int k = 0; k < 3; ++k) EXPECT_GE(board[k], 240) << k << " at " << exposure;
        image.Free();
    }
    const DemoInstance* glass = scene.FindInstance(kGlassModel);
    ASSERT_NE(glass, nullptr);

    const struct {
        int32_t part;
        int32_t blendKind;
    } kCases[] = {{0, BlendState::kNoBlend}, {1, BlendState::kAlphaBlend}};
    ASSERT_EQ(glass->instance.partCount, 2);
    for (const auto& c : kCases) {
        const PartRenderData* part = glass->instance.parts[c.part].part;
        const auto* m = part->mesh->subsets[0].material.Get<const MaterialRecord>();
        ASSERT_NE(m, nullptr);
        BlendState blend;
        blend.FromMaterial(
            {false, MaterialFields::Kind(*m), m->flags, MaterialFields::Opacity(*m)});
        EXPECT_EQ(blend.blendKind, c.blendKind) << c.part;
    }
}

// The arm's joints follow the swing: at every frame the hand's skinning
// axes are the placement's axes turned about the model's z by
// (0.6 + 0.4) sin(2 pi t / 4), and its mesh is drawn from a skinned layout
// of the shared buffers.
TEST_F(StandInSceneTest, ArmBendsThroughItsJointOverrides) {
    ImageBuffer image;
    ASSERT_TRUE(DrawFrames(1, &image));
    image.Free();
    DemoInstance* arm = scene.FindInstance(kArmModel);
    ASSERT_NE(arm, nullptr);
    ASSERT_EQ(arm->JointCount(), 3);
    const PartRenderData* part = arm->instance.parts[0].part;
    ASSERT_NE(part->mesh, nullptr);
    EXPECT_TRUE(part->mesh->HasSkin());
    const MeshPlacement* placement = part->mesh->Placement();
    ASSERT_NE(placement, nullptr);
    EXPECT_NE(placement->bufferIndex, -1);
    const auto* material = part->mesh->subsets[0].material.Get<const MaterialRecord>();
    ASSERT_NE(material, nullptr);
    EXPECT_NE(material->flags & kMaterialSkinned, 0u);

    const Basis3d& base = arm->Pose().axes;
    for (const int32_t frames : {15, 30}) {
        for (int32_t i = 0; i < frames; ++i) scene.Step();
        const double a = 1.0 * std::sin(2.0 * 3.14159265358979 * scene.Time() / 4.0);
        const double c = std::cos(a), sn = std::sin(a);
        // Column k of the hand's axes: base x (c, s, 0), base y (-s, c, 0), base z.
        const Vector3d expected[3] = {
            {base.axisX.x * c + base.axisY.x * sn, base.axisX.y * c + base.axisY.y * sn,
             base.axisX.z * c + base.axisY.z * sn},
            {-base.axisX.x * sn + base.axisY.x * c, -base.axisX.y * sn + base.axisY.y * c,
             -base.axisX.z * sn + base.axisY.z * c},
            base.axisZ};
        const Transform34f& hand = part->bones[2];
        const Vector3f* axes[3] = {&hand.axes.axisX, &hand.axes.axisY, &hand.axes.axisZ};
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(axes[k]->x, expected[k].x, 1e-5) << frames << " " << k;
            EXPECT_NEAR(axes[k]->y, expected[k].y, 1e-5) << frames << " " << k;
            EXPECT_NEAR(axes[k]->z, expected[k].z, 1e-5) << frames << " " << k;
        }
    }
}

#endif

}  // namespace
