// Blood splats: a fan-shaped splat model over a square wall part, laid
// through a fake decal host, with the part placed plainly, turned and
// mirrored; coverage, variant choice and bad meshes.
#include "geometry/mesh_splat.h"

#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/damage_definition.h"
#include "geometry/decal_host_fake.h"
#include "geometry/mesh_block.h"
#include "geometry/mesh_damage.h"
#include "geometry/transform3d.h"
#include "support/line_recorder.h"

using namespace geometry;

namespace {

// Lays single blood splats on a small wall mesh and checks the decal triangles that come out. Two
// descriptions, a splat model and a wall, are packed into mesh blocks, and a scene hands them to a
// fake decal host that it installs as the current one. Each test then fills in a hit, runs the
// build once per splat and reads the records and vertices from the host's slot, or finds that slot
// still empty. Hits go in through the part's placement, while the laid vertices are checked in
// part space, so one set of expected numbers serves for plain, turned and mirrored parts.
constexpr float kSplatRadius = 0.3f;
// With 8 rim points and radius 0.3 the fan covers 0.5 * 8 * 0.09 * sin(45 degrees), about 0.2546;
// the full circle would be about 0.2827.
constexpr int kRim = 8;
// The fan's area across its axis: the projection's area on a wall across it.
const double kFanArea = 0.5 * kRim * kSplatRadius * kSplatRadius * std::sin(2 * M_PI / kRim);

// A dome of kRim triangles facing +z over a smaller cap facing -z (which
// the facing test drops), with texture coordinates 0.5 + (x, y) / 0.6.
MeshBlockDesc SplatDesc() {
    MeshBlockDesc d;
    d.radius = kSplatRadius;
    // Vertex 0 is the apex and the rim follows as vertices 1 to 8. The apex stands 0.05 above the
    // rim, which tilts the triangles but leaves their area across the axis unchanged.
    d.positions.push_back({0.0f, 0.0f, 0.1f});
    for (int k = 0; k < kRim; ++k) {
        const double a = 2 * M_PI * k / kRim;
        d.positions.push_back(
            {float(kSplatRadius * std::cos(a)), float(kSplatRadius * std::sin(a)), 0.05f});
    }
    for (int k = 0; k < kRim; ++k) {
        // The modulo closes the fan: k = 7 gives {0, 8, 1}. The order runs counterclockwise seen
        // from +z, so the dome faces that way.
        d.indices.insert(d.indices.end(), {0, 1 + k, 1 + (k + 1) % kRim});
    }
    // The cap's centre is vertex 9 and its rim is 10 to 17. At half the radius it has a quarter of
    // the dome's area, so laying it by mistake would show in the measured area.
    const int32_t cap = int32_t(d.positions.size());
    d.positions.push_back({0.0f, 0.0f, -0.05f});
    for (int k = 0; k < kRim; ++k) {
        const double a = 2 * M_PI * k / kRim;
        d.positions.push_back({float(0.5 * kSplatRadius * std::cos(a)),
                               float(0.5 * kSplatRadius * std::sin(a)), -0.05f});
    }
    for (int32_t k = 0; k < kRim; ++k) {
        // The last two corners are swapped against the dome's order, which turns the cap to -z.
        d.indices.insert(d.indices.end(), {cap, cap + 1 + (k + 1) % kRim, cap + 1 + k});
    }
    for (const Vector3f& p : d.positions) {
        // 0.6 is the splat's width, twice its radius, so x = -0.3 maps to 0, the axis to 0.5 and x
        // = 0.3 to 1.
        d.uv.insert(d.uv.end(), {0.5f + p.x / 0.6f, 0.5f + p.y / 0.6f});
    }
    return d;
}

// A wall of 0.25 squares over [-0.75, 0.75]^2 in the plane z = 0, facing +z.
MeshBlockDesc WallDesc() {
    MeshBlockDesc d;
    // Six squares a side make 49 positions and 72 triangles.
    const int n = 6;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j)
            d.positions.push_back({-0.75f + 0.25f * i, -0.75f + 0.25f * j, 0});
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // Positions run along y first, so a step in i moves along x. For i = j = 0 the corners
            // are a = 0, b = 7, c = 8, e = 1, and both triangles turn counterclockwise seen from
            // +z.
            const int32_t a = i * (n + 1) + j, b = a + n + 1, c = b + 1, e = a + 1;
            d.indices.insert(d.indices.end(), {a, b, c, a, c, e});
        }
    }
    return d;
}

