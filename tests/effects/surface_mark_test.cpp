// Surface marks: the surface classes, the list each hit kind takes, the
// random pick, the frames (orthonormal and right-handed by numpy, the
// jitter-free facings) and the mark model left in the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "effects/surface_mark.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "support/hit_mark_block.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace effects;

// The cases show that only the height of the normal decides: y of 0.5 or more is floor, y below
// -0.5 is ceiling, and everything between, -0.5 included, is wall.
TEST(SurfaceClassTest, ClassesSplitAtHalfAUnit) {
    struct Case {
        Vector3d n;
        SurfaceClass surface;
    };
    // Makes the boundary normals unit length: 0.25 + 0.75 = 1. Their y of 0.5 is exact in binary,
    // so rounding cannot push a case across the limit.
    const double h = std::sqrt(0.75);
    const Case cases[] = {
        {{0, -0.6, 0.8}, kSurfaceCeiling}, {{0, 0.49, 0.87}, kSurfaceWall},
        {{0, 0.5, h}, kSurfaceFloor},  // exactly half: floor
        {{0, -0.5, h}, kSurfaceWall},  // exactly minus half: wall
        {{0, 1, 0}, kSurfaceFloor},        {{0, -1, 0}, kSurfaceCeiling},
        {{1, 0, 0}, kSurfaceWall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n.y);
        EXPECT_EQ(ClassifySurface(c.n), c.surface);
    }
}

TEST(MarkFrameTest, JitterFreeFramesFaceTheNormal) {
    const Vector3d zero = {0, 0, 0};
    // Unit length (0.36 + 0.64) and horizontal, so a wall frame can have c equal to n and b
    // exactly up at once.
    const Vector3d n = {0.6, 0.0, 0.8};
    Basis3d f;
    ASSERT_TRUE(MarkFrame(kSurfaceWall, n, zero, f));
    EXPECT_NEAR(f.axisZ.x, 0.6, 1e-12);  // c = n
    EXPECT_NEAR(f.axisZ.z, 0.8, 1e-12);
    EXPECT_NEAR(f.axisY.y, 1.0, 1e-12);  // b up
    // Also unit length, 0.09 + 0.91, so the special frame's b can be compared with it directly,
    // without normalising first.
    const Vector3d slanted = {0.0, 0.3, -0.9539392014169456};
    ASSERT_TRUE(MarkFrame(kSurfaceSpecial, slanted, zero, f));
    EXPECT_NEAR(f.axisY.y, slanted.y, 1e-12);  // b = n
    EXPECT_NEAR(f.axisY.z, slanted.z, 1e-12);
    // Facing straight up or down, or a jitter that cancels the normal:
    // no frame, the mark takes the floor's.
    EXPECT_FALSE(MarkFrame(kSurfaceWall, {0, 1, 0}, zero, f));
    EXPECT_FALSE(MarkFrame(kSurfaceSpecial, {0, -1, 0}, zero, f));
    EXPECT_FALSE(MarkFrame(kSurfaceWall, n, {-0.6, 0.0, -0.8}, f));
}

