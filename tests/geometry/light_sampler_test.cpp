// Light probes on box scenes against Embree (which casts the same rays) and
// numpy (which applies the weighting to Embree's hit distances and the fake
// zones' colours), and the zone, link and fog rules on small fixtures.
#include "geometry/light_sampler.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geodesic_sphere.h"
#include "geometry/geometry_filter.h"
#include "light_scene.h"
#include "support/python_reference.h"

#if GEOMETRY_TESTS_EMBREE
#include <embree3/rtcore.h>
#endif

using namespace geometry;

namespace {

// Zone 0 holds every point; zones link through portal meshes.
class FakeZones : public LightZoneMap {
public:
    // Owns the zones, which users of the base class reach through the pointer and count that
    // Publish sets. A push_back after Publish may move the storage and leave that pointer
    // dangling, so fill the list first.
    std::vector<LightZone> list;
    int32_t FindZone(const Vector3f&) const override { return zoneCount > 0 ? 0 : -1; }
    void Publish() {
        zones = list.data();
        zoneCount = int32_t(list.size());
    }
};

// A single triangle in the plane x = 0 around the origin.
void PortalAt(TriMesh& mesh, float x) {
    // The perpendicular from a point on the x axis meets the plane inside this triangle, so a
    // portal at x = -10 is exactly 10 away from the origin and the link weights come out as simple
    // fractions.
    const Vector3f v[3] = {{x, -50, -50}, {x, 50, -50}, {x, 0, 80}};
    mesh.vertices.AppendN(v, 3);
    const uint32_t i[3] = {0, 1, 2};
    mesh.indices.AppendN(i, 3);
}

// The other fields keep their defaults; the tests count on the colour being added at full
// strength, times the link weight when the light is in a neighbouring zone.
SceneLight AmbientLight(const Vector3f& colour) {
    SceneLight light;
    light.kind = kLightKindAmbient;
    light.colour = colour;
    return light;
}

void ExpectVector(const Vector3f& got, const Vector3f& expected, double tolerance,
                  const std::string& what) {
    EXPECT_NEAR(got.x, expected.x, tolerance) << what;
    EXPECT_NEAR(got.y, expected.y, tolerance) << what;
    EXPECT_NEAR(got.z, expected.z, tolerance) << what;
}

// The fixture of the rule table: one wall facing -x at x = wallX, a zone
// with area parameters and a linked zone behind a portal at x = -10.
struct RuleScene {
    // Declared before the wall, so it is destroyed after it. The zones point at area, link and
    // otherLights, and the sampler at tree and zones, so a RuleScene has to stay where it was
    // built.
    GeometryTree tree;
    std::unique_ptr<TestPart> wall;
    TriMesh portal;
    // area belongs to zone 0, where the probed point lies; otherArea belongs to the linked zone 1
    // and stays unset until a fog case fills it.
    AreaLightParams area, otherArea;
    SceneLight otherLights[1] = {AmbientLight({0.0f, 0.0f, 1.0f})};
    LightZoneLink link;
    FakeZones zones;
    LightSampler sampler;

