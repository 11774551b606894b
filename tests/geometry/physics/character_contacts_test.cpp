// Character contacts: the geometry probes against CGAL's closest points, the
// second probe at corners, materials (one-sided, deadly, ground), group-2
// mode, the character probes (party, push rank), rebuilds from the free
// list, unlinked contacts and character groups.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/geometry_scene.h"
#include "geometry/physics/character_scene.h"

#if GEOMETRY_TESTS_CGAL
#include "geometry/physics/cgal_mesh_reference.h"
#endif

namespace {

// A wall: the plane x = at facing -x, from y = 0 up.
void WallMesh(TriMesh& mesh, float at, float half) {
    // Seen from -x the triangles wind so that their normals point to -x: for 0, 2, 1 the edges (0,
    // 2h, 2h) and (0, 2h, 0) have the cross product (-4h², 0, 0). Swapping two indices would turn
    // the wall round.
    const Vector3f v[4] = {
        {at, 0.0f, -half}, {at, 2.0f * half, -half}, {at, 2.0f * half, half}, {at, 0.0f, half}};
    mesh.vertices.AppendN(v, 4);
    const uint32_t t[6] = {0, 2, 1, 0, 3, 2};
    mesh.indices.AppendN(t, 6);
    mesh.BuildEdges();
}

// Copies the body's contact list in list order, which is newest first: back() is the contact
// linked first, front() the last. The pointers belong to the world, and a later rebuild uses the
// same contacts again, so read the result before rebuilding. Nodes are not tested with Live, so
// this suits lists fresh from a rebuild.
std::vector<const MotionContact*> ContactsOf(const ModelBody& body) {
    std::vector<const MotionContact*> out;
    for (const MotionContactNode* n = body.contactHead; n != nullptr; n = n->next)
        out.push_back(n->contact);
    return out;
}

// With both bits a sphere names the ground material and makes contacts with other characters. The
// materials test drops the first bit in its last case and expects the ground to stay -1.
constexpr uint32_t kProbing = kSphereReportsGround | kSphereProbesCharacters;

}  // namespace

