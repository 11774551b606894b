// The trail passes: image lookups, the states, textures and constants they
// set against a recording device, and pixels drawn by the headless device
// against numpy's coverage and the blend of the trail program's colour.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/support/coverage_raster.h"
#include "effects/support/effect_device_fixture.h"
#include "effects/support/effect_images.h"
#include "effects/support/recording_effect_device.h"
#include "effects/support/trail_support.h"
#include "effects/trails/motion_trail.h"
#include "effects/trails/trail_renderer.h"
#include "render/render_flags.h"
#include "render/texture_handle.h"

using namespace effects;

namespace {

namespace gpu = platform::gpu;
using effects_test::EffectImages;
using effects_test::TrailRig;
using RS = gpu::RenderState;

constexpr uint32_t kWhite = 0xFFFFFFFFu;

void SetNumber(EffectParam& p, double v) {
    p = EffectParam::MakeNumber(float(v));
}

// A blade from 1 to 2 along the joint's X, swept a quarter turn about Z in
// 0.5 s (about eight samples kept: the newest follows the blade until it has
// moved far enough).
void Sweep(TrailRig& rig, int32_t samples = 12) {
    // The fields are filled in before Start, and callers set image names, colours and opacity on
    // the definition before calling Sweep, because Sweep itself starts the trail.
    rig.Blade({1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f});
    rig.source.acrossA = 0.0f;
    rig.source.acrossB = 1.0f;
    SetNumber(rig.definition.frontDelay, 100.0);
    rig.Start();
    for (int32_t n = 0; n < samples; ++n) {
        // Dividing by samples - 1 makes the share run from 0 to 1 with both ends included. With 12
        // samples one step is 1/11 of the sweep, about 0.045 s and 8.2 degrees. samples must be at
        // least 2, since 1 would give 0 / 0 and a NaN pose.
        const double share = double(n) / double(samples - 1);
        // acos(0) is pi / 2, so the last pose is exactly the quarter turn. Time and angle grow by
        // the same share, which keeps the turning speed constant.
        rig.Step(0.5 * share, TrailRig::Turned(share * std::acos(0.0)));
    }
}

TEST(TrailImages, InitFindsTheImagesByTheDefinitionsNames) {
    // The order of this list matters: the expected numbers in the table are positions in it, from
    // 0 for "blade" to 4 for the last entry.
    EffectImages images(kMotionTrailPackage, {{"blade", kWhite},
                                              {"blade_edge", kWhite},
                                              {"blade_rn", kWhite},
                                              {"spark", kWhite},
                                              {"", kWhite}});
    struct Case {
        const char* image;
        const char* edge;
        const char* rn;
        int32_t want[3];  // image, edge image, refraction-normal image
    };
    // An edge name of "yes" is not looked up itself. It makes the trail build both other names
    // from the image name, and the definition's own rn name is then ignored: "spark" with rn
    // "blade" gives -1 although "blade" exists, because there is no "spark_rn". With any other
    // edge value in the table both names are looked up as written, so rn "spark" gives 3. A name
    // that is not found gives -1.
    const Case cases[] = {
        {"blade", "yes", "spark", {0, 1, 2}},    // "_edge" and "_rn" beside the image
        {"spark", "yes", "blade", {3, -1, -1}},  // no such names
        {"blade", "", "spark", {0, 4, 3}},       // the empty name, and "image_rn"
        {"none", "", "none", {-1, 4, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + "/" + c.edge + "/" + c.rn);
        // A new rig for each row, so that no index found for an earlier row can satisfy the checks
        // of a later one.
        TrailRig rig;
        rig.definition.image = String::FromCString(c.image);
        rig.definition.imageEdge = String::FromCString(c.edge);
        rig.definition.imageRn = String::FromCString(c.rn);
        rig.Start();
        EXPECT_EQ(rig.trail->image, c.want[0]);
        EXPECT_EQ(rig.trail->edgeImage, c.want[1]);
        EXPECT_EQ(rig.trail->refractionImage, c.want[2]);
    }
    // Without the package every image is missing.
    TrailRig rig;
    rig.definition.image = String::FromCString("blade");
    rig.definition.imageEdge = String::FromCString("yes");
    {
        // This package also holds an image called "blade", so the -1 results show that the lookup
        // depends on the package name and not on the image name alone. Start has to run inside the
        // braces, while this package exists; the indices it stores are checked afterwards.
        EffectImages other("graphics\\main", {{"blade", kWhite}});
        rig.Start();
    }
    EXPECT_EQ(rig.trail->image, -1);
    EXPECT_EQ(rig.trail->edgeImage, -1);
}

// ---------------------------------------------------------------------------
// States against a recording device

class TrailPassStates : public ::testing::Test {
protected:
    // Wires a recording device, a camera and a view so that both passes can run without real
    // textures or shaders. Whatever is bound here is a distinct address that the tests compare
    // later.
    TrailPassStates()
        : images(kMotionTrailPackage,
                 {{"blade", kWhite}, {"blade_edge", kWhite}, {"blade_rn", kWhite}}) {
        for (int i = 0; i < 4; ++i) {
            // The address of an int serves as the texture pointer. Separate array elements give
            // separate addresses, which is all the comparisons need. The first three handles go to
            // the package's images in list order, the fourth to the default image.
            handles[i].texture = reinterpret_cast<gpu::BaseTexture*>(&objects[i]);
            if (i < 3) images.package->images[size_t(i)].handle = &handles[i];
        }
        defaultImage.handle = &handles[3];
        // Global image 0 is what the pass binds when a trail has no edge image, and on both stages
        // in wireframe, so it needs a handle different from the package's three.
        device().globalImages[0] = &defaultImage;
        // The trail programs as the package would bind them.
        render_shaders::FN_FX& trail = device().shaders.trail;
        trail.vertexShader = reinterpret_cast<gpu::VertexShader*>(&objects[4]);
        trail.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[5]);
        device().shaders.ps_trail_rn.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[6]);
        // The colour test looks for the view-projection in registers 8 to 11, so this number and
        // the one in that test must change together.
        trail.constants[render_shaders::kFnViewProj].vertexRegister = 8;
        // The pose is set first and the matrices are refreshed last, because the colour test
        // compares the constants with the camera's viewProjection.
        camera.pose.Set(TrailRig::Turned(0.0, 0.0, 0.0, 10.0));
        camera.UpdateProjection();
        camera.UpdateMatrices();
        view.camera = &camera;
        view.scene = &scene;
        scene.distortion = &distortion;
        // Called last, when the package's handles, the global image and the shader pointers are
        // all in place.
        renderer.LoadTextures();
    }
    ~TrailPassStates() override {
        // The handles are members of this fixture and not textures uploaded for the package, so
        // the image records let go of them before the package is destroyed.
        for (auto& image : images.package->images) image.handle = nullptr;
        // Not the package's shaders: the device must not release them.
        device().shaders.trail.vertexShader = nullptr;
        device().shaders.trail.pixelShader = nullptr;
        device().shaders.ps_trail_rn.pixelShader = nullptr;
        // The tests change these two process-wide settings. Without the reset, wireframe or a
        // disabled refraction would carry over into later tests.
        render::DebugRender.Reset();
        render::FrameOptions = render::FrameSettings();
        // The refraction test stores the address of a plain int here. It is cleared before the
        // render target set is destroyed, so that nothing treats it as a real surface.
        distortion.map.surface = nullptr;
    }