TEST(MarkFrameTest, FramesAreOrthonormalAndRightHandedByNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // A private generator with a fixed seed gives the same 40 cases on each run and leaves the
    // shared runtime::g_random alone.
    runtime::MtRandom random;
    random.Seed(99);
    const auto draw = [&](double a, double b) { return a + random.NextUnit() * (b - a); };
    std::ostringstream frames;
    // 17 significant digits carry a double through text unchanged; the stream's default of six
    // would add errors far above the 1e-9 limits below.
    frames.precision(17);
    int32_t made = 0;
    for (int i = 0; i < 40; ++i) {
        // Braced initialisers are evaluated left to right, so the draws reach x, y and z in a
        // fixed order. The normal is not normalised here.
        Vector3d n = {draw(-1, 1), draw(-0.5, 0.5), draw(-1, 1)};
        const Vector3d jitter = {draw(-0.6, 0.6), draw(-0.6, 0.6), draw(-0.6, 0.6)};
        Basis3d f;
        const SurfaceClass kind = i % 2 == 0 ? kSurfaceWall : kSurfaceSpecial;
        // A refused frame is neither printed nor counted, which keeps made equal to the number of
        // matrices in the text.
        if (!MarkFrame(kind, n, jitter, f)) continue;
        for (const Vector3d& axis : {f.axisX, f.axisY, f.axisZ})
            frames << axis.x << ' ' << axis.y << ' ' << axis.z << ' ';
        ++made;
    }
    Basis3d floor;
    FloorFrame(2.0, floor);
    for (const Vector3d& axis : {floor.axisX, floor.axisY, floor.axisZ})
        frames << axis.x << ' ' << axis.y << ' ' << axis.z << ' ';
    // Each nine numbers form one matrix with the axes as rows. A determinant of 1 means
    // right-handed, where a mirrored frame would give -1, and f times its transpose is the
    // identity only for orthonormal rows.
    const std::string script = R"(
import sys
import numpy as np
m = np.array([float(x) for x in sys.argv[1].split()]).reshape(-1, 3, 3)
worst_det = np.max(np.abs(np.linalg.det(m) - 1.0))
worst_ortho = max(np.max(np.abs(f @ f.T - np.eye(3))) for f in m)
print(len(m), worst_det, worst_ortho)
)";
    bool ok = false;
    const std::string out = RunPython(script, {frames.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    int count = 0;
    double det = 1.0, ortho = 1.0;
    ASSERT_TRUE(in >> count >> det >> ortho);
    // The one extra matrix is the floor frame, appended after the loop.
    EXPECT_EQ(count, made + 1);
    EXPECT_LT(det, 1e-9);
    EXPECT_LT(ortho, 1e-9);
}

// Spawns marks from a block holding a single mark set and traces the returned part back to its
// model. The lists in the tests are {first, count} ranges over models_, so {1, 3} covers marks 1
// to 3.
class SurfaceMarkTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc mark;
        mark.joints = {{"root"}};
        mark.renderParts = {{0, false, {0, 0, 0}, 0.5f, 0, {0, 0, 0}, {}}};
        tools::ModelDesc bare;
        // A joint but no render part: this model can be placed, yet has no part to return.
        bare.joints = {{"root"}};
        Install({{"floor_mark", mark},
                 {"wall_mark", mark},
                 {"ceiling_mark", mark},
                 {"special_mark", mark},
                 {"bare", bare}});
        // This order fixes the numbers the tests use: 0 floor, 1 wall, 2 ceiling, 3 special, 4
        // bare. Reordering it changes what every list below means.
        for (const char* name : {"floor_mark", "wall_mark", "ceiling_mark", "special_mark", "bare"})
            models_.push_back(ElementIndex(name));
    }
    void TearDown() override {
        // The instances point to elements of the installed models, so they go before the base
        // fixture is torn down.
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    // Which mark a part belongs to: the index into models_.
    int32_t MarkOf(const render::ModelPart* part) const {
        if (part == nullptr) return -1;
        const auto* m = static_cast<const ModelInstance*>(part->instance);
        for (size_t i = 0; i < models_.size(); ++i)
            if (m->element->index == models_[i]) return int32_t(i);
        // A part of some unknown model gets its own value, so it cannot pass for the -1 of a case
        // that expects nothing.
        return -2;
    }
    render::ModelPart* Spawn(const test_support::MarkSetDesc& set, int32_t kind,
                             const Vector3f& normal, int32_t markSet = 0) {
        // Kept in a member because the hit record holds only a pointer and a size into these
        // bytes; the next Spawn replaces them.
        block_ = test_support::HitMarkBlock({set}, models_);
        SurfaceHitRecord hit;
        hit.definition = {block_.Bytes().data(), block_.Size()};
        hit.markSet = markSet;
        hit.hitKind = kind;
        hit.point = {1.0f, 2.0f, 3.0f};
        hit.normal = normal;
        hit.life = 7.5f;
        return SpawnSurfaceMark(&scene_, hit);
    }

    test_support::FakeModelScene scene_;
    std::vector<int32_t> models_;
    BlockWriter block_{0};
};

