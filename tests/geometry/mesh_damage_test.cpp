// Hit decals on model parts: a fake model host with a wall and a floor, a
// damage definition block and variant model blocks written by hand, and the
// decal builder's edge cases.
#include "geometry/mesh_damage.h"

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/damage_definition.h"
#include "geometry/decal_host_fake.h"
#include "geometry/geodesic_sphere.h"
#include "geometry/light_sampler.h"
#include "light_scene.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"
#include "support/block_writer.h"
#include "support/line_recorder.h"

using namespace geometry;

namespace {

constexpr float kVariantRadius = 0.5f;

// A model block whose first mesh is a flat box of decal geometry whose
// attach point has the radius kVariantRadius and one subset naming a material record.
BlockWriter VariantBlock() {
    BlockWriter w(kModelDataHeaderSize);
    const uint32_t mesh = w.Reserve(sizeof(ModelMesh));
    w.Array(32, 1, mesh);
    const uint32_t bounds = w.Reserve(sizeof(MeshAttachPoint));
    w.F32(bounds + 16, kVariantRadius);
    w.Array(mesh, 1, bounds);
    const float corners[2][3] = {{-0.3f, -0.2f, -0.05f}, {0.3f, 0.2f, 0.05f}};
    const uint32_t positions = w.Reserve(8 * 12);
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 3; ++k) w.F32(positions + 12 * i + 4 * k, corners[(i >> k) & 1][k]);
    }
    w.Array(mesh + 24, 8, positions);
    const uint32_t material = w.Reserve(16);
    const uint32_t subset = w.Reserve(sizeof(MeshSubset));
    w.Rel(subset + 20, material);
    w.Array(mesh + 112, 1, subset);
    w.StoreSize();
    return w;
}

// One entry with three hit-decal variants (catalog entries 10, 11, 12),
// a second with none.
BlockWriter DefinitionBlock(float rollStep) {
    BlockWriter w(sizeof(DamageDefinitionTable));
    const uint32_t entries = w.Reserve(2 * sizeof(DamageDefinitionEntry));
    const uint32_t variants = w.Reserve(3 * 4);
    w.Array(32, 2, entries);
    w.Array(52, 3, variants);
    for (int i = 0; i < 3; ++i) w.I32(variants + 4 * i, 10 + i);
    w.I32(entries + 36, 3);
    w.F32(entries + 40, rollStep);
    w.StoreSize();
    return w;
}

// A wall (the plane z = 0 facing +z, material 0) and a floor (y = -6
// facing +y, material 1), 1 x 1 quads, under a fake host.
struct DecalScene {
    GeometryTree tree;
    std::unique_ptr<TestPart> wall, floor;
    FakeHost host;
    DecalHost* previous;
    BlockWriter variant = VariantBlock();
    BlockWriter definitions;
    Transform34f placement;

    explicit DecalScene(float rollStep = 0.0f, const Transform34f* wallPlacement = nullptr)
        : definitions(DefinitionBlock(rollStep)) {
        TriMesh wallMesh, floorMesh;
        for (int i = -5; i < 5; ++i) {
            for (int j = -5; j < 5; ++j) {
                const uint32_t base = uint32_t(wallMesh.vertices.count);
                const Vector3f v[4] = {{float(i), float(j), 0},
                                       {float(i + 1), float(j), 0},
                                       {float(i + 1), float(j + 1), 0},
                                       {float(i), float(j + 1), 0}};
                wallMesh.vertices.AppendN(v, 4);
                uint32_t q[6];
                WriteQuadIndices(q, base, base + 1, base + 2, base + 3);
                wallMesh.indices.AppendN(q, 6);
                AppendFloor(floorMesh, float(i), float(i + 1), float(j), float(j + 1), -6.0f);
            }
        }
        if (wallPlacement != nullptr) placement = *wallPlacement;
        wall = MakeTestPart(tree, wallMesh, nullptr, wallPlacement ? &placement : nullptr, 0);
        floor = MakeTestPart(tree, floorMesh, nullptr, nullptr, 1);
        host.tree = &tree;
        host.random.Seed(5);
        for (int32_t i = 10; i <= 12; ++i) {
            LoadedElement e;
            e.index = i;
            e.block = reinterpret_cast<ModelData*>(const_cast<uint8_t*>(variant.Bytes().data()));
            host.models[i] = e;
        }
        previous = SetDecalHost(&host);
    }
    ~DecalScene() { SetDecalHost(previous); }

