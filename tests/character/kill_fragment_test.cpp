// The pieces a cut leaves: the labels of the fragment groups against
// scipy's connected components of the writer-built neighbour graph without
// the cut group, a chain deep enough that recursion would be a risk, and
// neighbour indices that name no group. Then the copies on real ODE: a
// snapshot copy with every body's state, the ragdoll kill's hand-over to
// it, and the copies of a cut, one per piece, against scipy again.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ode/ode.h>

#include "character/character.h"
#include "character/character_package.h"
#include "character/kill_fragment.h"
#include "character/snapshot_skeleton.h"
#include "effects/game_settings.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/ode_world.h"
#include "model/body/model_world_host.h"
#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_types.h"
#include "model_block_writer/model_block_writer.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"
#include "support/script_compile.h"

using namespace character;

namespace {

// A model whose fragment groups have these neighbour lists (the groups'
// materials and bodies are their own index).
std::vector<uint8_t> Groups(const std::vector<std::vector<int32_t>>& neighbours) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity}};
    for (size_t i = 0; i < neighbours.size(); ++i)
        m.fragmentGroups.push_back({{int32_t(i)}, neighbours[i], {int32_t(i)}});
    return tools::ModelBlockBytes(m);
}

SkeletonView View(const std::vector<uint8_t>& block) {
    return SkeletonView::Of(reinterpret_cast<const ModelData*>(block.data()));
}

std::vector<int32_t> Labels(const std::vector<uint8_t>& block, int32_t cut) {
    baseArray<int32_t> labels;
    EXPECT_TRUE(LabelFragmentPieces(View(block), cut, labels));
    std::vector<int32_t> out(labels.data, labels.data + labels.count);
    labels.clear();
    return out;
}

// scipy's components of the graph without the cut group, each labelled
// with its lowest group; -1 for the cut group.
std::vector<std::vector<int32_t>> ScipyLabels(
    const std::vector<std::vector<std::vector<int32_t>>>& graphs, const std::vector<int>& cuts) {
    std::string args;
    for (size_t g = 0; g < graphs.size(); ++g) {
        std::ostringstream text;
        text << graphs[g].size() << ":" << cuts[g] << ":";
        for (size_t i = 0; i < graphs[g].size(); ++i)
            for (int32_t j : graphs[g][i]) text << i << "," << j << ";";
        args += text.str() + " ";
    }
    bool ok = false;
    const std::string out = RunPython(R"(
import sys
import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
for arg in sys.argv[1].split():
    n, cut, edges = arg.split(':')
    n, cut = int(n), int(cut)
    keep = [i for i in range(n) if i != cut]
    at = {g: k for k, g in enumerate(keep)}
    rows, cols = [], []
    for e in edges.split(';'):
        if not e:
            continue
        a, b = map(int, e.split(','))
        if a in at and b in at:
            rows.append(at[a]); cols.append(at[b])
    m = csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(keep), len(keep)))
    count, comp = connected_components(m, directed=True, connection='weak')
    low = {}
    for k, c in enumerate(comp):
        low.setdefault(c, keep[k])
    print(' '.join(str(-1 if i == cut else low[comp[at[i]]]) for i in range(n)))
)",
                                      {args}, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::vector<int32_t>> labels;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        labels.emplace_back();
        for (int32_t v; values >> v;) labels.back().push_back(v);
    }
    return labels;
}

// Symmetric neighbour lists.
std::vector<std::vector<int32_t>> Undirected(int n, const std::vector<std::pair<int, int>>& e) {
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(n));
    for (const auto& [a, b] : e) {
        lists[size_t(a)].push_back(b);
        lists[size_t(b)].push_back(a);
    }
    return lists;
}

}  // namespace