    explicit RuleScene(float wallX) {
        TriMesh mesh;
        // The side towards the origin is at x = wallX, so the one ray along +x from (0, 0, 0) hits
        // at t = wallX.
        AppendBox(mesh, {wallX, -100, -100}, {wallX + 1, 100, 100});
        wall = MakeTestPart(tree, mesh, nullptr);
        PortalAt(portal, -10.0f);
        area.SetParameter("ambientColor", EffectParam::MakeColour({1.0f, 0.5f, 0.25f}));
        area.SetParameter("ambientType", EffectParam::MakeNumber(1.0f));
        area.SetParameter("skyColor", EffectParam::MakeColour({0.0f, 1.0f, 0.0f}));
        link.portal = &portal;
        link.target = 1;
        link.range = 0.0f;  // closed until a case opens it
        // Zone 0 has the link and no lights, zone 1 the blue light and no link back. The order
        // matters, as link.target is an index into this list.
        zones.list.push_back({nullptr, 0, &link, 1, &area});
        zones.list.push_back({otherLights, 1, nullptr, 0, &otherArea});
        zones.Publish();
        sampler.tree = &tree;
        sampler.zones = &zones;
        const Vector3f towardsWall = {1, 0, 0};
        // With a single direction the average is that ray's colour, front equals it, and back
        // stays black because no direction points the other way.
        sampler.directions.AppendN(&towardsWall, 1);
    }
    // Area parameters are set between building the scene and this call, which is when they take
    // effect.
    LightProbe Probe(float minClear = 0.0f) {
        LightProbeQuery q;
        q.point = {0, 0, 0};
        q.minClearDistance = minClear;
        LightProbe p = {};
        SampleSceneLight(sampler, q, p);
        return p;
    }
};

TEST(LightSamplerTest, ProbeRules) {
    const Vector3f ambient = {1.0f, 0.5f, 0.25f};
    // A hit at distance t keeps 1 - exp(-t / falloff) of the ambient; at t = falloff = 2 that is 1
    // - exp(-1), about 0.632.
    const double e1 = 1.0 - std::exp(-1.0);
    struct Case {
        const char* name;
        float wallX;
        float falloff;  // < 0: "ambientOcclusion" unset
        // Hits nearer than this count as black with no weight; 0 turns the rule off.
        float minClear;
        float ambientType;
        Vector3f average;
        Vector3f front;
        // 1 when the probe went through its directions, even if they were blocked; 0 when
        // ambientType skips the rays and the zone's ambient goes straight to front.
        uint8_t valid;
    } cases[] = {
        // An unset falloff is 0: every hit counts fully, even one at t = 0.
        {"falloff unset, hit on the surface", 0.0f, -1.0f, 0.0f, 1.0f, ambient, ambient, 1},
        {"falloff 0", 3.0f, 0.0f, 0.0f, 1.0f, ambient, ambient, 1},
        {"hit at t = falloff",
         2.0f,
         2.0f,
         0.0f,
         1.0f,
         {float(e1), float(0.5 * e1), float(0.25 * e1)},
         {float(e1), float(0.5 * e1), float(0.25 * e1)},
         1},
        {"blocked nearer than the clear distance", 2.0f, 2.0f, 2.5f, 1.0f, {0, 0, 0}, {0, 0, 0}, 1},
        {"ambientType 0 casts no rays", 2.0f, 2.0f, 0.0f, 0.0f, {0, 0, 0}, ambient, 0},
    };
    for (const Case& c : cases) {
        // A fresh scene for each case, since a parameter set by one would stay for the next, and
        // the first case needs the falloff truly unset.
        RuleScene scene(c.wallX);
        if (c.falloff >= 0.0f) {
            scene.area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(c.falloff));
        }
        scene.area.SetParameter("ambientType", EffectParam::MakeNumber(c.ambientType));
        const LightProbe p = scene.Probe(c.minClear);
        ExpectVector(p.average, c.average, 1e-6, c.name);
        ExpectVector(p.front, c.front, 1e-6, c.name);
        ExpectVector(p.back, {0, 0, 0}, 0.0, c.name);
        EXPECT_EQ(p.valid, c.valid) << c.name;
        // With t = 0 and falloff 0 a plain t / falloff would be 0 / 0, so this guards against NaN.
        // For valid probes it is the one check made on the direction.
        for (float v : {p.average.x, p.front.x, p.back.x, p.direction.x}) {
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        }
        if (c.valid == 0) ExpectVector(p.direction, {0, 1, 0}, 0.0, c.name);
    }
}

