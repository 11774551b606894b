// The motion world's contacts: vertex and edge contacts against CGAL's
// distances, the cache cases (far, near, sliding), collision levels,
// one-sided materials, edge pairs met from both sides, and the box tests.
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_scene.h"
#include "geometry/physics/motion_scene.h"

#if GEOMETRY_TESTS_CGAL
#include "geometry/physics/cgal_mesh_reference.h"
#endif

namespace {

// Half extents of the boxes in most tests here. With kRadius around the hull, such a box rests on
// a floor at height zero with its centre at 0.25 + 0.05 = 0.3.
constexpr Vector3f kHalfBox = {0.25f, 0.25f, 0.25f};
constexpr float kRadius = 0.05f;

// The body's contacts made by hull vertices, by vertex.
std::vector<const MotionWorld::ContactJoint*> VertexContactsOf(const MotionWorld& world,
                                                               const TestPart& part) {
    // One slot per cached vertex, null where the vertex made no contact. If a vertex has several
    // contacts, the last record wins. The pointers lead into the world's own contact records, so
    // look them up again after the next CollectContacts.
    std::vector<const MotionWorld::ContactJoint*> out(part.body.vertexCache.count, nullptr);
    for (int32_t i = 0; i < world.contacts.count; ++i) {
        const MotionWorld::ContactJoint& c = world.contacts.records[i];
        if (c.shape1 == &part.part && c.vertexIndex >= 0) out[c.vertexIndex] = &c;
    }
    return out;
}

// Reads the part's placement, so a pose a test has just written counts at once. The transform runs
// in float and is widened afterwards, which gives the reference checks the rounded point instead
// of a more exact one.
Vector3d VertexWorld(const TestPart& part, int i) {
    Vector3f p = part.block->mesh.vertices[uint32_t(i)];
    part.placement.TransformPoint(p);
    return {p.x, p.y, p.z};
}

// One frame of a settling scene: per body position, quaternion, velocities
// and the awake byte, with the world's query counts.
struct SettleFrame {
    // Holds 14 doubles per body: three of position, four of quaternion, three each of linear and
    // angular velocity, and the awake byte. Bodies follow in the order of the scene's parts.
    std::vector<double> state;
    int64_t vertexQueries, edgeQueries, edgeReuses, edgeTreeWalks;
    int32_t contacts;
};

// How a settling scene is laid out and which edge query paths it takes.
struct SettleSetup {
    // These two switches choose the query path and leave the layout alone, so two setups that
    // differ in nothing else start from identical scenes.
    bool skipFarShapes = true;
    bool askNearShapes = true;
    uint32_t seed = 71;
    int boxes = 40;
    double spacing = 0.7;
    bool turned = true;  // false: boxes of one size, level and at rest
};

// Boxes dropped close together onto a floor, stepped 50 frames of 1/60 s.
// Turned boxes have sizes, turns and spins at random; level ones stand in
// an even grid, where edges meet at equal distances.
std::vector<SettleFrame> SettleFrames(const SettleSetup& setup) {
    // ODE's random generator is process-wide state. Without the same seed at the start of each
    // run, a second run in the same process would begin from whatever state the first one left.
    dRandSetSeed(7);
    MotionScene scene;
    // A budget this large cannot run out, so how fast the machine is cannot make two runs differ.
    scene.world.cycleBudgetSeconds = 1e9;
    scene.world.skipFarShapes = setup.skipFarShapes;
    scene.world.askNearShapes = setup.askNearShapes;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 20.0f);
    scene.AddStatic(floor);
    std::mt19937 random(setup.seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double d = setup.spacing;
    // Seven columns, three rows, then a new layer every 21 boxes. Box 30 gets column 30 % 7 = 2,
    // row 30 / 7 % 3 = 1 and layer 30 / 21 = 1.
    for (int i = 0; i < setup.boxes; ++i) {
        TestInstance& instance = scene.AddInstance();
        if (!setup.turned) {
            // The lowest layer starts at its resting height, 0.25 + 0.05. At a spacing of 0.6,
            // neighbouring faces are 0.1 apart, exactly two radii, so their rounded edges just
            // meet.
            scene.AddBox(instance, {0.25f, 0.25f, 0.25f},
                         {d * (i % 7), 0.3 + 0.5 * (i / 21), d * (i / 7 % 3)}, 1.0, 0.05f);
            // Leaves before any random number is drawn, so the seed has no effect on a level
            // layout.
            continue;
        }
        const float half = float(0.2 + 0.08 * unit(random));
        // The draws stand inside a braced list, which C++ evaluates from left to right. As
        // separate function arguments their order would be up to the compiler, and the layout with
        // it.
        TestPart& p =
            scene.AddBox(instance, {half, half * 0.8f, half},
                         {d * (i % 7) + 0.05 * unit(random), 0.6 + 0.3 * (i % 3) + 0.6 * (i / 21),
                          d * (i / 7 % 3) + 0.05 * unit(random)},
                         1.0, 0.05f);
        // The three axis factors 0.3, 0.9 and 0.1 have squares that sum to 0.91, not 1, so the
        // quaternion has to be divided by its length before the body takes it.
        const double angle = 0.8 * unit(random);
        const double q[4] = {std::cos(angle), 0.3 * std::sin(angle), std::sin(angle) * 0.9,
                             0.1 * std::sin(angle)};
        const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        const double unitQ[4] = {q[0] / l, q[1] / l, q[2] / l, q[3] / l};
        SetBodyQuaternion(*p.body.odeBody, unitQ);
        SetBodyAngularVelocity(*p.body.odeBody, {unit(random), unit(random), unit(random)});
        SetRestThresholds(*p.body.odeBody, 0.01, 0.01);
        // The turn was given to the ODE body after AddBox had placed the part, so the part is
        // brought into line before the first Update.
        p.Sync();
    }
    std::vector<SettleFrame> frames;
    for (int f = 0; f < 50; ++f) {
        scene.world.Update(1.0 / 60.0);
        SettleFrame frame;
        for (auto& part : scene.parts) {
            // Static parts such as the floor have no ODE body and no state to record.
            if (part->body.odeBody == nullptr) continue;
            const PhysicsBody& b = *part->body.odeBody;
            const Vector3d x = BodyPosition(b), v = BodyLinearVelocity(b),
                           w = BodyAngularVelocity(b);
            double q[4];
            BodyQuaternion(b, q);
            frame.state.insert(frame.state.end(), {x.x, x.y, x.z, q[0], q[1], q[2], q[3], v.x, v.y,
                                                   v.z, w.x, w.y, w.z, double(part->body.awake)});
        }
        const MotionWorld::Stats& s = scene.world.stats;
        frame.vertexQueries = s.vertexQueries;
        frame.edgeQueries = s.edgeQueries;
        frame.edgeReuses = s.edgeReuses;
        frame.edgeTreeWalks = s.edgeTreeWalks;
        frame.contacts = scene.world.contacts.count;
        frames.push_back(frame);
    }
    return frames;
}

// Every body bit for bit, and the same queries and contacts, frame by frame.
void ExpectSameFrames(const std::vector<SettleFrame>& a, const std::vector<SettleFrame>& b) {
    // The size checks come first because the loop indexes both vectors and memcmp reads b's byte
    // count from a as well. Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 count
    // as different. edgeTreeWalks is left out on purpose, since it is the number the two query
    // paths are expected to disagree on. A failed ASSERT leaves just this helper, and the calling
    // test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t f = 0; f < b.size(); ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(a[f].state.size(), b[f].state.size());
        EXPECT_EQ(memcmp(a[f].state.data(), b[f].state.data(), b[f].state.size() * sizeof(double)),
                  0);
        EXPECT_EQ(a[f].vertexQueries, b[f].vertexQueries);
        EXPECT_EQ(a[f].edgeQueries, b[f].edgeQueries);
        EXPECT_EQ(a[f].edgeReuses, b[f].edgeReuses);
        EXPECT_EQ(a[f].contacts, b[f].contacts);
    }
}