TEST(KillFragment, PiecesMatchScipyComponents) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::vector<std::vector<std::vector<int32_t>>> graphs;
    std::vector<int> cuts;
    // No neighbours at all: every other group is a piece of its own.
    graphs.push_back(Undirected(4, {}));
    cuts.push_back(2);
    // A chain cut in the middle: two pieces.
    graphs.push_back(Undirected(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    cuts.push_back(2);
    // A body: trunk 0 with head, arms and legs; cut at the trunk.
    graphs.push_back(Undirected(7, {{0, 1}, {0, 2}, {2, 3}, {0, 4}, {0, 5}, {5, 6}}));
    cuts.push_back(0);
    // Random sparse graphs.
    std::mt19937 random(1234);
    for (int k = 0; k < 12; ++k) {
        const int n = 2 + int(random() % 30);
        std::vector<std::pair<int, int>> edges;
        for (int e = 0; e < n + int(random() % 8); ++e)
            edges.push_back({int(random() % n), int(random() % n)});
        graphs.push_back(Undirected(n, edges));
        cuts.push_back(int(random() % n));
    }
    const std::vector<std::vector<int32_t>> expected = ScipyLabels(graphs, cuts);
    ASSERT_EQ(expected.size(), graphs.size());
    for (size_t g = 0; g < graphs.size(); ++g)
        EXPECT_EQ(Labels(Groups(graphs[g]), cuts[g]), expected[g]) << "graph " << g;
    // The chain gives exactly two pieces.
    const std::vector<int32_t> chain = Labels(Groups(graphs[1]), 2);
    EXPECT_EQ(std::set<int32_t>(chain.begin(), chain.end()), (std::set<int32_t>{-1, 0, 3}));
}

TEST(KillFragment, ALongChainNeedsNoDeepRecursion) {
    // 100000 groups in one chain, cut at the far end: one piece.
    const int n = 100000;
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
    const std::vector<int32_t> labels = Labels(Groups(Undirected(n, edges)), n - 1);
    ASSERT_EQ(labels.size(), size_t(n));
    for (int i = 0; i + 1 < n; ++i) ASSERT_EQ(labels[size_t(i)], 0) << i;
    EXPECT_EQ(labels.back(), -1);
}

TEST(KillFragment, NeighboursThatNameNoGroupJoinNothing) {
    // Group 0 lists 1, 7 and -3; 7 and -3 are no groups (the block is not
    // checked here, so the view must refuse them itself).
    const std::vector<uint8_t> block = Groups({{1, 7, -3}, {0}, {}, {}});
    EXPECT_EQ(Labels(block, 3), (std::vector<int32_t>{0, 0, 2, -1}));
    baseArray<int32_t> labels;
    EXPECT_FALSE(LabelFragmentPieces(View(block), 4, labels));
    EXPECT_FALSE(LabelFragmentPieces(View(block), -1, labels));
    EXPECT_FALSE(LabelFragmentPieces(SkeletonView(nullptr), 0, labels));
}

// Characters on a body of n box bodies in a row, one per joint, each joint
// its own fragment group (material k, body k, capsule k) with the neighbour
// lists a test gives; a sixth capsule without group and a body without
// shapes (so without an ODE body) join no piece. The scene has a motion
// world without gravity and writes down its timed list.
namespace {

struct CopyScene : test_support::FakeModelScene {
    void AddTimedInstance(ModelInstance* model, float duration) override {
        timed.push_back({model, duration});
    }
    std::vector<std::pair<ModelInstance*, float>> timed;
};

tools::ModelDesc CutBody(const std::vector<std::vector<int32_t>>& neighbours) {
    tools::ModelDesc m;
    const int n = int(neighbours.size());
    tools::MeshDesc mesh;
    for (int k = 0; k < n; ++k) {
        const tools::Transform at = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f * float(k), 1, 0};
        m.joints.push_back({"j" + std::to_string(k), k - 1, at, 0});
        m.bodies.push_back(
            {8, 18, 0, -1, k, {{kBodyShapeBox, at, {0.4f, 0.2f, 0.2f}, 0, float(k + 1)}}});
        m.fragmentGroups.push_back({{k}, neighbours[size_t(k)], {k}});
        m.materials.push_back({0, {1, 1, 1}, -1});
        mesh.capsules.push_back({k, {0, 0, 0}, {0.5f, 0, 0}, 0.1f, k, {}, k});
    }
    m.bodies.push_back({0, 0, 0, -1, 0, {}});
    m.materials.push_back({0, {1, 1, 1}, -1});
    mesh.capsules.push_back({0, {0, 0, 0}, {0, 0.5f, 0}, 0.1f, 9, {}, -1});
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    m.textureSlots = {{-1, 3}};
    return m;
}

const char* const kKillScripts =
    "var copies = 0\nvar original = 0\nvar seen = 0\nvar cuts = 0\nvar cut = 0\n"
    "copy: { var m = 0\n var m0 = 0 }\n  copies = copies + 1\n  original = m0\n"
    "  seen = m\n  return\n"
    "kill_fragment: { var m = 0\n var link = 0 }\n  cuts = cuts + 1\n  cut = link\n  return\n";

class KillCopyTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        RegisterModelClasses();
        ASSERT_TRUE(InitPhysicsLibrary());
        ASSERT_TRUE(world_.Create(&tree_, &ModelHost()));
        dWorldSetGravity(world_.dynamics.Id(), 0.0, 0.0, 0.0);
        scene_.physics = &world_;
    }
    void TearDown() override {
        // The scripts let go of the models they hold first, so the removed
        // characters become releasable.
        for (LoadedElement* element : scripted_) element->type->script.Clear();
        context_.reset();
        TearDownCharacters(scene_);
        scene_.DestroyModels();
        ClearScriptObjectClasses();
        ModelFixture::TearDown();
    }
    // The type script of an element: the kill entries, or none of them.
    void GiveScript(LoadedElement* element, bool withEntries) {
        if (!context_) context_ = std::make_unique<ScriptContext>();
        module_ = test_support::LoadTestModule(
            *context_, withEntries ? kKillScripts : "var copies = 0\nvar cuts = 0\n",
            "elements\\cut.script");
        ASSERT_NE(module_, nullptr);
        module_->RunTopLevel();
        record_.module = module_;
        ASSERT_TRUE(element->type->script.Set(&record_));
        scripted_.push_back(element);
    }
    // A character on the element, placed at (1, 0, 2) turned about y and
    // posed.
    Character* Make(LoadedElement* element) {
        packages_.push_back(std::make_unique<CharacterPackage>());
        packages_.back()->model = element;
        auto* body = new ModelInstance;
        body->scene = &scene_;
        auto* c = new Character(packages_.back().get(), body);
        c->AddToScene();
        Transform3d at;
        at.axes.SetAxisAngle(0.3, 0.0, 1.0, 0.0);
        at.translation = {1.0, 0.0, 2.0};
        body->handler->SetTransform(at, false);
        c->anim.Step();
        return c;
    }
    float Global(const char* name) const { return module_->GetGlobalNumber(TextRef(name)); }
    const ScriptValueNode* Node(const char* name) const {
        return module_->FindVariable(TextRef(name))->node;
    }

    GeometryTree tree_;
    MotionWorld world_;
    CopyScene scene_;
    std::unique_ptr<ScriptContext> context_;
    ScriptModule* module_ = nullptr;
    ScriptRecord record_;
    std::vector<LoadedElement*> scripted_;
    std::vector<std::unique_ptr<CharacterPackage>> packages_;
};