TEST(LightSamplerTest, LinkRangeWeightsTheNeighbour) {
    const struct {
        float range;
        Vector3f ambient;  // zone 0's (1, 0.5, 0.25) plus the neighbour's blue x w
    } cases[] = {
        {0.0f, {1.0f, 0.5f, 0.25f}},   // no range: the link passes nothing
        {10.0f, {1.0f, 0.5f, 0.25f}},  // distance 10 = range: weight 0
        {9.9f, {1.0f, 0.5f, 0.25f}},   // out of range: skipped
        {20.0f, {1.0f, 0.5f, 0.75f}},  // half way
    };
    for (const auto& c : cases) {
        RuleScene scene(5.0f);
        scene.link.range = c.range;
        ZoneLightSample z;
        // The weight is 1 - distance / range, with distance 10. Range 20 gives 0.5, so the
        // neighbour's blue of 1 raises 0.25 to 0.75. Range 10 still reaches the point but weighs
        // 0, and range 0 must be caught before the division.
        SampleZoneLight(&scene.zones, z, {0, 0, 0}, false);
        ExpectVector(z.ambient, c.ambient, 1e-6, "range " + std::to_string(c.range));
        EXPECT_EQ(z.zone, &scene.zones.list[0]);
        // The luminance includes the neighbour's share: half way it is 0.299 + 0.587 * 0.5 + 0.114
        // * 0.75 = 0.678.
        EXPECT_FLOAT_EQ(z.ambientLuminance,
                        0.299f * c.ambient.x + 0.587f * c.ambient.y + 0.114f * c.ambient.z);
    }
    // At 10.1 from the portal a range of 10 is skipped; the flag skips the
    // lookup altogether.
    RuleScene scene(5.0f);
    scene.link.range = 10.0f;
    ZoneLightSample z;
    SampleZoneLight(&scene.zones, z, {0.1f, 0, 0}, false);
    ExpectVector(z.ambient, {1.0f, 0.5f, 0.25f}, 1e-6, "10.1");
    // z still holds zone 0's result from the call above, so this also shows that the flag path
    // resets the sample: no zone, black ambient and a falloff of 1.
    SampleZoneLight(&scene.zones, z, {0, 0, 0}, true);
    EXPECT_EQ(z.zone, nullptr);
    ExpectVector(z.ambient, {0, 0, 0}, 0.0, "no lookup");
    EXPECT_FLOAT_EQ(z.falloff, 1.0f);
}

TEST(LightSamplerTest, FogBlendsTowardsLinkedZones) {
    RuleScene scene(5.0f);
    scene.area.SetParameter("fogColor", EffectParam::MakeColour({1.0f, 1.0f, 1.0f}));
    scene.area.SetParameter("fogColorIntensity", EffectParam::MakeNumber(0.5f));
    scene.area.SetParameter("fogStart", EffectParam::MakeNumber(10.0f));
    scene.area.SetParameter("fogEnd", EffectParam::MakeNumber(100.0f));
    scene.link.range = 20.0f;  // the view at distance 10: w = 0.5
    SceneLight fog;

    scene.zones.eyeZone = -1;
    SampleFog(&scene.zones, {0, 0, 0}, fog);
    ExpectVector(fog.colour, {0, 0, 0}, 0.0, "no eye zone");
    EXPECT_EQ(fog.fogOpacity, 0.0f);

    // A neighbour without readable fog pulls only the opacity towards 0.
    scene.zones.eyeZone = 0;
    // Zone 0 gives white times 0.5, and its unset opacity counts as 1. The neighbour pulls that to
    // 1 + 0.5 * (0 - 1) = 0.5, while colour, start and end keep zone 0's values.
    SampleFog(&scene.zones, {0, 0, 0}, fog);
    ExpectVector(fog.colour, {0.5f, 0.5f, 0.5f}, 1e-6, "unreadable neighbour");
    EXPECT_FLOAT_EQ(fog.fogStart, 10.0f);
    EXPECT_FLOAT_EQ(fog.fogEnd, 100.0f);
    EXPECT_FLOAT_EQ(fog.fogOpacity, 0.5f);

    // A readable one moves all four; its unset colour is white.
    scene.otherArea.SetParameter("fogColorIntensity", EffectParam::MakeNumber(0.25f));
    scene.otherArea.SetParameter("fogEnd", EffectParam::MakeNumber(50.0f));
    scene.otherArea.SetParameter("fogOpacity", EffectParam::MakeNumber(0.5f));
    // With w = 0.5 the colour is (0.5 + 0.25) / 2 = 0.375, the end (100 + 50) / 2 = 75 and the
    // opacity (1 + 0.5) / 2 = 0.75. The neighbour's fogStart is unset and counts as 0, so the
    // start is (10 + 0) / 2 = 5.
    SampleFog(&scene.zones, {0, 0, 0}, fog);
    ExpectVector(fog.colour, {0.375f, 0.375f, 0.375f}, 1e-6, "readable neighbour");
    EXPECT_FLOAT_EQ(fog.fogStart, 5.0f);
    EXPECT_FLOAT_EQ(fog.fogEnd, 75.0f);
    EXPECT_FLOAT_EQ(fog.fogOpacity, 0.75f);
}

