// The records the renderer reads of a model: draw parameters, the attach
// points of a part's mesh, and a render part's clock, bounding sphere,
// zone list and release.
#include "render/model_part.h"
#include "render/render_instance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/decal_set.h"
#include "render/camera.h"
#include "render/mesh_resource.h"
#include "runtime/base/mspace.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace render;

namespace {

// A turn about z by the angle, counterclockwise, followed by a move. The axes are the images of
// the unit vectors: Turned(M_PI / 2, {10, 0, 0}) takes (1, 0, 0) to (10, 1, 0).
Transform3d Turned(double angle, const Vector3d& at) {
    Transform3d t;
    const double c = std::cos(angle), s = std::sin(angle);
    t.axes.axisX.Set(c, s, 0.0);
    t.axes.axisY.Set(-s, c, 0.0);
    t.axes.axisZ.Set(0.0, 0.0, 1.0);
    t.translation = at;
    return t;
}

// Reading stops at the first text that is not a number, so callers check how many values came
// back.
std::vector<double> Numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
}

}  // namespace

TEST(DrawParams, OpacityDecidesTranslucency) {
    struct Case {
        float opacity;
        bool translucent;
    };
    // NaN counts as opaque, as the comparison opacity < 1 gives; writing it as !(opacity >= 1)
    // would turn that case around. Values above 1 are opaque too.
    for (const Case& c : {Case{1.0f, false}, Case{0.999f, true}, Case{0.0f, true},
                          Case{2.0f, false}, Case{std::nanf(""), false}}) {
        DrawParams params;
        // The flag is set beforehand so that the opaque cases prove SetOpacity clears it, while
        // the NaN case proves it is not just left alone.
        params.flags = kDrawTranslucent;
        params.SetOpacity(c.opacity);
        EXPECT_EQ((params.flags & kDrawTranslucent) != 0, c.translucent) << c.opacity;
    }
    DrawParams params;
    params.SetTint(0.5f);
    EXPECT_EQ(params.flags, kDrawTint);
    params.ClearTint();
    EXPECT_EQ(params.flags, 0u);
}

// The clock of a render part: looping parts wrap by whole periods and, once
// they stop repeating, run out their end time; others finish or, lingering,
// start again two seconds after their period.
TEST(ModelPartClock, AdvancesWrapsAndFinishes) {
    // The fields up to steps set up the part; those after it are what the part must hold once the
    // steps have run.
    struct Case {
        const char* name;
        float period;
        bool loop;
        bool lingers;
        bool repeats;
        std::vector<double> steps;
        double time;
        double endTime;
        bool wrapped;
        bool finished;
    };
    // In the first row a step of 5 crosses two periods of 2, leaving time 1 and end time -4. The
    // third row reaches 3, crosses one period and is not finished yet. A lingering part with
    // period 1 restarts past 3, at time 0 and not at 0.5. A plain part exactly at period 1 goes
    // on, but one with period 0 finishes even on a step of 0.
    const Case cases[] = {
        {"looping, runs out", 2, true, false, false, {5}, 1, -4, true, true},
        {"looping, repeats", 2, true, false, true, {5}, 1, 0, true, false},
        {"looping, one period", 2, true, false, false, {1.5, 1.5}, 1, -2, true, false},
        {"lingering restarts", 1, false, true, true, {3.5}, 0, 0, false, false},
        {"lingering waits", 1, false, true, true, {2.5}, 2.5, 0, false, false},
        {"plain finishes", 1, false, false, true, {1.5}, 1.5, 0, false, true},
        {"plain at its period", 1, false, false, true, {1}, 1, 0, false, false},
        {"looping period 0", 0, true, false, false, {0.5, 7}, 0, 0, false, false},
        {"plain period 0", 0, false, false, true, {0}, 0, 0, false, true},
        {"plain period -1", -1, false, false, true, {0.25}, 0.25, 0, false, true},
    };
    for (const Case& c : cases) {
        RenderPartDefinition definition = {};
        definition.period = c.period;
        definition.loop = c.loop ? 1 : 0;
        ModelPart part;
        part.definition = &definition;
        // A new part has wrapped set, so it is cleared here; otherwise the check below could not
        // tell whether AdvanceTime set it.
        part.wrapped = 0;
        part.lingers = c.lingers ? 1 : 0;
        part.repeats = c.repeats ? 1 : 0;
        for (const double dt : c.steps) part.AdvanceTime(dt);
        EXPECT_DOUBLE_EQ(part.time, c.time) << c.name;
        EXPECT_DOUBLE_EQ(part.endTime, c.endTime) << c.name;
        EXPECT_EQ(part.wrapped != 0, c.wrapped) << c.name;
        EXPECT_EQ(part.finished != 0, c.finished) << c.name;
        // The definition was put in by hand, not through Bind, so it is taken out again before the
        // part is destroyed.
        part.definition = nullptr;
    }
}