// The groups a copy shows (materials without the hidden flag) and
// simulates (bodies with an ODE body not left out), and the groups of its
// capsules in order.
struct Piece {
    std::set<int32_t> shown, simulated;
    std::vector<int32_t> capsules;
};

Piece PieceOf(const ModelInstance* copy, int n) {
    Piece p;
    for (int k = 0; k < n; ++k) {
        if ((copy->block->materials[uint32_t(k)].flags & kMaterialHidden) == 0) p.shown.insert(k);
        const ModelBody* body = copy->bodies[k];
        if (body->odeBody != nullptr && (body->flags & kBodyDetached) == 0) p.simulated.insert(k);
    }
    const ModelView view(copy->block);
    for (const MeshCapsule& capsule : copy->block->meshes[0].capsules)
        p.capsules.push_back(view.FragmentGroupOf(&capsule));
    return p;
}

}  // namespace

TEST_F(KillCopyTest, ASnapshotCopyTakesThePoseAndEveryBodysState) {
    Install({{"cut", CutBody(Undirected(4, {{0, 1}, {1, 2}, {2, 3}}))}});
    LoadedElement* element = Element("cut");
    ASSERT_NE(element, nullptr);
    GiveScript(element, true);
    Character* c = Make(element);
    ModelInstance* body = c->model;
    ASSERT_EQ(body->bodies.count, 5);
    // What the body shows: a hidden part, a material flag, a texture.
    body->parts[0]->stateFlags |= kPartHidden;
    body->block->materials[1].flags |= 0x40;
    body->block->textureSlots[0].textureEntry = 5;
    body->ApplyImpulse({{1.0f, 1.2f, 2.0f}, {0.6f, 0.0f, 0.8f}, {0, 1, 0}, 35, 210, 0, 2});
    ASSERT_NE(body->flags & kModelPhysicsActive, 0u);
    dBodyEnable(body->bodies[1]->odeBody->id);  // one body awake in ODE
    SetAutoDisableSteps(*body->bodies[2]->odeBody, 7);

    ModelInstance* copy = c->CopyModelSnapshot();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->flags & kSnapshotCopyFlags, kSnapshotCopyFlags);
    EXPECT_NE(copy->flags & kModelPhysicsActive, 0u);
    EXPECT_EQ(copy->owner, copy);
    EXPECT_EQ(copy->scene, &scene_);
    EXPECT_EQ(copy->handler->GetCharacter(), nullptr);
    // Its own model data, capsules included; the shared block untouched.
    ASSERT_NE(copy->block, nullptr);
    EXPECT_NE(copy->block, body->block);
    EXPECT_EQ(copy->block->word, 1u);
    EXPECT_NE(copy->block->meshes[0].capsules.Items(), element->block->meshes[0].capsules.Items());
    EXPECT_EQ(copy->parts[0]->mesh, &copy->block->meshes[0]);
    EXPECT_EQ(copy->parts[0]->stateFlags & kPartHidden, kPartHidden);
    EXPECT_EQ(copy->block->materials[1].flags, body->block->materials[1].flags);
    EXPECT_EQ(copy->block->textureSlots[0].textureEntry, 5);
    EXPECT_EQ(element->block->textureSlots[0].textureEntry, 3);
    // The pose of the moment in a SnapshotSkeleton, at the character's root.
    auto* snapshot = dynamic_cast<SnapshotSkeleton*>(copy->evaluator);
    ASSERT_NE(snapshot, nullptr);
    for (int j = 0; j < 4; ++j) {
        const Transform3d& a = snapshot->Joints()[j];
        const Transform3d& b = c->anim.Joints()[j];
        EXPECT_NEAR(a.translation.x, b.translation.x, 1e-6) << j;
        EXPECT_NEAR(a.translation.z, b.translation.z, 1e-6) << j;
    }
    EXPECT_NEAR(copy->RootTransform()->translation.x, 1.0, 1e-9);
    // The "copy" entry ran with the copy bound and the body in "m0".
    EXPECT_EQ(Global("copies"), 1.0f);
    EXPECT_EQ(Node("seen")->object, copy);
    EXPECT_EQ(Node("original")->object, body);
    // Every ODE body's state; the body without one is left out.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const PhysicsBody& from = *body->bodies[i]->odeBody;
        const PhysicsBody& to = *copy->bodies[i]->odeBody;
        EXPECT_NE(from.id, to.id);
        const Vector3d p0 = BodyPosition(from), p1 = BodyPosition(to);
        const Vector3d v0 = BodyLinearVelocity(from), v1 = BodyLinearVelocity(to);
        const Vector3d w0 = BodyAngularVelocity(from), w1 = BodyAngularVelocity(to);
        EXPECT_TRUE(p0.x == p1.x && p0.y == p1.y && p0.z == p1.z);
        EXPECT_TRUE(v0.x == v1.x && v0.y == v1.y && v0.z == v1.z);
        EXPECT_TRUE(w0.x == w1.x && w0.y == w1.y && w0.z == w1.z);
        EXPECT_GT(v1.LengthSquared(), 0.0);
        double q0[4], q1[4];
        BodyQuaternion(from, q0);
        BodyQuaternion(to, q1);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(q0[k], q1[k]);
        EXPECT_EQ(dBodyIsEnabled(from.id), dBodyIsEnabled(to.id));
        EXPECT_EQ(dBodyGetAutoDisableSteps(from.id), dBodyGetAutoDisableSteps(to.id));
        EXPECT_EQ(dBodyGetAutoDisableLinearThreshold(from.id),
                  dBodyGetAutoDisableLinearThreshold(to.id));
        EXPECT_EQ(to.restLinear, from.restLinear);
        EXPECT_EQ(copy->bodies[i]->awake, body->bodies[i]->awake);
        EXPECT_EQ(std::memcmp(&copy->bodies[i]->partMatrix, &body->bodies[i]->partMatrix,
                              sizeof(Transform34f)),
                  0);
    }
    EXPECT_EQ(dBodyIsEnabled(copy->bodies[1]->odeBody->id), 1);
    EXPECT_EQ(dBodyGetAutoDisableSteps(copy->bodies[2]->odeBody->id), 7);
    EXPECT_EQ(copy->bodies[4]->odeBody, nullptr);
    EXPECT_NE(copy->bodies[4]->flags & kBodyDetached, 0u);
    // One real ODE step, gravity off: the copy's bodies move as the body's.
    for (int i = 0; i < 4; ++i) {
        dBodyEnable(body->bodies[i]->odeBody->id);
        dBodyEnable(copy->bodies[i]->odeBody->id);
    }
    dWorldStep(world_.dynamics.Id(), 0.02);
    for (int i = 0; i < 4; ++i) {
        const Vector3d a = BodyPosition(*body->bodies[i]->odeBody);
        const Vector3d b = BodyPosition(*copy->bodies[i]->odeBody);
        EXPECT_NEAR(a.x, b.x, 1e-12) << i;
        EXPECT_NEAR(a.y, b.y, 1e-12) << i;
        EXPECT_NEAR(a.z, b.z, 1e-12) << i;
    }
    // On the scene's lists: the model array, the copies, the timed list
    // (blood on: 2).
    EXPECT_GE(scene_.models.IndexOf(copy), 0);
    ASSERT_EQ(scene_.copies.count, 1);
    EXPECT_EQ(scene_.copies.items[0], copy);
    ASSERT_EQ(scene_.timed.size(), 1u);
    EXPECT_EQ(scene_.timed[0].first, copy);
    EXPECT_EQ(scene_.timed[0].second, kCopyLifeWithBlood);
    // A copy that leaves the scene leaves its copy list.
    copy->Remove();
    EXPECT_EQ(scene_.copies.count, 0);
}