// Boxes of several sizes, turned at random, dropped close together onto a
// floor: with the edge queries skipping shapes beyond their reach, every
// body moves bit for bit as with the walk over every shape the tree
// offers, through the same contacts and queries.
TEST(MotionContactsTest, SkippingFarShapesChangesNoStep) {
    SettleSetup skip, walk;
    // Asking near shapes is on by default. It is switched off in both runs so that skipFarShapes
    // is the one difference between them.
    skip.askNearShapes = walk.askNearShapes = false;
    walk.skipFarShapes = false;
    const std::vector<SettleFrame> skipping = SettleFrames(skip);
    const std::vector<SettleFrame> walking = SettleFrames(walk);
    ExpectSameFrames(skipping, walking);
    // The boxes met: edges were queried near other bodies.
    EXPECT_GT(walking.back().edgeQueries, 1000);
}

// Edge queries that ask only the shapes near the hull move every body bit
// for bit as the tree's walk does: on turned boxes (sparse and crowded),
// and on level boxes in a grid, whose equal distances send queries back to
// the tree.
TEST(MotionContactsTest, AskingNearShapesChangesNoStep) {
    struct Case {
        uint32_t seed;
        int boxes;
        double spacing;
        bool turned;
    };
    // The first two cases are turned boxes at a wide and a tighter spacing. The third is a single
    // level layer, 21 boxes filling 7 by 3 places; its seed merely labels the trace.
    const Case cases[] = {{71, 40, 0.7, true}, {5, 30, 0.6, true}, {9, 21, 0.6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        SettleSetup near;
        near.seed = c.seed;
        near.boxes = c.boxes;
        near.spacing = c.spacing;
        near.turned = c.turned;
        // Copied after the case's values are filled in, so both runs share the layout and the
        // default skipFarShapes, and differ in askNearShapes alone.
        SettleSetup walk = near;
        walk.askNearShapes = false;
        const std::vector<SettleFrame> asking = SettleFrames(near);
        const std::vector<SettleFrame> walking = SettleFrames(walk);
        ExpectSameFrames(asking, walking);
        // Guards against an empty pass: two runs that never queried an edge would agree as well.
        EXPECT_GT(walking.back().edgeQueries, 1000);
        // Most queries were answered from the near shapes; the level grid
        // sent some back to the tree.
        EXPECT_LT(asking.back().edgeTreeWalks, asking.back().edgeQueries / 2);
        if (!c.turned) {
            EXPECT_GT(asking.back().edgeTreeWalks, 0);
        }
        // With the near shapes not asked, each edge query has to be counted as a tree walk. This
        // keeps the counter honest for the comparison with half the queries above.
        EXPECT_EQ(walking.back().edgeTreeWalks, walking.back().edgeQueries);
    }
}

}  // namespace