#if GEOMETRY_TESTS_CGAL
// Puts one sphere at 200 random places around a bumpy blob, rebuilds the contacts at each, and
// recomputes both probes from CGAL's closest points: whether a contact must exist, then its point,
// normal and depth.
TEST(CharacterContactsTest, ProbesMatchCgalClosestPoints) {
    using Kernel = CgalMeshReference::Kernel;

    // One fixed seed feeds first the blob and then the directions, so an extra draw anywhere
    // shifts all the positions after it.
    std::mt19937 random(11);
    CharacterScene scene;
    TriMesh blob;
    NoisySphere(blob, 10, 16, 2.0f, random);
    TestPart& level = scene.AddStatic(blob);
    // Built from the mesh the scene stores rather than from blob, so that both sides measure the
    // same triangles.
    const CgalMeshReference cgal(level.block->mesh);
    // The tree holds iterators into the triangles inside cgal, so cgal has to stay alive and
    // unchanged while the lambda below queries it.
    const auto& reference = cgal.tree;
    const auto closest = [&](const Vector3d& p) {
        const Kernel::Point_3 q = reference.closest_point(Kernel::Point_3(p.x, p.y, p.z));
        return Vector3d{q.x(), q.y(), q.z()};
    };
    const auto distance = [](const Vector3d& a, const Vector3d& b) {
        return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                         (a.z - b.z) * (a.z - b.z));
    };

    constexpr float kR = 0.3f;
    TestCharacter& ch = scene.AddCharacter({{{0.0, 0.0, 0.0}, kR, kProbing, 0}});
    ModelBody& sphere = ch.Sphere(0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int firsts = 0, seconds = 0;
    for (int i = 0; i < 200; ++i) {
        Vector3d dir = {unit(random), unit(random), unit(random)};
        const double l = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
        // The distance from the origin cycles through ten values, from 1.9 at i % 10 = 0 to 2.8 at
        // 9, so the run covers touching spheres, gaps within range and places too far off for a
        // contact.
        const double at = 2.0 + 1.0 * (i % 10) / 10.0 - 0.1;
        const Vector3d c = {dir.x / l * at, dir.y / l * at, dir.z / l * at};
        const Vector3f cf = {float(c.x), float(c.y), float(c.z)};
        sphere.worldTransform.translation = cf;
        // The centre is read back after the rounding to float, so CGAL is asked about the place
        // the engine probes from and not about c.
        const Vector3d cd = SphereCentre(sphere);
        scene.world.RebuildCharacterContacts();
        const auto found = ContactsOf(sphere);

        const Vector3d q = closest(cd);
        const double d = distance(cd, q);
        // A contact is made up to 0.5 beyond the sphere's surface, here 0.8 from the centre.
        // Within 1e-4 of that, rounding may decide either way, so neither outcome is demanded.
        if (std::fabs(d - (kR + 0.5)) < 1e-4) continue;  // at the limit
        if (d > kR + 0.5) {
            EXPECT_TRUE(found.empty()) << i;
            continue;
        }
        ASSERT_FALSE(found.empty()) << i;
        // The first probe's contact is linked first, so it is last in the
        // list.
        const MotionContact& k1 = *found.back();
        ++firsts;
        // Depth is radius minus distance, so it is negative across a gap: d = 0.5 gives -0.2,
        // while d = 0.25 gives 0.05 of overlap.
        EXPECT_NEAR(k1.depth, kR - d, 1e-5) << i;
        EXPECT_NEAR(k1.pointB.x, q.x, 1e-5);
        EXPECT_NEAR(k1.pointB.y, q.y, 1e-5);
        EXPECT_NEAR(k1.pointB.z, q.z, 1e-5);
        EXPECT_NEAR(k1.normal.x, (cd.x - q.x) / d, 1e-5);
        EXPECT_NEAR(k1.normal.y, (cd.y - q.y) / d, 1e-5);
        EXPECT_NEAR(k1.normal.z, (cd.z - q.z) / d, 1e-5);
        EXPECT_EQ(k1.bodyB, nullptr);

        // The second probe, 0.1 out along the first normal.
        const Vector3d c2 = {cd.x + 0.1 * k1.normal.x, cd.y + 0.1 * k1.normal.y,
                             cd.z + 0.1 * k1.normal.z};
        const Vector3d q2 = closest(c2);
        // The second centre lies 0.1 further from the first point, at d + 0.1, while the reach is
        // d + 0.099. The first point alone can therefore never satisfy the second probe: with d =
        // 0.5 it is 0.6 away against a reach of 0.599. Only another part of the surface, at least
        // 0.001 nearer, gives a second contact.
        const double reach =
            distance(cd, {double(k1.pointB.x), double(k1.pointB.y), double(k1.pointB.z)}) + 0.099;
        const double d2 = distance(c2, q2);
        // This band is narrower than the 0.001 margin in the reach, so flat places, where d2 is d
        // + 0.1, are still checked for having one contact.
        if (std::fabs(d2 - reach) < 1e-4) continue;
        if (d2 > reach) {
            EXPECT_EQ(found.size(), 1u) << i;
            continue;
        }
        ASSERT_EQ(found.size(), 2u) << i;
        ++seconds;
        const MotionContact& k2 = *found.front();
        EXPECT_NEAR(k2.pointB.x, q2.x, 1e-5);
        EXPECT_NEAR(k2.pointB.y, q2.y, 1e-5);
        EXPECT_NEAR(k2.pointB.z, q2.z, 1e-5);
        EXPECT_NEAR(k2.depth, kR - distance(cd, q2), 1e-5) << i;
    }
    // The loop skips or leaves early in several places; these counts make sure that both kinds of
    // contact were really compared.
    EXPECT_GT(firsts, 50);
    EXPECT_GT(seconds, 0);
}
#endif

