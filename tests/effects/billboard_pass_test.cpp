// The billboard pass: the beam quad's edges against numpy's tangent planes,
// the model effects and shot traces it draws (or not) against a recording
// device, and the effect batch's locks.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/billboard_pass.h"
#include "effects/light_scene_fake.h"
#include "effects/lights/scene_light_state.h"
#include "effects/model_effect.h"
#include "effects/support/recording_effect_device.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "render/draw_batch.h"
#include "render/image_package.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

namespace gpu = platform::gpu;

// numpy: for each beam (eye, start, end, w, then the four corners), the
// largest error of: each long edge parallel to the axis, and the plane
// through the eye holding it lying w from the axis.
constexpr const char* kTangentScript = R"PY(
import sys, json
import numpy as np
worst = 0.0
for c in json.loads(sys.argv[1]):
    e, s, t = (np.array(c[k:k + 3]) for k in (0, 3, 6))
    w = c[9]
    q = np.array(c[10:22]).reshape(4, 3)
    axis = (t - s) / np.linalg.norm(t - s)
    for p0, p1 in ((q[0], q[1]), (q[3], q[2])):
        worst = max(worst, np.linalg.norm((p1 - p0) - (t - s)))
        n = np.cross(p0 - e, axis)
        n /= np.linalg.norm(n)
        worst = max(worst, abs(abs(np.dot(s - e, n)) - w) / w)
sys.stdout.write(repr(worst))
)PY";

TEST(BeamQuad, LongEdgesTouchTheCylinderAsTheEyeSeesIt) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::mt19937 random(97);
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::uniform_real_distribution<double> width(0.01, 1.0);
    std::string json = "[";
    int32_t built = 0;
    for (int32_t n = 0; n < 200; ++n) {
        const Vector3d eye = {coordinate(random), coordinate(random), coordinate(random)};
        const Vector3d start = {coordinate(random), coordinate(random), coordinate(random)};
        const Vector3d end = {coordinate(random), coordinate(random), coordinate(random)};
        const double w = width(random);
        Vector3d q[4];
        if (!BuildBeamQuad(eye, start, end, w, q)) continue;
        ++built;
        const double values[] = {eye.x,  eye.y,  eye.z,  start.x, start.y, start.z, end.x,  end.y,
                                 end.z,  w,      q[0].x, q[0].y,  q[0].z,  q[1].x,  q[1].y, q[1].z,
                                 q[2].x, q[2].y, q[2].z, q[3].x,  q[3].y,  q[3].z};
        json += built > 1 ? ",[" : "[";
        for (size_t k = 0; k < std::size(values); ++k) {
            char number[40];
            snprintf(number, sizeof number, "%s%.17g", k ? "," : "", values[k]);
            json += number;
        }
        json += "]";
    }
    json += "]";
    ASSERT_GT(built, 150);
    bool ok = false;
    const std::string worst = RunPython(kTangentScript, {json}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LT(std::stod(worst), 1e-9);
}