    render::dx9::Device& device() { return recording.owner; }
    render_test::PassRecordingDevice& recorder() { return recording.recorder; }
    // Indices follow the constructor: 0 is "blade", 1 "blade_edge", 2 "blade_rn" and 3 the default
    // texture.
    gpu::BaseTexture* Texture(int i) { return handles[i].texture; }

    // A swept trail with the images named "blade".
    void AddTrail(TrailRig& rig, bool refracting = true) {
        rig.definition.image = String::FromCString("blade");
        // "yes" gives the trail both its edge and its refraction-normal image. Without it the edge
        // index stays -1, and the refraction pass leaves the trail out.
        if (refracting) rig.definition.imageEdge = String::FromCString("yes");
        Sweep(rig);
    }

    // Elements 0 to 3 stand for textures and 4 to 6 for shaders. They are never read as such, only
    // their addresses are used.
    int objects[8] = {};
    TextureHandle handles[4];
    render::imagePackage::ImageRecord defaultImage;
    EffectImages images;
    // Declared after the handles and image records, and members are destroyed in reverse order, so
    // the device goes first while its pointer to defaultImage is still valid.
    effects_test::RecordingEffectDevice recording;
    render::Camera camera;
    render::View view;
    effects_test::EffectScene scene;
    render::RenderTargetSet distortion;
    TrailRenderer renderer;
};