#if GEOMETRY_TESTS_CGAL
TEST(MotionContactsTest, VertexContactsMatchCgalDistances) {
    using Kernel = CgalMeshReference::Kernel;

    std::mt19937 random(5);
    MotionScene scene;
    TriMesh sphere;
    NoisySphere(sphere, 10, 16, 2.0f, random);
    TestPart& level = scene.AddStatic(sphere);
    // Built from the mesh in the level's block, the one the part itself uses, and not from the
    // generated input, so both sides measure against the same triangles.
    const CgalMeshReference cgal(level.block->mesh);
    const auto& reference = cgal.tree;

    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 0.0, 0.0}, 1.0, kRadius);
    int contactsSeen = 0;
    for (int placement = 0; placement < 60; ++placement) {
        // Boxes around the sphere's surface, some touching it.
        Transform34f t = RandomPlacement(random, 1.0f);
        Vector3f dir = t.translation;
        const float len = dir.Length();
        // Puts the box's centre 2.0 to 2.35 from the middle of the sphere, in five steps of
        // 0.0875. The direction stays random while the distance cycles through touching and clear
        // placements.
        dir.Scale((2.0f + 0.35f * float(placement % 5) / 4.0f) / len);
        t.translation = dir;
        part.placement = t;
        // The placement was written directly, so the world box still belongs to the previous pose
        // until it is refreshed.
        part.part.shape.UpdateWorldBounds();
        // The same part is used for all 60 placements. With its cache entries reset and both
        // contact lists emptied, nothing from the last pose is left to reuse or slide, and the
        // distances come from fresh queries.
        for (int32_t i = 0; i < part.body.vertexCache.count; ++i)
            part.body.vertexCache.entries[i] = {0.0f, -1, -1, {}, {}};
        scene.world.contacts.count = 0;
        scene.world.previousContacts.count = 0;
        scene.world.CollectContacts();

        const auto found = VertexContactsOf(scene.world, part);
        for (int i = 0; i < part.body.vertexCache.count; ++i) {
            const Vector3d p = VertexWorld(part, i);
            const double d = std::sqrt(reference.squared_distance(Kernel::Point_3(p.x, p.y, p.z)));
            // The expected gap between the vertex sphere and the surface, capped at the search
            // margin of 0.3. For d = 0.2 it is 0.15: that is stored as the clearance and no
            // contact is made. For d = 0.058 it is 0.008: a contact of depth -0.008 is made, but
            // the clearance is stored as 0, because gaps up to 0.01 are not kept.
            const double a = std::min(d - kRadius, 0.3);
            const ContactCache& c = part.body.vertexCache.entries[i];
            EXPECT_NEAR(c.clearance, a > 0.01 ? a : 0.0, 2e-5) << placement << " " << i;
            // Contacts begin below a gap of 0.1. Gaps within 1e-5 of that limit are checked for
            // neither outcome, since float rounding may decide them either way.
            if (a < 0.1 - 1e-5) {
                ASSERT_NE(found[i], nullptr) << placement << " " << i;
                ++contactsSeen;
                EXPECT_NEAR(found[i]->depth, -a, 2e-5);
                const Vector3f& q = found[i]->contactPoint;
                // A squared distance, so the contact point may lie about 3e-5 off the surface.
                EXPECT_LT(reference.squared_distance(Kernel::Point_3(q.x, q.y, q.z)), 1e-9);
                // The normal leads from the surface to the vertex.
                const Vector3f& n = found[i]->normal;
                // The vertex is d away from the contact point, so for a unit normal this product
                // reaches d only when the normal points straight from the surface to the vertex. A
                // flipped normal would give -d.
                EXPECT_NEAR(n.x * (p.x - q.x) + n.y * (p.y - q.y) + n.z * (p.z - q.z), d, 2e-5);
            } else if (a > 0.1 + 1e-5) {
                EXPECT_EQ(found[i], nullptr) << placement << " " << i;
            }
        }
    }
    // The checks above sit behind conditions; this makes sure that enough placements really
    // reached them.
    EXPECT_GT(contactsSeen, 40);
}