TEST(LightSamplerTest, EmptyDirectionListGivesTheBlackProbe) {
    RuleScene scene(2.0f);
    // Removes the one direction the fixture added. The probe is then valid but zero throughout,
    // its direction included, unlike the upward direction of a probe that skips its rays.
    scene.sampler.directions.SetCount(0);
    const LightProbe p = scene.Probe();
    EXPECT_EQ(p.valid, 1);
    for (const Vector3f& v : {p.average, p.front, p.back, p.direction}) {
        ExpectVector(v, {0, 0, 0}, 0.0, "empty list");
    }
}

TEST(LightSamplerTest, IgnoredObjectReachesTheShapeRule) {
    // The shape rule belongs to the model code; this one passes over the
    // parts of the compared object.
    FilterHooks<RayFilter_light2>::acceptShape = [](RayFilter_light2& f, GeometryShape& s) {
        return ModelPartState::FromShape(&s)->owner != f.ignoredObject;
    };
    RuleScene scene(2.0f);
    int owner = 0;
    scene.wall->state.owner = &owner;
    scene.area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(2.0f));
    LightProbeQuery q;
    q.point = {0, 0, 0};
    LightProbe seen = {}, ignored = {};
    // ignoredObject is still at its default here, so the wall counts: t = 2 with falloff 2 leaves
    // about 0.632 of the ambient red.
    SampleSceneLight(scene.sampler, q, seen);
    q.ignoredObject = &owner;
    SampleSceneLight(scene.sampler, q, ignored);
    // Cleared before the checks, so that tests run later do not see the hook.
    FilterHooks<RayFilter_light2>::acceptShape = nullptr;
    EXPECT_NEAR(seen.average.x, 1.0 - std::exp(-1.0), 1e-6);
    ExpectVector(ignored.average, {0, 1, 0}, 0.0, "the sky through the ignored wall");
}

TEST(LightSamplerTest, LongDirectionListsUseTheScratch) {
    RuleScene scene(2.0f);
    scene.area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(100.0f));
    // A geodesic sphere of frequency 5 has 10 * 5 * 5 + 2 = 252 points, more than the
    // kProbeStackDirections that BuildSphere(3) yields, so the colours go to the sampler's scratch
    // array.
    ASSERT_EQ(scene.sampler.BuildSphere(5), 252);
    const LightProbe p = scene.Probe();
    EXPECT_EQ(p.valid, 1);
    EXPECT_EQ(scene.sampler.scratchColours.count, 252);
    // The wall fills half the sphere, its ambient faded by the long falloff;
    // the light comes from the open side.
    EXPECT_LT(p.direction.x, -0.5f);
}

#if GEOMETRY_TESTS_EMBREE
// Weighs the probe as the engine should, from Embree's hit distances.
const char kProbeScript[] = R"(
import sys, json
import numpy as np