TEST_F(TrailPassStates, ColourPassSetsItsStatesTexturesAndConstantsAndResetsThem) {
    for (const bool wireframe : {false, true}) {
        SCOPED_TRACE(wireframe ? "wireframe" : "solid");
        render::DebugRender.wireframe = wireframe;
        // The recorder is shared by both rounds. Without clearing, the solid round's calls would
        // still be there and front() would return its draw.
        recorder().renderStates.clear();
        recorder().samplerStates.clear();
        recorder().draws.clear();
        TrailRig rig;
        AddTrail(rig);
        renderer.Draw(device(), view, rig.scene, 0.5f);
        ASSERT_FALSE(recorder().draws.empty());
        // A draw keeps the number of state calls made before it. Passing that number to
        // RenderStateValue gives the value in force at the draw; leaving it out gives the value
        // after the whole pass.
        const auto& draw = recorder().draws.front();
        const struct {
            RS state;
            uint32_t value;
        } during[] = {
            {RS::CullMode, uint32_t(gpu::Cull::None)},
            {RS::AlphaTestEnable, 0},
            {RS::AlphaBlendEnable, 1},
            {RS::SrcBlend, uint32_t(gpu::Blend::One)},
            {RS::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha)},
            {RS::ZWriteEnable, 0},
        };
        for (const auto& s : during)
            EXPECT_EQ(recorder().RenderStateValue(s.state, draw.renderStateCalls), s.value)
                << int(s.state);
        // -1 means the state was never set. A solid pass does not touch the fill mode before
        // drawing, although it sets Solid at the end in both rounds.
        EXPECT_EQ(recorder().RenderStateValue(RS::FillMode, draw.renderStateCalls),
                  wireframe ? int64_t(gpu::Fill::Wireframe) : -1);
        // Stage 0 carries the image and stage 1 the edge image, and both need the same filtering
        // and clamping.
        for (uint32_t stage = 0; stage < 2; ++stage) {
            const struct {
                gpu::SamplerState state;
                uint32_t value;
            } samplers[] = {
                {gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Linear)},
                {gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Linear)},
                {gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::Linear)},
                {gpu::SamplerState::AddressU, uint32_t(gpu::TextureAddress::Clamp)},
                {gpu::SamplerState::AddressV, uint32_t(gpu::TextureAddress::Clamp)},
            };
            for (const auto& s : samplers)
                EXPECT_EQ(recorder().SamplerStateValue(stage, s.state, draw.samplerStateCalls),
                          s.value)
                    << stage << " " << int(s.state);
        }
        // The image and its edge image; the default texture on both in
        // wireframe.
        EXPECT_EQ(draw.textures.at(0), wireframe ? Texture(3) : Texture(0));
        EXPECT_EQ(draw.textures.at(1), wireframe ? Texture(3) : Texture(1));
        // The camera's view-projection in the trail program's register.
        for (uint32_t r = 0; r < 4; ++r)
            EXPECT_EQ(
                recorder().vertexConstants[8 + r],
                std::vector<float>(camera.viewProjection.m[r], camera.viewProjection.m[r] + 4));
        // Afterwards: blending off, depth writes on, solid fill, nothing
        // bound.
        EXPECT_EQ(recorder().RenderStateValue(RS::AlphaBlendEnable), 0);
        EXPECT_EQ(recorder().RenderStateValue(RS::ZWriteEnable), 1);
        EXPECT_EQ(recorder().RenderStateValue(RS::FillMode), int64_t(gpu::Fill::Solid));
        EXPECT_EQ(recorder().vertexShader, nullptr);
        EXPECT_EQ(recorder().pixelShader, nullptr);
        EXPECT_EQ(recorder().textures[0], nullptr);
        EXPECT_EQ(recorder().textures[1], nullptr);
    }
}

TEST_F(TrailPassStates, TrailWithoutAnEdgeImageTakesTheDefaultTexture) {
    TrailRig rig;
    AddTrail(rig, false);
    // Confirms the premise first: if the trail had found an edge image, the default texture on
    // stage 1 would prove nothing.
    ASSERT_EQ(rig.trail->edgeImage, -1);
    renderer.Draw(device(), view, rig.scene, 1.0f);
    ASSERT_FALSE(recorder().draws.empty());
    EXPECT_EQ(recorder().draws.front().textures.at(0), Texture(0));
    EXPECT_EQ(recorder().draws.front().textures.at(1), Texture(3));
}