TEST(MotionContactsTest, EdgeContactsMatchCgalSegmentDistances) {
    using Kernel = CGAL::Simple_cartesian<double>;
    std::mt19937 random(8);
    int contactsSeen = 0;
    for (int placement = 0; placement < 40; ++placement) {
        // A new scene for each placement, so no cache or earlier contact needs clearing by hand.
        MotionScene scene;
        TestInstance& lower = scene.AddInstance();
        TestInstance& upper = scene.AddInstance();
        TestPart& a = scene.AddBox(lower, kHalfBox, {0.0, 0.0, 0.0}, 1.0, kRadius);
        TestPart& b = scene.AddBox(upper, kHalfBox, {0.0, 0.0, 0.0}, 1.0, kRadius);
        Transform34f t = RandomPlacement(random, 0.2f);
        // Lifts the upper box by 0.55 to 0.65 in four steps. Two level boxes of this size touch
        // with their hulls at 0.5 and with their radii at 0.6, so the range lies around first
        // contact.
        t.translation.y += 0.55f + 0.1f * float(placement % 4) / 3.0f;
        b.placement = t;
        b.part.shape.UpdateWorldBounds();
        scene.world.CollectContacts();
        for (int32_t i = 0; i < scene.world.contacts.count; ++i) {
            const MotionWorld::ContactJoint& c = scene.world.contacts.records[i];
            if (c.edgeIndex < 0) continue;
            ++contactsSeen;
            // Either box may be the one that found the contact. edgeIndex counts in the mesh of
            // shape1 and otherElement in that of shape2, so the roles must be settled before
            // either index is used.
            const TestPart& self = c.shape1 == &a.part ? a : b;
            const TestPart& other = c.shape1 == &a.part ? b : a;
            ASSERT_EQ(c.shape2, &other.part);
            const MeshEdge& e = self.block->mesh.edges[uint32_t(c.edgeIndex)];
            const MeshEdge& f = other.block->mesh.edges[uint32_t(c.otherElement)];
            const auto point = [](const Vector3d& v) { return Kernel::Point_3(v.x, v.y, v.z); };
            const Kernel::Segment_3 s1(point(VertexWorld(self, e.start)),
                                       point(VertexWorld(self, e.end)));
            const Kernel::Segment_3 s2(point(VertexWorld(other, f.start)),
                                       point(VertexWorld(other, f.end)));
            const double d = std::sqrt(CGAL::squared_distance(s1, s2));
            // Both edges are rounded, hence two radii, and edge contacts are held 0.01 shallower
            // than the true overlap. Edges 0.08 apart overlap by 0.02 and report 0.01; edges 0.12
            // apart report -0.03.
            EXPECT_NEAR(c.depth, -(d - 2.0 * kRadius) - 0.01, 2e-5) << placement;
            const Vector3f& q = c.contactPoint;
            // The contact point lies on the other box's edge segment itself, not on the rounded
            // surface around it.
            EXPECT_LT(CGAL::squared_distance(s2, Kernel::Point_3(q.x, q.y, q.z)), 1e-9);
        }
    }
    EXPECT_GT(contactsSeen, 10);
}
#endif

