// Per-view culling of a model: the detail level from its type record's
// distance and size settings, the low-detail mesh, the part and render-part
// tests through the scene's zone tests, the zone tracking of the reference
// point, the shapes in the geometry tree's groups and the model's bounds
// (against numpy).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "model/render/render_parts_fixture.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "render/camera.h"
#include "render/model_part.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Looks down -Z from the origin; 1000 pixels across a view one unit wide
// at distance 1, so a sphere of radius r at distance d measures 1000 r / d.
render::Camera OriginCamera() {
    render::Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    camera.pose.Set(pose);
    camera.unitWidth = 1.0f;
    camera.unitHeight = 1.0f;
    camera.screenRect = {0.0f, 0.0f, 1000.0f, 1000.0f};
    camera.UpdateProjection();
    return camera;
}

Transform3d At(double x, double y, double z) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation.Set(x, y, z);
    return t;
}

}  // namespace

class ModelVisibilityTest : public test_support::RenderPartsFixture {
protected:
    void SetUp() override {
        RenderPartsFixture::SetUp();
        view_.bit = 4;
        view_.camera = &camera_;
    }
    void Settings(int32_t distanceKind, float distance, int32_t sizeKind, float size) {
        element_->type->detailDistance = {distanceKind, distance};
        element_->type->detailSize = {sizeKind, size};
    }
    std::string Shown(const ModelInstance* model) const {
        std::string out;
        for (const model::ModelPart* part : model->parts)
            out += (part->renderData->mask & view_.bit) != 0 ? 's' : '-';
        return out;
    }

    render::Camera camera_ = OriginCamera();
    SceneView view_;
};

// Near when the camera lies within the detail distance of an attach sphere,
// large when a sphere measures more than the detail size; a setting that is
// no number always passes.
TEST_F(ModelVisibilityTest, DetailLevelFromDistanceAndSize) {
    struct Case {
        const char* name;
        int32_t distanceKind, sizeKind;
        float distance, size;
        double depth;
        int32_t level;
        int32_t evaluatorLevel;
    };
    const Case cases[] = {
        {"near and large", kSettingNumber, kSettingNumber, 5, 10, 3, 0, 0},
        {"large only", kSettingNumber, kSettingNumber, 5, 10, 50, 1, 1},
        {"neither", kSettingNumber, kSettingNumber, 5, 100, 50, 2, 1},
        {"near only", kSettingNumber, kSettingNumber, 50, 1000, 40, 2, 0},
        {"no distance setting", 0, kSettingNumber, 5, 10, 50, 0, 1},
        {"no size setting", kSettingNumber, 0, 5, 100, 50, 1, 1},
        {"no settings", 0, 0, 5, 100, 500, 0, 1},
    };
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    for (const Case& c : cases) {
        Settings(c.distanceKind, c.distance, c.sizeKind, c.size);
        model->SetTransform(At(0, 0, -c.depth), false);
        EXPECT_EQ(model->DetailLevel(view_), c.level) << c.name;
        EXPECT_EQ(model->evaluator->DetailLevel(), c.evaluatorLevel) << c.name;
    }
    // The renderer's factors scale both settings.
    Settings(kSettingNumber, 5, kSettingNumber, 10);
    model->SetTransform(At(0, 0, -50), false);
    scene_.detailSizeFactor = 4.0f;
    EXPECT_EQ(model->DetailLevel(view_), 2);
    scene_.detailSizeFactor = 0.5f;
    EXPECT_EQ(model->DetailLevel(view_), 1);
    scene_.detailDistanceFactor = 10.0f;
    EXPECT_EQ(model->DetailLevel(view_), 0);
}