TEST(BeamQuad, NoQuadWithoutATangent) {
    Vector3d q[4] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
    const struct {
        const char* name;
        Vector3d eye;
        Vector3d start;
        Vector3d end;
        double w;
    } cases[] = {
        {"eye inside the cylinder", {0.1, 0, 5}, {0, 0, 0}, {0, 0, 10}, 0.5},
        {"eye in the axis plane", {3, 0, 5}, {0, 0, 0}, {0, 0, 10}, 0.5},
        {"axis without length", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(BuildBeamQuad(c.eye, c.start, c.end, c.w, q)) << c.name;
        for (const Vector3d& corner : q) EXPECT_EQ(corner.x, 7.0) << c.name;
    }
}

// The effect batch locks the whole buffer: DISCARD when it starts at the
// beginning, NOOVERWRITE while it appends; a failed lock hands out the
// scratch block and draws nothing.
TEST(EffectBatch, LocksDiscardAtTheStartAndAppendAfter) {
    effects_test::RecordingEffectDevice recording;
    render::dx9::Device& device = recording.owner;
    render_test::MemoryVertexBuffer buffer(64 * sizeof(render::FxVertex));
    render::DrawBatch& fx = device.FxBatch();
    fx.device = &device;
    fx.capacity = 64;
    fx.vertexSize = sizeof(render::FxVertex);
    fx.fvf = render::kFxVertexFvf;
    fx.vertexBuffer = &buffer;
    EXPECT_EQ(fx.fvf, 0x252u);
    ASSERT_NE(fx.ReserveFxVertices(18), nullptr);
    fx.Flush();
    ASSERT_NE(fx.ReserveFxVertices(18), nullptr);
    fx.Flush();
    buffer.failLocks = 1;
    EXPECT_EQ(static_cast<void*>(fx.ReserveFxVertices(18)), device.scratch);
    fx.Flush();
    const std::vector<uint32_t> wantLocks = {gpu::kLockDiscard, gpu::kLockNoOverwrite,
                                             gpu::kLockNoOverwrite};
    EXPECT_EQ(buffer.lockFlags, wantLocks);
    ASSERT_EQ(recording.recorder.draws.size(), 2u);
    EXPECT_EQ(recording.recorder.draws[1].start, 18u);
    EXPECT_EQ(recording.recorder.draws[1].count, 6u);
    EXPECT_EQ(recording.recorder.draws[1].stride, 44u);
    EXPECT_EQ(recording.recorder.draws[1].fvf, 0x252u);
    fx.vertexBuffer = nullptr;
}

// ---------------------------------------------------------------------------
// Model effects and shots against a recording device

class BillboardScene : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m;
        m.joints = {{"root", -1, tools::kIdentity, 0}};
        Install({{"post", m}});
        model_ = ModelInstance::Create(&scene_, ElementIndex("post"));
        ASSERT_NE(model_, nullptr);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        model_->SetTransform(at, false);
        state_.scene = &scene_;
        scene_.time = 10.0;
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        pose.translation = {0.0, 0.0, 20.0};
        camera_.pose.Set(pose);
        camera_.UpdateProjection();
        camera_.UpdateMatrices();
        view_.camera = &camera_;
        for (int i = 0; i < 3; ++i) {
            handles_[i].texture = reinterpret_cast<gpu::BaseTexture*>(&objects_[i]);
            images_[i].handle = &handles_[i];
        }
    }
    void TearDown() override {
        model_->ReleaseEffects();
        for (effects::ModelEffect* e : effects_) e->Release();
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    effects::ModelEffect* Effect(uint32_t flags, float d, float r, int image) {
        auto* effect = new effects::ModelEffect();
        effect->flags = flags;
        effect->d = d;
        effect->r = r;
        effect->image = &images_[image];
        effect->Play();
        effect->AddReference();
        effects_.push_back(effect);
        return effect;
    }
    // The entry for the effect: at a link along +X from the origin, or with
    // world items.
    model::ModelEffectEntry& Insert(effects::ModelEffect* effect, bool linked) {
        model::ObjectLink* link = nullptr;
        if (linked) {
            link = new model::ObjectLink();
            link->active = 1;
        }
        model_->InsertEffect(effect, link);
        model::ModelEffectEntry& entry = *model_->effects[model_->effects.count - 1];
        entry.frame.SetScaledIdentity(1.0);
        entry.frame.axes.axisZ = {1.0, 0.0, 0.0};
        entry.frame.axes.axisX = {0.0, 0.0, -1.0};
        return entry;
    }
    static void AddItem(model::ModelEffectEntry& entry, Vector3f a, Vector3f b, double spawn) {
        entry.world.Add({{a.x, a.y, a.z}, {b.x, b.y, b.z}, spawn});
    }
    gpu::BaseTexture* Texture(int i) { return handles_[i].texture; }

    test_support::LightSceneFake scene_;
    effects::SceneLightState state_;
    ModelInstance* model_ = nullptr;
    std::vector<effects::ModelEffect*> effects_;
    render::Camera camera_;
    render::View view_;
    int objects_[3] = {};
    TextureHandle handles_[3];
    render::imagePackage::ImageRecord images_[3];
};