// A vertex sphere over the floor: the gap, the contact's depth, whether
// the solve pass attaches it and the clearance it keeps.
TEST(MotionContactsTest, VertexOverTheFloor) {
    // The gap is measured from the vertex sphere to the floor, so a gap of -0.02 puts the bottom
    // vertices 0.03 above it. The clearance is the value expected in the vertex cache.
    struct Case {
        float gap;
        bool contact;
        float clearance;
    };
    const Case cases[] = {
        {0.05f, true, 0.05f},  // a contact for reuse, not attached
        {0.005f, true, 0.0f},  // closer than the reuse threshold: queries every pass
        {-0.02f, true, 0.0f},  // inside: attached
        {0.2f, false, 0.2f},   // beyond the contact range
        {0.5f, false, 0.3f},   // beyond the search: the margin
    };
    for (const Case& c : cases) {
        MotionScene scene;
        TriMesh floor;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor);
        TestInstance& box = scene.AddInstance();
        TestPart& part =
            scene.AddBox(box, kHalfBox, {0.0, 0.25 + kRadius + c.gap, 0.0}, 1.0, kRadius);
        scene.world.CollectContacts();
        const auto found = VertexContactsOf(scene.world, part);
        int bottom = 0;
        for (int i = 0; i < part.body.vertexCache.count; ++i) {
            // The box stands level, so comparing with its centre height picks out the four bottom
            // vertices, the ones the table describes.
            if (VertexWorld(part, i).y > part.placement.translation.y) continue;
            ++bottom;
            EXPECT_EQ(found[i] != nullptr, c.contact) << c.gap;
            EXPECT_NEAR(part.body.vertexCache.entries[i].clearance, c.clearance, 1e-6) << c.gap;
            if (found[i] == nullptr) continue;
            EXPECT_NEAR(found[i]->depth, -c.gap, 1e-6);
            EXPECT_EQ(found[i]->normal.y, 1.0f);
        }
        EXPECT_EQ(bottom, 4);
        scene.world.AttachContacts(0);
        // A contact record alone does not hold the body: records exist for gaps up to 0.1, but a
        // joint is attached only where the sphere is inside the floor, here one for each bottom
        // vertex.
        EXPECT_EQ(BodyJointCount(*part.body.odeBody), c.gap < 0.0f ? 4 : 0) << c.gap;
        scene.world.DetachContacts();
    }
}

TEST(MotionContactsTest, ShortMovesReuseOrSlideWithoutQueries) {
    MotionScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor);
    TestInstance& box = scene.AddInstance();
    TestPart& part = scene.AddBox(box, kHalfBox, {0.0, 0.25 + kRadius + 0.005, 0.0}, 1.0, kRadius);
    scene.world.CollectContacts();
    // Taken after the first collection, which had to query. The check at the end compares against
    // this number, so the second collection may not add a single query.
    const int64_t queries = scene.world.stats.vertexQueries;

    // 0.02 sideways and 0.004 down: the contacts slide along the floor.
    part.placement.translation.x += 0.02f;
    // Leaves a gap of 0.005 - 0.004 = 0.001, still clear of the floor, so the expected depth below
    // is -0.001.
    part.placement.translation.y -= 0.004f;
    part.part.shape.UpdateWorldBounds();
    scene.world.CollectContacts();
    EXPECT_EQ(scene.world.stats.vertexSlides, 4);
    const auto found = VertexContactsOf(scene.world, part);
    for (int i = 0; i < part.body.vertexCache.count; ++i) {
        const Vector3d p = VertexWorld(part, i);
        // Skips the top vertices, now at a height of 0.551; the bottom ones are at 0.051.
        if (p.y > 0.5) continue;
        ASSERT_NE(found[i], nullptr);
        // The contact point must have moved along with the vertex. A contact carried over
        // unchanged would still lie 0.02 behind.
        EXPECT_NEAR(found[i]->contactPoint.x, p.x, 1e-6);
        EXPECT_NEAR(found[i]->contactPoint.y, 0.0, 1e-6);
        EXPECT_NEAR(found[i]->depth, kRadius - p.y, 1e-6);
    }
    // Only the top vertices (clearance 0.3 - they found nothing) may ask.
    EXPECT_EQ(scene.world.stats.vertexQueries, queries);
}