TEST_F(KillCopyTest, RagdollKillHandsTheBodyToACopy) {
    Install({{"cut", CutBody(Undirected(3, {{0, 1}, {1, 2}}))}});
    LoadedElement* element = Element("cut");
    ASSERT_NE(element, nullptr);
    Character* c = Make(element);
    auto* trigger = new HealthTrigger;
    c->model->handler->SetTrigger(trigger);
    c->RagdollKill();
    EXPECT_TRUE(c->IsRemoved());
    ASSERT_EQ(scene_.copies.count, 1);
    ModelInstance* copy = scene_.copies.items[0];
    EXPECT_EQ(copy->handler->Trigger(), trigger);
    EXPECT_EQ(c->model->handler->Trigger(), nullptr);
    // The hit's impulse reached the copy's bodies.
    EXPECT_GT(BodyLinearVelocity(*copy->bodies[0]->odeBody).LengthSquared(), 0.0);
    EXPECT_EQ(c->model->flags & kModelKillPending, 0u);
}

TEST_F(KillCopyTest, ACopyThatCannotBeMadeKillsAtTheEndOfTheFrame) {
    Install({{"cut", CutBody(Undirected(3, {{0, 1}, {1, 2}}))}});
    LoadedElement* element = Element("cut");
    ASSERT_NE(element, nullptr);
    Character* c = Make(element);
    // A package whose skeleton differs from the body's: no pose to copy.
    tools::ModelDesc other;
    other.joints = {{"only"}};
    const std::vector<uint8_t> bytes = tools::ModelBlockBytes(other);
    std::vector<uint64_t> words((bytes.size() + 7) / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    c->anim.SetSkeleton(reinterpret_cast<const ModelData*>(words.data())->Skeleton());
    EXPECT_EQ(c->CopyModelSnapshot(), nullptr);
    c->RagdollKill();
    c->anim.SetSkeleton(nullptr);
    EXPECT_FALSE(c->IsRemoved());
    EXPECT_NE(c->model->flags & kModelKillPending, 0u);
    EXPECT_EQ(scene_.copies.count, 0);
}

TEST_F(KillCopyTest, CutPiecesMatchScipyComponents) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    struct Case {
        const char* what;
        std::vector<std::vector<int32_t>> graph;
        int cut;
        bool scripts;
        bool blood;
    };
    const std::vector<Case> cases = {
        {"no neighbours", Undirected(4, {}), 2, true, true},
        {"a chain cut in the middle", Undirected(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}), 2, true,
         true},
        {"a body cut at the trunk", Undirected(6, {{0, 1}, {0, 2}, {2, 3}, {0, 4}, {4, 5}}), 0,
         false, true},
        {"a loop cut once, blood off", Undirected(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}), 3,
         false, false},
    };
    std::vector<std::vector<std::vector<int32_t>>> graphs;
    std::vector<int> cuts;
    for (const Case& k : cases) {
        graphs.push_back(k.graph);
        cuts.push_back(k.cut);
    }
    const std::vector<std::vector<int32_t>> expected = ScipyLabels(graphs, cuts);
    ASSERT_EQ(expected.size(), cases.size());
    std::vector<NamedModel> models;
    for (size_t i = 0; i < cases.size(); ++i)
        models.push_back({"cut" + std::to_string(i), CutBody(cases[i].graph)});
    Install(models);

    class BloodOff : public effects::GameSettings {
    public:
        bool BloodEnabled() const override { return false; }
    } bloodOff;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        LoadedElement* element = Element("cut" + std::to_string(i));
        ASSERT_NE(element, nullptr);
        if (k.scripts) GiveScript(element, true);
        Character* c = Make(element);
        const int n = int(k.graph.size());
        const MeshCapsule* struck = &c->model->parts[0]->mesh->capsules[uint32_t(k.cut)];
        const Transform3d joint = *c->model->JointTransform(k.cut);
        const int32_t copiesBefore = scene_.copies.count;
        const size_t timedBefore = scene_.timed.size();
        const effects::GameSettings* previous =
            effects::SetGameSettings(k.blood ? nullptr : &bloodOff);
        EXPECT_TRUE(c->KillFragment(struck));
        effects::SetGameSettings(previous);
        EXPECT_TRUE(c->IsRemoved());
        EXPECT_NE(c->model->flags & kModelDead, 0u);

        // scipy's pieces, each the groups of one label.
        std::map<int32_t, std::set<int32_t>> pieces;
        for (int g = 0; g < n; ++g)
            if (expected[i][size_t(g)] >= 0) pieces[expected[i][size_t(g)]].insert(g);
        ASSERT_EQ(scene_.copies.count - copiesBefore, int32_t(pieces.size()));
        auto piece = pieces.begin();
        for (int32_t m = copiesBefore; m < scene_.copies.count; ++m, ++piece) {
            const ModelInstance* copy = scene_.copies.items[m];
            const Piece got = PieceOf(copy, n);
            EXPECT_EQ(got.shown, piece->second);
            EXPECT_EQ(got.simulated, piece->second);
            EXPECT_EQ(std::set<int32_t>(got.capsules.begin(), got.capsules.end()), piece->second);
            EXPECT_TRUE(std::is_sorted(got.capsules.begin(), got.capsules.end()));
            // The material of no group stays hidden; the body without an
            // ODE body stays out.
            EXPECT_NE(copy->block->materials[uint32_t(n)].flags & kMaterialHidden, 0u);
            EXPECT_NE(copy->bodies[n]->flags & kBodyDetached, 0u);
            // Pushed sideways: the piece's bodies move.
            for (const int32_t g : piece->second)
                EXPECT_GT(BodyLinearVelocity(*copy->bodies[g]->odeBody).LengthSquared(), 0.0);
        }
        // The shared block keeps every capsule and shows every material.
        EXPECT_EQ(element->block->meshes[0].capsules.count, uint32_t(n + 1));
        for (const MaterialRecord& material : element->block->materials)
            EXPECT_EQ(material.flags & kMaterialHidden, 0u);
        // The timed list: 2 with blood, 1 without.
        ASSERT_EQ(scene_.timed.size() - timedBefore, pieces.size());
        for (size_t t = timedBefore; t < scene_.timed.size(); ++t)
            EXPECT_EQ(scene_.timed[t].second, k.blood ? kCopyLifeWithBlood : kCopyLife);
        if (k.scripts) {
            EXPECT_EQ(Global("copies"), float(pieces.size()));
            EXPECT_EQ(Global("cuts"), 1.0f);
            const ScriptValueNode* link = Node("cut");
            ASSERT_EQ(link->type, kScriptLinkType);
            const Transform3d at = static_cast<ObjectLink*>(link->object)->WorldFrame();
            EXPECT_NEAR(at.translation.x, joint.translation.x, 1e-6);
            EXPECT_NEAR(at.translation.z, joint.translation.z, 1e-6);
        }
        // A second cut of the same character does nothing.
        EXPECT_FALSE(c->KillFragment(struck));
        EXPECT_EQ(scene_.copies.count - copiesBefore, int32_t(pieces.size()));
    }
}

TEST_F(KillCopyTest, ACapsuleWithoutAGroupCutsNothing) {
    Install({{"cut", CutBody(Undirected(3, {{0, 1}, {1, 2}}))}});
    LoadedElement* element = Element("cut");
    ASSERT_NE(element, nullptr);
    Character* c = Make(element);
    const RelArray<MeshCapsule>& capsules = c->model->parts[0]->mesh->capsules;
    EXPECT_FALSE(c->KillFragment(&capsules[3]));  // no fragment group
    EXPECT_FALSE(c->KillFragment(nullptr));
    EXPECT_FALSE(c->IsRemoved());
    EXPECT_EQ(c->model->flags & kModelDead, 0u);
    EXPECT_EQ(scene_.copies.count, 0);
}
