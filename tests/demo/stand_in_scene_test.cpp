// The stand-in scene drawn headless through the whole frame on the demo's
// data: what the frame shows where the camera sees the crate, its shadow,
// the lit floor and the sky, and the exposure probe's view.
#include <algorithm>
#include <vector>

#include "demo/stand_in_fixture.h"
#include "effects/scene_effect.h"
#include "render/render_handler.h"

namespace {

#ifdef DEMO_DATA_FOLDER

constexpr float kTestExposure = 0.5f;

// The final pass's levels of the scene's "bloom\demo" on a colour (R, G,
// B): black point gamma0 0.02, white point 1, exponent 1, then saturation
// 0.95 towards the luminance.
void DemoLevels(const double (&in)[3], double (&out)[3]) {
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = std::clamp((in[k] - 0.02) / 0.98, 0.0, 1.0);
    const double luminance = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
    for (int k = 0; k < 3; ++k) out[k] = luminance + 0.95 * (c[k] - luminance);
}

TEST_F(StandInSceneTest, DrawsTheFloorTheCrateAndItsShadow) {
    ImageBuffer image;
    // A fixed exposure: what the probe measures (the sky, the sign) must
    // not decide how bright the lit floor is.
    MainViewParams.exposureOverride.Set(kTestExposure);
    ASSERT_TRUE(DrawFrames(2, &image));
    ASSERT_TRUE(scene.Loaded());
    ASSERT_EQ(image.width, int32_t(screenSize[0]));
    Camera& camera = *scene.GetCamera();
    int crate[3], lit[3], shadowed[3];
    PixelAt(image, camera, {0.0, 0.0, 0.5}, crate);
    // The light shines from (3, -2.5, 7): the crate's shadow falls on the
    // other side, towards (-x, +y). Both floor points lie on dark tiles.
    PixelAt(image, camera, {-0.9, 0.8, 0.0}, shadowed);
    PixelAt(image, camera, {1.5, -2.0, 0.0}, lit);
    // The top of the frame shows the sky dome: its vertex colour (red 0.53,
    // green 0.66, blue 0.8 of its material) in the sky's exposure (the
    // view's, times "exposureSky", 1 when the bloom leaves it unset),
    // levelled by the final pass.
    const uint8_t* sky = image.Pixel(image.width / 2, 8);
    const double skyColour[3] = {0.53 * kTestExposure, 0.66 * kTestExposure, 0.8 * kTestExposure};
    double levelled[3];
    DemoLevels(skyColour, levelled);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(sky[2 - k], levelled[k] * 255.0, 2.0) << k;  // B, G, R
        EXPECT_GT(lit[k], shadowed[k] + 40) << k;
    }
    // The wood is redder than it is blue.
    EXPECT_GT(crate[2], crate[0] + 40);
    image.Free();
}

// An item of the scene's effect list with a bloom editor joins the view's
// post parameters after the scene's own bloom, with its weight.
TEST_F(StandInSceneTest, EffectItemsJoinTheViewsBloom) {
    ImageBuffer image;
    ASSERT_TRUE(DrawFrames(1, &image));
    image.Free();
    ASSERT_TRUE(scene.Loaded());
    BloomEditor rage;
    rage.params.exposure.Set(4.0f);
    effects::SceneEffectBlock item;
    item.bloom = &rage;
    item.screenSpace = 1;
    item.bloomWeight = 0.5f;
    ASSERT_GE(scene.lightState.effectBlocks.Add(&item), 0);
    View view;
    view.scene = &scene;
    ViewSetup::Prepare(view);
    scene.lightState.effectBlocks.count -= 1;
    PostEffectParams want;
    if (const BloomEditor* own = scene.Bloom()) want.Blend(own->params, own->weight);
    want.Blend(rage.params, 0.5f);
    ASSERT_TRUE(view.post.params.exposure.IsSet());
    EXPECT_FLOAT_EQ(view.post.params.exposure.value, want.exposure.value);
    EXPECT_NE(view.post.params.exposure.value, 0.0f);
}

// Notes at each opaque stage whether the view draws into the exposure probe.
class ProbeWatch : public render::Handler {
public:
    explicit ProbeWatch(std::vector<int>* seen) : seen_(seen) {}
    void Render(dx9::Device&, View& view, int32_t stage) override {
        if (stage == 0) seen_->push_back(view.probe);
    }

private:
    std::vector<int>* seen_;
};

// A frame that measures the scene afresh draws it twice into the probe,
// its view marked as the probe's (which turns refraction off), then once
// into the frame, unmarked.
TEST_F(StandInSceneTest, TheExposureProbeMarksItsView) {
    ASSERT_TRUE(scene.Load());
    std::vector<int> seen;
    ASSERT_TRUE(scene.handlers.Append(new ProbeWatch(&seen)));
    MainViewParams.resetAdaptation = 1;
    ImageBuffer image;
    EXPECT_TRUE(DrawFrames(1, &image));
    image.Free();
    scene.handlers.Release();
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 0}));
}

#endif

}  // namespace