TEST(MotionContactsTest, LevelZeroBodiesPassThroughEachOther) {
    struct Case {
        int levelA, levelB;
        bool touch;
    };
    const Case cases[] = {{0, 0, false}, {0, 1, true}, {1, 0, true}, {1, 1, true}};
    for (const Case& c : cases) {
        MotionScene scene;
        TriMesh floor;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor);
        TestInstance& first = scene.AddInstance();
        TestInstance& second = scene.AddInstance();
        // The lower box spans heights 0.05 to 0.55 and the upper one 0.45 to 0.95. They overlap by
        // 0.1 before the radii are added, so a missing contact can only come from the levels.
        TestPart& a = scene.AddBox(first, kHalfBox, {0.0, 0.3, 0.0}, 1.0, kRadius);
        TestPart& b = scene.AddBox(second, kHalfBox, {0.0, 0.7, 0.0}, 1.0, kRadius);
        a.body.level = c.levelA;
        b.body.level = c.levelB;
        scene.world.CollectContacts();
        bool bodies = false, floorTouched = false;
        for (int32_t i = 0; i < scene.world.contacts.count; ++i) {
            const MotionWorld::ContactJoint& k = scene.world.contacts.records[i];
            // A part with a body is a movable one; the floor's part has none. That tells a contact
            // between the boxes from one with the floor.
            if (k.shape2 != nullptr && k.shape2->body != nullptr) bodies = true;
            if (k.shape1 == &a.part && k.shape2 != nullptr && k.shape2->body == nullptr)
                floorTouched = true;
        }
        EXPECT_EQ(bodies, c.touch) << c.levelA << c.levelB;
        // Expected in all four cases: level 0 lets bodies through each other but not through the
        // static floor.
        EXPECT_TRUE(floorTouched);
    }
}

TEST(MotionContactsTest, OneSidedMaterialsRefuseOneSide) {
    struct Case {
        uint32_t flags;
        bool above;  // the box over the floor, else under it
        bool contact;
    };
    // Flag 1 refuses the box under the floor and flag 2 the box over it; with both set, the box
    // over the floor is still refused. Flag 4 does not stop a contact from above.
    const Case cases[] = {{0, true, true},  {0, false, true}, {1, true, true},  {1, false, false},
                          {2, true, false}, {2, false, true}, {3, true, false}, {4, true, true}};
    for (const Case& c : cases) {
        // Declared before the scene, so it is destroyed after it: the world is given a view, and
        // the words behind it belong to this block. The floor uses entry 1; entry 0 has no flags,
        // so mixing up the index would show in the refused cases.
        MaterialBlock materials({0, c.flags});
        MotionScene scene;
        scene.world.SetMaterials(materials.view);
        TriMesh floor;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor, {1, 1});
        TestInstance& box = scene.AddInstance();
        // Leaves a gap of 0.02 on either side, well within the contact range of 0.1, so a missing
        // contact is due to the material.
        const double y = c.above ? 0.25 + kRadius + 0.02 : -(0.25 + kRadius + 0.02);
        TestPart& part = scene.AddBox(box, kHalfBox, {0.0, y, 0.0}, 1.0, kRadius);
        scene.world.CollectContacts();
        int made = 0;
        for (int32_t i = 0; i < scene.world.contacts.count; ++i)
            made += scene.world.contacts.records[i].shape1 == &part.part;
        EXPECT_EQ(made != 0, c.contact) << c.flags << " " << c.above;
    }
    // A material index outside the table counts as no material.
    MaterialBlock one({1});
    // The table's single entry has flag 1, which refuses a box under the floor. The box is placed
    // there, so a contact proves that indices 7 and -3 did not fall back to that entry.
    MotionScene scene;
    scene.world.SetMaterials(one.view);
    TriMesh floor;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor, {7, -3});
    TestInstance& box = scene.AddInstance();
    scene.AddBox(box, kHalfBox, {0.0, -(0.25 + kRadius + 0.02), 0.0}, 1.0, kRadius);
    scene.world.CollectContacts();
    EXPECT_GT(scene.world.contacts.count, 0);
}

TEST(MotionContactsTest, EdgePairMakesOneContact) {
    MotionScene scene;
    TestInstance& lower = scene.AddInstance();
    TestInstance& upper = scene.AddInstance();
    scene.AddBox(lower, kHalfBox, {0.0, 0.0, 0.0}, 1.0, kRadius);
    TestPart& b = scene.AddBox(upper, kHalfBox, {0.0, 0.0, 0.0}, 1.0, kRadius);
    // Turned 45 degrees about x: its lowest edge runs along x just above
    // the lower box's top face and crosses that face's edges along z.
    Transform3d t;
    t.axes.SetAxisAngleVector(0.78539816339744828, {1.0, 0.0, 0.0});
    // The turned box reaches 0.25 * sqrt(2) below its centre, which leaves its lowest edge 0.06
    // above the top face, nearer than two radii (0.1). The shift along x makes that edge span
    // -0.15 to 0.35, so it crosses the face's border at x = 0.25.
    t.translation = {0.1, 0.25 + 0.25 * std::sqrt(2.0) + 0.06, 0.03};
    b.placement.FromDouble(t);
    b.part.shape.UpdateWorldBounds();
    scene.world.CollectContacts();
    std::set<std::tuple<const void*, int, int>> pairs;
    int edgeContacts = 0;
    for (int32_t i = 0; i < scene.world.contacts.count; ++i) {
        const MotionWorld::ContactJoint& c = scene.world.contacts.records[i];
        if (c.edgeIndex < 0) continue;
        ++edgeContacts;
        const bool fromLower = c.shape1 != &b.part;
        // Puts the lower box's shape and edge first whichever box found the contact. Lower edge 3
        // against upper edge 7 gives the same key from both sides, so a pair recorded twice fails
        // to insert.
        const auto key = fromLower ? std::make_tuple(static_cast<const void*>(c.shape1),
                                                     int(c.edgeIndex), int(c.otherElement))
                                   : std::make_tuple(static_cast<const void*>(c.shape2),
                                                     int(c.otherElement), int(c.edgeIndex));
        EXPECT_TRUE(pairs.insert(key).second) << "edge pair met twice";
    }
    EXPECT_GT(edgeContacts, 0);
}