// Entry 0: splat variants 0..2 (catalog 20..22); entry 1: variant 3 only
// (catalog 23); entry 2: none.
BlockWriter DefinitionBlock() {
    BlockWriter w(sizeof(DamageDefinitionTable));
    const uint32_t entries = w.Reserve(3 * sizeof(DamageDefinitionEntry));
    const uint32_t variants = w.Reserve(4 * 4);
    w.Array(32, 3, entries);
    w.Array(52, 4, variants);
    for (int i = 0; i < 4; ++i) w.I32(variants + 4 * i, 20 + i);
    // Bytes 44 and 48 of an entry take its first variant and its variant count. Entry 1 starts at
    // 3 with a count of 1; entry 2 gets no values here, which leaves it without variants.
    w.I32(entries + 44, 0);
    w.I32(entries + 48, 3);
    w.I32(entries + sizeof(DamageDefinitionEntry) + 44, 3);
    w.I32(entries + sizeof(DamageDefinitionEntry) + 48, 1);
    w.StoreSize();
    return w;
}

// Keeps everything a build reads alive for as long as the host is installed. The part, the host
// and its models hold pointers into this object's own members, so a copied scene would still point
// into the one it came from.
struct SplatScene {
    FakeHost host;
    DecalHost* previous;
    BlockWriter splat;
    BlockWriter wall;
    BlockWriter definitions = DefinitionBlock();
    ModelPartState part;
    Transform34f placement = {};
    const int32_t materials[1] = {0};

    explicit SplatScene(const Transform34f* partPlacement = nullptr,
                        const MeshBlockDesc& splatDesc = SplatDesc(),
                        const MeshBlockDesc& wallDesc = WallDesc())
        : splat(MeshBlock(splatDesc)), wall(MeshBlock(wallDesc)) {
        // The placement is copied into the scene first, so the part's pointer doesn't depend on
        // the caller's object. Without one, part space and world space coincide.
        if (partPlacement != nullptr) {
            placement = *partPlacement;
            part.shape.transform = &placement;
        }
        part.triangleMaterials = materials;
        part.triangleMaterialCount = 1;
        host.partMesh = &MeshOf(wall);
        // A fixed seed makes the rolls and variant draws the same on each run.
        host.random.Seed(88);
        for (int32_t i = 20; i <= 23; ++i) {
            LoadedElement e;
            e.index = i;
            // All four catalog entries share the bytes of one splat block, so only the address of
            // the model in a record tells which variant was used. The block must not be resized
            // from here on.
            e.block = reinterpret_cast<ModelData*>(const_cast<uint8_t*>(splat.Bytes().data()));
            host.models[i] = e;
        }
        previous = SetDecalHost(&host);
    }
    // Puts the earlier host back, since the installed pointer would otherwise outlive this scene's
    // host.
    ~SplatScene() { SetDecalHost(previous); }

    // A splat at a point of the wall (part space), hit along its normal.
    MeshDamage Splat(const Vector3f& partPoint, uint8_t mirrored = 0, int32_t definition = 0) {
        MeshDamage md;
        md.shape = &part;
        Vector3f point = partPoint, normal = {0, 0, 1};
        // A build takes the hit in world space. The point gets the whole transform, the normal
        // only the rotation, because a translation would spoil a direction.
        if (part.shape.transform != nullptr) {
            placement.TransformPoint(point);
            placement.RotateVector(normal);
        }
        md.hitPoint = point;
        md.hitNormal = normal;
        // Triangle 0 lies in the wall's corner and is passed wherever the hit is, so these tests
        // don't rely on it being the triangle under the point.
        md.triangle = 0;
        md.mirrored = mirrored;
        md.definitions = definitions.Bytes().data();
        md.definitionsSize = definitions.Size();
        md.definition = definition;
        MeshSplat::Build(md);
        return md;
    }
    // A host without a slot counts as no records, which is also the state the tests restore by
    // clearing it. Calling set() needs a slot, so tests assert on this count first.
    int32_t Records() const { return host.slot != nullptr ? host.slot->records.count : 0; }
    DecalSet& set() { return *host.slot; }
};

Transform34f Placed(double angle, const Vector3d& axis, bool mirror) {
    Transform3d t;
    Vector3d unit = axis;
    // The axis is brought to unit length before use, so callers may pass any axis but a zero one,
    // which would divide by zero.
    unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
    t.axes.SetAxisAngleVector(angle, unit);
    t.translation = {1.0, -2.0, 0.5};
    Transform34f f;
    f.FromDouble(t);
    // Negating a single axis flips the sign of the determinant and turns the rotation into a
    // reflection.
    if (mirror) f.axes.axisX = {-f.axes.axisX.x, -f.axes.axisX.y, -f.axes.axisX.z};
    return f;
}

