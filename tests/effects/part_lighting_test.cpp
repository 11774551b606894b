// The lighting of writer-built render parts: the light-ray rule on the
// materials of a model's walls, and the static colour of parts behind
// triangle walls in the scene's tree, against numpy with Embree deciding
// each shadow ray.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "effects/lights/part_lighting.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "geometry/light_scene.h"
#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

#if GEOMETRY_TESTS_EMBREE
#include <embree3/rtcore.h>
#endif

using namespace effects;

namespace {

// Material records of the wall model, by role.
enum WallMaterial : int32_t {
    kPlain,
    kTwoSided,
    kNoBackShadow,
    kPassing,
    kKindPassing,
    kSpecial,
    kLitByMap,  // a lighting word of its own: needs no scene lighting
};

// Builds the model behind the whole fixture: one joint, seven material records in enum order, and
// three render parts. Bind picks the parts by index: 0 has a plain subset, 1 has no subset that
// can be lit, and 2 mixes a kLitByMap subset with a plain one. Adding a role to the enum means
// raising the resize count too, since the records are indexed by role.
tools::ModelDesc WallModel() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.materials.resize(7);
    m.materials[kTwoSided].flags = 0x200;
    m.materials[kNoBackShadow].flags = 0x1000000;
    m.materials[kPassing].flags = 0x400;
    m.materials[kSpecial].flags = 0x100;
    tools::RenderPartDesc lit;
    lit.subsets = {{kPlain, -1}, {kSpecial, -1}};
    tools::RenderPartDesc special;
    // 99 lies past the seven records, so this part also covers a subset whose material does not
    // exist.
    special.subsets = {{kSpecial, -1}, {kSpecial, 2}, {99, -1}};
    tools::RenderPartDesc mapped;
    mapped.subsets = {{kLitByMap, -1}, {kPlain, 3}};
    m.renderParts = {lit, special, mapped};
    return m;
}

class PartLightingTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"walls", WallModel()}});
        InstallSceneLightHooks();
        scene_.useTree = true;
        state_.scene = &scene_;
        owner_ = ModelInstance::Create(&scene_, ElementIndex("walls"));
        ASSERT_NE(owner_, nullptr);
        // The writer leaves the words around the flags zero; give the two
        // roles that need them theirs.
        auto* records = const_cast<MaterialRecord*>(ModelView(owner_->Block()).Material(0));
        records[kKindPassing].words[1] = kMaterialKindLightPassing;
        records[kLitByMap].word36 = 1;
        lighting_.lights = &state_;
    }
    // The wall parts were made with owner_, so they go before the instance is destroyed. The null
    // check covers a SetUp that stopped at its assertion.
    void TearDown() override {
        parts_.clear();
        state_.Clear();
        if (owner_ != nullptr) ModelInstance::Destroy(owner_);
        ModelFixture::TearDown();
    }

    // The returned reference is to the heap object, not the vector slot, so it survives later Wall
    // calls and ends only when parts_ is cleared.
    TestPart& Wall(TriMesh& mesh, int32_t material) {
        parts_.push_back(MakeTestPart(scene_.tree, mesh, owner_, nullptr, material));
        return *parts_.back();
    }
    // Returns void because ASSERT_TRUE needs it. A failed bind therefore leaves only this helper,
    // and the calling test carries on.
    void Bind(render::ModelPart& part, int32_t definition) {
        ModelData* block = owner_->Block();
        ASSERT_TRUE(part.Bind(SkeletonView::Of(block).Data(), block, definition));
    }
    // Returns the element stored in the list, not the local it was filled from, so a caller can go
    // on to set fields such as the fog range. Fields not set here keep the defaults of SceneLight.
    SceneLight& AddStaticLight(const Vector3f& position, const Vector3f& colour, uint32_t flags) {
        SceneLight light;
        light.position = position;
        light.colour = colour;
        light.flags = flags;
        // Bit 0 stands for the view these tests light for. Tests hide a light by giving it a mask
        // without that bit, such as 2 or 4.
        light.visibleMask = 1;
        state_.lights.Add(light);
        return state_.lights[state_.lights.count - 1];
    }

    test_support::FakeModelScene scene_;
    SceneLightState state_;
    PartLightingScene lighting_;
    ModelInstance* owner_ = nullptr;
    std::vector<std::unique_ptr<TestPart>> parts_;
};