// One table: which entries draw, how many quads, with what u extent, and
// the corners' reach along the beam.
TEST_F(BillboardScene, EffectsAndTracesAsATable) {
    struct Case {
        const char* name;
        uint32_t flags;
        float d;
        float delay;
        bool linked;
        double effectTime;
        float rayDistance;
        std::vector<double> itemAges;  // world items, B 3 units along +X from A
        size_t quads;
        float u;       // of the first quad
        double reach;  // the first quad's far end along +X
    };
    const Case cases[] = {
        {"stopped", kEffectStopped, 1.0f, 0.0f, true, 0.0, 2.0f, {}, 0, 0.0f, 0.0},
        {"flare", kEffectFlare, 1.0f, 0.0f, true, 0.0, 2.0f, {}, 0, 0.0f, 0.0},
        {"expired", kEffectEdge, 1.0f, 2.0f, true, 2.5, 2.0f, {}, 0, 0.0f, 0.0},
        {"delay 0 plays on", kEffectEdge, 1.5f, 0.0f, true, 50.0, 2.0f, {}, 1, 1.0f, 1.5},
        {"image on its corner", 0, 1.0f, 0.0f, true, 0.0, 2.0f, {}, 1, 1.0f, 0.5},
        {"ray hit at d/2", kEffectCastsRay, 4.0f, 0.0f, true, 0.0, 2.0f, {}, 1, 0.5f, 2.0},
        {"short trace",
         kEffectEdge | kEffectTrace,
         1.0f,
         0.0f,
         false,
         0.0,
         2.0f,
         {0.1},
         0,
         0.0f,
         0.0},
        {"edge with d 0 spans A to B",
         kEffectEdge,
         0.0f,
         0.0f,
         false,
         0.0,
         2.0f,
         {0.0},
         1,
         1.0f,
         3.0},
        {"edge cut to its segment", kEffectEdge, 6.0f, 0.0f, false, 0.0, 2.0f, {0.0}, 1, 0.5f, 3.0},
        {"old items go", 0, 1.0f, 2.0f, false, 0.0, 2.0f, {2.5, 1.0, 3.0}, 1, 1.0f, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effects_test::RecordingEffectDevice recording;
        effects::ModelEffect* effect = Effect(c.flags, c.d, 0.5f, 0);
        if ((c.flags & kEffectStopped) != 0) effect->Stop();
        effect->delay = c.delay;
        effect->time = c.effectTime;
        effect->rayDistance = c.rayDistance;
        model::ModelEffectEntry& entry = Insert(effect, c.linked);
        for (const double age : c.itemAges) AddItem(entry, {0, 0, 0}, {3, 0, 0}, 10.0 - age);
        BillboardPass pass;
        pass.DrawBillboards(recording.owner, view_, state_);
        const std::vector<render::BatchVertex> v = recording.DrawnVertices();
        ASSERT_EQ(v.size(), 6 * c.quads);
        if (c.quads > 0) {
            EXPECT_FLOAT_EQ(v[1].u, c.u);
            EXPECT_EQ(recording.recorder.draws[0].textures.at(0), Texture(0));
            double reach = -1e9;
            for (size_t i = 0; i < 6; ++i) reach = std::max(reach, double(v[i].x));
            EXPECT_NEAR(reach, c.reach, 1e-5);
        }
        size_t left = 0;  // items older than a non-zero delay are removed
        for (const double age : c.itemAges) left += c.delay == 0.0f || age <= c.delay;
        EXPECT_EQ(size_t(entry.world.count), left);
        EXPECT_EQ(recording.recorder.RenderStateValue(gpu::RenderState::ZWriteEnable), 1);
        model_->ReleaseEffects();
    }
}

// Shots with two trace images, interleaved: each image bound once, its
// shots drawn together, in the order the images first appear; a shot
// whose weapon has no trace effect is passed by.
TEST_F(BillboardScene, ShotTracesAreGroupedByImage) {
    effects::ModelEffect* a = Effect(0, 0.0f, 0.0f, 1);
    effects::ModelEffect* b = Effect(0, 0.0f, 0.0f, 2);
    const model::ShotTrace traceA = {a, 0.1f, 1.0f, 0.5f};
    const model::ShotTrace traceB = {b, 0.1f, 1.0f, 0.5f};
    const model::ShotTrace none = {nullptr, 0.1f, 1.0f, 0.5f};
    const model::ShotTrace* order[] = {&traceA, &traceB, &none, &traceA, &traceB};
    for (int i = 0; i < 5; ++i) {
        model::ShotInFlight shot;
        shot.trace = order[i];
        shot.start = {0.0f, float(i), 0.0f};
        shot.end = {20.0f, float(i), 0.0f};
        shot.fireTime = 1.0;
        shot.time = 1.02;
        scene_.shots.push_back(shot);
    }
    effects_test::RecordingEffectDevice recording;
    BillboardPass pass;
    pass.DrawBillboards(recording.owner, view_, state_);
    const auto& draws = recording.recorder.draws;
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].textures.at(0), Texture(1));
    EXPECT_EQ(draws[1].textures.at(0), Texture(2));
    EXPECT_EQ(draws[0].count, 4u);  // two quads each
    EXPECT_EQ(draws[1].count, 4u);
    // g = 0.5: the streak runs from e^0.25 + 2 to e^0.5 + 1 + 2.
    const std::vector<render::BatchVertex> v = recording.DrawnVertices();
    double from = 1e9, to = -1e9;
    for (size_t i = 0; i < 6; ++i) {
        from = std::min(from, double(v[i].x));
        to = std::max(to, double(v[i].x));
    }
    EXPECT_NEAR(from, std::exp(0.25) + 2.0, 1e-4);
    EXPECT_NEAR(to, std::exp(0.5) + 3.0, 1e-4);
    EXPECT_EQ(scene_.shots.size(), 5u);  // the rules' list is not changed
}