TEST_F(TrailPassStates, NothingIsDrawnOrSetWithoutLiveTrails) {
    TrailRig rig;
    AddTrail(rig);
    // Finishing alone does not end the trail at once, so the fade is cut to 0.1 and the time moved
    // to 5.0, far beyond it. The assertion on liveTrails makes sure that the trail is really gone
    // before the passes run.
    rig.trail->Finish();
    SetNumber(rig.definition.fade, 0.1);
    rig.Step(5.0, TrailRig::Turned(0.0));
    ASSERT_EQ(rig.scene.liveTrails, 0);
    renderer.Draw(device(), view, rig.scene, 1.0f);
    renderer.Render(device(), view, rig.scene);
    EXPECT_TRUE(recorder().draws.empty());
    // The recorder was not cleared in this test, so this also shows that building the fixture and
    // loading the textures made no render state call.
    EXPECT_TRUE(recorder().renderStates.empty());
}

TEST_F(TrailPassStates, RefractionPassDrawsRefractingTrailsIntoTheDistortionMapOnly) {
    // A handle the recording device only compares; it outlives the fixture.
    static int mapObject = 0;
    auto* map = reinterpret_cast<gpu::Surface*>(&mapObject);
    distortion.map.surface = map;
    struct Case {
        const char* name;
        bool wireframe;
        bool refraction;
        bool drawn;
    };
    // The last row has refraction switched on and still expects no draw: wireframe takes
    // precedence over the option.
    const Case cases[] = {{"refraction on", false, true, true},
                          {"refraction off", false, false, false},
                          {"wireframe", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::DebugRender.wireframe = c.wireframe;
        render::FrameOptions.refraction = c.refraction;
        recorder().renderStates.clear();
        recorder().draws.clear();
        recorder().renderTargets.clear();
        // Reset for each case, so that the 1 expected below comes from this pass and not from an
        // earlier one.
        distortion.drawn = 0;
        // Two trails: only the one with a refraction-normal image draws.
        TrailRig refracting, plain;
        AddTrail(refracting);
        AddTrail(plain, false);
        // The second trail is borrowed from the other rig so that one scene holds both kinds.
        // UpdateTrails then runs on the enlarged list before the pass.
        refracting.scene.trails.Add(plain.trail);
        UpdateTrails(refracting.scene);
        renderer.Render(device(), view, refracting.scene);
        // Takes the borrowed trail out of the list again, as it belongs to the other rig. This
        // stands before the check of c.drawn so that the cases that continue early do it too.
        refracting.scene.trails.count = 1;
        if (!c.drawn) {
            EXPECT_TRUE(recorder().draws.empty());
            EXPECT_TRUE(recorder().renderTargets.empty());
            continue;
        }
        // Into the map, then back to the view's target.
        ASSERT_EQ(recorder().renderTargets.size(), 2u);
        EXPECT_EQ(recorder().renderTargets[0], map);
        EXPECT_EQ(recorder().renderTargets[1], nullptr);
        EXPECT_EQ(distortion.drawn, 1);
        // Draws the refracting trail by itself on a second recorder to learn how many triangles it
        // has. Had the plain trail been drawn as well, the sum in the scene's pass would be
        // larger.
        effects_test::RecordingEffectDevice alone;
        DrawTrailStrip(alone.owner, view, *refracting.trail, kTrailRefractionPass, 1.0f);
        uint32_t triangles = 0;
        // Triangle counts are added up, so the comparison does not depend on how many draw calls a
        // strip is split into.
        for (const auto& draw : recorder().draws) {
            triangles += draw.count;
            EXPECT_EQ(draw.textures.at(0), Texture(2));
            EXPECT_EQ(draw.textures.at(1), Texture(1));
        }
        uint32_t want = 0;
        for (const auto& draw : alone.recorder.draws) want += draw.count;
        EXPECT_EQ(triangles, want);
        const auto& draw = recorder().draws.front();
        EXPECT_EQ(recorder().RenderStateValue(RS::AlphaBlendEnable, draw.renderStateCalls), 1);
        EXPECT_EQ(recorder().RenderStateValue(RS::SrcBlend, draw.renderStateCalls),
                  int64_t(gpu::Blend::One));
        EXPECT_EQ(recorder().RenderStateValue(RS::DestBlend, draw.renderStateCalls),
                  int64_t(gpu::Blend::InvSrcAlpha));
        EXPECT_EQ(recorder().RenderStateValue(RS::ZWriteEnable, draw.renderStateCalls), 0);
        // The state after the pass: blending must be off and depth writes on again, as after the
        // colour pass.
        EXPECT_EQ(recorder().RenderStateValue(RS::AlphaBlendEnable), 0);
        EXPECT_EQ(recorder().RenderStateValue(RS::ZWriteEnable), 1);
        EXPECT_EQ(recorder().pixelShader, nullptr);
        EXPECT_EQ(recorder().textures[0], nullptr);
    }
}

// ---------------------------------------------------------------------------
// Pixels

constexpr uint32_t kBackground = 0xFF305070u;
// The colour expected in the distortion map where no trail was drawn. It has no alpha byte because
// Changed compares the low 24 bits only.
constexpr uint32_t kNeutralMap = 0x808080u;

// Channel 0 is the top byte of the low 24 bits and channel 2 the lowest. Channel(0xFF305070, 1)
// shifts by 8 and masks, giving 0x50 = 80.
int Channel(uint32_t pixel, int k) {
    return int(pixel >> (16 - 8 * k) & 0xFF);
}

class TrailPixels : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        // The expected coverage comes from a Python script. Skipping in SetUp keeps the test body
        // from running on a device that was never started.
        if (!PythonAvailable()) GTEST_SKIP() << "no Python";
        ASSERT_TRUE(StartDevice());
        LookDown(6.0);
    }

    // The trail's triangles as the strip emits them, in pixels.
    std::vector<float> ScreenTriangles(MotionTrail& trail, int32_t pass) {
        // The strip goes to a recording device, which keeps the vertices instead of drawing them.
        // Projecting them with the fixture's camera gives x, y pairs, six floats for a triangle,
        // for a rasteriser that is independent of the device.
        effects_test::RecordingEffectDevice recording;
        DrawTrailStrip(recording.owner, view, trail, pass, 1.0f);
        std::vector<float> out;
        for (const render::BatchVertex& v : recording.DrawnVertices()) {
            const FloatPoint p = camera.ProjectToScreen({v.x, v.y, v.z});
            out.push_back(p.x);
            out.push_back(p.y);
        }
        return out;
    }
    // Pixels whose colour is not the background's.
    std::vector<uint8_t> Changed(const std::vector<uint32_t>& pixels, uint32_t background) {
        // One byte per pixel, 1 where it differs. The alpha byte is masked off on both sides, so a
        // read-back with another alpha does not count as a change.
        std::vector<uint8_t> mask(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i)
            mask[i] = (pixels[i] & 0xFFFFFFu) != (background & 0xFFFFFFu);
        return mask;
    }
    // Pixels at least two pixels inside the mask.
    std::vector<size_t> Interior(const std::vector<uint8_t>& mask) {
        std::vector<size_t> out;
        // Writing y + 2 < height avoids subtracting from an unsigned size. Together with the start
        // at 2 it keeps the 5 by 5 neighbourhood inside the picture.
        for (uint32_t y = 2; y + 2 < height; ++y) {
            for (uint32_t x = 2; x + 2 < width; ++x) {
                bool inside = true;
                // Both loops stop at the first uncovered neighbour. In a covered block of 5 by 5
                // pixels only the centre passes, so pixels near the strip's edges stay out of the
                // colour comparison.
                for (int dy = -2; dy <= 2 && inside; ++dy)
                    for (int dx = -2; dx <= 2 && inside; ++dx)
                        inside = mask[size_t(int(y) + dy) * width + size_t(int(x) + dx)] != 0;
                if (inside) out.push_back(size_t(y) * width + x);
            }
        }
        return out;
    }
};