TEST(ModelPart, ResetBindAndReleaseKeepTheBlockCount) {
    ModelPart part;
    // The pointer refers to a member of the same object, so it is tied to this part's address.
    EXPECT_EQ(part.drawParams, &part.ownParams);
    EXPECT_EQ(part.index, -1);
    EXPECT_TRUE(part.visible && part.cycling && part.wrapped && part.repeats && part.followsBone);
    EXPECT_FALSE(part.finished || part.lingers || part.litOnce);

    // A skeleton with one render-part definition whose second subset uses a
    // special material, and a block with two materials.
    struct Blocks {
        SkeletonData skeleton;
        RenderPartDefinition definition;
        RenderPartSubset subsets[2];
    };
    auto* blocks = new Blocks{};
    blocks->subsets[0].material = 0;
    blocks->subsets[1].material = 1;
    blocks->definition.subsets.Set(2, blocks->subsets);
    blocks->skeleton.renderParts.Set(1, &blocks->definition);
    struct Materials {
        ModelData block;
        MaterialRecord materials[2];
    };
    // Allocated with MemResize and therefore freed with MemFree at the end, unlike the skeleton's
    // records, which use new and delete.
    auto* model = static_cast<Materials*>(MemResize(nullptr, sizeof(Materials)));
    *model = Materials{};
    // This word is the block's use count. The 1 is the test's own hold, which keeps the block
    // alive through ReleaseAll.
    model->block.word = 1;
    // Only the second material is special, and only the second subset uses it, so looking at the
    // first subset would not be enough to set the flag.
    model->materials[1].flags = kMaterialSpecial;
    model->block.materials.Set(2, model->materials);

    // There is one definition, so index 1 is out of range. Bind reports failure and leaves the
    // definition null, yet it takes hold of the block: the count goes from 1 to 2. Binding the
    // same block again below does not count it twice.
    EXPECT_FALSE(part.Bind(&blocks->skeleton, &model->block, 1));
    EXPECT_EQ(part.definition, nullptr);
    EXPECT_EQ(model->block.word, 2u);
    EXPECT_TRUE(part.Bind(&blocks->skeleton, &model->block, 0));
    EXPECT_EQ(model->block.word, 2u);
    EXPECT_EQ(part.definition, &blocks->definition);
    EXPECT_NE(part.flags & kPartSpecialMaterials, 0u);

    int released = 0;
    static int* counter = nullptr;
    // The lambda has no captures, so it reaches the local counter through a static pointer, set
    // afresh on each run.
    counter = &released;
    part.link = &released;
    part.releaseLink = [](void*) { ++*counter; };
    part.AssignZone(4);
    // A negative zone adds nothing, so the list keeps the single entry for zone 4.
    part.AssignZone(-1);
    ASSERT_NE(part.zones, nullptr);
    EXPECT_EQ(part.zones->count, 1);
    // ReleaseAll calls the link's release function once, frees the zone list and gives back the
    // part's hold on the block, bringing the count from 2 to 1.
    part.ReleaseAll();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(part.zones, nullptr);
    EXPECT_EQ(part.resource, nullptr);
    EXPECT_EQ(model->block.word, 1u);
    MemFree(model);
    delete blocks;
}