def tri_dist(p, a, b, c):
    # Closest point on a triangle (Ericson's region test).
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = ab @ ap, ac @ ap
    if d1 <= 0 and d2 <= 0: return np.linalg.norm(p - a)
    bp = p - b; d3, d4 = ab @ bp, ac @ bp
    if d3 >= 0 and d4 <= d3: return np.linalg.norm(p - b)
    cp = p - c; d5, d6 = ab @ cp, ac @ cp
    if d6 >= 0 and d5 <= d6: return np.linalg.norm(p - c)
    vc = d1 * d4 - d3 * d2
    if vc <= 0 and d1 >= 0 and d3 <= 0: return np.linalg.norm(p - (a + d1 / (d1 - d3) * ab))
    vb = d5 * d2 - d1 * d6
    if vb <= 0 and d2 >= 0 and d6 <= 0: return np.linalg.norm(p - (a + d2 / (d2 - d6) * ac))
    va = d3 * d6 - d5 * d4
    if va <= 0 and d4 - d3 >= 0 and d5 - d6 >= 0:
        w = (d4 - d3) / ((d4 - d3) + (d5 - d6)); return np.linalg.norm(p - (b + w * (c - b)))
    denom = 1 / (va + vb + vc)
    return np.linalg.norm(p - (a + ab * vb * denom + ac * vc * denom))

lum = np.array([0.299, 0.587, 0.114])
for arg in sys.argv[1:]:
    c = json.loads(arg)
    p = np.array(c['p'])
    amb = np.array(c['ambient']) * c['intensity'] + np.sum(np.array(c['lights']).reshape(-1, 3), 0)
    tri = [np.array(v) for v in c['portal']]
    d = tri_dist(p, *tri)
    r = c['range']
    if r != 0 and r * r >= d * d:
        amb = amb + (1 - d / r) * (np.array(c['other']) + 0)
    sky = np.array(c['sky'])
    f = c['falloff']
    dirs = np.array(c['dirs']).reshape(-1, 3)
    cols, wts, csum, dsum, n = [], [], np.zeros(3), np.zeros(3), 0
    for di, t in zip(dirs, c['t']):
        if t is not None and c['minClear'] > t:
            cols.append(np.zeros(3)); wts.append(0.0); continue
        if t is not None:
            k = 1 - np.exp(-t / f) if f > 0 else 1.0
            col = amb * k; dsum = dsum + di * (lum @ amb) * k
        else:
            col = sky; dsum = dsum + di * (lum @ sky)
        cols.append(col); wts.append(1.0); csum = csum + col; n += 1
    avg, direction = np.zeros(3), np.zeros(3)
    if n > 0:
        avg = csum / n
        direction = dsum / np.linalg.norm(dsum) if dsum @ dsum > 0.01 else np.array([0, 1.0, 0])
    cw = dirs @ direction
    fw, bw = np.maximum(cw, 0) * wts, np.maximum(-cw, 0) * wts
    cols = np.array(cols)
    front = (cols * fw[:, None]).sum(0) / (fw.sum() if fw.sum() > 0 else 1)
    back = (cols * bw[:, None]).sum(0) / (bw.sum() if bw.sum() > 0 else 1)
    print(' '.join(repr(float(v)) for v in np.concatenate([avg, front, back, direction])))
)";

// 17 significant digits bring a double back unchanged, so Python works on the values the engine
// used. A comma, sign, digits, point and exponent stay well under 40 characters. An empty vector
// gives [].
std::string Json(const std::vector<double>& values) {
    std::string s = "[";
    char buffer[40];
    for (size_t i = 0; i < values.size(); ++i) {
        snprintf(buffer, sizeof(buffer), "%s%.17g", i ? "," : "", values[i]);
        s += buffer;
    }
    return s + "]";
}

std::string Number(double v) {
    char buffer[40];
    snprintf(buffer, sizeof(buffer), "%.17g", v);
    return buffer;
}

std::vector<double> Values(const Vector3f& v) {
    return {v.x, v.y, v.z};
}