// The pass builds its beams in groups and draws them later, a chunk at a
// time. A long run of world items (some with no quad: the eye inside the
// beam, the eye in the plane the construction divides by, a point-like
// segment), after many entries that draw nothing and between rays, so its
// beams fall in other lanes than alone, draws bit for bit what each entry
// draws alone, with the same draws and textures.
TEST_F(BillboardScene, LongRunsDrawAsEachEntryDrawsAlone) {
    std::vector<effects::ModelEffect*> order;
    for (int i = 0; i < 70; ++i) {
        order.push_back(Effect(kEffectEdge | kEffectWorldList, 0.0f, 0.25f, i % 3));
        Insert(order.back(), false);  // no items: a bind and a flush, no draw
    }
    order.push_back(Effect(kEffectCastsRay, 4.0f, 0.5f, 2));
    Insert(order.back(), true);
    order.push_back(Effect(0, 1.0f, 0.5f, 0));
    Insert(order.back(), true);
    order.push_back(Effect(kEffectEdge, 0.0f, 0.25f, 1));
    model::ModelEffectEntry& run = Insert(order.back(), false);
    size_t drawable = 0;
    for (int i = 0; i < 150; ++i) {
        const float f = float(i);
        if (i % 7 == 3) {
            AddItem(run, {0, 0, 0}, {0, 0, 10}, 10.0);  // along the eye's line of sight
        } else if (i % 7 == 5) {
            AddItem(run, {f, 1, 1}, {f, 1, 1}, 10.0);
        } else if (i % 11 == 4) {
            AddItem(run, {-3, 2, 20}, {3, 2, 20}, 10.0);  // b = 0
        } else {
            AddItem(run, {f * 0.1f - 7.0f, 1.0f + float(i % 5), -float(i % 3)},
                    {f * 0.1f - 4.0f, 1.5f + float(i % 5), 1.0f - float(i % 3)}, 10.0);
            ++drawable;
        }
    }
    order.push_back(Effect(kEffectCastsRay, 4.0f, 0.5f, 2));
    Insert(order.back(), true);

    const auto draw = [&](std::vector<render::BatchVertex>& vertices,
                          std::vector<gpu::BaseTexture*>& textures) {
        effects_test::RecordingEffectDevice recording;
        BillboardPass().DrawBillboards(recording.owner, view_, state_);
        const std::vector<render::BatchVertex> v = recording.DrawnVertices();
        vertices.insert(vertices.end(), v.begin(), v.end());
        for (const auto& d : recording.recorder.draws) textures.push_back(d.textures.at(0));
    };
    std::vector<render::BatchVertex> together, alone;
    std::vector<gpu::BaseTexture*> togetherTextures, aloneTextures;
    draw(together, togetherTextures);
    for (effects::ModelEffect* only : order) {
        for (effects::ModelEffect* e : order) e->flags |= kEffectStopped;
        only->flags &= ~kEffectStopped;
        draw(alone, aloneTextures);
    }
    EXPECT_EQ(together.size(), 6 * (drawable + 3));
    ASSERT_EQ(together.size(), alone.size());
    EXPECT_EQ(std::memcmp(together.data(), alone.data(), together.size() * sizeof(together[0])), 0);
    EXPECT_EQ(togetherTextures, aloneTextures);
    EXPECT_EQ(togetherTextures,
              (std::vector<gpu::BaseTexture*>{Texture(2), Texture(0), Texture(1), Texture(2)}));
}

}  // namespace