// The floor is nearest in each case, so the first probe finds it and the second starts at height
// 0.4 with a reach of 0.3 + 0.099 = 0.399. A wall at 0.39 is inside that and one at 0.41 is not.
// The wall at 0.6 is within the first probe's range of 0.8 but still gives nothing, since that
// probe keeps only the closest point.
TEST(CharacterContactsTest, FloorGivesOneContactAndACloseWallASecond) {
    struct Case {
        double wallGap;  // distance from the sphere's centre to the wall; 0: no wall
        size_t contacts;
    };
    // On the floor (centre 0.3 above it) the wall counts while its distance
    // lies within 0.099 of the floor's.
    const Case cases[] = {{0.0, 1}, {0.35, 2}, {0.39, 2}, {0.41, 1}, {0.6, 1}};
    for (const Case& c : cases) {
        CharacterScene scene;
        TriMesh floor, wall;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor);
        if (c.wallGap > 0.0) {
            WallMesh(wall, float(c.wallGap), 5.0f);
            scene.AddStatic(wall);
        }
        TestCharacter& ch = scene.AddCharacter({{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
        scene.world.RebuildCharacterContacts();
        const auto found = ContactsOf(ch.Sphere(0));
        ASSERT_EQ(found.size(), c.contacts) << c.wallGap;
        EXPECT_NEAR(found.back()->normal.y, 1.0f, 1e-6);
        EXPECT_NEAR(found.back()->depth, 0.0f, 1e-6);
        if (c.contacts == 2) {
            // Found from 0.1 above the centre; normal and depth measured
            // from the centre.
            const MotionContact& k = *found.front();
            EXPECT_NEAR(k.pointB.x, c.wallGap, 1e-6);
            EXPECT_NEAR(k.pointB.y, 0.4f, 1e-6);
            // The point found at height 0.4 is 0.1 above the real centre, which gives the 0.01
            // under the root. For a gap of 0.35, d is about 0.364, the depth about -0.064 and
            // normal.x about -0.96.
            const double d = std::sqrt(c.wallGap * c.wallGap + 0.01);
            EXPECT_NEAR(k.normal.x, -c.wallGap / d, 1e-6);
            EXPECT_NEAR(k.depth, 0.3 - d, 1e-6);
        }
    }
}

// Each case gives the floor's material entry one value and checks the flags, kills and ground
// index of a single contact. In this table only value 4 kills, and only when the sphere touches or
// sinks into the floor; at 0.05 above it the contact exists but neither kills nor names the
// ground.
TEST(CharacterContactsTest, MaterialsFlagOneSidedKillAndNameTheGround) {
    struct Case {
        uint32_t material;
        double height;  // of the sphere's lowest point over the floor
        bool below;     // the sphere under the floor instead
        uint32_t sphereFlags;
        uint32_t contactFlags;
        int kills;
        int32_t ground;  // the ground material after the gathering
    };
    const Case cases[] = {
        {0, 0.0, false, kProbing, 0, 0, 1},
        {1, 0.0, false, kProbing, kContactOneSided, 0, 1},
        {1, 0.0, true, kProbing, kContactOneSided, 0, 1},
        {2, 0.0, true, kProbing, kContactOneSided, 0, 1},
        {3, 0.0, false, kProbing, 0, 0, 1},
        {4, 0.0, false, kProbing, 0, 1, 1},
        {4, -0.05, false, kProbing, 0, 1, 1},
        {4, 0.05, false, kProbing, 0, 0, -1},
        // Only a sphere that reports the ground names it.
        {0, 0.0, false, kSphereProbesCharacters, 0, 0, -1},
    };
    for (const Case& c : cases) {
        // The value under test sits in entry 1, the entry both floor triangles use. The expected
        // ground of 1 is therefore the index of the entry, not its value. The block is declared
        // before the scene, which gets only its view, and so is destroyed after it.
        MaterialBlock materials({0, c.material});
        CharacterScene scene;
        scene.world.SetMaterials(materials.view);
        TriMesh floor;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor, {1, 1});
        // A height of -0.05 puts the centre at 0.25, sunk 0.05 into the floor; the cases below the
        // floor mirror the centre to -0.3.
        const double y = c.below ? -(0.3 + c.height) : 0.3 + c.height;
        TestCharacter& ch = scene.AddCharacter({{{0.0, y, 0.0}, 0.3f, c.sphereFlags, 0}});
        scene.world.RebuildCharacterContacts();
        const auto found = ContactsOf(ch.Sphere(0));
        // The floor gives a contact from either side and also across the 0.05 gap, so the
        // differences checked below come from the material, the height and the sphere's flags, not
        // from a lost contact.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->flags, c.contactFlags) << c.material << " " << c.below;
        EXPECT_EQ(ch.kills, c.kills) << c.material << " " << c.height;
        EXPECT_EQ(ch.groundMaterial, c.ground) << c.material << " " << c.height;
    }
}

// The sphere's centre is 0.35 above the floor and 0.35 below the upper mesh, so distance favours
// neither and the package flag alone decides which of them is found.
TEST(CharacterContactsTest, GroupTwoModeProbesOnlyGroupTwo) {
    CharacterScene scene;
    TriMesh floor, upper;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor);
    TestInstance& crate = scene.AddInstance();
    scene.AddBox(crate, {0.25f, 0.25f, 0.25f}, {0.6, 0.3, 0.0}, 1.0, 0.05f);
    FloorMesh(upper, 0.7f, 5.0f);
    TestPart& alternate = scene.AddStatic(upper);
    // AddStatic has already linked the shape into the tree, so it must leave that place before it
    // goes into group 2.
    alternate.part.shape.Unlink();
    GeometryTree::Insert(scene.tree.groups[2], alternate.part.shape);

    for (const bool groupTwo : {false, true}) {
        TestCharacter& ch = scene.AddCharacter({{{0.0, 0.35, 0.0}, 0.3f, kProbing, 0}});
        ch.packageFlags = groupTwo ? kPackageGroupTwo : 0u;
        scene.world.RebuildCharacterContacts();
        const auto found = ContactsOf(ch.Sphere(0));
        // Without this an empty list would pass the loop below with nothing checked.
        ASSERT_FALSE(found.empty());
        for (const MotionContact* k : found) {
            if (groupTwo) {
                EXPECT_EQ(k->flags, kContactGroupTwo);
                EXPECT_NEAR(k->pointB.y, 0.7f, 1e-6);  // the group-2 mesh only
            } else {
                EXPECT_EQ(k->flags, 0u);
                EXPECT_LT(k->pointB.y, 0.7f - 1e-3);
            }
        }
        // The crate's body volume gives the nearest distance outside group-2
        // mode only.
        EXPECT_EQ(ch.Sphere(0).nearest < 1.0f, !groupTwo);
        // The next pass adds a new character at the same place. This one is taken out of use
        // first, so that the two spheres do not meet and add contacts of their own.
        ch.usable = false;
        ch.Sphere(0).participation = 0;
    }
}

