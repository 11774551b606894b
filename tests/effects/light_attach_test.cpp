// Lights attached to the light definitions of writer-built models placed by
// Eigen transforms; the definitions themselves are never written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "geometry/eigen_reference.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"
#include "support/text_string.h"

using namespace effects;

#ifdef GEOMETRY_HAVE_EIGEN

namespace {

tools::ModelDesc LampModel() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    tools::LightDesc point;
    point.kind = 3;
    point.name = "lamp:1";
    point.flare = "flare\\lamp";
    point.colour = {0.5f, 0.25f, 1.0f};
    point.position = {1.0f, 2.0f, -0.5f};
    point.direction = {0.0f, -1.0f, 0.0f};
    point.up = {1.0f, 0.0f, 0.0f};
    // Powers of two, so their reciprocals 0.5, 0.25 and 2 are exact and can be compared without a
    // tolerance.
    point.extents = {2.0f, 4.0f, 0.5f};
    point.nearRange = 3.0f;
    point.farRange = 9.0f;
    point.fogOpacity = 0.75f;
    point.flareSize = 1.5f;
    point.coneAngle = 60.0f;
    // A value other than 0 or 1 shows that the field is copied as it is and not reduced to a yes
    // or no.
    point.enabled = 7;
    point.flags = 0x02 | 0x04 | 0x100;
    tools::LightDesc sun;
    sun.kind = 2;
    sun.name = "sun";
    sun.direction = {0.6f, -0.8f, 0.0f};
    sun.position = {0.0f, 50.0f, 0.0f};
    sun.flags = 0;
    tools::LightDesc ambient;
    ambient.kind = 1;
    ambient.name = "fill";
    ambient.position = {-3.0f, 1.0f, 2.0f};
    ambient.flags = 0;
    ambient.extents = {0.0f, 1.0f, -2.0f};  // flat and negative: taken as 1
    // The order matters to the test: the point light and the sun follow each other in the main
    // array, while the last goes to the second array.
    m.lights = {point, sun, ambient};
    return m;
}

Eigen::Affine3d Placement(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& at) {
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    // AngleAxisd needs a unit axis, and the axes passed in, such as (1, 2, 3), are not.
    t.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    t.translation() = at;
    return t;
}

class LightAttachTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"lamp", LampModel()}});
    }
    void TearDown() override {
        // Attached lights hold counted references to their instances, so they are let go before
        // the instances are destroyed.
        state_.Clear();
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        ModelFixture::TearDown();
    }
    ModelInstance* Place(const Eigen::Affine3d& t) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex("lamp"));
        EXPECT_NE(m, nullptr);
        if (m != nullptr) {
            EXPECT_TRUE(m->handler->SetTransform(FromEigen(t), false));
        }
        return m;
    }
    // The block starts with its own total size in four bytes, which are part of the returned copy.
    // The element must not be null.
    static std::string BlockBytes(const LoadedElement* element) {
        const auto* bytes = reinterpret_cast<const char*>(element->block);
        uint32_t size = 0;
        std::memcpy(&size, bytes, 4);
        return std::string(bytes, size);
    }

    test_support::FakeModelScene scene_;
    SceneLightState state_;
};

// The wanted values are computed in double precision and the lights store floats, hence the
// tolerance.
void ExpectNear(const Vector3f& got, const Eigen::Vector3d& want) {
    EXPECT_NEAR(got.x, want.x(), 1e-5);
    EXPECT_NEAR(got.y, want.y(), 1e-5);
    EXPECT_NEAR(got.z, want.z(), 1e-5);
}

}  // namespace