// Each case puts one floor at height 0 into the tree and fires a ray at it from two units above or
// below, then checks whether the material lets it through.
TEST_F(PartLightingTest, LightRaysFollowTheMaterialRules) {
    struct Case {
        int32_t material;
        // Bit 2 accepts hits on side 2 and bit 1 hits on side 1. A plain floor met from above
        // reports side 2, so mask 1 misses it and mask 3 hits it.
        int32_t sideMask;
        bool fromBelow;  // meets the floor's back
        bool blocks;
    };
    // A two-sided floor reports side 2 even from below, hence a miss with mask 1 and a hit with
    // mask 2. kNoBackShadow blocks only from the front, both passing materials and -1 never block
    // here, and kSpecial still casts a shadow although it is not lit itself.
    const Case cases[] = {
        {kPlain, 3, false, true},        {kPlain, 3, true, true},
        {kPlain, 1, false, false},       {kPlain, 1, true, true},
        {kTwoSided, 1, true, false},     {kTwoSided, 2, true, true},
        {kNoBackShadow, 3, true, false}, {kNoBackShadow, 3, false, true},
        {kPassing, 3, false, false},     {kKindPassing, 3, false, false},
        {-1, 3, false, false},           {kSpecial, 3, false, true},
    };
    for (const Case& c : cases) {
        // The previous case's floor must be gone, since a leftover blocking floor at the same
        // height would stop the ray for a passing material.
        parts_.clear();
        TriMesh mesh;
        AppendFloor(mesh, -1.0f, 1.0f, -1.0f, 1.0f, 0.0f);
        Wall(mesh, c.material);
        RayFilter_light2 filter;  // the variant takes the same rule
        filter.sideMask = c.sideMask;
        // The point 0.2, 0.1 is off both diagonals of the square, so the ray does not run into an
        // edge that two triangles could share.
        filter.origin = {0.2, c.fromBelow ? -2.0 : 2.0, 0.1};
        filter.direction = {0.0, c.fromBelow ? 1.0 : -1.0, 0.0};
        const bool hit = GeometryTree::RayQuery(scene_.tree.groups[kTreeParts], filter);
        EXPECT_EQ(hit, c.blocks) << c.material << " " << c.sideMask << " " << c.fromBelow;
        if (hit) {
            EXPECT_EQ(filter.hitSide, c.material == kTwoSided || !c.fromBelow ? 2 : 1);
            // A hit shortens the ray to its distance: from height 2 to the floor at 0 along a unit
            // direction is 2.
            EXPECT_NEAR(filter.maxDistance, 2.0, 1e-9);
            EXPECT_EQ(filter.bestElement >= 0, true);
        }
    }
    // A triangle past the part's material list has no material.
    parts_.clear();
    TriMesh mesh;
    AppendFloor(mesh, -1.0f, 1.0f, -1.0f, 1.0f, 0.0f);
    // kPlain blocks a ray from above in the table, so the miss expected here comes from the
    // material count of zero.
    Wall(mesh, kPlain).state.triangleMaterialCount = 0;
    RayFilter_light filter;
    filter.origin = {0.2, 2.0, 0.1};
    filter.direction = {0.0, -1.0, 0.0};
    EXPECT_FALSE(GeometryTree::RayQuery(scene_.tree.groups[kTreeParts], filter));
}

TEST_F(PartLightingTest, SpecialOnlyPartsAreNeverLit) {
    // Without flags this light has neither falloff nor shadow test, so it would add a full 1 to
    // each channel if the part were lit.
    AddStaticLight({0, 3, 0}, {1, 1, 1}, 0);
    render::ModelPart part;
    Bind(part, 1);
    render::PartOwnerFrames frames;
    UpdateLighting(part, lighting_, frames);
    // The update is marked as done even though nothing was lit; kPartLit is what tells the two
    // outcomes apart.
    EXPECT_EQ(part.litOnce, 1);
    EXPECT_EQ(part.flags & kPartLit, 0u);
    EXPECT_EQ(part.staticColour[0], 0.0f);
    EXPECT_EQ(part.totalColour[0], 0.0f);
}