// A sphere probes characters whose push rank is at least its own: with ranks 1 and 0, a skips b
// while b still probes a. Equal party numbers stop both directions, except -1, which two
// characters can share and still probe each other.
TEST(CharacterContactsTest, CharacterProbesSkipThePartyAndLowerRanks) {
    struct Case {
        int partyA, partyB;
        int32_t rankA, rankB;
        bool aProbesB, bProbesA;
    };
    const Case cases[] = {
        {-1, -1, 0, 0, true, true}, {-1, -1, 1, 0, false, true}, {-1, -1, 0, 1, true, false},
        {2, 2, 0, 0, false, false}, {1, 2, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        CharacterScene scene;
        TestCharacter& a = scene.AddCharacter({{{0.0, 1.0, 0.0}, 0.3f, kProbing, 0}});
        TestCharacter& b = scene.AddCharacter({{{0.55, 1.0, 0.0}, 0.3f, kProbing, 0}});
        a.party = c.partyA;
        b.party = c.partyB;
        a.pushRank = c.rankA;
        b.pushRank = c.rankB;
        scene.world.RebuildCharacterContacts();
        bool ab = false, ba = false;
        // Each direction is a contact of its own, with the probing sphere as bodyA, so both can be
        // present. The centres are 0.55 apart and the radii add up to 0.6, hence the depth of
        // 0.05; the normal points from bodyB towards bodyA.
        for (int32_t i = 0; i < scene.world.bodyContacts.count; ++i) {
            const MotionContact& k = *scene.world.bodyContacts[i];
            if (k.bodyA == &a.Sphere(0) && k.bodyB == &b.Sphere(0)) {
                ab = true;
                EXPECT_NEAR(k.depth, 0.05f, 1e-6);
                EXPECT_NEAR(k.normal.x, -1.0f, 1e-6);
                EXPECT_NEAR(a.Sphere(0).nearest, 0.8f, 1e-6);
            }
            if (k.bodyA == &b.Sphere(0) && k.bodyB == &a.Sphere(0)) ba = true;
        }
        EXPECT_EQ(ab, c.aProbesB) << c.rankA << c.rankB << c.partyA << c.partyB;
        EXPECT_EQ(ba, c.bProbesA) << c.rankA << c.rankB << c.partyA << c.partyB;
    }
}

TEST(CharacterContactsTest, RebuildsReuseContactsAndSkipUnlinkedOnes) {
    CharacterScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor);
    TestCharacter& a = scene.AddCharacter({{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
    TestCharacter& b = scene.AddCharacter({{{0.55, 0.3, 0.0}, 0.3f, kProbing, 0}});
    TestCharacter& c = scene.AddCharacter({{{3.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
    scene.world.RebuildCharacterContacts();
    // Copies the pointers, because the rebuild further down fills bodyContacts anew.
    std::vector<MotionContact*> made(
        scene.world.bodyContacts.data,
        scene.world.bodyContacts.data + scene.world.bodyContacts.count);
    ASSERT_EQ(made.size(), 5u);  // three floors, a to b and b to a

    // A group follows contacts: a and b, not c.
    ++scene.world.passStamp;
    GeometryArray<MotionCharacter*> group;
    scene.world.CollectCharacterGroup(a, group);
    ASSERT_EQ(group.count, 2);
    EXPECT_EQ(group[1], &b);
    // The collection has just taken b into a group, while c shares no contact with a or b and
    // stays free for a group of its own.
    EXPECT_FALSE(scene.world.IsCharacterFree(b));
    EXPECT_TRUE(scene.world.IsCharacterFree(c));

    // The same contacts come back from the free list.
    scene.world.RebuildCharacterContacts();
    std::vector<MotionContact*> again(
        scene.world.bodyContacts.data,
        scene.world.bodyContacts.data + scene.world.bodyContacts.count);
    // The free list may hand the contacts out in another order, so the addresses are compared as
    // sorted sets.
    std::sort(made.begin(), made.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(made, again);
    EXPECT_EQ(scene.world.freeContacts.count, 0);

    // b goes away: its nodes are unlinked, and nothing reaches it.
    for (MotionContactNode* n = b.Sphere(0).contactHead; n != nullptr; n = n->next)
        MotionContact::Unlink(*n);
    // Unlinking leaves the nodes in their lists: b's list is emptied here by hand, and a's list
    // still holds its nodes of the shared contacts, which no longer count as live.
    b.Sphere(0).contactHead = nullptr;
    group.SetCount(0);
    // The stamp is raised before each collection, so that marks left by the previous one do not
    // make characters look already taken.
    ++scene.world.passStamp;
    // The walk from a has to pass over the dead nodes still in its list and so ends with a alone.
    scene.world.CollectCharacterGroup(a, group);
    EXPECT_EQ(group.count, 1);
    int live = 0;
    for (const MotionContactNode* n = a.Sphere(0).contactHead; n != nullptr; n = n->next)
        live += Live(*n);
    EXPECT_EQ(live, 1);  // the floor
    group.FreeData();
}

// The second half calls the ground probe directly, without a rebuild and with no sphere flags set.
// The floor is named at a gap of 0.01 but not at 0.03, so the limit lies between them.
TEST(CharacterContactsTest, NearestOnlyShrinksAndGroundMaterialReadsTheFloor) {
    ModelBody body;
    body.nearest = 2.0f;
    MotionWorld::NoteNearest(body, 9.0);
    EXPECT_EQ(body.nearest, 2.0f);
    MotionWorld::NoteNearest(body, 1.0);
    EXPECT_EQ(body.nearest, 1.0f);

    // Three entries make 0 to 2 the valid indices; the case with material 9 points outside the
    // table and must leave the ground unnamed.
    MaterialBlock materials({0, 0, 0});
    struct Case {
        double gap;
        uint32_t package;
        int32_t material;  // of the floor's triangles
        int32_t ground;
    };
    const Case cases[] = {
        {0.01, 0, 2, 2}, {0.03, 0, 2, -1}, {0.01, kPackageGroupTwo, 2, -1}, {0.01, 0, 9, -1}};
    for (const Case& c : cases) {
        CharacterScene scene;
        scene.world.SetMaterials(materials.view);
        TriMesh floor;
        FloorMesh(floor, 0.0f, 5.0f);
        scene.AddStatic(floor, {c.material, c.material});
        TestCharacter& ch = scene.AddCharacter({{{0.0, 0.3 + c.gap, 0.0}, 0.3f, 0, 0}});
        ch.packageFlags = c.package;
        // Set beforehand so that an expected -1 means the probe wrote no material.
        ch.groundMaterial = -1;
        scene.world.ProbeGroundMaterial(ch, ch.Sphere(0));
        EXPECT_EQ(ch.groundMaterial, c.ground) << c.gap << " " << c.material;
    }
}