TEST_F(LightAttachTest, LightsTakeTheDefinitionAndItsWorldPlacement) {
    const LoadedElement* element = Element("lamp");
    ASSERT_NE(element, nullptr);
    // Taken before any light is attached, for the byte-by-byte comparison at the end.
    const std::string before = BlockBytes(element);
    const Eigen::Affine3d placements[] = {
        Placement(0.7, {1, 2, 3}, {3, -4, 5}),
        Placement(-1.9, {0, 1, 0.2}, {-10, 0.5, 2}),
    };
    for (const Eigen::Affine3d& t : placements) {
        ModelInstance* m = Place(t);
        ASSERT_NE(m, nullptr);
        // The lights of the first placement stay in the arrays, so the second round finds its own
        // from index 2 and index 1.
        const int32_t firstMain = state_.lights.count;
        const int32_t firstSecond = state_.secondLights.count;
        state_.AddModelLights(*m);
        ASSERT_EQ(state_.lights.count, firstMain + 2);
        ASSERT_EQ(state_.secondLights.count, firstSecond + 1);

        const SceneLight& point = state_.lights[firstMain];
        EXPECT_EQ(point.instance, m);
        EXPECT_EQ(test_support::Str(DefinitionName(point)), "lamp:1");
        EXPECT_EQ(test_support::Str(DefinitionFlareName(point)), "flare\\lamp");
        EXPECT_EQ(point.kind, 3);
        EXPECT_EQ(point.colour.y, 0.25f);
        // The light's copies keep the definition's own values.
        EXPECT_EQ(point.position.x, 1.0f);
        EXPECT_EQ(point.position.z, -0.5f);
        EXPECT_EQ(point.sourcePosition.y, 2.0f);
        EXPECT_EQ(point.up.x, 1.0f);
        EXPECT_EQ(point.inverseRadii[0], 0.5f);
        EXPECT_EQ(point.inverseRadii[1], 0.25f);
        EXPECT_EQ(point.inverseRadii[2], 2.0f);
        EXPECT_EQ(point.fogStart, 3.0f);
        EXPECT_EQ(point.fogEnd, 9.0f);
        EXPECT_EQ(point.fogOpacity, 0.75f);
        EXPECT_EQ(point.flareSize, 1.5f);
        EXPECT_EQ(point.coneAngle, 60.0f);
        EXPECT_EQ(point.enabled, 7);
        EXPECT_EQ(point.flags, 0x106u);
        EXPECT_EQ(point.specularFactor, 1.0f);
        ExpectNear(point.worldPosition, t * Eigen::Vector3d(1.0, 2.0, -0.5));

        // The directional definition: a far point light against its
        // direction, its direction turned by the placement.
        const SceneLight& sun = state_.lights[firstMain + 1];
        // The definition's kind 2 is turned into kind 3, and the directional mark is what still
        // tells it from a real point light.
        EXPECT_EQ(sun.kind, 3);
        EXPECT_EQ(sun.directional, 1);
        // The position is the direction times -100000: 0.6 gives -60000 and -0.8 gives 80000. The
        // definition's own position survives only as the source position.
        EXPECT_FLOAT_EQ(sun.position.x, -60000.0f);
        EXPECT_FLOAT_EQ(sun.position.y, 80000.0f);
        EXPECT_EQ(sun.sourceDirection.x, 0.6f);
        EXPECT_EQ(sun.sourcePosition.y, 50.0f);
        EXPECT_EQ(sun.fogStart, 200000.0f);
        EXPECT_EQ(sun.fogEnd, 250000.0f);
        // The definition had no flags, so 0x02 was added on attaching, together with the far
        // ranges 200000 and 250000 in place of its own.
        EXPECT_EQ(sun.flags, 0x02u);
        // Only the rotation applies to a direction; the placement's translation must not shift it.
        ExpectNear(sun.worldDirection, t.linear() * Eigen::Vector3d(0.6, -0.8, 0.0));
        // Unlike the other two lights, the sun's world position is the definition's (0, 50, 0),
        // not moved by the placement.
        ExpectNear(sun.worldPosition, Eigen::Vector3d(0.0, 50.0, 0.0));

        // Kind 1 goes to the second array; without falloff it gets the far
        // ranges; a flat extent counts as 1.
        const SceneLight& fill = state_.secondLights[firstSecond];
        EXPECT_EQ(fill.kind, 1);
        EXPECT_EQ(fill.flags, 0x02u);
        EXPECT_EQ(fill.fogStart, 200000.0f);
        // The extents were 0, 1 and -2. Inverted as they stand, the first would divide by zero and
        // the last would give -0.5.
        EXPECT_EQ(fill.inverseRadii[0], 1.0f);
        EXPECT_EQ(fill.inverseRadii[1], 1.0f);
        EXPECT_EQ(fill.inverseRadii[2], 1.0f);
        ExpectNear(fill.worldPosition, t * Eigen::Vector3d(-3.0, 1.0, 2.0));
    }
    EXPECT_NE(Logged().find("taken as 1"), std::string::npos);
    // Two instances attached: the shared definitions are as they were.
    EXPECT_EQ(BlockBytes(element), before);

    // A light attached again drops the instance it had.
    ModelInstance* first = state_.lights[0].instance != nullptr
                               ? static_cast<ModelInstance*>(state_.lights[0].instance)
                               : nullptr;
    ASSERT_NE(first, nullptr);
    const int32_t references = first->references;
    // Each placement added two main lights, so index 2 is the first light of the second instance.
    ModelInstance* second = static_cast<ModelInstance*>(state_.lights[2].instance);
    EXPECT_TRUE(AttachToModel(state_.lights[0], *second, 0));
    // Exactly one reference is given up, the one held by the light that moved.
    EXPECT_EQ(first->references, references - 1);
    // The model has definitions 0 to 2, so index 3 is refused, and the light keeps the instance it
    // was attached to just before.
    EXPECT_FALSE(AttachToModel(state_.lights[0], *second, 3));
    EXPECT_EQ(state_.lights[0].instance, second);
}

#endif  // GEOMETRY_HAVE_EIGEN