TEST(LightSamplerTest, ProbesMatchEmbreeAndNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // The fixed seed lets a probe number in a failure message mean the same probe on the next run.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);

    // A floor, a dozen boxes of random size and a portal to the next zone.
    GeometryTree tree;
    TriMesh mesh;
    AppendFloor(mesh, -30, 30, -30, 30, 0);
    for (int i = 0; i < 12; ++i) {
        // Braced lists are evaluated left to right, so the order of the random draws does not
        // depend on how a compiler orders arguments. The boxes stand on the floor, 1 to 5 wide and
        // 1 to 7 high.
        const Vector3f lo = {-20 + 40 * unit(random), 0.0f, -20 + 40 * unit(random)};
        AppendBox(mesh, lo,
                  {lo.x + 1 + 4 * unit(random), 1 + 6 * unit(random), lo.z + 1 + 4 * unit(random)});
    }
    const auto scene = MakeTestPart(tree, mesh, nullptr);
    std::vector<Vector3f> world;
    // Writes out three vertices per triangle, so triangle k occupies world[3k] to world[3k + 2]
    // and a hit's primID leads straight to its corners.
    for (int i = 0; i < mesh.indices.count; ++i)
        world.push_back(mesh.vertices[int(mesh.indices[i])]);

    TriMesh portal;
    PortalAt(portal, -12.0f);
    AreaLightParams area, otherArea;
    // The zone lists both lights but the script is sent just the first, so a default-made
    // SceneLight must add nothing to the ambient.
    const SceneLight lights[2] = {AmbientLight({0.1f, 0.2f, 0.05f}), SceneLight{}};
    // This colour, and the range of 25 below, are written again as literals in the JSON and have
    // to change together with it. The colour's intensity is unset, which the script takes as 1.
    otherArea.SetParameter("ambientColor", EffectParam::MakeColour({0.3f, 0.1f, 0.6f}));
    LightZoneLink link = {&portal, 1, 25.0f};
    FakeZones zones;
    // The zone keeps a pointer to area, so the probe loop changes the zone by assigning to area in
    // place.
    zones.list.push_back({lights, 2, &link, 1, &area});
    zones.list.push_back({nullptr, 0, nullptr, 0, &otherArea});
    zones.Publish();
    LightSampler sampler;
    sampler.tree = &tree;
    sampler.zones = &zones;
    // Frequency 3 gives exactly kProbeStackDirections, so this test covers a list of that length
    // and the scratch test a longer one.
    ASSERT_EQ(sampler.BuildSphere(3), kProbeStackDirections);

    RTCDevice device = rtcNewDevice("threads=1");
    ASSERT_NE(device, nullptr);
    RTCScene rtScene = rtcNewScene(device);
    // Robust traversal keeps rays from slipping through edges shared by two triangles, where a
    // lost hit would look like sky.
    rtcSetSceneFlags(rtScene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    const size_t n = world.size() / 3;
    // Embree allocates and owns both buffers; they have to be filled before rtcCommitGeometry.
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
    rtcCommitGeometry(geometry);
    // Attaching gives the scene its own reference, so this one can be released at once. The scene
    // must be committed before the first ray is cast.
    rtcAttachGeometry(rtScene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(rtScene);

    struct Probe {
        // One Python run serves the 40 probes, so the engine's results wait here beside the JSON
        // that describes their inputs.
        LightProbe result;
        std::string json;
    };
    std::vector<Probe> probes;
    for (int i = 0; i < 40; ++i) {
        // Heights of 0.5 to 6.5 keep the points above the floor, but they can fall inside a box,
        // whose walls are then seen from behind and do not count as hits.
        const Vector3f p = {-22 + 44 * unit(random), 0.5f + 6 * unit(random),
                            -22 + 44 * unit(random)};
        // Every fourth probe has no falloff and every third a clear distance, so the 40 cover both
        // together (i = 0, 12, 24, 36), either one alone, and neither.
        const float falloff = i % 4 == 0 ? 0.0f : 0.5f + 5 * unit(random);
        const float minClear = i % 3 == 0 ? 1.5f * unit(random) : 0.0f;
        const Vector3f ambient = {unit(random), unit(random), unit(random)};
        const float intensity = 0.5f + unit(random);
        const Vector3f sky = {unit(random), unit(random), unit(random)};
        // Drops the previous probe's parameters. Without this a probe with falloff 0, which leaves
        // ambientOcclusion unset, would inherit an earlier value.
        area = {};
        area.SetParameter("ambientColor", EffectParam::MakeColour(ambient));
        area.SetParameter("ambientColorIntensity", EffectParam::MakeNumber(intensity));
        area.SetParameter("ambientType", EffectParam::MakeNumber(1.0f));
        area.SetParameter("skyColor", EffectParam::MakeColour(sky));
        if (falloff > 0.0f) area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(falloff));

        Probe probe = {};
        LightProbeQuery q;
        // Float to double is exact, so the engine and Embree start from the same point.
        q.point.SetFromFloat(p);
        q.minClearDistance = minClear;
        SampleSceneLight(sampler, q, probe.result);

        // Embree's nearest front face along each direction.
        std::string ts = "[";
        std::vector<double> dirs;
        for (int d = 0; d < sampler.directions.count; ++d) {
            const Vector3f& dir = sampler.directions[d];
            dirs.insert(dirs.end(), {dir.x, dir.y, dir.z});
            float tnear = 0.0f;
            // A negative value stands for a miss and becomes null in the JSON, which the script
            // colours as sky.
            double t = -1.0;
            // Embree reports triangles from both sides, while the reference needs the nearest one
            // facing the ray. A back face moves tnear past the hit and the ray is cast again, for
            // at most 50 tries.
            for (int attempt = 0; attempt < 50; ++attempt) {
                RTCIntersectContext context;
                rtcInitIntersectContext(&context);
                // Built anew for each try, because rtcIntersect1 overwrites tfar and the hit
                // record.
                RTCRayHit rh = {};
                rh.ray.org_x = p.x;
                rh.ray.org_y = p.y;
                rh.ray.org_z = p.z;
                rh.ray.dir_x = dir.x;
                rh.ray.dir_y = dir.y;
                rh.ray.dir_z = dir.z;
                rh.ray.tnear = tnear;
                rh.ray.tfar = std::numeric_limits<float>::infinity();
                rh.ray.mask = 0xFFFFFFFFu;
                // Embree leaves geomID alone on a miss, so it has to start as invalid for the
                // check after the call to work.
                rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(rtScene, &context, &rh);
                if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) break;
                const Vector3f* v = &world[3 * rh.hit.primID];
                Vector3f normal;
                normal.Cross({v[1].x - v[0].x, v[1].y - v[0].y, v[1].z - v[0].z},
                             {v[2].x - v[0].x, v[2].y - v[0].y, v[2].z - v[0].z});
                // The normal follows the vertex order; a negative dot product means that the
                // triangle faces the ray's origin. tfar now holds the hit distance.
                if (normal.Dot(dir) < 0.0f) {
                    t = rh.ray.tfar;
                    break;
                }
                // One float step further on, since restarting at the hit distance itself could
                // return the same triangle.
                tnear = std::nextafter(rh.ray.tfar, 1e30f);
            }
            if (d > 0) ts += ",";
            ts += t < 0 ? std::string("null") : Number(t);
        }
        ts += "]";
        std::vector<double> lightValues = Values(lights[0].colour);
        // The keys are those the script looks up. dirs is a flat list that it reshapes into rows
        // of three, in the same order as the entries of t.
        probe.json = "{\"p\":" + Json(Values(p)) + ",\"ambient\":" + Json(Values(ambient)) +
                     ",\"intensity\":" + Number(intensity) + ",\"lights\":" + Json(lightValues) +
                     ",\"portal\":[" + Json(Values(portal.vertices[0])) + "," +
                     Json(Values(portal.vertices[1])) + "," + Json(Values(portal.vertices[2])) +
                     "],\"range\":25,\"other\":" + Json({0.3, 0.1, 0.6}) +
                     ",\"sky\":" + Json(Values(sky)) + ",\"falloff\":" + Number(falloff) +
                     ",\"minClear\":" + Number(minClear) + ",\"dirs\":" + Json(dirs) +
                     ",\"t\":" + ts + "}";
        probes.push_back(probe);
    }
    rtcReleaseScene(rtScene);
    rtcReleaseDevice(device);

    std::vector<std::string> arguments;
    // Each probe is one argument and comes back as one line of 12 numbers: average, front, back
    // and direction, three apiece.
    for (const Probe& p : probes) arguments.push_back(p.json);
    bool ok = false;
    const std::string output = RunPython(kProbeScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (size_t i = 0; i < probes.size(); ++i) {
        double e[12];
        // Short output stops the test here and shows the script's text, before numbers that were
        // not read get compared.
        for (double& v : e) ASSERT_TRUE(lines >> v) << output;
        const LightProbe& r = probes[i].result;
        const std::string what = "probe " + std::to_string(i);
        EXPECT_EQ(r.valid, 1) << what;
        ExpectVector(r.average, {float(e[0]), float(e[1]), float(e[2])}, 1e-5, what + " average");
        ExpectVector(r.front, {float(e[3]), float(e[4]), float(e[5])}, 1e-5, what + " front");
        ExpectVector(r.back, {float(e[6]), float(e[7]), float(e[8])}, 1e-5, what + " back");
        ExpectVector(r.direction, {float(e[9]), float(e[10]), float(e[11])}, 1e-5,
                     what + " direction");
    }
}
#endif

}  // namespace