TEST(MotionContactsTest, BoxTests) {
    const Vector3f lo = {0.0f, 0.0f, 0.0f}, hi = {1.0f, 1.0f, 1.0f};
    struct PointCase {
        Vector3f p;
        float margin;
        bool inside;
    };
    // The box is grown by the margin on all sides. In the third row the point sits on the grown
    // face at 1.2 and counts as inside; in the last, -0.3 lies below the grown bottom at -0.25.
    const PointCase points[] = {{{0.5f, 0.5f, 0.5f}, 0.0f, true},
                                {{1.2f, 0.5f, 0.5f}, 0.1f, false},
                                {{1.2f, 0.5f, 0.5f}, 0.2f, true},
                                {{-0.1f, -0.1f, 1.05f}, 0.1f, true},
                                {{0.5f, -0.3f, 0.5f}, 0.25f, false}};
    for (const PointCase& c : points)
        EXPECT_EQ(PointInExpandedBox(c.p, lo, hi, c.margin), c.inside);
    struct SegmentCase {
        Vector3f a, b;
        float margin;
        bool near;
    };
    // A segment is expected to be refused when both its ends lie beyond the same grown face. In
    // the first row that face is at x = 1.5 with the ends at 2 and 3; in the last row one end, at
    // 1.4, is still within it.
    const SegmentCase segments[] = {
        {{2.0f, 0.5f, 0.5f}, {3.0f, 0.5f, 0.5f}, 0.5f, false},   // both beyond +x
        {{2.0f, 0.5f, 0.5f}, {-2.0f, 0.5f, 0.5f}, 0.0f, true},   // across the box
        {{2.0f, 2.0f, 0.5f}, {-1.0f, 5.0f, 0.5f}, 0.0f, false},  // both above +y
        {{2.0f, -1.0f, 0.5f}, {-1.0f, 2.0f, 0.5f}, 0.0f, true},  // near enough by the faces
        {{1.4f, 0.5f, 0.5f}, {1.6f, 0.5f, 0.5f}, 0.5f, true},
    };
    for (const SegmentCase& c : segments)
        EXPECT_EQ(SegmentNearBox(c.a, c.b, lo, hi, c.margin), c.near);
}

TEST(MotionContactsTest, CharacterProbeFilterStartValues) {
    // Null and -1 stand for nothing found, and the best values start so large that a real
    // candidate beats them. A probe rule that keeps a sphere when its clearance is below
    // bestClearance relies on this.
    DistanceFilter_body_ch filter;
    EXPECT_EQ(filter.bestShape, nullptr);
    EXPECT_EQ(filter.bestElement, -1);
    EXPECT_EQ(filter.visits, 0);
    EXPECT_EQ(filter.bestSquared, kDistanceFilterStart);
    EXPECT_EQ(filter.character, nullptr);
    EXPECT_EQ(filter.radius, 0.0);
    EXPECT_EQ(filter.foundCharacter, nullptr);
    EXPECT_EQ(filter.foundBody, -1);
    EXPECT_EQ(filter.bestClearance, 2e20);
}

TEST(MotionContactsTest, MaterialTableOutsideItsBlockReadsEmpty) {
    MaterialBlock good({5, 6});
    EXPECT_EQ(good.view.Count(), 2u);
    EXPECT_EQ(good.view.Entry(1)->flags, 6u);
    EXPECT_EQ(good.view.Entry(2), nullptr);
    EXPECT_EQ(good.view.Entry(-1), nullptr);
    auto* set = reinterpret_cast<MaterialSet*>(good.words.data());
    // Changes the count inside the block and then builds a new view. A table that does not fit
    // reads as empty, and is not cut down to the two entries that do.
    set->materials.count = 3;  // one entry past the block
    EXPECT_EQ(MaterialTableView(set).Count(), 0u);
    // Restores the valid count first, so that the size alone is wrong in the next check.
    set->materials.count = 2;
    set->size = uint32_t(sizeof(MaterialSet));  // the table lies past the size
    EXPECT_EQ(MaterialTableView(set).Count(), 0u);
    EXPECT_EQ(MaterialTableView(nullptr).Count(), 0u);
}

