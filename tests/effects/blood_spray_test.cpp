// Blood rays and the blood queue: the switch, the ray count rule, straight
// rays without spread, the spread directions against std::mt19937 loaded
// with the generator's words and numpy, and the queue's three commands per
// step that skip models removed meanwhile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "effects/blood_spray.h"
#include "effects/game_settings.h"
#include "geometry/light_scene.h"
#include "geometry/mesh_damage.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "support/hit_mark_block.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

// Overrides just the blood switch, so the other settings answer as the base class does.
// NothingSprays installs it for a single case.
class BloodOff : public GameSettings {
public:
    bool BloodEnabled() const override { return false; }
};

// Records which parts the splat builder asked a decal slot for; answers
// none, so no splat is cut.
class SlotRecorder : public DecalHost {
public:
    uint32_t ModelFlags(const ModelPartState&) override { return 0; }
    // Notes the part's address before refusing a slot, so asked counts the splat attempts even
    // though no decal is ever made. The addresses are not owned and hold only while the part
    // lives.
    DecalSet** DecalSlot(const ModelPartState& part) override {
        asked.push_back(&part);
        return nullptr;
    }
    bool Material(const ModelPartState&, int32_t, DecalMaterial&) override { return false; }
    bool HasLightGroups(const ModelPartState&) override { return false; }
    int32_t SubsetCount(const ModelPartState&) override { return 0; }
    const DecalSubset* Subset(const ModelPartState&, int32_t) override { return nullptr; }
    GeometryTree* Tree() override { return nullptr; }
    LightSampler* Sampler() override { return nullptr; }

    std::vector<const ModelPartState*> asked;
};

// Lists the waiting commands in queue order, head first. The cast is unchecked, so the queue must
// hold blood commands only. The queue keeps ownership: the pointers are dead after Process or
// Clear has taken the commands out.
std::vector<BloodSprayer::Command*> Queued(const ModelScene& scene) {
    std::vector<BloodSprayer::Command*> out;
    for (runtime::CommandLink* l = scene.bloodQueue.head; l != nullptr; l = l->next)
        out.push_back(static_cast<BloodSprayer::Command*>(l->owner));
    return out;
}

}  // namespace

class BloodSprayTest : public ::testing::Test {
protected:
    void SetUp() override {
        scene_.useTree = true;
        // A wall facing -x at x = 2, owned by the model.
        TriMesh mesh;
        // The near face is 100 units wide and high, so rays that spread sideways from the origin
        // still meet it at x = 2.
        AppendBox(mesh, {2.0f, -50.0f, -50.0f}, {3.0f, 50.0f, 50.0f});
        wall_ = MakeTestPart(scene_.tree, mesh, &owner_);
    }
    // The queue is emptied while the model and the wall still exist. Members are destroyed in
    // reverse order, owner_ before scene_, so commands left for the scene's destructor would
    // release a model that is already gone.
    void TearDown() override {
        BloodSprayQueue::Clear(&scene_);
        wall_.reset();
    }
    // The definition is built from a pointer to block_'s bytes, and the next call replaces block_.
    // Finish with one definition before asking for another.
    HitMarkDefinition Definition(const test_support::MarkSetDesc& set) {
        block_ = test_support::HitMarkBlock({set}, {7});
        return {block_.Bytes().data(), block_.Size()};
    }
    // Rays start at the origin, which puts the wall exactly 2 units away along +x.
    void Spray(const HitMarkDefinition& d, const Vector3d& direction, int32_t markSet = 0) {
        SprayBlood(&scene_, d, markSet, {0.0, 0.0, 0.0}, direction);
    }

    test_support::FakeModelScene scene_;
    ModelInstance owner_;
    std::unique_ptr<TestPart> wall_;
    BlockWriter block_{0};
};