// The centre follows the link when there is one, else the owner's joint,
// else the part's own transform; the radius takes the skeleton's scale.
TEST(ModelPart, BoundingSphereFollowsLinkJointOrItself) {
    RenderPartDefinition definition = {};
    definition.centre[0] = 1.0f;
    definition.radius = 0.5f;
    definition.joint = 1;
    definition.lightPoint[1] = 2.0f;
    // Joint 1 is a quarter turn at x = 10, so the centre (1, 0, 0) becomes (0, 1, 0) and then (10,
    // 1, 0).
    const Transform3d joints[2] = {Turned(0.0, {0, 0, 0}), Turned(M_PI / 2, {10, 0, 0})};
    const Transform3d root = Turned(0.0, {-5, 0, 0});
    const Transform3d link = Turned(M_PI, {0, 3, 0});
    PartOwnerFrames owner;
    owner.joints = joints;
    owner.jointCount = 2;
    owner.root = &root;
    // The scale applies to the radius alone, 0.5 * 4 = 2; the centre stays one unit from the
    // joint.
    owner.scale = 4.0;

    ModelPart part;
    part.definition = &definition;
    part.local = Turned(0.0, {0, 0, 7});
    Vector3d centre;
    double radius = 0;
    part.GetBoundingSphere(owner, centre, radius);  // the joint: (10, 1, 0)
    EXPECT_NEAR(centre.x, 10.0, 1e-12);
    EXPECT_NEAR(centre.y, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(radius, 2.0);
    const Vector3d light = part.GetLightPoint(owner);  // (0, 2, 0) turned: (8, 0, 0)
    EXPECT_NEAR(light.x, 8.0, 1e-12);
    EXPECT_NEAR(light.y, 0.0, 1e-12);

    // The joint is now ignored and the part's own transform moves the centre to (1, 0, 7).
    part.followsBone = 0;
    part.GetBoundingSphere(owner, centre, radius);  // its own transform
    EXPECT_NEAR(centre.x, 1.0, 1e-12);
    EXPECT_NEAR(centre.z, 7.0, 1e-12);

    // The part's link only has to be non-null here; the frame comes from owner.link. The half turn
    // takes (1, 0, 7) to (-1, 0, 7), and the move by 3 along y follows.
    int token = 0;
    part.link = &token;
    owner.link = &link;
    part.GetBoundingSphere(owner, centre, radius);  // local, then the link
    EXPECT_NEAR(centre.x, -1.0, 1e-12);
    EXPECT_NEAR(centre.y, 3.0, 1e-12);
    EXPECT_NEAR(centre.z, 7.0, 1e-12);
    // The token is not a real link, so it is removed before the part can try to release it.
    part.link = nullptr;
    part.definition = nullptr;

    definition.joint = 9;  // a joint the owner lacks: the root
    part.definition = &definition;
    part.followsBone = 1;
    owner.link = nullptr;
    // Joint 9 is beyond the two joints, so the root at x = -5 carries the centre: -5 + 1 = -4.
    part.GetBoundingSphere(owner, centre, radius);
    EXPECT_NEAR(centre.x, -4.0, 1e-12);
    part.definition = nullptr;
}

// The attach points of a part's mesh and the eight corners of a point's
// box, against numpy.
TEST(PartRenderData, AttachPointsAndFrameCorners) {
    struct Mesh {
        ModelMesh mesh;
        MeshAttachPoint points[2];
        AttachFrame frame;
    };
    auto* m = new Mesh{};
    // Each point holds a joint index, an offset from that joint, a radius and a frame. Joint -1
    // means no joint, so point 1 stays in model space.
    m->points[0] = {1, {0.5f, 0.0f, 0.0f}, 0.75f, {}};
    m->points[1] = {-1, {0.0f, 0.0f, 0.0f}, 1.0f, {}};
    // The first triple gives the half sizes of the box along its axes, so a side is twice as long:
    // 2, 4 and 6.
    m->frame = {{1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    m->points[0].frame.Set(&m->frame);
    m->points[1].frame.Set(&m->frame);
    m->mesh.attachPoints.Set(2, m->points);

    const Transform3d joints[2] = {Turned(0.0, {0, 0, 0}), Turned(0.6, {1, -2, 0.5})};
    PartRenderData data;
    data.mesh = &m->mesh;
    data.joints = joints;
    data.jointCount = 2;

    Vector3d corners[8];
    // The corner number is read as three bits: 4 for x, 2 for y and 1 for z, where a set bit takes
    // the positive side. Corner 0 is (-1, -2, -3), corner 1 differs only in z, and corner 7 is
    // positive throughout.
    ASSERT_TRUE(data.GetAttachFrame(1, corners));  // at the origin, identity axes
    EXPECT_EQ(corners[0].x, -1.0);
    EXPECT_EQ(corners[0].y, -2.0);
    EXPECT_EQ(corners[0].z, -3.0);
    EXPECT_EQ(corners[7].z, 3.0);
    EXPECT_EQ(corners[1].x, -1.0);
    EXPECT_EQ(corners[1].y, -2.0);
    EXPECT_EQ(corners[1].z, 3.0);

    Vector3d position;
    double radius = 0;
    // The radius takes the scale passed in: 0.75 * 2 = 1.5. Index 2 is one past the last point and
    // is refused.
    ASSERT_TRUE(data.GetAttachPoint(0, 2.0, position, radius));
    EXPECT_DOUBLE_EQ(radius, 1.5);
    EXPECT_FALSE(data.GetAttachPoint(2, 1.0, position, radius));
    // A valid point without a frame has no box, so the call returns false.
    m->points[1].frame.Set(nullptr);
    EXPECT_FALSE(data.GetAttachFrame(1, corners));

    ASSERT_TRUE(data.GetAttachFrame(0, corners));
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const std::string script = R"(
import numpy as np
a = 0.6
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
T = np.array([1, -2, 0.5])
P = R @ np.array([0.5, 0, 0]) + T
axes = [R @ (h * np.eye(3)[i]) for i, h in enumerate([1, 2, 3])]
for k in range(8):
    c = P + sum((1 if k & (4 >> i) else -1) * axes[i] for i in range(3))
    print(*('%.12f' % v for v in c))
print(*('%.12f' % v for v in P))
)";
    bool ok = false;
    const std::vector<double> expected = Numbers(RunPython(script, {}, &ok));
    ASSERT_TRUE(ok);
    // Eight corners of three numbers, in corner order, then the three of the point itself.
    ASSERT_EQ(expected.size(), 27u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(corners[k].x, expected[3 * k], 1e-6) << k;
        EXPECT_NEAR(corners[k].y, expected[3 * k + 1], 1e-6) << k;
        EXPECT_NEAR(corners[k].z, expected[3 * k + 2], 1e-6) << k;
    }
    EXPECT_NEAR(position.x, expected[24], 1e-6);
    EXPECT_NEAR(position.y, expected[25], 1e-6);
    delete m;
}

// The projected size the part test compares with 50, against a numpy
// perspective projection of the sphere's edge: both sides of the threshold
// agree.
TEST(PartRenderData, ScreenScaleMatchesAPerspectiveProjection) {
    Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation.Set(0.0, 1.0, 5.0);
    camera.pose.Set(pose);
    camera.unitWidth = 1.6f;
    camera.unitHeight = 0.9f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 500.0f;
    camera.screenRect = {0.0f, 0.0f, 1280.0f, 720.0f};
    camera.UpdateProjection();
    camera.UpdateMatrices();
    // Radii whose size is near 50 pixels at depth 20 (50 px = 1.25 units).
    const std::vector<double> radii = {1.0, 1.2, 1.249, 1.251, 1.3, 2.0};
    // The radii avoid 1.25, where the size would be exactly 50 and rounding would pick the side.
    // 1.249 gives 49.96 and 1.251 gives 50.04.
    std::string list;
    for (const double r : radii) list += std::to_string(r) + " ";
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const std::string script = R"(
import sys
import numpy as np
n, f, w, h = 0.5, 500.0, 1.6, 0.9
P = np.array([[2 / w, 0, 0, 0], [0, 2 / h, 0, 0],
              [0, 0, f / (n - f), n * f / (n - f)], [0, 0, -1, 0]])
eye = np.array([0.0, 1.0, 5.0])
centre = np.array([0.0, 1.0, -15.0])
def pixel_x(p):
    c = P @ np.append(p - eye, 1.0)
    return (c[0] / c[3] + 1) / 2 * 1280
for r in map(float, sys.argv[1].split()):
    print('%.6f' % (pixel_x(centre + [r, 0, 0]) - pixel_x(centre)))
)";
    bool ok = false;
    const std::vector<double> expected = Numbers(RunPython(script, {list}, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(expected.size(), radii.size());
    const Vector3d centre = {0.0, 1.0, -15.0};
    for (size_t i = 0; i < radii.size(); ++i) {
        // The centre is straight ahead at depth 20, so the size is radius * 1280 / (1.6 * 20), or
        // 40 pixels per unit.
        const float size = camera.ScreenScale(centre, float(radii[i]));
        EXPECT_NEAR(size, expected[i], 1e-3) << radii[i];
        // The closeness above is not enough near 50, so the side of the threshold is compared as
        // well.
        EXPECT_EQ(size <= 50.0f, expected[i] <= 50.0) << radii[i];
    }
}

// Release frees the decal set, releases and frees the part's own buffers,
// frees draw parameters only when the part owns them and the morph list
// that Setup made: whatever the part has, and nothing it does not.
TEST(PartRenderData, SetupAndReleaseFreeOnlyWhatIsThere) {
    // Counts the releases and frees nothing, because the object lives on the stack.
    struct Counted : render_test::MemoryVertexBuffer {
        Counted() : MemoryVertexBuffer(4) {}
        uint32_t Release() override { return ++released; }
        uint32_t released = 0;
    };
    struct Case {
        bool decals, buffers, ownParams, morphs;
    };
    // Nothing at all, each resource by itself, then all four together, so that a release depending
    // on another resource would show.
    for (const Case& c : {Case{false, false, false, false}, Case{true, false, false, false},
                          Case{false, true, false, false}, Case{false, false, true, false},
                          Case{false, false, false, true}, Case{true, true, true, true}}) {
        ModelMesh mesh{};
        int32_t targets[3] = {0, 1, 2};
        // Setup sizes the morph list by the element count of this array, so three elements give
        // capacity 3 with count 0.
        if (c.morphs) mesh.array16.Set(3, reinterpret_cast<const uint8_t*>(targets));
        DrawParams shared;
        PartRenderData part;
        part.mesh = &mesh;
        part.drawParams = &shared;
        part.Setup();
        if (c.morphs) {
            ASSERT_NE(part.morphList, nullptr);
            EXPECT_EQ(part.morphList->count, 0);
            EXPECT_EQ(part.morphList->capacity, 3);
            part.Setup();  // bound again: a new list, the old one freed
            ASSERT_NE(part.morphList, nullptr);
        } else {
            EXPECT_EQ(part.morphList, nullptr);
        }
        if (c.decals) {
            // Reserving gives the set memory of its own, so Release has more to free than the
            // object.
            part.decals = new DecalSet;
            ASSERT_TRUE(part.decals->Reserve(8));
        }
        // Declared after the part and so destroyed before it; Release must drop the pointer while
        // the buffer still exists.
        Counted vertices;
        if (c.buffers) {
            part.meshBuffers = new MeshResource;
            part.meshBuffers->vertexBuffer = &vertices;
        }
        // The flag marks ownership. With it, Release frees the parameters and clears the pointer;
        // without it, the pointer to the shared ones stays as it was.
        if (c.ownParams) {
            part.drawParams = new DrawParams;
            part.flags |= kPartOwnsDrawParams;
        }
        part.Release();
        EXPECT_EQ(part.decals, nullptr);
        EXPECT_EQ(part.meshBuffers, nullptr);
        EXPECT_EQ(part.morphList, nullptr);
        EXPECT_EQ(vertices.released, c.buffers ? 1u : 0u);
        EXPECT_EQ(part.drawParams, c.ownParams ? nullptr : &shared);
        // The flag goes together with the pointer, so the second Release does not free the
        // parameters again.
        EXPECT_EQ(part.flags & kPartOwnsDrawParams, 0u);
        part.Release();  // twice: nothing left to free
    }
}

// The attach point radius scales by the model's scale the record holds.
TEST(PartRenderData, AttachRadiusTakesTheRecordsScale) {
    struct Mesh {
        ModelMesh mesh;
        MeshAttachPoint point;
    };
    auto* m = new Mesh{};
    m->point = {-1, {0.0f, 1.0f, 0.0f}, 0.5f, {}};
    m->mesh.attachPoints.Set(1, &m->point);
    PartRenderData part;
    part.mesh = &m->mesh;
    part.scale = 3.0;
    Vector3d position;
    double radius = 0.0;
    // This overload takes no scale argument and uses the record's: 0.5 * 3 = 1.5. The position is
    // not scaled, so y stays 1.
    ASSERT_TRUE(part.GetAttachPoint(0, position, radius));
    EXPECT_DOUBLE_EQ(radius, 1.5);
    EXPECT_DOUBLE_EQ(position.y, 1.0);
    part.Clear();
    // A cleared record goes back to scale 1 and not 0, so radii read from it are unscaled and do
    // not vanish.
    EXPECT_EQ(part.scale, 1.0);
    delete m;
}