TEST_F(ModelVisibilityTest, CullingPicksMeshesAndViews) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    ModelBase::LinkSource* source = model->NewLinkSource(1);
    ASSERT_NE(source, nullptr);
    render::ModelPart* effect = model->AddRenderPart(0, 0);
    ASSERT_NE(effect, nullptr);
    const model::ModelPart* body = model->parts[0];

    Settings(kSettingNumber, 5, kSettingNumber, 10);
    model->SetTransform(At(0, 0, -50), false);  // level 1: the body's low mesh
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "sss");
    EXPECT_EQ(body->renderData->mesh, body->lowMesh);
    EXPECT_NE(effect->mask & view_.bit, 0u);
    EXPECT_EQ(source->visible, 1);

    model->SetTransform(At(0, 0, -3), false);  // level 0: its mesh again
    model->CullParts(view_);
    EXPECT_EQ(body->renderData->mesh, body->mesh);
    EXPECT_EQ(Shown(model), "sss");

    Settings(kSettingNumber, 5, kSettingNumber, 100);
    model->SetTransform(At(0, 0, -50), false);  // level 2: nothing drawn
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "---");
    EXPECT_EQ(effect->mask & view_.bit, 0u);

    // Any second-word bit culls everything from every view.
    Settings(0, 0, 0, 0);
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "sss");
    model->SetVisible(false);
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "---");
    EXPECT_EQ(effect->mask & view_.bit, 0u);
    EXPECT_EQ(source->visible, 0);
    EXPECT_TRUE(model->IsHiddenFromAllViews());
    model->SetVisible(true);

    // A hidden part, a sphere the zones do not show, a mask without the
    // view's bit.
    model->ShowElementAt(1, false);
    scene_.sphereVisible = [](const Vector3d&, double radius) { return radius < 0.75; };
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "--s");
    model->flags |= kModelAlwaysVisible;
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "s-s");
    ViewMask mask;
    mask.views = 1;
    model->viewMask = &mask;
    model->CullParts(view_);
    EXPECT_EQ(Shown(model), "---");
    model->viewMask = nullptr;
}

// With its own attach points a part's sphere decides while it measures 50
// or less; a larger one is tested by the corners of its box.
TEST_F(ModelVisibilityTest, PartsTestTheirOwnSpheres) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    model->flags |= kModelPerPartDetail;
    int pointTests = 0;
    scene_.pointVisible = [&](const Vector3d&) {
        ++pointTests;
        return false;
    };
    // The body's sphere (radius 1) at depth 20 measures exactly 50.
    model->SetTransform(At(0, 0, -20), false);
    EXPECT_TRUE(model->IsPartVisible(0, view_, view_.bit));
    model->SetTransform(At(0, 0, -19), false);
    EXPECT_TRUE(model->IsPartVisible(0, view_, view_.bit));  // no box: the sphere alone
    EXPECT_EQ(pointTests, 0);
    scene_.hiddenZone = 3;
    scene_.pointZone = 3;
    model->CullParts(view_);
    EXPECT_EQ(model->visibilityCell, 3);
    EXPECT_FALSE(model->IsPartVisible(0, view_, view_.bit));
    EXPECT_EQ(Shown(model), "---");
}

TEST_F(ModelVisibilityTest, ZoneTrackingAndStaticState) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    scene_.pointZone = 6;
    model->SetOpacity(1.0f);  // the model gets its shared state
    model->UpdateVisibilityCell();
    ASSERT_EQ(scene_.trackCalls.size(), 1u);
    EXPECT_EQ(scene_.trackCalls[0], (std::pair<double, double>{2e20, 0.05}));
    EXPECT_EQ(model->visibilityCell, 6);
    EXPECT_NE(model->renderState->flags & render::kDrawStatic, 0u);
    model->flags = (model->flags | kModelHasBodies) & ~kModelFixedRoot;
    model->UpdateVisibilityCell();
    EXPECT_EQ(scene_.trackCalls[1], (std::pair<double, double>{0.3, 0.05}));
    EXPECT_EQ(model->renderState->flags & render::kDrawStatic, 0u);
    model->flags2 |= kModelHidden;
    model->UpdateVisibilityCell();
    EXPECT_EQ(scene_.trackCalls.size(), 2u);
}