// Kind 0 goes by the normal and falls back to the floor list. Kind 3 takes special, then wall,
// whatever the normal; kind 2 takes special or nothing. Lists of one entry leave the random pick
// no choice.
TEST_F(SurfaceMarkTest, HitKindsChooseTheirLists) {
    const Vector3f wall = {1, 0, 0}, floor = {0, 1, 0}, ceiling = {0, -1, 0};
    test_support::MarkSetDesc all;
    all.floor = {0, 1};
    all.wall = {1, 1};
    all.ceiling = {2, 1};
    all.special = {3, 1};
    test_support::MarkSetDesc noWall = all;
    // A count of 0 makes the list empty even though its first index is valid.
    noWall.wall = {1, 0};
    test_support::MarkSetDesc noSpecial = all;
    noSpecial.special = {0, 0};
    test_support::MarkSetDesc onlyFloor;
    onlyFloor.floor = {0, 1};
    test_support::MarkSetDesc none;
    struct Case {
        const char* name;
        const test_support::MarkSetDesc* set;
        int32_t kind;
        Vector3f normal;
        int32_t mark;  // -1: nothing placed
    };
    const Case cases[] = {
        {"wall", &all, 0, wall, 1},
        {"floor", &all, 0, floor, 0},
        {"ceiling", &all, 0, ceiling, 2},
        {"wall without a wall list", &noWall, 0, wall, 0},
        {"ceiling without a ceiling list", &onlyFloor, 0, ceiling, 0},
        {"special", &all, 2, floor, 3},
        {"special kind 3", &all, 3, floor, 3},
        {"kind 3 without special", &noSpecial, 3, floor, 1},
        {"kind 3 without special or wall", &onlyFloor, 3, wall, -1},
        {"kind 2 without special", &noSpecial, 2, wall, -1},
        {"kind 1", &all, 1, wall, -1},
        {"kind 4", &all, 4, wall, -1},
        {"empty lists", &none, 0, floor, -1},
        {"zero normal", &all, 0, {0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::ModelPart* part = Spawn(*c.set, c.kind, c.normal);
        EXPECT_EQ(MarkOf(part), c.mark);
        if (part == nullptr) continue;
        const auto* m = static_cast<const ModelInstance*>(part->instance);
        EXPECT_EQ(m->life, 7.5f);
        EXPECT_EQ(m->renderParts.count, 1);
        EXPECT_EQ(part->index, 0);
        EXPECT_GE(scene_.models.IndexOf(m), 0);
    }
}

// The block has five models, 0 to 4, and one mark set, 0, so a list starting at 5 is just past the
// end.
TEST_F(SurfaceMarkTest, IndicesOutsideTheArraysPlaceNothing) {
    struct Case {
        const char* name;
        geometry::MarkList floor;
        int32_t markSet;
    };
    const Case cases[] = {
        {"list past the models", {5, 3}, 0},
        {"negative first", {-1, 1}, 0},
        {"mark set outside", {0, 1}, 1},
        {"negative mark set", {0, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::MarkSetDesc set;
        set.floor = c.floor;
        const int32_t before = scene_.models.count;
        EXPECT_EQ(Spawn(set, 0, {0, 1, 0}, c.markSet), nullptr);
        // An unchanged count shows that the hit was refused before any model joined the scene,
        // unlike the model without render parts below.
        EXPECT_EQ(scene_.models.count, before);
    }
}

// A null result does not prove that nothing was added: the bare model is picked and enters the
// scene, but there is no part to hand back.
TEST_F(SurfaceMarkTest, AModelWithoutRenderPartsStaysInTheScene) {
    test_support::MarkSetDesc set;
    set.floor = {4, 1};
    const int32_t before = scene_.models.count;
    EXPECT_EQ(Spawn(set, 0, {0, 1, 0}), nullptr);
    EXPECT_EQ(scene_.models.count, before + 1);
}

TEST_F(SurfaceMarkTest, PickAndFrameDrawInOrder) {
    test_support::MarkSetDesc set;
    set.wall = {0, 4};
    set.floor = {1, 3};
    struct Case {
        Vector3f normal;
        bool wall;
    };
    // The wall normal's z of 0.8 exceeds the largest jitter of 0.6, so the jittered normal can
    // neither vanish nor turn vertical, and a frame is always found.
    for (const Case& c : {Case{{0.6f, 0.0f, 0.8f}, true}, Case{{0.0f, 1.0f, 0.0f}, false}}) {
        SCOPED_TRACE(c.wall);
        runtime::g_random.Seed(31);
        // Copied after seeding and before Spawn, so the copy replays the same numbers. The checks
        // must draw from it in the order the code under test does: pick first, then frame.
        runtime::MtRandom copy = runtime::g_random;
        render::ModelPart* part = Spawn(set, 0, c.normal);
        ASSERT_NE(part, nullptr);
        const int32_t first = c.wall ? 0 : 1;
        const uint32_t count = c.wall ? 4 : 3;
        // For the floor list {1, 3}, a draw of 2 gives mark 3, the last in the range.
        EXPECT_EQ(MarkOf(part), first + int32_t(copy.NextBelow(count)));
        Basis3d expected;
        if (c.wall) {
            Vector3d jitter;
            // Maps a unit draw to -0.6 up to 0.6: 0.75 gives 0.3. Separate statements keep the
            // order x, y, z.
            jitter.x = -0.6 + copy.NextUnit() * 1.2;
            jitter.y = -0.6 + copy.NextUnit() * 1.2;
            jitter.z = -0.6 + copy.NextUnit() * 1.2;
            Vector3d n;
            n.SetFromFloat(c.normal);
            ASSERT_TRUE(MarkFrame(kSurfaceWall, n, jitter, expected));
        } else {
            // One draw covers a full turn: 0.25 gives a quarter turn, pi / 2.
            FloorFrame(copy.NextUnit() * 2.0 * std::numbers::pi, expected);
        }
        // Equal counts catch an extra or missing draw that the pick and the axes alone might not
        // reveal.
        EXPECT_EQ(runtime::g_random.Draws(), copy.Draws());
        // The relative placement puts the model origin at the hit point with
        // the frame's axes; the root joint sits at its rest there.
        const auto* m = static_cast<const ModelInstance*>(part->instance);
        const Transform3d* root = m->RootTransform();
        ASSERT_NE(root, nullptr);
        EXPECT_NEAR(root->axes.axisX.x, expected.axisX.x, 1e-6);
        EXPECT_NEAR(root->axes.axisY.z, expected.axisY.z, 1e-6);
        EXPECT_NEAR(root->axes.axisZ.z, expected.axisZ.z, 1e-6);
        EXPECT_NEAR(root->translation.x, 1.0, 1e-6);
        EXPECT_NEAR(root->translation.z, 3.0, 1e-6);
    }
}