// White image, an edge image white only where e = 1 (so the second pair
// must reach stage 1), "baseColor" and "baseOpacity" set: the covered
// pixels are numpy's, and inside the colour is the premultiplied vertex
// colour over the background.
TEST_F(TrailPixels, ColourPassCoversTheStripAndBlendsItsPremultipliedColour) {
    EffectImages images(kMotionTrailPackage,
                        {{"blade", kWhite}, {"blade_edge", 0xFF000000u, kWhite}});
    TrailRig rig;
    rig.definition.image = String::FromCString("blade");
    rig.definition.imageEdge = String::FromCString("yes");
    rig.definition.baseColor = EffectParam::MakeColour({0.9f, 0.5f, 0.2f});
    SetNumber(rig.definition.baseOpacity, 0.6);
    Sweep(rig);
    TrailRenderer renderer;
    renderer.LoadTextures();
    images.Upload(device);
    // The colour check says something about the edge image only if the upload really gave it a
    // handle.
    ASSERT_NE(images.Find("blade_edge")->handle, nullptr);

    d->BeginScene();
    Fill(kBackground);
    renderer.Draw(device, view, rig.scene, 1.0f);
    d->EndScene();
    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_EQ(pixels.size(), size_t(width) * height);

    // Taken from the strip's own triangles, so this compares the device's rasterising and the
    // pass's shading with an independent fill of the same geometry.
    const std::vector<uint8_t> want =
        effects_test::NumpyCoverage(ScreenTriangles(*rig.trail, kTrailColourPass), width, height);
    ASSERT_EQ(want.size(), pixels.size());
    const std::vector<uint8_t> got = Changed(pixels, kBackground);
    const effects_test::CoverageComparison c =
        effects_test::CompareCoverage(want, got, width, height);
    // Two empty masks would agree perfectly, so a minimum of covered pixels is required as well.
    EXPECT_GT(c.covered, 2000u);
    EXPECT_EQ(c.mismatched, 0u) << "of " << c.compared;

    // The same pass and the same last argument, 1.0, as in the Draw call. A different value here
    // would no longer describe what was drawn.
    const uint32_t vertex =
        TrailColour(*rig.trail, rig.trail->CurrentParams(), kTrailColourPass, 1.0f);
    const double alpha = double(vertex >> 24) / 255.0;
    ASSERT_GT(alpha, 0.5);
    // Built from the expected mask and not from the drawn one, so a pixel the pass failed to
    // colour is still compared.
    const std::vector<size_t> interior = Interior(want);
    ASSERT_GT(interior.size(), 1000u);
    for (const size_t i : interior) {
        for (int k = 0; k < 3; ++k) {
            // Source times one plus destination times one minus alpha. The vertex colour is
            // already premultiplied and is not scaled again. With an alpha byte of 153, for
            // example, the background's red of 48 contributes 48 * 0.4 = 19.2. The tolerance of 2
            // covers rounding to eight bits.
            const double expected = Channel(vertex, k) + Channel(kBackground, k) * (1.0 - alpha);
            ASSERT_NEAR(Channel(pixels[i], k), expected, 2.0)
                << "pixel " << i % width << "," << i / width << " channel " << k;
        }
    }
}

