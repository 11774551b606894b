// Character movement resolution: the plane solver checked by numpy, and a
// table of scenarios on level meshes (steps up and down, ledges, pushing
// characters, animated bodies, squeezes) with the faults it must survive
// (tiny spheres, broken contacts, sphere indices outside the model).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/physics/character_scene.h"
#include "support/python_reference.h"

namespace {

constexpr uint32_t kProbing = kSphereReportsGround | kSphereProbesCharacters;

void Quad(TriMesh& mesh, const Vector3f& a, const Vector3f& b, const Vector3f& c,
          const Vector3f& d) {
    const uint32_t base = uint32_t(mesh.vertices.count);
    const Vector3f v[4] = {a, b, c, d};
    mesh.vertices.AppendN(v, 4);
    const uint32_t t[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
    mesh.indices.AppendN(t, 6);
}

// A floor at y = 0 up to x = 1, then a level of height h (a step up for h
// > 0, a ledge down for h < 0) with the face between them.
void StepLevel(TriMesh& mesh, float h) {
    const float z = 5.0f;
    Quad(mesh, {-5.0f, 0.0f, -z}, {-5.0f, 0.0f, z}, {1.0f, 0.0f, z}, {1.0f, 0.0f, -z});
    Quad(mesh, {1.0f, h, -z}, {1.0f, h, z}, {8.0f, h, z}, {8.0f, h, -z});
    if (h > 0.0f) {
        Quad(mesh, {1.0f, 0.0f, -z}, {1.0f, 0.0f, z}, {1.0f, h, z}, {1.0f, h, -z});
    } else {
        Quad(mesh, {1.0f, h, -z}, {1.0f, h, z}, {1.0f, 0.0f, z}, {1.0f, 0.0f, -z});
    }
    mesh.BuildEdges();
}

// Solves planes as the resolution does; false when it gives up.
bool SolvePlanes(MotionWorld::MoveSolver& s,
                 const std::vector<std::pair<Vector3f, float>>& planes) {
    s.Restart();
    return s.Run([&] {
        for (const auto& p : planes) s.AddPlane(p.first, p.second);
    });
}

Vector3f RandomUnit(std::mt19937& random) {
    std::normal_distribution<double> g;
    const double x = g(random), y = g(random), z = g(random);
    const double l = std::sqrt(x * x + y * y + z * z);
    return {float(x / l), float(y / l), float(z / l)};
}

}  // namespace

// After a success every plane holds and |D| keeps within the limit; a slide
// meets the new plane exactly and keeps D's part along the last plane's
// normal. numpy recomputes both from the numbers the solver saw.
TEST(MoveSolverTest, PlanesHoldAndSlidesKeepTheLastPlane) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 random(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::ostringstream solved, slides;
    solved.precision(17);
    slides.precision(17);
    int successes = 0, slideCount = 0;
    for (int set = 0; set < 200; ++set) {
        // Planes whose normals share a half space always have a solution.
        const Vector3f up = RandomUnit(random);
        std::vector<std::pair<Vector3f, float>> planes;
        const int n = 1 + set % 5;
        for (int i = 0; i < n; ++i) {
            Vector3f v = RandomUnit(random);
            if (v.Dot(up) < 0.3f) v = {v.x + up.x, v.y + up.y, v.z + up.z};
            v.Normalize();
            planes.push_back({v, float(0.3 * unit(random))});
        }
        Vector3d D = {0.0, 0.0, 0.0};
        MotionWorld::MoveSolver s;
        s.displacement = &D;
        s.lengthLimit = 2.0f;
        if (!SolvePlanes(s, planes)) continue;
        ++successes;
        solved << D.x << " " << D.y << " " << D.z << " " << planes.size();
        for (const auto& p : planes)
            solved << " " << p.first.x << " " << p.first.y << " " << p.first.z << " " << p.second;
        solved << "\n";
    }
    for (int k = 0; k < 200; ++k) {
        // A first plane m, then a second n leaning against it: moving along
        // n alone would leave m's half space.
        const Vector3f m = RandomUnit(random);
        Vector3f n = RandomUnit(random);
        if (n.Dot(m) > -0.05f) n = {n.x - 1.2f * m.x, n.y - 1.2f * m.y, n.z - 1.2f * m.z};
        n.Normalize();
        Vector3d D = {0.0, 0.0, 0.0};
        MotionWorld::MoveSolver s;
        s.displacement = &D;
        s.Restart();
        s.AddPlane(m, float(0.5 * unit(random)));
        const Vector3d before = D;
        const float o = float(0.5 * unit(random)) + float(n.x * D.x + n.y * D.y + n.z * D.z);
        s.AddPlane(n, o);
        ++slideCount;
        slides << before.x << " " << before.y << " " << before.z << " " << D.x << " " << D.y << " "
               << D.z << " " << m.x << " " << m.y << " " << m.z << " " << n.x << " " << n.y << " "
               << n.z << " " << o << "\n";
    }
    ASSERT_GT(successes, 100);

    const std::string script = R"(
import sys
import numpy as np
worst_plane, worst_length = np.inf, 0.0
for line in sys.argv[1].strip().splitlines():
    v = np.array([float(x) for x in line.split()])
    d, k = v[:3], int(v[3])
    p = v[4:].reshape(k, 4)
    worst_plane = min(worst_plane, np.min(p[:, :3] @ d - p[:, 3]))
    worst_length = max(worst_length, np.linalg.norm(d))
meet, keep = 0.0, 0.0
for line in sys.argv[2].strip().splitlines():
    v = np.array([float(x) for x in line.split()])
    before, after, m, n, o = v[0:3], v[3:6], v[6:9], v[9:12], v[12]
    meet = max(meet, abs(n @ after - o))
    keep = max(keep, abs(m @ after - m @ before))
print(worst_plane, worst_length, meet, keep)
)";
    bool ok = false;
    const std::string out = RunPython(script, {solved.str(), slides.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    double worstPlane = 0, worstLength = 0, meet = 1, keep = 1;
    in >> worstPlane >> worstLength >> meet >> keep;
    EXPECT_GE(worstPlane, -1e-6);
    EXPECT_LE(worstLength, 2.0);
    EXPECT_LT(meet, 1e-6);
    EXPECT_LT(keep, 1e-6);
}

TEST(MoveSolverTest, BrokenContactsFailTheSolve) {
    CharacterScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 5.0f);
    scene.AddStatic(floor);
    TestCharacter& ch = scene.AddCharacter({{{0.0, 0.25, 0.0}, 0.3f, kProbing, -1}});
    scene.world.RebuildCharacterContacts();
    ASSERT_NE(ch.Sphere(0).contactHead, nullptr);
    ch.Sphere(0).contactHead->contact->depth = std::nanf("");
    scene.world.ResolveCharacterGroup(scene.list.data(), 1, 0.25);
    // No sphere may be released (priority -1): the character is given up.
    EXPECT_EQ(ch.kills, 1);
    const Vector3d p = ch.Position(0);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_TRUE(std::isfinite(ch.motion.x) && std::isfinite(ch.motion.y));
}

TEST(CharacterResolutionTest, Scenarios) {
    enum Level { kFlat, kStep, kLedge, kDrop, kWalls };
    struct Case {
        const char* name;
        Level level;
        float radius, stepUp, stepDown;
        int frames;
        // The final centre: x within [minX, maxX], y near; the ground flags.
        double minX, maxX, y, yTolerance;
        uint32_t flags;
    };
    const Case cases[] = {
        {"walks on the flat", kFlat, 0.3f, 0.3f, 0.3f, 40, 1.9, 2.1, 0.3, 0.02, kGroundStanding},
        {"steps up 0.2 with 0.3", kStep, 0.15f, 0.3f, 0.3f, 60, 1.5, 9.0, 0.35, 0.02,
         kGroundStanding},
        {"is blocked by 0.2 with 0.1", kStep, 0.15f, 0.1f, 0.3f, 60, 0.8, 0.86, 0.15, 0.02,
         kGroundStanding},
        {"follows a ledge of 0.2", kLedge, 0.3f, 0.3f, 0.3f, 60, 1.5, 9.0, 0.1, 0.02,
         kGroundStanding},
        // Off the edge it only sinks by its own motion.
        {"leaves a drop of 2", kDrop, 0.3f, 0.3f, 0.3f, 40, 1.4, 9.0, -0.5, 0.7,
         kGroundFree | kGroundNoFloor},
    };
    for (const Case& c : cases) {
        CharacterScene scene;
        TriMesh level;
        if (c.level == kFlat) FloorMesh(level, 0.0f, 10.0f);
        if (c.level == kStep) StepLevel(level, 0.2f);
        if (c.level == kLedge) StepLevel(level, -0.2f);
        if (c.level == kDrop) StepLevel(level, -2.0f);
        scene.AddStatic(level);
        TestCharacter& ch = scene.AddCharacter({{{0.0, c.radius, 0.0}, c.radius, kProbing, 0}});
        ch.stepUp = c.stepUp;
        ch.stepDown = c.stepDown;
        ch.walk = {0.05f, -0.01f, 0.0f};
        for (int f = 0; f < c.frames; ++f) scene.Step();
        const Vector3d p = ch.Position(0);
        EXPECT_GE(p.x, c.minX) << c.name;
        EXPECT_LE(p.x, c.maxX) << c.name;
        EXPECT_NEAR(p.y, c.y, c.yTolerance) << c.name;
        EXPECT_EQ(ch.groundFlags & 7u, c.flags) << c.name;
        EXPECT_EQ(ch.kills, 0) << c.name;
        EXPECT_GT(ch.rootMotionUpdates, 0) << c.name;
    }
}

// Two characters walking into each other: one group; the lower push rank
// gives way (with equal ranks the way is given once, by whoever is solved
// first).
TEST(CharacterResolutionTest, TheLowerPushRankYields) {
    struct Case {
        int32_t rankA, rankB;
        double aBack, bBack;  // how far each ends behind where it walked
    };
    const Case cases[] = {{0, 1, 0.1, 0.0}, {1, 0, 0.0, 0.1}, {0, 0, -1.0, -1.0}};
    for (const Case& c : cases) {
        CharacterScene scene;
        TriMesh floor;
        FloorMesh(floor, 0.0f, 10.0f);
        scene.AddStatic(floor);
        TestCharacter& a = scene.AddCharacter({{{-0.3, 0.3, 0.0}, 0.3f, kProbing, 0}});
        TestCharacter& b = scene.AddCharacter({{{0.3, 0.3, 0.0}, 0.3f, kProbing, 0}});
        a.pushRank = c.rankA;
        b.pushRank = c.rankB;
        a.walk = {0.05f, -0.01f, 0.0f};
        b.walk = {-0.05f, -0.01f, 0.0f};
        scene.world.RebuildCharacterContacts();
        ++scene.world.passStamp;
        GeometryArray<MotionCharacter*> group;
        scene.world.CollectCharacterGroup(a, group);
        EXPECT_EQ(group.count, 2);
        group.FreeData();

        scene.Step();
        const double aBack = -0.3 + 0.05 - a.Position(0).x;
        const double bBack = b.Position(0).x - (0.3 - 0.05);
        if (c.aBack >= 0.0) {
            EXPECT_NEAR(aBack, c.aBack, 0.01) << c.rankA << c.rankB;
            EXPECT_NEAR(bBack, c.bBack, 0.01) << c.rankA << c.rankB;
        }
        EXPECT_NEAR(aBack + bBack, 0.1, 0.01);
    }
}

// An animated box carries the characters it touches along its movement,
// sideways and up but never down.
TEST(CharacterResolutionTest, AnimatedBodiesPushSidewaysAndUpNeverDown) {
    struct Case {
        Vector3f to;  // the box's new centre, from (0, 0.85, 0)
        Vector3f push;
    };
    const Case cases[] = {{{0.1f, 0.85f, 0.0f}, {0.1f, 0.0f, 0.0f}},
                          {{0.0f, 0.95f, 0.0f}, {0.0f, 0.1f, 0.0f}},
                          {{0.1f, 0.75f, -0.05f}, {0.1f, 0.0f, -0.05f}},
                          {{0.0f, 0.8f, 0.0f}, {0.0f, 0.0f, 0.0f}}};
    for (const Case& c : cases) {
        CharacterScene scene;
        TestCharacter& ch = scene.AddCharacter({{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
        TestPart& box = scene.AddAnimatedBox({0.25f, 0.25f, 0.25f}, {0.0f, 0.85f, 0.0f});
        scene.world.RebuildCharacterContacts();
        scene.poser.Set(box.body, c.to);
        EXPECT_FALSE(scene.world.MoveKinematicBody(box.part, 1.0));
        EXPECT_NEAR(ch.push.x, c.push.x, 1e-6);
        EXPECT_NEAR(ch.push.y, c.push.y, 1e-6);
        EXPECT_NEAR(ch.push.z, c.push.z, 1e-6);
        // A short step goes part of the way and asks for more.
        scene.poser.Set(box.body, {0.0f, 0.85f, 0.0f});
        EXPECT_TRUE(scene.world.MoveKinematicBody(box.part, 0.01) || c.to.y == 0.8f);
    }
}

// An animated box sliding into a character on the floor stops short of it
// and carries it along.
TEST(CharacterResolutionTest, AnimatedBodiesCarryCharactersAlong) {
    CharacterScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 10.0f);
    scene.AddStatic(floor);
    TestCharacter& ch = scene.AddCharacter({{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
    ch.walk = {0.0f, -0.01f, 0.0f};
    const Vector3f from = {-0.8f, 0.3f, 0.0f}, to = {0.4f, 0.3f, 0.0f};
    TestPart& box = scene.AddAnimatedBox({0.25f, 0.25f, 0.25f}, from);
    for (int f = 1; f <= 40; ++f) {
        Vector3f at;
        at.Lerp(from, to, std::min(1.0f, float(f) / 20.0f));
        scene.poser.Set(box.body, at);
        scene.Step();
        EXPECT_GE(ch.Position(0).y, 0.3 - 0.02) << f;
    }
    EXPECT_NEAR(box.body.partMatrix.translation.x, 0.4f, 1e-3);
    EXPECT_GT(ch.Position(0).x, 0.4 + 0.25 + 0.3 - 0.05);
    EXPECT_EQ(ch.kills, 0);
}

// A character between walls closer than its sphere: released spheres that
// cannot be solved alone go back to the root, and with nothing left to
// release the character is killed (deferred).
TEST(CharacterResolutionTest, SqueezedCharactersAreKilled) {
    struct Case {
        int32_t priority;  // -1: never released
        int32_t root;
        int kills;
    };
    const Case cases[] = {{-1, 0, 1}, {0, -1, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        CharacterScene scene;
        TriMesh walls;
        Quad(walls, {-0.2f, 0.0f, -5.0f}, {-0.2f, 0.0f, 5.0f}, {-0.2f, 3.0f, 5.0f},
             {-0.2f, 3.0f, -5.0f});
        Quad(walls, {0.2f, 0.0f, -5.0f}, {0.2f, 3.0f, -5.0f}, {0.2f, 3.0f, 5.0f},
             {0.2f, 0.0f, 5.0f});
        walls.BuildEdges();
        scene.AddStatic(walls);
        TestCharacter& ch = scene.AddCharacter({{{0.0, 1.0, 0.0}, 0.3f, kProbing, c.priority}});
        ch.root = c.root;
        scene.Step();
        EXPECT_EQ(ch.kills, c.kills) << c.priority << " " << c.root;
        const Vector3d p = ch.Position(0);
        EXPECT_NEAR(p.x, 0.0, 1e-6);
        EXPECT_TRUE(std::isfinite(p.y));
    }
}

// A sphere of radius 0.001 or less is swept in one move; sphere indices
// outside the model skip what needs them.
TEST(CharacterResolutionTest, TinySpheresAndMissingSpheres) {
    CharacterScene scene;
    TriMesh floor;
    FloorMesh(floor, 0.0f, 10.0f);
    scene.AddStatic(floor);
    TestCharacter& ch = scene.AddCharacter(
        {{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}, {{0.0, 0.3, 0.0}, 0.0005f, 0, 1}});
    ch.joints[1] = {0.0, 1.3, 0.0};
    ch.Sphere(1).participation = 0;
    scene.world.PlaceCharacterBody(ch, 1, 0);
    EXPECT_NEAR(ch.Position(1).y, 1.3, 1e-6);
    EXPECT_EQ(ch.Sphere(1).pending.y, 0.0);

    for (const int32_t index : {7, -3}) {
        ch.ground = index;
        ch.root = index;
        ch.groundFlags = kGroundMayStep | kGroundFree;
        ch.walk = {0.05f, 0.0f, 0.0f};
        scene.Step();
        EXPECT_EQ(ch.groundFlags, kGroundMayStep | kGroundFree) << index;
        EXPECT_EQ(ch.kills, 0);
    }
}