    MeshDamage Hit(TestPart& part, const Vector3f& point, const Vector3f& normal, int level = -1,
                   int32_t definition = 0) {
        MeshDamage md;
        md.shape = &part.state;
        md.hitPoint = point;
        md.hitNormal = normal;
        md.triangle = 0;
        md.definitions = definitions.Bytes().data();
        md.definitionsSize = definitions.Size();
        md.definition = definition;
        static DecalHitKind kinds[3] = {{0}, {1}, {2}};
        md.hitKind = level >= 0 ? &kinds[level] : nullptr;
        md.Apply();
        return md;
    }
    DecalSet& set() { return *host.slot; }
};

double TriangleArea(const Vector3f& a, const Vector3f& b, const Vector3f& c) {
    Vector3f n;
    n.Cross({b.x - a.x, b.y - a.y, b.z - a.z}, {c.x - a.x, c.y - a.y, c.z - a.z});
    return 0.5 * std::sqrt(double(n.LengthSquared()));
}

TEST(MeshDamageTest, DecalCoversItsQuadOnTheWall) {
    Transform3d turn;
    turn.axes.SetAxisAngleVector(0.7, Vector3d{0.0, 1.0, 0.0});
    turn.translation = {1.0, 2.0, 3.0};
    Transform34f placed;
    placed.FromDouble(turn);
    const Transform34f* placements[] = {nullptr, &placed};
    for (const Transform34f* placement : placements) {
        DecalScene scene(0.0f, placement);
        Vector3f point = {0.3f, 0.2f, 0.0f}, normal = {0, 0, 1};
        if (placement != nullptr) {
            placement->TransformPoint(point);
            placement->RotateVector(normal);
        }
        const MeshDamage md = scene.Hit(*scene.wall, point, normal);
        ASSERT_NE(scene.host.slot, nullptr);
        DecalSet& set = scene.set();
        ASSERT_EQ(set.records.count, 1);
        const DecalRecord& r = set.records[0];
        EXPECT_EQ(r.mode, 0);
        EXPECT_EQ(md.variant, 0);  // a mode-0 hit takes the first variant
        EXPECT_EQ(r.model, &scene.host.models[10]);
        EXPECT_EQ(r.partTransform, placement ? &scene.wall->placement : nullptr);
        EXPECT_EQ(r.vertexCount, set.vertexCount);
        EXPECT_EQ(r.runDecalCount, 1);
        EXPECT_GT(r.vertexCount, 0);
        EXPECT_EQ(r.vertexCount % 3, 0);
        // The quad spans 2 size / sqrt 2 a side and lies wholly on the wall.
        const double side = 2.0 * md.size / std::sqrt(2.0);
        EXPECT_NEAR(r.radius, 0.5 * side, 1e-5);
        double area = 0.0;
        for (int i = 0; i < set.vertexCount; i += 3) {
            area += TriangleArea(set.vertices[i].position, set.vertices[i + 1].position,
                                 set.vertices[i + 2].position);
        }
        EXPECT_NEAR(area, side * side, 1e-4);
        for (int i = 0; i < set.vertexCount; ++i) {
            const DecalVertex& v = set.vertices[i];
            EXPECT_NEAR(v.position.z, 0.0f, 1e-6);  // part space
            EXPECT_NEAR(v.normal.z, 1.0f, 1e-6);
            EXPECT_GE(v.u, -1e-5f);
            EXPECT_LE(v.u, 1.0f + 1e-5f);
            EXPECT_GE(v.v, -1e-5f);
            EXPECT_LE(v.v, 1.0f + 1e-5f);
            EXPECT_EQ(v.zero, 0.0f);
            EXPECT_EQ(v.uv1[0], 0.0f);
            EXPECT_EQ(v.uv1[1], 0.0f);
            EXPECT_EQ(v.tangent[3], 1.0f);
        }
    }
}

TEST(MeshDamageTest, RepeatedHitsEscalate) {
    DecalScene scene;
    const Vector3f p = {0.3f, 0.2f, 0.0f}, n = {0, 0, 1};
    // The fourth escalates from a decal of mode 2 and goes above it, which
    // acts as 2.
    const int modes[] = {0, 1, 2, 3};
    for (int hit = 0; hit < 4; ++hit) {
        const MeshDamage md = scene.Hit(*scene.wall, p, n);
        EXPECT_EQ(md.mode, modes[hit]) << "hit " << hit;
        if (md.mode != 0) {
            EXPECT_GE(md.variant, 1);
            EXPECT_LE(md.variant, 2);
        }
    }
    // A starting level above 1 is mode 2 without a look at the set.
    DecalScene fresh;
    EXPECT_EQ(fresh.Hit(*fresh.wall, p, n, 2).mode, 2);
    EXPECT_EQ(fresh.Hit(*fresh.wall, {3.3f, 3.2f, 0.0f}, n, 1).mode, 1);
}