TEST_F(BloodSprayTest, RayCountFromTheMarkSet) {
    struct Case {
        float count;
        int32_t rays;
    };
    // The fraction is cut off and the result held between 1 and kMaxBloodRays: 2.7 gives 2, while
    // 0.5 becomes 0 and is raised to 1. NaN counts as 1, and infinity ends at the upper limit.
    const Case cases[] = {
        {0.0f, 1},
        {-1.0f, 1},
        {2.7f, 2},
        {0.5f, 1},
        {std::numeric_limits<float>::quiet_NaN(), 1},
        {1e9f, kMaxBloodRays},
        {std::numeric_limits<float>::infinity(), kMaxBloodRays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(BloodRayCount(c.count), c.rays);
        test_support::MarkSetDesc set;
        set.bloodRayCount = c.count;
        // Every ray meets the wall and queues one command, so the queue's count shows how many
        // rays were really cast.
        Spray(Definition(set), {1.0, 0.0, 0.0});
        EXPECT_EQ(scene_.bloodQueue.count, c.rays);
        BloodSprayQueue::Clear(&scene_);
    }
    EXPECT_EQ(owner_.references, 0);  // each command let its model go
}

TEST_F(BloodSprayTest, WithoutSpreadEveryRayGoesStraight) {
    test_support::MarkSetDesc set;
    set.bloodRayCount = 3.0f;
    set.bloodSpread = 0.0f;
    runtime::g_random.Seed(3);
    const uint32_t draws = runtime::g_random.Draws();
    // The direction has length 4, but distance is measured along its unit vector: the hit is 2
    // away, not 0.5, which gives the scaled normal of -2 below.
    Spray(Definition(set), {4.0, 0.0, 0.0});
    EXPECT_EQ(runtime::g_random.Draws(), draws);  // nothing drawn
    const auto queued = Queued(scene_);
    ASSERT_EQ(queued.size(), 3u);
    for (const BloodSprayer::Command* c : queued) {
        EXPECT_NEAR(c->hitPoint.x, 2.0f, 1e-6);
        EXPECT_NEAR(c->hitPoint.y, 0.0f, 1e-6);
        // The unit normal times the hit distance.
        EXPECT_NEAR(c->scaledNormal.x, -2.0f, 1e-6);
        EXPECT_EQ(c->model, &owner_);
        EXPECT_EQ(c->shape, &wall_->state.shape);
        EXPECT_EQ(c->markSet, 0);
        EXPECT_GE(c->element, 0);
    }
    // Each queued command holds its own counted reference to the model, even though all three hit
    // the same wall.
    EXPECT_EQ(owner_.references, 3);
}

TEST_F(BloodSprayTest, NothingSprays) {
    test_support::MarkSetDesc set;
    const HitMarkDefinition d = Definition(set);
    struct Case {
        const char* name;
        Vector3d direction;
        int32_t markSet;
        bool bloodOff;
        float length;
    };
    // Each case departs in one respect from a spray that would hit. The block has a single mark
    // set, so index 1 is already outside, and a length of 1.5 ends before the wall at 2.
    const Case cases[] = {
        {"blood off", {1, 0, 0}, 0, true, 10.0f},
        {"zero direction", {0, 0, 0}, 0, false, 10.0f},
        {"mark set outside", {1, 0, 0}, 1, false, 10.0f},
        {"negative mark set", {1, 0, 0}, -1, false, 10.0f},
        {"away from the wall", {-1, 0, 0}, 0, false, 10.0f},
        {"too short", {1, 0, 0}, 0, false, 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set.bloodRayLength = c.length;
        // Making a new definition replaces the block d was built from, so the case with its own
        // length has to stay last.
        const HitMarkDefinition def = c.length != 10.0f ? Definition(set) : d;
        BloodOff off;
        // The settings are global and off lives for one pass of the loop, so the previous settings
        // must be back before the pass ends.
        const GameSettings* previous = c.bloodOff ? SetGameSettings(&off) : nullptr;
        Spray(def, c.direction, c.markSet);
        if (c.bloodOff) SetGameSettings(previous);
        EXPECT_EQ(scene_.bloodQueue.count, 0);
    }
    // A null definition block is a definition without mark sets.
    SprayBlood(&scene_, HitMarkDefinition{}, 0, {0, 0, 0}, {1, 0, 0});
    EXPECT_EQ(scene_.bloodQueue.count, 0);
}

TEST_F(BloodSprayTest, SpreadDirectionsMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    test_support::MarkSetDesc set;
    set.bloodRayCount = 6.0f;
    set.bloodSpread = 0.4f;
    const Vector3d direction = {3.0, 0.5, -0.25};
    runtime::g_random.Seed(2024);
    runtime::g_random.Next();  // start mid-state
    // The generator's record is fixed: seed, draw count, 624 state words,
    // index. std::mt19937 reads its state as the words and the index.
    uint32_t words[runtime::MtRandom::kStateWords];
    int32_t index = 0;
    const auto* record = reinterpret_cast<const uint8_t*>(&runtime::g_random);
    // Seed and draw count take four bytes each, so the words start at offset 8 and the index
    // follows them. A change to the layout of MtRandom breaks these offsets.
    memcpy(words, record + 8, sizeof(words));
    memcpy(&index, record + 8 + sizeof(words), 4);
    // Words followed by an index is the text form libstdc++ uses for the engine; another standard
    // library may read it differently.
    std::stringstream state;
    for (const uint32_t w : words) state << w << ' ';
    state << index;
    std::mt19937 reference;
    state >> reference;
    std::string draws;
    // Each ray uses four draws, three for a random vector and one for the strength of the spread.
    // They come from the copy, so the real generator is still untouched when Spray runs.
    for (int i = 0; i < 6 * 4; ++i) draws += std::to_string(reference()) + " ";

    Spray(Definition(set), direction);
    const auto queued = Queued(scene_);
    ASSERT_EQ(queued.size(), 6u);

    // A draw u becomes -1 + 2u, so 0.75 gives 0.5. The cross product leaves only the part
    // perpendicular to d, at most sqrt(3) long, and the strength stays below 0.4. The sideways
    // push is thus under 0.7 against a forward x of about 0.98, so each ray still reaches the
    // plane x = 2.
    const std::string script = R"(
import sys
import numpy as np
u = np.array([int(x) for x in sys.argv[1].split()], dtype=np.float64) / 2.0**32
d = np.array([3.0, 0.5, -0.25]); d /= np.linalg.norm(d)
for k in range(6):
    r = -1.0 + 2.0 * u[4 * k:4 * k + 3]
    p = np.cross(r + d, d)
    m = u[4 * k + 3] * 0.4
    ray = d + m * p
    ray /= np.linalg.norm(ray)
    hit = ray * (2.0 / ray[0])
    print(' '.join('%.9f' % v for v in hit))
)";
    bool ok = false;
    const std::string out = RunPython(script, {draws}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    // Output lines and commands are paired by position, so this also requires the rays to be
    // queued in the order they were drawn.
    for (const BloodSprayer::Command* c : queued) {
        double x, y, z;
        ASSERT_TRUE(lines >> x >> y >> z);
        EXPECT_NEAR(c->hitPoint.x, x, 1e-6);
        EXPECT_NEAR(c->hitPoint.y, y, 1e-6);
        EXPECT_NEAR(c->hitPoint.z, z, 1e-6);
    }
}

TEST_F(BloodSprayTest, SevenCommandsOverThreeSteps) {
    SlotRecorder host;
    // The decal host is global and this one is local to the test, so the previous host is put back
    // at the end.
    DecalHost* previous = SetDecalHost(&host);
    test_support::MarkSetDesc set;
    set.bloodRayCount = 7.0f;
    set.splatCount = 1;  // the builder asks for the part's decal slot
    Spray(Definition(set), {1.0, 0.0, 0.0});
    ASSERT_EQ(scene_.bloodQueue.count, 7);
    // One step handles at most three commands, so seven go 7, 4, 1, 0. With one splat per mark,
    // each handled command asks for a slot once.
    BloodSprayQueue::Process(&scene_);
    EXPECT_EQ(scene_.bloodQueue.count, 4);
    EXPECT_EQ(host.asked.size(), 3u);
    EXPECT_EQ(host.asked[0], &wall_->state);
    // The model goes: its commands are dropped without a splat, and the
    // counted reference kept it readable until then.
    owner_.flags |= kModelRemoved;
    BloodSprayQueue::Process(&scene_);
    EXPECT_EQ(scene_.bloodQueue.count, 1);
    BloodSprayQueue::Process(&scene_);
    EXPECT_EQ(scene_.bloodQueue.count, 0);
    EXPECT_EQ(scene_.bloodQueue.head, nullptr);
    EXPECT_EQ(scene_.bloodQueue.tail, nullptr);
    // Still the three from the first step: the four commands handled after the removal asked for
    // nothing.
    EXPECT_EQ(host.asked.size(), 3u);
    EXPECT_EQ(owner_.references, 0);
    BloodSprayQueue::Process(&scene_);  // an empty queue is fine
    SetDecalHost(previous);
}

TEST_F(BloodSprayTest, SceneTeardownDeletesQueuedCommands) {
    // A scene of its own, so that it can be destroyed in the middle of the test while owner_ lives
    // on to show its reference count.
    auto scene = std::make_unique<test_support::FakeModelScene>();
    scene->useTree = true;
    TriMesh mesh;
    AppendBox(mesh, {2.0f, -5.0f, -5.0f}, {3.0f, 5.0f, 5.0f});
    auto wall = MakeTestPart(scene->tree, mesh, &owner_);
    test_support::MarkSetDesc set;
    set.bloodRayCount = 2.0f;
    SprayBlood(scene.get(), Definition(set), 0, {0, 0, 0}, {1, 0, 0});
    ASSERT_EQ(scene->bloodQueue.count, 2);
    // The wall was placed in this scene's tree, so it goes before the scene does. The queued
    // commands still hold the address of its shape at this point.
    wall.reset();
    scene.reset();  // LeakSanitizer watches the commands
    EXPECT_EQ(owner_.references, 0);
}