TEST_F(ModelVisibilityTest, ShapesJoinTheirTreeGroups) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    GeometryShape* state = model->partStates[0];
    EXPECT_EQ(state->group, &scene_.tree.groups[kTreeParts]);
    model->ShowElementAt(0, false);
    EXPECT_EQ(state->group, nullptr);
    model->ShowElementAt(0, true);
    EXPECT_EQ(state->group, &scene_.tree.groups[kTreeParts]);
    model->SetVisible(false);
    EXPECT_EQ(state->group, nullptr);
    model->SetVisible(true);

    // The bounds shape joins group 3 once the model has an owner.
    EXPECT_EQ(model->boundsShape.group, nullptr);
    model->owner = model;
    model->RefreshPartGeometry();
    model->UpdateQueryParts();
    EXPECT_NE(model->flags & kModelBoundsValid, 0u);
    EXPECT_EQ(model->boundsShape.group, &scene_.tree.groups[kTreeBounds]);
    model->owner = nullptr;

    model->SetShapeFlags(0x10, true);
    EXPECT_EQ(ModelPartState::FromShape(state)->collisionFlags, 0x10u);
    model->SetShapeFlags(0x10, false);
    EXPECT_EQ(ModelPartState::FromShape(state)->collisionFlags, 0u);
}

// Link sources and followers go by the joints evaluated this frame: after
// a pass over the root alone the hand's source answers through the
// shoulder, a second root's source has no evaluated joint up its chain, and
// a model copying the hand hides until the hand is evaluated again.
class EvaluatedJointsTest : public ModelVisibilityTest {
protected:
    tools::ModelDesc Model() override {
        tools::ModelDesc m = test_support::RenderPartsModel();
        m.joints.push_back({"spare", -1, tools::kIdentity, 0});
        return m;
    }
};

TEST_F(EvaluatedJointsTest, SourcesAndFollowersSeeEvaluatedJoints) {
    ModelInstance* model = Make();
    ModelInstance* follower = Make();
    ASSERT_NE(model, nullptr);
    ASSERT_NE(follower, nullptr);
    ASSERT_EQ(model->evaluator->JointCount(), 4);
    ModelBase::LinkSource* hand = model->NewLinkSource(2);
    ModelBase::LinkSource* spare = model->NewLinkSource(3);
    ASSERT_TRUE(hand != nullptr && spare != nullptr);
    ASSERT_GE(follower->linkedModels.Add({2, 1, model, 0}), 0);
    model->AddReference();
    RestPoseSampler sampler(model->evaluator);
    struct Case {
        const char* label;
        std::function<void()> run;
        bool handSeen, spareSeen, followerOff;
    };
    const Case cases[] = {
        {"placed", [] {}, true, true, false},
        {"root only", [&] { model->evaluator->EvaluateRoot(sampler); }, true, false, true},
        {"spare stored", [&] { model->evaluator->SetJointTransform(3, At(1, 0, 0)); }, true, true,
         true},
        {"every joint", [&] { model->evaluator->EvaluateInIndexOrder(sampler); }, true, true,
         false},
        {"hidden", [&] { model->SetVisible(false); }, false, false, true},
    };
    for (const Case& c : cases) {
        c.run();
        model->CullParts(view_);
        follower->CullParts(view_);
        EXPECT_EQ(hand->visible != 0, c.handSeen) << c.label;
        EXPECT_EQ(spare->visible != 0, c.spareSeen) << c.label;
        EXPECT_EQ((follower->flags2 & kModelFollowedJointOff) != 0, c.followerOff) << c.label;
    }
}

// A render part whose sphere is hidden still shows when its effect rises
// into view: the centre and the centre moved by h times half the world's
// gravity against it are tested; without a rise the sphere decides.
class RisingEffectsTest : public ModelVisibilityTest {
protected:
    tools::ModelDesc Model() override {
        tools::ModelDesc m = test_support::RenderPartsModel();
        m.renderParts[0].rise = 2.0f;
        m.renderParts[1].rise = std::nanf("");
        return m;
    }
};