TEST(MeshDamageTest, EnclosedDecalsGoPartlyCoveredOnesStay) {
    DecalScene scene;
    const Vector3f n = {0, 0, 1};
    // A small mode-1 decal, then a full-size one on the same spot: the small
    // one is enclosed and goes with its vertices.
    scene.Hit(*scene.wall, {0.3f, 0.2f, 0}, n, 1);
    ASSERT_EQ(scene.set().records.count, 1);
    const MeshDamage big = scene.Hit(*scene.wall, {0.3f, 0.2f, 0}, n, 0);
    ASSERT_EQ(scene.set().records.count, 1);
    EXPECT_EQ(scene.set().records[0].mode, big.mode);
    EXPECT_EQ(scene.set().vertexCount, scene.set().records[0].vertexCount);
    EXPECT_EQ(scene.set().records[0].firstVertex, 0);
    // One radius away it covers only part of the older decal, which stays.
    const float r = scene.set().records[0].radius;
    scene.Hit(*scene.wall, {0.3f + r, 0.2f, 0}, n, 0);
    ASSERT_EQ(scene.set().records.count, 2);
    EXPECT_TRUE(scene.set().CheckRuns());
    EXPECT_EQ(scene.set().records[1].firstVertex, scene.set().records[0].vertexCount);
}

TEST(MeshDamageTest, RollStepOnAWallGivesFourOrientations) {
    for (const bool wall : {true, false}) {
        DecalScene scene(0.25f);
        std::set<std::pair<int, int>> orientations;
        for (int hit = 0; hit < 60; ++hit) {
            const MeshDamage md =
                wall ? scene.Hit(*scene.wall, {-4.0f + 0.13f * hit, 0, 0}, {0, 0, 1})
                     : scene.Hit(*scene.floor, {-4.0f + 0.13f * hit, -6, 0}, {0, 1, 0});
            EXPECT_NEAR(md.tangent[0] * md.tangent[0] + md.tangent[1] * md.tangent[1] +
                            md.tangent[2] * md.tangent[2],
                        1.0, 1e-5);
            const Vector3f& nn = md.localNormal;
            EXPECT_NEAR(md.tangent[0] * nn.x + md.tangent[1] * nn.y + md.tangent[2] * nn.z, 0.0,
                        1e-6);
            orientations.insert({int(std::lround(md.tangent[0] * 1000)),
                                 int(std::lround((wall ? md.tangent[1] : md.tangent[2]) * 1000))});
        }
        if (wall) {
            EXPECT_EQ(orientations.size(), 4u);
            for (const auto& o : orientations) {
                EXPECT_EQ(std::abs(o.first) + std::abs(o.second), 1000);  // quarter turns
            }
        } else {
            EXPECT_GT(orientations.size(), 30u);  // free on the floor
        }
    }
}

TEST(MeshDamageTest, AimedDecalsFollowTheAim) {
    DecalScene scene;
    const struct {
        Vector3f normal;
        Vector3f aim;
        std::unique_ptr<TestPart> DecalScene::*part;
        Vector3f point;
    } cases[] = {
        {{0, 0, 1}, {1, 0, -1}, &DecalScene::wall, {0.3f, 0.2f, 0}},
        {{0, 0, 1}, {0, 1, -1}, &DecalScene::wall, {2.3f, 0.2f, 0}},
        // Straight down onto the floor: the reference axis turns to x.
        {{0, 1, 0}, {0, -1, 0.5f}, &DecalScene::floor, {0.3f, -6, 0.2f}},
        // Along the normal: no roll comes from the aim, it is free.
        {{0, 0, 1}, {0, 0, -1}, &DecalScene::wall, {-2.3f, 0.2f, 0}},
    };
    for (const auto& c : cases) {
        MeshDamage md;
        md.shape = &((scene.*c.part)->state);
        md.hitPoint = c.point;
        md.hitNormal = c.normal;
        md.triangle = 0;
        md.definitions = scene.definitions.Bytes().data();
        md.definitionsSize = scene.definitions.Size();
        md.definition = 0;
        md.aimed = 1;
        md.aimedDirection = c.aim;
        md.Apply();
        for (float t : md.tangent) EXPECT_TRUE(std::isfinite(t));
        // Size is the variant box's diagonal.
        EXPECT_NEAR(md.size, std::sqrt(0.6 * 0.6 + 0.4 * 0.4 + 0.1 * 0.1), 1e-6);
        const Vector3f across = {c.aim.x - c.normal.x * (c.aim.Dot(c.normal)),
                                 c.aim.y - c.normal.y * (c.aim.Dot(c.normal)),
                                 c.aim.z - c.normal.z * (c.aim.Dot(c.normal))};
        if (across.LengthSquared() == 0.0f) continue;
        // The decal's y axis runs along the aim across the surface, within
        // the 0.1 radian jitter.
        Vector3f x = {md.tangent[0], md.tangent[1], md.tangent[2]};
        Vector3f y;
        y.Cross(c.normal, x);
        const double cosine = y.Dot(across) / std::sqrt(double(across.LengthSquared()));
        EXPECT_GT(std::fabs(cosine), std::cos(0.1001)) << c.point.x;
    }
}