Vector3f Minus(const Vector3f& a, const Vector3f& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// The signed area of the run's triangles along +z (part space).
double WoundArea(const DecalSet& set, const DecalRecord& r) {
    double area = 0.0;
    // Vertices are not indexed: each three in a row form a triangle. Pieces cut along the wall's
    // edges add up to the whole fan, while a piece wound the other way would subtract.
    for (int32_t i = r.firstVertex; i < r.firstVertex + r.vertexCount; i += 3) {
        const Vector3f& a = set.vertices[i].position;
        Vector3f n;
        n.Cross(Minus(set.vertices[i + 1].position, a), Minus(set.vertices[i + 2].position, a));
        area += 0.5 * n.z;
    }
    return area;
}

TEST(MeshSplatTest, SplatCoversItsFanTexturedFromIt) {
    const Transform34f turned = Placed(0.7, {0.3, 1.0, 0.2}, false);
    const Transform34f* placements[] = {nullptr, &turned};
    for (const Transform34f* placement : placements) {
        SplatScene scene(placement);
        // Around this point the fan stays within 0.4 of the wall's centre on both axes, so none of
        // it is lost at the border, yet it crosses several squares.
        const Vector3f at = {0.1f, -0.05f, 0.0f};
        const MeshDamage md = scene.Splat(at);
        ASSERT_EQ(scene.Records(), 1);
        const DecalRecord& r = scene.set().records[0];
        EXPECT_EQ(md.mode, 2);
        EXPECT_EQ(r.mode, 2);
        EXPECT_EQ(r.radius, kSplatRadius);
        EXPECT_GE(md.variant, 0);
        EXPECT_LE(md.variant, 2);
        EXPECT_EQ(r.model, &scene.host.models[20 + md.variant]);
        EXPECT_EQ(r.material, MeshOf(scene.splat).subsets[0].material.Get<const void>());
        // Compared by address: the record refers to the part's transform instead of holding its
        // own.
        EXPECT_EQ(r.partTransform, placement ? &scene.placement : nullptr);
        EXPECT_TRUE(r.hitPoint == md.hitPoint);
        EXPECT_EQ(r.firstVertex, 0);
        EXPECT_EQ(r.vertexCount, scene.set().vertexCount);
        EXPECT_EQ(r.runDecalCount, 1);
        EXPECT_EQ(r.vertexCount % 3, 0);
        EXPECT_NEAR(WoundArea(scene.set(), r), kFanArea, 1e-4);
        // The random roll is not known in advance, so the splat's frame is read back from the
        // first vertex: x is its tangent and y the normal crossed with x.
        const DecalVertex& first = scene.set().vertices[0];
        const Vector3f x = {first.tangent[0], first.tangent[1], first.tangent[2]};
        Vector3f y;
        y.Cross(first.normal, x);
        EXPECT_NEAR(x.Dot(x), 1.0, 1e-5);
        EXPECT_NEAR(x.Dot(first.normal), 0.0, 1e-6);
        for (int32_t i = 0; i < scene.set().vertexCount; ++i) {
            const DecalVertex& v = scene.set().vertices[i];
            EXPECT_NEAR(v.position.z, 0.0f, 1e-5);
            EXPECT_NEAR(v.normal.z, 1.0f, 1e-5);
            EXPECT_EQ(v.zero, 0.0f);
            EXPECT_EQ(v.tangent[3], 1.0f);
            EXPECT_TRUE(std::equal(v.tangent, v.tangent + 3, first.tangent));
            // The splat's own texture coordinates at the point, in the
            // rolled frame.
            const Vector3f local = Minus(v.position, at);
            // A vertex 0.15 from the hit along x must have u = 0.5 + 0.15 / 0.6 = 0.75.
            EXPECT_NEAR(v.u, 0.5 + local.Dot(x) / 0.6, 1e-5);
            EXPECT_NEAR(v.v, 0.5 + local.Dot(y) / 0.6, 1e-5);
        }
    }
}

TEST(MeshSplatTest, RollIsRandomAboutTheNormal) {
    SplatScene scene;
    std::set<int> angles;
    for (int i = 0; i < 12; ++i) {
        // Each draw starts from an empty slot; otherwise splats on the same spot would be dropped
        // after the fifth.
        delete scene.host.slot;
        scene.host.slot = nullptr;
        scene.Splat({0.0f, 0.0f, 0.0f});
        ASSERT_EQ(scene.Records(), 1);
        const float* t = scene.set().vertices[0].tangent;
        angles.insert(int(std::lround(std::atan2(t[1], t[0]) * 100)));
    }
    // Angles are compared in steps of 0.01 radian, and at least 11 of the 12 must differ, which
    // leaves room for one coincidence.
    EXPECT_GT(angles.size(), 10u);
}

TEST(MeshSplatTest, SixthSplatOnOneSpotIsDropped) {
    SplatScene scene;
    // Each splat on the spot adds g^2: five make 5 g^2 > 4 g^2.
    for (int i = 0; i < 6; ++i) scene.Splat({0.1f, 0.1f, 0.0f});
    // Four splats reach 4 g^2 without exceeding it, so the fifth is still laid.
    EXPECT_EQ(scene.Records(), 5);
    EXPECT_TRUE(scene.set().CheckRuns());
    // Out of reach of them all (D > 2 g), a splat is laid again.
    scene.Splat({-0.55f, -0.55f, 0.0f});
    // The new spot is about 0.92 from the old one, and the fan hangs over the wall's edge there: a
    // partial projection is still laid.
    EXPECT_EQ(scene.Records(), 6);
}

TEST(MeshSplatTest, MirroredPartsReverseTheirWindings) {
    // The part's own winding faces +z; the splat's cap, half the dome's
    // size, faces the other way: reversing the wrong mesh would lay the cap
    // or nothing.
    const struct {
        uint8_t mirrored;
        bool negativeDeterminant;
        // The sign follows the mirrored flag alone; a reflecting placement does not change the
        // winding in part space.
        double sign;  // of the laid triangles' winding along +z
    } cases[] = {{0, false, 1}, {1, false, -1}, {0, true, 1}, {1, true, -1}};
    for (const auto& c : cases) {
        const Transform34f placement = Placed(0.4, {0.0, 0.0, 1.0}, c.negativeDeterminant);
        ASSERT_EQ(placement.Determinant(), !c.negativeDeterminant);
        SplatScene scene(&placement);
        scene.Splat({0.1f, -0.05f, 0.0f}, c.mirrored);
        ASSERT_EQ(scene.Records(), 1) << int(c.mirrored) << c.negativeDeterminant;
        EXPECT_NEAR(WoundArea(scene.set(), scene.set().records[0]), c.sign * kFanArea, 1e-4)
            << int(c.mirrored) << c.negativeDeterminant;
    }
}

TEST(MeshSplatTest, VariantDraws) {
    SplatScene scene;
    std::set<int32_t> variants;
    for (int i = 0; i < 30; ++i) {
        delete scene.host.slot;
        scene.host.slot = nullptr;
        const MeshDamage one = scene.Splat({0.0f, 0.0f, 0.0f}, 0, 1);
        // The variant is numbered across the whole table, not from the start of its entry.
        EXPECT_EQ(one.variant, 3);
        ASSERT_EQ(scene.Records(), 1);
        EXPECT_EQ(scene.set().records[0].model, &scene.host.models[23]);
        delete scene.host.slot;
        scene.host.slot = nullptr;
        variants.insert(scene.Splat({0.0f, 0.0f, 0.0f}, 0, 0).variant);
    }
    // Thirty even draws would miss one of three variants with a chance of roughly 3 * (2/3)^30,
    // about 0.002 percent.
    EXPECT_EQ(variants, (std::set<int32_t>{0, 1, 2}));
}

TEST(MeshSplatTest, NothingLaidWithoutAPlaceForIt) {
    MeshBlockDesc badWall = WallDesc();
    // 49 is the first index past the wall's positions. It goes into the second triangle, in a
    // corner the splat doesn't reach, so the mesh must be refused for a triangle outside the hit
    // area.
    badWall.indices[4] = int32_t(badWall.positions.size());
    MeshBlockDesc badSplat = SplatDesc();
    badSplat.indices[2] = int32_t(badSplat.positions.size()) + 7;
    MeshBlockDesc longSubset = SplatDesc();
    // The splat has 48 indices, so the subset claims 51, one triangle too many.
    longSubset.subsetIndexCount = int32_t(longSubset.indices.size()) + 3;
    const struct {
        const char* name;
        MeshBlockDesc splat, wall;
        bool partMesh;
        int32_t definition;
        // Separates broken data, which must log exactly one error, from an ordinary lack of a mesh
        // or variants, which must stay silent.
        int errorLines;
    } cases[] = {
        {"part index past its positions", SplatDesc(), badWall, true, 0, 1},
        {"splat index past its positions", badSplat, WallDesc(), true, 0, 1},
        {"splat subset past its indices", longSubset, WallDesc(), true, 0, 1},
        {"no part mesh", SplatDesc(), WallDesc(), false, 0, 0},
        {"no splat variants", SplatDesc(), WallDesc(), true, 2, 0},
        {"definition outside the table", SplatDesc(), WallDesc(), true, 3, 1},
    };
    for (const auto& c : cases) {
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        SplatScene scene(nullptr, c.splat, c.wall);
        if (!c.partMesh) scene.host.partMesh = nullptr;
        scene.Splat({0.1f, -0.05f, 0.0f}, 0, c.definition);
        EXPECT_EQ(scene.Records(), 0) << c.name;
        EXPECT_EQ(int(log.lines.size()), c.errorLines) << c.name;
    }
    // Hit beside the wall: the projection is empty, so nothing is laid.
    SplatScene scene;
    scene.Splat({3.0f, 3.0f, 0.0f});
    EXPECT_EQ(scene.Records(), 0);
}

}  // namespace