// The refraction pass makes the map when it is missing, draws into it only
// and leaves the picture alone.
TEST_F(TrailPixels, RefractionPassWritesOnlyItsTarget) {
    // The normal image's colour differs from the neutral grey in all three channels, so a covered
    // pixel of the map shows up as changed.
    EffectImages images(kMotionTrailPackage,
                        {{"blade", kWhite}, {"blade_edge", kWhite}, {"blade_rn", 0xFFC04020u}});
    TrailRig rig;
    rig.definition.image = String::FromCString("blade");
    rig.definition.imageEdge = String::FromCString("yes");
    Sweep(rig);
    TrailRenderer renderer;
    renderer.LoadTextures();
    images.Upload(device);
    // The map must not exist yet; otherwise the check after the pass could not show that the pass
    // creates it.
    ASSERT_EQ(distortion.map.surface, nullptr);

    d->BeginScene();
    Fill(kBackground);
    renderer.Render(device, view, rig.scene);
    d->EndScene();
    ASSERT_NE(distortion.map.surface, nullptr);
    const std::vector<uint32_t> picture = ReadBack();
    // Compares the whole picture, since even one changed pixel would mean that the pass also drew
    // into the view's own target.
    for (const uint32_t p : picture) ASSERT_EQ(p & 0xFFFFFFu, kBackground & 0xFFFFFFu);

    const std::vector<uint32_t> map = ReadPair(distortion.map);
    ASSERT_EQ(map.size(), size_t(width) * height);
    const std::vector<uint8_t> want = effects_test::NumpyCoverage(
        ScreenTriangles(*rig.trail, kTrailRefractionPass), width, height);
    ASSERT_EQ(want.size(), map.size());
    const effects_test::CoverageComparison c =
        effects_test::CompareCoverage(want, Changed(map, kNeutralMap), width, height);
    EXPECT_GT(c.covered, 2000u);
    EXPECT_EQ(c.mismatched, 0u) << "of " << c.compared;
    renderer.ReleaseTextures();
    // Releasing has to clear the handle in the package's image record too, or the record would
    // keep pointing at a texture that has been let go.
    EXPECT_EQ(images.Find("blade_rn")->handle, nullptr);
}

}  // namespace