namespace {

TEST(LightSamplerTest, DiffuseLightAndZoneWeights) {
    SceneLight point;
    point.kind = kLightKindPoint;
    point.colour = {1.0f, 0.5f, 0.0f};
    point.position = {0, 2, 2};  // 45 degrees above the surface
    const Vector3f p = {0, 0, 0}, up = {0, 1, 0};
    Vector3f sum = {0, 0, 0};
    // The light stands at 45 degrees, so the cosine with the normal is sqrt(0.5), about 0.707. The
    // sum is the colour times that cosine; the distance of about 2.83 does not dim it.
    AddDiffuseLight(point, nullptr, p, up, sum);
    const float c = float(std::sqrt(0.5));
    ExpectVector(sum, {c, 0.5f * c, 0}, 1e-6, "point light");
    // Behind the surface, of another kind, or not seeing the point: nothing.
    SceneLight below = point;
    below.position = {0, -2, 0};
    SceneLight ambient = point;
    ambient.kind = kLightKindAmbient;
    // sum is not reset between the calls, so its unchanged value at the end shows that the three
    // of them added nothing.
    AddDiffuseLight(below, nullptr, p, up, sum);
    AddDiffuseLight(ambient, nullptr, p, up, sum);
    // This static hook reports the point as unlit for one call and is cleared straight after,
    // since it would otherwise affect the list calls below and other tests.
    SceneLightHooks::isPointLit = [](const SceneLight&, const void*, const Vector3f&, int32_t) {
        return false;
    };
    AddDiffuseLight(point, nullptr, p, up, sum);
    SceneLightHooks::isPointLit = nullptr;
    ExpectVector(sum, {c, 0.5f * c, 0}, 1e-6, "nothing added");

    // A full list has its last entry overwritten.
    DiffuseLightEntry list[2];
    int32_t count = 0;
    SceneLight lights[3] = {point, point, point};
    // The loop variable is a reference, so the stored addresses are those of the array elements
    // and can be compared below. With room for 2, the third light replaces entry 1 and the count
    // stays at 2.
    for (const SceneLight& l : lights) AddDiffuseLightToList(l, nullptr, p, up, list, count, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0].light, &lights[0]);
    EXPECT_EQ(list[1].light, &lights[2]);

    // The point's zone, then each linked zone in range with its weight.
    RuleScene scene(5.0f);
    // The portal is 10 away, so the neighbour's weight is 1 - 10 / 40 = 0.75.
    scene.link.range = 40.0f;
    ZoneWeight weights[4];
    ASSERT_EQ(GatherZoneWeights(&scene.zones, {0, 0, 0}, weights, 4), 2);
    EXPECT_EQ(weights[0].zone, 0);
    EXPECT_EQ(weights[0].weight, 1.0f);
    EXPECT_EQ(weights[1].zone, 1);
    EXPECT_FLOAT_EQ(weights[1].weight, 0.75f);
    // With room for one entry the count stops at 1, although two zones are in reach.
    EXPECT_EQ(GatherZoneWeights(&scene.zones, {0, 0, 0}, weights, 1), 1);
}

}  // namespace