// A part with a kLitByMap subset gets a list of lights instead of a summed colour. The floor at
// height 1 cuts every segment from the origin to a light at height 3 (at x = i / 3, well inside
// ±5), so the shadow-casting lights being listed anyway shows that walls do not remove them.
TEST_F(PartLightingTest, LightmappedPartsListTheStrongestVisibleLights) {
    TriMesh mesh;
    AppendFloor(mesh, -5.0f, 5.0f, -5.0f, 5.0f, 1.0f);  // between the part and every light
    Wall(mesh, kPlain);
    state_.lights.Grow(0);
    const float strengths[] = {0.2f, 0.9f, 0.5f, 0.7f, 0.3f, 1.0f};
    for (size_t i = 0; i < std::size(strengths); ++i) {
        // Equal channels keep the expected order independent of how colour is turned into a
        // strength.
        const float s = strengths[i];
        AddStaticLight({float(i), 3.0f, 0.0f}, {s, s, s}, kLightCastsShadow);
        state_.lights[int(i)].kind = kLightKindPoint;
    }
    state_.lights[5].visibleMask = 2;  // another view's
    render::ModelPart part;
    Bind(part, 2);
    ComputeLighting(part, lighting_, {0.0f, 0.0f, 0.0f});
    EXPECT_NE(part.flags & kPartLit, 0u);
    ASSERT_EQ(part.lights.count, 4);
    // Light 5 is the strongest but hidden. The others rank 0.9, 0.7, 0.5, 0.3, 0.2, and with room
    // for four, light 0 at 0.2 drops out. The part holds pointers into state_.lights, so identity
    // is compared.
    const int expected[] = {1, 3, 2, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(part.lights[i], &state_.lights[expected[i]]) << i;
    EXPECT_EQ(part.staticColour[0], 0.0f);  // listed lights add no colour
}

#if GEOMETRY_TESTS_EMBREE
// The same boxes are built twice, as wall parts in the tree and as a triangle scene in Embree.
// ComputeLighting uses the first; the script sums the lights from the second's occlusion bits, and
// both must give the same colour at 40 points.
TEST_F(PartLightingTest, StaticColourMatchesNumpyWithEmbreeShadowRays) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 rng(78);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Upright walls and a slab, one part each.
    std::vector<Vector3f> world;
    for (int w = 0; w < 6; ++w) {
        TriMesh mesh;
        const Vector3f lo = {u(rng), u(rng) * 0.5f, u(rng)};
        const Vector3f size = {0.2f + 3.0f * unit(rng), 0.2f + 3.0f * unit(rng),
                               0.2f + 3.0f * unit(rng)};
        AppendBox(mesh, lo, {lo.x + size.x, lo.y + size.y, lo.z + size.z});
        // Embree knows no material rules and reports hits from either side. kPlain blocks from
        // both sides too, so the two can agree.
        const TestPart& part = Wall(mesh, kPlain);
        // Triangles are unrolled into world-space corners, three per triangle, which is why the
        // Embree index buffer below simply counts up.
        for (int i = 0; i < mesh.indices.count; ++i)
            world.push_back(part.World(mesh.vertices.data[mesh.indices.data[i]]));
    }
    state_.lights.Grow(0);
    for (int i = 0; i < 12; ++i) {
        // Over twelve lights this gives all four mixes of shadow and falloff. The script tests
        // these bits as the literals 4 and 2, so it must follow any change to the flags.
        const uint32_t flags = (i % 3 == 0 ? 0u : kLightCastsShadow) | (i % 2 == 0 ? 0x02u : 0u);
        SceneLight& light =
            AddStaticLight({u(rng), u(rng), u(rng)}, {unit(rng), unit(rng), unit(rng)}, flags);
        light.fogStart = 2.0f + 4.0f * unit(rng);
        // The range can come out almost zero, which exercises the 0.1 floor the script puts under
        // it. Falloff is 1 up to fogStart and then drops linearly: with start 3, end 5 and scaled
        // distance 4 it is 1.5 + 1 - 2 = 0.5.
        light.fogEnd = light.fogStart + 6.0f * unit(rng);
        light.inverseRadii[0] = 0.5f + unit(rng);
        light.inverseRadii[1] = 0.5f + unit(rng);
        light.inverseRadii[2] = 0.5f + unit(rng);
        if (i == 7) light.visibleMask = 4;
    }
    RTCDevice device = rtcNewDevice("threads=1");
    ASSERT_NE(device, nullptr);
    RTCScene rt = rtcNewScene(device);
    // Robust mode avoids rays slipping through the edges between neighbouring triangles.
    rtcSetSceneFlags(rt, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    const size_t n = world.size() / 3;
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n));
    auto* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n));
    for (size_t k = 0; k < 3 * n; ++k) {
        vertices[3 * k] = world[k].x;
        vertices[3 * k + 1] = world[k].y;
        vertices[3 * k + 2] = world[k].z;
        indices[k] = unsigned(k);
    }
    // Buffers must be filled before the geometry is committed, and the scene committed before any
    // ray is cast. The scene keeps its own reference, so the geometry handle can be released once
    // attached.
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(rt, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(rt);

    std::ostringstream data;
    // Nine significant digits bring a float back exactly, so the script works from the same
    // inputs.
    data.precision(9);
    for (const SceneLight& l : state_.lights) {
        // The script reads these by column number: position 0-2, colour 3-5, fog 6-7, inverse
        // radii 8-10, flags 11, visibility 12. Changing the order here means changing it there.
        data << "L " << l.position.x << ' ' << l.position.y << ' ' << l.position.z << ' '
             << l.colour.x << ' ' << l.colour.y << ' ' << l.colour.z << ' ' << l.fogStart << ' '
             << l.fogEnd << ' ' << l.inverseRadii[0] << ' ' << l.inverseRadii[1] << ' '
             << l.inverseRadii[2] << ' ' << l.flags << ' ' << (l.visibleMask & 1) << '\n';
    }
    std::vector<std::array<float, 3>> got;
    int blockedCount = 0;
    for (int p = 0; p < 40; ++p) {
        const Vector3f point = {u(rng), u(rng), u(rng)};
        // A fresh part for each point, so no lighting carries over from the one before.
        render::ModelPart part;
        Bind(part, 0);
        ComputeLighting(part, lighting_, point);
        ASSERT_NE(part.flags & kPartLit, 0u);
        got.push_back({part.staticColour[0], part.staticColour[1], part.staticColour[2]});
        // After the point come one 0 or 1 per light, in the order of the L lines, which the script
        // uses as a mask over lights.
        data << "P " << point.x << ' ' << point.y << ' ' << point.z;
        for (const SceneLight& l : state_.lights) {
            RTCIntersectContext context;
            rtcInitIntersectContext(&context);
            RTCRay ray = {};
            ray.org_x = point.x;
            ray.org_y = point.y;
            ray.org_z = point.z;
            // The direction is left unnormalised so that tfar = 1 ends the ray exactly at the
            // light; walls beyond it do not count.
            ray.dir_x = l.position.x - point.x;
            ray.dir_y = l.position.y - point.y;
            ray.dir_z = l.position.z - point.z;
            ray.tnear = 0.0f;
            ray.tfar = 1.0f;
            ray.mask = 0xffffffff;
            ray.flags = 0;
            rtcOccluded1(rt, &context, &ray);
            // rtcOccluded1 reports a hit by setting tfar to negative infinity.
            const bool blocked = ray.tfar < 0.0f;
            blockedCount += blocked && (l.flags & kLightCastsShadow) != 0 ? 1 : 0;
            data << ' ' << (blocked ? 1 : 0);
        }
        data << '\n';
    }
    rtcReleaseScene(rt);
    rtcReleaseDevice(device);
    // Guards against a scene where no shadow matters and the comparison would pass without testing
    // occlusion.
    EXPECT_GT(blockedCount, 10);  // the walls do stand in the way

    const std::string script = R"(
import sys
import numpy as np
lights, points, blocked = [], [], []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == 'L':
        lights.append([float(x) for x in f[1:]])
    else:
        points.append([float(x) for x in f[1:4]])
        blocked.append([int(x) for x in f[4:]])
L = np.array(lights, dtype=np.float64)
P = np.array(points, dtype=np.float64)
B = np.array(blocked, dtype=bool)
flags = L[:, 11].astype(np.int64)
d = np.linalg.norm((P[:, None, :] - L[None, :, 0:3]) * L[None, :, 8:11], axis=2)
rng = np.maximum(L[:, 7] - L[:, 6], 0.1)
att = np.clip(L[:, 6] / rng + 1.0 - d / rng, 0.0, 1.0)
att = np.where((flags & 2) != 0, att, 1.0)
use = (L[:, 12] != 0)[None, :] & ~(B & ((flags & 4) != 0)[None, :])
colour = (att * use) @ L[:, 3:6]
for row in colour:
    print(' '.join('%.9g' % v for v in row))
)";
    const std::string path = ::testing::TempDir() + "part_lighting_points.txt";
    {
        // The file is closed inside this block, so its buffered text is on disk before Python
        // opens it.
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = data.str();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    bool ok = false;
    std::istringstream in(RunPython(script, {path}, &ok));
    ASSERT_TRUE(ok);
    for (size_t p = 0; p < got.size(); ++p) {
        for (int k = 0; k < 3; ++k) {
            double want = 0.0;
            // The script prints one row of three channels per point in input order. Stopping here
            // on short output avoids comparing against leftover zeros.
            ASSERT_TRUE(in >> want);
            EXPECT_NEAR(got[p][size_t(k)], want, 2e-5) << p << ' ' << k;
        }
    }
    std::remove(path.c_str());
}
#endif