TEST(MeshDamageTest, NothingHappensWithoutAPlaceForIt) {
    const struct {
        const char* name;
        uint32_t flags;
        bool renderRecord;
        int32_t definition;
        int32_t material;
        bool variantsLoaded;
        int errorLines;
    } cases[] = {
        {"model flag 0x20", kModelNoDecals, true, 0, 0, true, 0},
        {"no render record", 0, false, 0, 0, true, 0},
        {"no hit-decal variants", 0, true, 1, 0, true, 0},
        {"definition outside the table", 0, true, 2, 0, true, 1},
        {"material outside the records", 0, true, 0, 7, true, 1},
        {"variant model missing", 0, true, 0, 0, false, 1},
    };
    for (const auto& c : cases) {
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        DecalScene scene;
        scene.host.flags = c.flags;
        scene.host.hasRenderRecord = c.renderRecord;
        if (!c.variantsLoaded) scene.host.models.clear();
        scene.wall->materials[0] = c.material;
        scene.Hit(*scene.wall, {0.3f, 0.2f, 0}, {0, 0, 1}, -1, c.definition);
        EXPECT_TRUE(scene.host.slot == nullptr || scene.host.slot->records.count == 0) << c.name;
        EXPECT_EQ(int(log.lines.size()), c.errorLines) << c.name;
    }
}

TEST(MeshDamageTest, LightAndLightGroups) {
    DecalScene scene;
    // The floor's material asks for a probe.
    AreaLightParams area;
    area.SetParameter("ambientColor", EffectParam::MakeColour({1, 0, 0}));
    area.SetParameter("ambientType", EffectParam::MakeNumber(1));
    area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(1));
    area.SetParameter("skyColor", EffectParam::MakeColour({0, 0, 1}));
    const LightZone zone = {nullptr, 0, nullptr, 0, &area};
    LightZoneMap zones;
    zones.zones = &zone;
    zones.zoneCount = 1;
    LightSampler sampler;
    sampler.tree = &scene.tree;
    sampler.zones = &zones;
    sampler.BuildSphere(1);
    BuildGeodesicSphere(sampler.secondDirections, 2);
    scene.host.sampler = &sampler;
    // Subsets: material 0, then material 1 with ids in two light groups.
    const int32_t ids[] = {7, 3, 0, 9, 12};
    const DecalLightGroupRange groups[] = {{0, 2}, {2, 3}};
    scene.host.subsets = {{0, nullptr, 0, nullptr, 0}, {1, ids, 5, groups, 2}};
    scene.host.lightGroups = true;

    scene.Hit(*scene.floor, {0.3f, -6, 0.2f}, {0, 1, 0});
    ASSERT_EQ(scene.set().records.count, 1);
    const DecalRecord& r = scene.set().records[0];
    EXPECT_EQ(r.lit, 1);
    EXPECT_EQ(r.flags, kDecalMaterialFlag);
    EXPECT_EQ(r.subset, 1);
    EXPECT_EQ(r.lightGroup, 1);  // triangle 0 has id 0, third in the list
    // The probe at the hit point through the second list, which is swapped
    // back afterwards.
    EXPECT_EQ(sampler.directions.count, 12);
    EXPECT_EQ(sampler.secondDirections.count, 42);
    sampler.SwapDirections();
    LightProbeQuery q;
    q.point = {0.3f, -6.0f, 0.2f};
    LightProbe expected = {};
    SampleSceneLight(sampler, q, expected);
    sampler.SwapDirections();
    EXPECT_TRUE(r.front == expected.front);
    EXPECT_TRUE(r.back == expected.back);
    EXPECT_TRUE(r.lightDirection == expected.direction);
    EXPECT_GT(r.lightDirection.y, 0.5f);  // the floor under the probe stays dark

    // The wall's material does not: unlit, and its subset has no groups.
    scene.Hit(*scene.wall, {0.3f, 0.2f, 0}, {0, 0, 1});
    ASSERT_EQ(scene.set().records.count, 2);
    EXPECT_EQ(scene.set().records[1].lit, 0);
    EXPECT_EQ(scene.set().records[1].subset, 0);
    EXPECT_EQ(scene.set().records[1].lightGroup, 0);
}

}  // namespace