TEST_F(RisingEffectsTest, RaisedPointsShowAHiddenSphere) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    render::ModelPart* rising = model->AddRenderPart(0, 0);
    render::ModelPart* flat = model->AddRenderPart(1, 0);
    ASSERT_TRUE(rising != nullptr && flat != nullptr);
    MotionWorld world;
    world.gravity = {0.0f, -9.81f, 0.0f};
    std::vector<Vector3d> tested;
    double seenAbove = 1e9;
    scene_.sphereVisible = [](const Vector3d&, double) { return false; };
    scene_.pointVisible = [&](const Vector3d& p) {
        tested.push_back(p);
        return p.y > seenAbove;
    };
    Transform3d frame;
    Vector3d centre;
    double radius = 0.0;
    rising->GetBoundingSphere(model->RenderPartFrames(*rising, frame), centre, radius);
    const double top = centre.y + 0.5 * 9.81 * 2.0;
    struct Case {
        const char* label;
        const render::ModelPart* part;
        bool hasWorld;
        double seenAbove;
        bool visible;
        size_t points;
    };
    const Case cases[] = {
        {"only the top of the climb shows", rising, true, top - 0.5, true, 2},
        {"neither point shows", rising, true, top + 0.5, false, 2},
        {"no world: the centre alone", rising, false, centre.y - 0.5, true, 1},
        {"no world, centre hidden", rising, false, top - 0.5, false, 2},
        {"no rise: the sphere decides", flat, true, -1e9, false, 0},
    };
    for (const Case& c : cases) {
        scene_.physics = c.hasWorld ? &world : nullptr;
        seenAbove = c.seenAbove;
        tested.clear();
        EXPECT_EQ(model->IsRenderPartVisible(*c.part, view_), c.visible) << c.label;
        EXPECT_EQ(tested.size(), c.points) << c.label;
        if (c.hasWorld && tested.size() == 2) {
            EXPECT_EQ(tested[0].y, centre.y) << c.label;
            EXPECT_NEAR(tested[1].y, top, 1e-5) << c.label;
            EXPECT_EQ(tested[1].x, centre.x) << c.label;
        }
    }
    scene_.physics = nullptr;
}

// A part whose attach sphere measures more than 50 is tested by the eight
// corners of its box: the point plus or minus each box axis, turned by the
// joint and scaled by its half-length (against numpy), in corner order.
class AttachBoxTest : public ModelVisibilityTest {
protected:
    tools::ModelDesc Model() override {
        tools::ModelDesc m = test_support::RenderPartsModel();
        const float c = std::cos(0.3f), s = std::sin(0.3f);
        m.meshes[0].attachPoints[0].position = {0.25f, 0.5f, 0.0f};
        m.meshes[0].attachPoints[0].frame =
            tools::AttachFrameDesc{{0.5f, 1.0f, 2.0f}, {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}}};
        return m;
    }
};

TEST_F(AttachBoxTest, LargePartsAreTestedByTheirBoxCorners) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    model->flags |= kModelPerPartDetail;
    Transform3d placed;
    placed.axes.SetAxisAngle(0.7, 0.0, 1.0, 0.0);
    placed.translation.Set(0.5, -0.25, -5.0);
    model->SetTransform(placed, false);
    std::vector<Vector3d> corners;
    int shown = -1;  // the corner the zones show
    scene_.pointVisible = [&](const Vector3d& p) {
        corners.push_back(p);
        return int(corners.size()) - 1 == shown;
    };
    EXPECT_FALSE(model->IsPartVisible(0, view_, view_.bit));
    ASSERT_EQ(corners.size(), 8u);

    const std::string script = R"(