TEST_F(PartLightingTest, RunTimeLightsAddToTheStaticColourEveryFrame) {
    // A shadow-casting light at the point itself counts as unblocked.
    TriMesh mesh;
    AppendBox(mesh, {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f});
    Wall(mesh, kPlain);
    AddStaticLight({0.0f, 0.0f, 0.0f}, {0.25f, 0.5f, 0.75f}, kLightCastsShadow);
    AddStaticLight({0.0f, 5.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, kLightCastsShadow);  // behind the box
    AddStaticLight({0.0f, -5.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, 0);  // no shadow: through it
    // Run-time lights are kept apart from the static sum: this one shows up in totalColour but not
    // in staticColour.
    SceneLight* runtime = AddLight(state_);
    ASSERT_NE(runtime, nullptr);
    runtime->colour = {0.0f, 0.0f, 1.0f};
    runtime->flags = 0;
    render::ModelPart part;
    Bind(part, 0);
    render::PartOwnerFrames frames;  // the definition's light point: the origin
    UpdateLighting(part, lighting_, frames);
    // Red is 0.25 from the light at the point plus 0.5 from the unshadowed one. The white light
    // behind the box would have added 1 to each channel. Blue then totals 0.75 + 1 from the
    // run-time light.
    EXPECT_FLOAT_EQ(part.staticColour[0], 0.75f);
    EXPECT_FLOAT_EQ(part.staticColour[1], 0.5f);
    EXPECT_FLOAT_EQ(part.staticColour[2], 0.75f);
    EXPECT_FLOAT_EQ(part.totalColour[2], 1.75f);
    // Once lit, a later frame only adds the run-time lights again.
    state_.lights[0].colour = {9.0f, 9.0f, 9.0f};
    runtime->colour = {0.0f, 1.0f, 0.0f};
    UpdateLighting(part, lighting_, frames);
    // Red stays at 0.75 although light 0 is now 9, so the static colour was not computed again.
    // Green is the stored 0.5 plus the run-time light's new 1.
    EXPECT_FLOAT_EQ(part.totalColour[0], 0.75f);
    EXPECT_FLOAT_EQ(part.totalColour[1], 1.5f);
}

}  // namespace