// The broad phase's pairs, in order, against a walk over the whole shape
// list per awake shape, on random scenes: instances of several bodies,
// resting and finished bodies, several radii, and a few shapes whose box
// is NaN, infinite or reversed.
TEST(MotionContactsTest, BroadPhasePairsMatchAWalkOverAllShapes) {
    std::mt19937 random(71);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const float odd[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.0f};
    size_t total = 0;
    for (int round = 0; round < 12; ++round) {
        MotionScene scene;
        // The first six rounds are crowded and the last six spread the same 120 shapes over 64
        // times the volume, so both dense and sparse pairings are compared.
        const double spread = round < 6 ? 3.0 : 12.0;
        for (int i = 0; i < 120; ++i) {
            // Five bodies in a row share an instance, which gives the rule against pairing shapes
            // of one owner something to exclude.
            TestInstance& instance = i % 5 == 0 || scene.instances.empty()
                                         ? scene.AddInstance()
                                         : *scene.instances.back();
            const float half = float(0.05 + 0.4 * unit(random));
            TestPart& p =
                scene.AddBox(instance, {half, half, half},
                             {spread * unit(random), spread * unit(random), spread * unit(random)},
                             1.0, i % 3 == 0 ? 0.02f : 0.05f);
            p.body.awake = unit(random) < 0.6 ? 1 : 0;
            if (unit(random) < 0.1) p.body.odeBody->tickCounter = -1;
            // Written after AddBox so that the odd values replace good bounds. The quotient steps
            // through the table: shape 3 gets NaN, 20 infinity, 37 minus infinity and 54 zero.
            if (i % 17 == 3) p.part.shape.worldMin.x = odd[(i / 17) % 4];
            if (i % 23 == 5) p.part.shape.worldMax.x = odd[(i / 23) % 4];
            if (i % 29 == 7) p.part.shape.worldMin.y = std::nanf("");
        }
        scene.world.BroadPhase();

        std::vector<std::pair<const ModelPartState*, const ModelPartState*>> expected;
        GeometryShape* head = scene.tree.groups[1].head;
        for (GeometryShape* s = head; s != nullptr; s = s->listNext) {
            const ModelPartState& a = *ModelPartState::FromShape(s);
            if (a.body->odeBody->tickCounter == -1 || a.body->awake == 0) continue;
            // The reach is twice the asking shape's radius, whatever the other one's is: 0.1 for a
            // radius of 0.05 and 0.04 for 0.02. With mixed radii it therefore matters which of the
            // two shapes asks.
            const float g = 2.0f * a.bodyRadius;
            bool passed = false;
            for (GeometryShape* t = head; t != nullptr; t = t->listNext) {
                if (t == s) {
                    passed = true;
                    continue;
                }
                const ModelPartState& b = *ModelPartState::FromShape(t);
                // Two awake shapes would otherwise be found from both sides. Passing over awake
                // shapes further down the list leaves the pair to the later of the two, while
                // resting shapes, which never ask, are taken from anywhere in the list.
                if (b.owner == a.owner || (passed && b.body->awake != 0)) continue;
                // Asks whether the boxes are apart, not whether they overlap. Comparisons with NaN
                // are false, so a NaN bound never separates a pair; the same test turned round
                // into an overlap check would drop those pairs.
                if (s->worldMax.x < t->worldMin.x - g || s->worldMin.x > t->worldMax.x + g ||
                    s->worldMax.y < t->worldMin.y - g || s->worldMin.y > t->worldMax.y + g ||
                    s->worldMax.z < t->worldMin.z - g || s->worldMin.z > t->worldMax.z + g)
                    continue;
                expected.push_back({&a, &b});
            }
        }
        // Stops here on a mismatch, because the loop below indexes the world's records by the
        // expected count.
        ASSERT_EQ(scene.world.pairs.count, int32_t(expected.size())) << round;
        for (size_t k = 0; k < expected.size(); ++k) {
            // Compares position by position, so the order of the pairs and which shape comes first
            // in each are part of what is checked.
            EXPECT_EQ(scene.world.pairs.records[k].a, expected[k].first) << round << " " << k;
            EXPECT_EQ(scene.world.pairs.records[k].b, expected[k].second) << round << " " << k;
        }
        total += expected.size();
    }
    EXPECT_GT(total, 1000u);
}