import numpy as np
c, s = np.cos(np.float32(0.3)), np.sin(np.float32(0.3))
axes = np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]], dtype=np.float32).astype(float)
half = [0.5, 1.0, 2.0]
a = 0.7
R = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
P = R @ np.array([0.25, 0.5, 0.0]) + [0.5, -0.25, -5.0]
for k in range(8):
    corner = P.copy()
    for i in range(3):
        corner += (1 if k & (4 >> i) else -1) * half[i] * (R @ axes[i])
    print(*('%.9f' % v for v in corner))
)";
    bool ok = false;
    std::istringstream in(RunPython(script, {}, &ok));
    ASSERT_TRUE(ok);
    for (int k = 0; k < 8; ++k) {
        double want[3];
        for (double& v : want) ASSERT_TRUE(in >> v);
        EXPECT_NEAR(corners[size_t(k)].x, want[0], 1e-5) << "corner " << k;
        EXPECT_NEAR(corners[size_t(k)].y, want[1], 1e-5) << "corner " << k;
        EXPECT_NEAR(corners[size_t(k)].z, want[2], 1e-5) << "corner " << k;
    }
    // One visible corner shows the part; far away the sphere alone decides.
    corners.clear();
    shown = 5;
    EXPECT_TRUE(model->IsPartVisible(0, view_, view_.bit));
    EXPECT_EQ(corners.size(), 6u);
    placed.translation.Set(0.5, -0.25, -40.0);
    model->SetTransform(placed, false);
    corners.clear();
    shown = -1;
    EXPECT_TRUE(model->IsPartVisible(0, view_, view_.bit));
    EXPECT_TRUE(corners.empty());
}

// The bounds of a model turned and moved away from the origin: the root,
// the reference point through its joint, the bounds sphere on joint 1 and
// the capsules of the shown parts, each grown by its radius.
class ModelBoundsTest : public test_support::RenderPartsFixture {
protected:
    tools::ModelDesc Model() override {
        tools::ModelDesc m = test_support::RenderPartsModel();
        m.referencePoint = tools::ReferencePointDesc{1, {0, 0.5f, 0}, 0.75f};
        m.spheres = {{kSphereBounds, 0, 1, 0.125f}, {0, 0, 0, 9.0f}};
        return m;
    }
};

TEST_F(ModelBoundsTest, BoxHoldsTheTransformedPoints) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    const double angle = 0.7;
    Transform3d placed;
    placed.axes.axisX.Set(std::cos(angle), 0.0, -std::sin(angle));
    placed.axes.axisY.Set(0.0, 1.0, 0.0);
    placed.axes.axisZ.Set(std::sin(angle), 0.0, std::cos(angle));
    placed.translation.Set(10.0, 2.0, -5.0);
    model->SetTransform(placed, false);
    model->ShowElementAt(1, false);  // the lid's capsule is left out
    model->ComputeBounds();
    EXPECT_NE(model->flags & kModelBoundsValid, 0u);

    const std::string script = R"(
import numpy as np
a = 0.7
R = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
T = np.array([10.0, 2.0, -5.0])
def joint1(p):
    return R @ (np.array(p) + [0, 1, 0]) + T
spheres = [(T, 0.0), (joint1([0, 0.5, 0]), 0.75), (joint1([0, 0, 0]), 0.125),
           (joint1([0, 0, 0]), 0.25), (joint1([0, 1, 0]), 0.25)]
low = np.min([c - r for c, r in spheres], axis=0)
high = np.max([c + r for c, r in spheres], axis=0)
print(*('%.9f' % v for v in np.concatenate([low, high])))
)";
    bool ok = false;
    std::istringstream in(RunPython(script, {}, &ok));
    ASSERT_TRUE(ok);
    double box[6];
    for (double& v : box) ASSERT_TRUE(in >> v);
    const Vector3f& lo = model->boundsShape.worldMin;
    const Vector3f& hi = model->boundsShape.worldMax;
    EXPECT_NEAR(lo.x, box[0], 1e-5);
    EXPECT_NEAR(lo.y, box[1], 1e-5);
    EXPECT_NEAR(lo.z, box[2], 1e-5);
    EXPECT_NEAR(hi.x, box[3], 1e-5);
    EXPECT_NEAR(hi.y, box[4], 1e-5);
    EXPECT_NEAR(hi.z, box[5], 1e-5);
}
