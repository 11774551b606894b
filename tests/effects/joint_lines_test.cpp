// A model's joint lines in the effect batch: eighteen vertices per element
// of each shown part, both ends placed by the element's joint, the width
// scaled, the fade colour of each end, and the corner table of the two caps
// and the body.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "effects/joint_lines.h"
#include "effects/support/recording_effect_device.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "render/draw_batch.h"
#include "support/model_scene_fake.h"

using namespace effects;

namespace {

constexpr uint32_t kCapacity = 256;

class JointLinesTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m = ArmModel();
        m.meshes.resize(2);
        // On the elbow (one above the shoulder): from 0.75 up to 1.5.
        tools::CapsuleDesc elbow;
        elbow.joint = 1;
        elbow.a = {0.25f, -0.25f, 0.0f};
        elbow.b = {0.0f, 0.5f, 0.5f};
        elbow.radius = 0.2f;
        // On the root, below the fade.
        tools::CapsuleDesc root;
        root.joint = -1;
        root.a = {1.0f, -1.0f, 0.0f};
        root.b = {0.0f, 0.0f, 2.0f};
        root.radius = 0.5f;
        m.meshes[0].capsules = {elbow, root};
        m.meshes[1].capsules = {root};  // its part is hidden below
        for (tools::MeshDesc& mesh : m.meshes) mesh.subsetCount = 1;
        m.parts = {{"shown", 0, -1, 0}, {"hidden", 1, -1, 0}};
        Install({{"lines", m}});
        model_ = ModelInstance::Create(&scene_, ElementIndex("lines"));
        ASSERT_NE(model_, nullptr);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        model_->SetTransform(at, false);
        model_->ShowElementAt(1, false);

        render::DrawBatch& fx = device().FxBatch();
        fx.device = &device();
        fx.capacity = kCapacity;
        fx.vertexSize = sizeof(render::FxVertex);
        fx.fvf = render::kFxVertexFvf;
        fx.vertexBuffer = &buffer_;
    }
    void TearDown() override {
        device().FxBatch().vertexBuffer = nullptr;
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    render::dx9::Device& device() { return recording_.owner; }
    // The vertices of the effect batch's draws, in order.
    std::vector<render::FxVertex> Drawn() const {
        std::vector<render::FxVertex> out;
        for (const auto& draw : recording_.recorder.draws) {
            const auto* v = reinterpret_cast<const render::FxVertex*>(buffer_.bytes.data());
            out.insert(out.end(), v + draw.start, v + draw.start + 3 * draw.count);
        }
        return out;
    }
    // An element's end in the world, by the double-precision joints.
    Vector3d World(int32_t joint, const float (&p)[3]) const {
        const Transform3d* t = joint < 0 ? model_->RootTransform() : model_->JointTransform(joint);
        Vector3d w = {p[0], p[1], p[2]};
        t->TransformPointDouble(w);
        return w;
    }

    test_support::FakeModelScene scene_;
    ModelInstance* model_ = nullptr;
    effects_test::RecordingEffectDevice recording_;
    render_test::MemoryVertexBuffer buffer_{kCapacity * sizeof(render::FxVertex)};
};

// The two calls of the football renderer: width 3 with fading from 0 to
// 1.5, then width 1.7 without.
TEST_F(JointLinesTest, ElementsOfShownPartsWithWidthAndFade) {
    const float kSideCapEnd[18][3] = {{-1, -1, 0}, {-1, 0, 0}, {1, 0, 0},  {1, 0, 0},  {1, -1, 0},
                                      {-1, -1, 0}, {-1, 0, 0}, {-1, 0, 1}, {1, 0, 1},  {1, 0, 1},
                                      {1, 0, 0},   {-1, 0, 0}, {-1, 0, 1}, {-1, 1, 1}, {1, 1, 1},
                                      {1, 1, 1},   {1, 0, 1},  {-1, 0, 1}};
    struct Element {
        int32_t joint;
        float a[3], b[3];
        float radius;
    };
    const Element elements[] = {{1, {0.25f, -0.25f, 0.0f}, {0.0f, 0.5f, 0.5f}, 0.2f},
                                {-1, {1.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 2.0f}, 0.5f}};
    struct Case {
        const char* name;
        float widthFactor, fadeStart, fadeEnd;
        uint32_t colours[2];
    };
    const Case cases[] = {
        // Elbow: A at 0.75 fades to half (127), B at 1.5 to none; the root
        // line lies below the fade's start (255 both).
        {"fading", 3.0f, 0.0f, 1.5f, {127u << 16, 0xFFFF00u}},
        {"no fading", 1.7f, 0.0f, 0.0f, {0xFFFF00u, 0xFFFF00u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_.recorder.draws.clear();
        JointLines lines;
        lines.instance = model_;
        lines.widthFactor = c.widthFactor;
        lines.fadeStart = c.fadeStart;
        lines.fadeEnd = c.fadeEnd;
        lines.Draw(device());
        ASSERT_EQ(recording_.recorder.draws.size(), 1u);  // one flush at the end
        EXPECT_EQ(recording_.recorder.draws[0].fvf, 0x252u);
        const std::vector<render::FxVertex> v = Drawn();
        ASSERT_EQ(v.size(), 2 * size_t(kJointLineVertices));
        for (size_t e = 0; e < 2; ++e) {
            const Element& el = elements[e];
            const Vector3d A = World(el.joint, el.a), B = World(el.joint, el.b);
            for (size_t i = 0; i < kJointLineVertices; ++i) {
                const render::FxVertex& x = v[e * kJointLineVertices + i];
                SCOPED_TRACE(testing::Message() << "element " << e << " vertex " << i);
                EXPECT_NEAR(x.x, A.x, 1e-5);
                EXPECT_NEAR(x.y, A.y, 1e-5);
                EXPECT_NEAR(x.z, A.z, 1e-5);
                EXPECT_NEAR(x.nx, B.x, 1e-5);
                EXPECT_NEAR(x.ny, B.y, 1e-5);
                EXPECT_NEAR(x.nz, B.z, 1e-5);
                EXPECT_EQ(x.colour, c.colours[e]);
                EXPECT_EQ(x.u, kSideCapEnd[i][0]);
                EXPECT_EQ(x.v, kSideCapEnd[i][1]);
                EXPECT_FLOAT_EQ(x.u2, el.radius * c.widthFactor);
                EXPECT_EQ(x.v2, kSideCapEnd[i][2]);
            }
        }
    }
}

TEST(JointLineColourTest, EndsInRedAndGreenClampedAt255) {
    EXPECT_EQ(JointLineColour(1.0f, 1.0f), 0xFFFF00u);
    EXPECT_EQ(JointLineColour(2.0f, 0.0f), 0xFF0000u);
    EXPECT_EQ(JointLineColour(0.5f, 0.25f), 127u << 16 | 63u << 8);
}

}  // namespace
