// Model instance lifecycle: creation in a scene, placement, removal (also
// while the scene walks its models), script-held models and teardown, with
// models written by the model block writer and loaded through the catalog.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/simple_skeleton.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "support/model_scene_fake.h"

using namespace model;
using test_support::FakeModelScene;

namespace {

// Logs the operations the instance asks of its handler; Clear can remove
// the model itself, as a subclass may.
class RecordingHandler : public ModelHandler {
public:
    // The log is borrowed, not owned, and has to outlive the handler; the fixture passes its own
    // handlerLog_.
    RecordingHandler(ModelInstance* model, std::vector<std::string>* log)
        : ModelHandler(model), log_(log) {}
    void Init() override {
        log_->push_back("init");
        ModelHandler::Init();
    }
    // Replaces the base step rather than extending it. The flag is reset before Remove is called
    // because Remove comes back into Clear; with the flag still set the two would call each other
    // without end.
    void Clear() override {
        log_->push_back("clear");
        if (!removeInClear) return;
        removeInClear = false;
        Model()->Remove();
    }
    // Leaves out the base class's sizing, so the log entry is the only effect.
    void SizeAttachmentSlots() override { log_->push_back("slots"); }
    bool SetTransform(const Transform3d& t, bool relative) override {
        log_->push_back(relative ? "place relative" : "place");
        return ModelHandler::SetTransform(t, relative);
    }

    bool removeInClear = false;

private:
    std::vector<std::string>* log_;
};

// Notes whether the root counted as set when the root-only step ran.
class RootWatchingSkeleton : public SimpleSkeleton {
public:
    // The state is read before the base step runs, so the entry shows what the step was given and
    // not what it left behind.
    void StepRoot() override {
        rootSetAtStepRoot.push_back(IsRootSet());
        SimpleSkeleton::StepRoot();
    }
    std::vector<bool> rootSetAtStepRoot;
};

Transform3d Translation(double x, double y, double z) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation.Set(x, y, z);
    return t;
}

}  // namespace

class ModelInstanceTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc crate = ArmModel();
        crate.partGroupNames = {"lid", "body"};
        // "pole" is a default description without joints, which gives the tests a model with no
        // skeleton next to the jointed crate.
        Install({{"crate", crate}, {"pole", tools::ModelDesc{}}});
        ASSERT_NE(Element("crate"), nullptr);
        scene_ = std::make_unique<FakeModelScene>(Catalog());
    }
    void TearDown() override {
        // The scene's teardown: every model still listed or removed.
        for (ModelInstance* m : scene_->Models())
            if (m != nullptr) ModelInstance::Destroy(m);
        for (ModelInstance* m : scene_->Removed()) {
            // The list links through the model's own removal member, so the model comes off the
            // list before it is destroyed.
            scene_->removed.Unlink(m->removal);
            ModelInstance::Destroy(m);
        }
        scene_.reset();
        ModelFixture::TearDown();
    }

    // Searches the catalog in order and gives -1 for an unknown name, an index for which Create
    // returns null.
    int32_t IndexOf(const std::string& name) const {
        ModelCatalog* catalog = Catalog();
        for (int32_t i = 0; i < catalog->ElementCount(); ++i) {
            const TextRef n = catalog->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name) return i;
        }
        return -1;
    }

    // A model with a recording handler (given, so not initialised by the
    // model), initialised and listed like Create.
    ModelInstance* Recorded(FakeModelScene& scene, const std::string& name,
                            RecordingHandler** out = nullptr) {
        auto* m = new ModelInstance;
        auto* h = new RecordingHandler(m, &handlerLog_);
        // The handler has to be in place before InitFromResource, since the model keeps one it is
        // given. Adding the model to the scene's list, otherwise done by Create, is left to the
        // end.
        m->handler = h;
        m->scene = &scene;
        m->InitFromResource(GetModelElement(IndexOf(name)));
        scene.models.Add(m);
        if (out != nullptr) *out = h;
        return m;
    }

    std::unique_ptr<FakeModelScene> scene_;
    std::vector<std::string> handlerLog_;
};

TEST_F(ModelInstanceTest, ConstructedRecordStartsEmptyAndUnplaced) {
    ModelInstance m;
    // 0x91 is bits 0, 4 and 7, so a new record starts with flags already set and callers add to
    // them with |=.
    EXPECT_EQ(m.flags, 0x91u);
    EXPECT_EQ(m.flags2, 0u);
    EXPECT_EQ(m.saveWords[0], -1);
    EXPECT_EQ(m.saveWords[1], -1);
    EXPECT_EQ(m.timeWeight, 1.0f);
    EXPECT_EQ(m.visibilityCell, -1);
    EXPECT_EQ(m.cellTracking.lastTime, -1.0);
    EXPECT_EQ(m.references, 0);
    EXPECT_FALSE(m.IsUsable());
}

TEST_F(ModelInstanceTest, CreateNeedsAnElement) {
    EXPECT_EQ(ModelInstance::Create(scene_.get(), -1), nullptr);
    EXPECT_EQ(ModelInstance::Create(scene_.get(), 999), nullptr);
    // A refused index must leave no half-made model in the scene's list.
    EXPECT_EQ(scene_->models.count, 0);

    ModelInstance* m = ModelInstance::Create(scene_.get(), IndexOf("crate"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(scene_->Models(), std::vector<ModelInstance*>{m});
    EXPECT_EQ(m->scene, scene_.get());
    EXPECT_EQ(m->scriptReferences, 0);  // only held while initialising
    ASSERT_NE(m->evaluator, nullptr);
    EXPECT_EQ(m->evaluator->JointCount(), 3);
    ASSERT_NE(m->handler, nullptr);
    // One zone for each of "lid" and "body", which shows that Create also ran the handler's Init.
    EXPECT_EQ(m->handler->ZoneCount(), 2);
    EXPECT_NE(m->Block(), nullptr);
    EXPECT_NE(m->Block(), Element("crate")->block);  // its own copy
}

TEST_F(ModelInstanceTest, ModelArrayGrowsInStepsOf32) {
    // 33 is the first count that does not fit one step of 32, so a second step is taken and the
    // capacity becomes 64.
    for (int i = 0; i < 33; ++i)
        ASSERT_NE(ModelInstance::Create(scene_.get(), IndexOf("pole")), nullptr);
    EXPECT_EQ(scene_->models.count, 33);
    EXPECT_EQ(scene_->models.capacity, 64);
}

// Either flag alone keeps the slot sizing from being asked for. "init" appears in none of the
// logs, because the model does not initialise a handler it was given.
TEST_F(ModelInstanceTest, InitialisationSkipsWhatItsFlagsSay) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {0, {"slots"}},
        {kModelNoSlotFill, {}},
        {kModelNoPartStates, {}},
    };
    for (const Case& c : cases) {
        handlerLog_.clear();
        auto* m = new ModelInstance;
        m->flags |= c.flags;
        m->handler = new RecordingHandler(m, &handlerLog_);
        m->InitFromResource(GetModelElement(IndexOf("crate")));
        EXPECT_EQ(handlerLog_, c.log) << std::hex << c.flags;
        // These models are in no scene list, so TearDown would not find them and each pass
        // destroys its own.
        ModelInstance::Destroy(m);
    }
}

TEST_F(ModelInstanceTest, PlacementStepsTheRootAsUnset) {
    // The model keeps an evaluator it is given, bound here to its skeleton.
    auto* m = new ModelInstance;
    auto* watcher = new RootWatchingSkeleton;
    LoadedElement* crate = GetModelElement(IndexOf("crate"));
    ASSERT_TRUE(watcher->SetSkeleton(SkeletonView::Of(crate).Data()));
    // The evaluator is handed over before InitFromResource, already bound to the skeleton, so that
    // initialisation finds it and makes no other.
    m->evaluator = watcher;
    m->scene = scene_.get();
    m->InitFromResource(crate);
    scene_->models.Add(m);

    ASSERT_TRUE(m->handler->SetTransform(Translation(1, 2, 3), false));
    // Without this check the second false in the log could just mean that the root had not been
    // set by the first placement.
    ASSERT_TRUE(watcher->IsRootSet());
    ASSERT_TRUE(m->handler->SetTransform(Translation(4, 5, 6), false));
    // Set after each placement, yet cleared before each root step.
    EXPECT_EQ(watcher->rootSetAtStepRoot, (std::vector<bool>{false, false}));
    EXPECT_TRUE(watcher->IsRootSet());
    // An absolute placement replaces the one before it: x is 4, not 1 + 4.
    EXPECT_EQ(m->RootTransform()->translation.x, 4.0);
    EXPECT_EQ(m->evaluator, watcher);
}

// The lifecycle table: each scenario runs on a scene of its own.
TEST_F(ModelInstanceTest, Lifecycle) {
    struct Case {
        const char* name;
        std::function<void(FakeModelScene&)> run;
    };
    const auto create = [&](FakeModelScene& scene, const char* name) {
        return ModelInstance::Create(&scene, IndexOf(name));
    };
    const Case cases[] = {
        {"placing makes it usable",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "crate");
             EXPECT_FALSE(m->IsUsable());
             ASSERT_TRUE(m->handler->SetTransform(Translation(1, 2, 3), false));
             EXPECT_TRUE(m->IsUsable());
             EXPECT_EQ(m->flags & kModelNotPlaced, 0u);
             Vector3d at;
             ASSERT_TRUE(m->handler->GetPosition(at));
             EXPECT_EQ(at.x, 1.0);
             EXPECT_EQ(at.z, 3.0);
             // The mirror bit in flags2 is enough by itself to refuse the position and make the
             // model unusable, even though kModelNotPlaced in flags is clear.
             m->flags2 |= kModelNotPlacedMirror;
             EXPECT_FALSE(m->handler->GetPosition(at));
             EXPECT_FALSE(m->IsUsable());
         }},
        {"every hiding or blocking bit makes it unusable",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "pole");
             m->handler->SetTransform(Translation(0, 0, 0), false);
             for (uint32_t bit : {kModelRemoved, kModelRemovePending, kModelFrozen}) {
                 m->flags |= bit;
                 EXPECT_FALSE(m->IsUsable()) << std::hex << bit;
                 // Each bit is taken back before the next is tried, so every failure belongs to
                 // one bit. The usable check at the end of the case also depends on this.
                 m->flags &= ~bit;
             }
             for (uint32_t bit : {0x1u, 0x8u, 0x40u, 0x100u, 0x200u}) {
                 // Assigned rather than or-ed in, so only the bit under test is set.
                 m->flags2 = bit;
                 EXPECT_FALSE(m->IsUsable()) << std::hex << bit;
             }
             m->flags2 = 0x2;
             EXPECT_TRUE(m->IsUsable());
         }},
        {"removing twice does the work once",
         [&](FakeModelScene& scene) {
             RecordingHandler* h = nullptr;
             // A second model in the list shows that removal takes out the right entry and leaves
             // the rest.
             ModelInstance* other = create(scene, "pole");
             ModelInstance* m = Recorded(scene, "crate", &h);
             m->action = scene.CreateAction();
             m->Remove();
             m->Remove();
             // "slots" comes from the initialisation in Recorded; the two Remove calls add a
             // single "clear".
             EXPECT_EQ(handlerLog_, (std::vector<std::string>{"slots", "clear"}));
             EXPECT_EQ(m->flags & 0x80000001u, 0x80000001u);
             EXPECT_EQ(scene.Models(), std::vector<ModelInstance*>{other});
             EXPECT_EQ(scene.Removed(), std::vector<ModelInstance*>{m});
             // "create" was logged by the CreateAction call above, and "release" by the first
             // Remove. The pointer is null afterwards, so the second call has nothing left to
             // release.
             EXPECT_EQ(scene.actionCalls, (std::vector<std::string>{"create", "release"}));
             EXPECT_EQ(m->action, nullptr);
             // Removed models keep what Delete frees.
             EXPECT_NE(m->handler, nullptr);
             EXPECT_NE(m->evaluator, nullptr);
             EXPECT_NE(m->Block(), nullptr);
         }},
        {"a handler that removes the model stops the outer removal",
         [&](FakeModelScene& scene) {
             RecordingHandler* h = nullptr;
             ModelInstance* m = Recorded(scene, "crate", &h);
             h->removeInClear = true;
             m->Remove();
             // The outer Remove calls Clear, which calls Remove again; that inner call logs the
             // second "clear" and completes the removal. The outer one then has to stop, or the
             // model would be put on the removed list twice.
             EXPECT_EQ(handlerLog_, (std::vector<std::string>{"slots", "clear", "clear"}));
             EXPECT_EQ(scene.Removed(), std::vector<ModelInstance*>{m});
         }},
        {"removal while the scene iterates leaves a null entry",
         [&](FakeModelScene& scene) {
             ModelInstance* a = create(scene, "pole");
             ModelInstance* b = create(scene, "crate");
             ModelInstance* c = create(scene, "pole");
             // Stands in for a scene walk. Entries must keep their places while it lasts, so b
             // becomes null and c stays at index 2 until Compact closes the gap.
             scene.models.iterating = true;
             b->Remove();
             EXPECT_EQ(scene.Models(), (std::vector<ModelInstance*>{a, nullptr, c}));
             scene.models.iterating = false;
             scene.models.Compact();
             EXPECT_EQ(scene.Models(), (std::vector<ModelInstance*>{a, c}));
         }},
        {"remove pending at the end of the frame",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "pole");
             // Both pending bits are set together to show that one ApplyPendingFlags call uses up
             // the two of them and removes the model once.
             m->flags |= kModelRemovePending | kModelKillPending;
             m->ApplyPendingFlags();
             EXPECT_EQ(m->flags & (kModelRemovePending | kModelKillPending), 0u);
             EXPECT_NE(m->flags & kModelRemoved, 0u);
             EXPECT_EQ(scene.Removed(), std::vector<ModelInstance*>{m});
         }},
        {"remove if empty keeps a model a script holds",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "pole");
             m->AddScriptReference();
             m->RemoveIfEmpty();
             EXPECT_EQ(m->flags & kModelRemoved, 0u);
             // Dropping the last script reference does not remove the model by itself; a later
             // RemoveIfEmpty has to do it.
             m->ReleaseScriptReference();
             m->action = scene.CreateAction();  // still running
             m->RemoveIfEmpty();
             EXPECT_EQ(m->flags & kModelRemoved, 0u);
             static_cast<test_support::FakeAction*>(m->action)->ended = true;
             // Goes through the handler this time, which must reach the same result as the model's
             // own call once the action has ended.
             m->handler->RemoveIfEmpty();
             EXPECT_NE(m->flags & kModelRemoved, 0u);
         }},
        {"teardown of a held model waits for the last release",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "crate");
             m->AddReference();
             m->AddScriptReference();
             // Two holds are still open, so Destroy logs one line, marks the model removed and
             // takes it off both lists, but leaves its memory valid for the checks below.
             ModelInstance::Destroy(m);
             EXPECT_EQ(log_.Texts().size(), 1u);
             EXPECT_NE(m->flags & kModelRemoved, 0u);
             EXPECT_TRUE(scene.Models().empty());
             EXPECT_TRUE(scene.Removed().empty());
             // The script reference still holds the model after this release. The next line drops
             // the last hold, so m must not be used after it.
             m->ReleaseReference();
             m->ReleaseScriptReference();  // frees it; ASan sees a leak or a reuse
         }},
        {"an action is made once and restarted",
         [&](FakeModelScene& scene) {
             ModelInstance* m = create(scene, "pole");
             ActionInstance* first = m->PlayAction(1, 0);
             ASSERT_NE(first, nullptr);
             // The second call reuses the first instance: it is cleared and started again, and
             // modeFlags become 0 and 2 in place of 1 and 0.
             EXPECT_EQ(m->PlayAction(0, 2), first);
             EXPECT_EQ(first->modeFlags[0], 0);
             EXPECT_EQ(first->modeFlags[1], 2);
             EXPECT_EQ(scene.actionCalls,
                       (std::vector<std::string>{"create", "start", "clear", "start"}));
             ModelInstance bare;  // no scene: no player
             EXPECT_EQ(bare.PlayAction(1, 1), nullptr);
         }},
        {"frozen slots stay frozen",
         [&](FakeModelScene& scene) {
             ModelInstance* owner = create(scene, "crate");
             ModelInstance* held = create(scene, "pole");
             owner->slots.Add(held);
             // A filled slot counts as one reference on the model in it. The slot is filled by
             // hand here, so the count is raised by hand too, and removing the owner brings it
             // back to 0.
             held->AddReference();
             owner->handler->SetFrozen(true);
             owner->handler->SetFrozen(false);
             EXPECT_EQ(owner->flags & kModelFrozen, 0u);
             EXPECT_NE(held->flags & kModelFrozen, 0u);
             owner->Remove();  // a slot without a definition: removed with it
             EXPECT_NE(held->flags & kModelRemoved, 0u);
             EXPECT_EQ(held->references, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handlerLog_.clear();
        log_.lines.clear();
        FakeModelScene scene(Catalog());
        // An ASSERT that fails inside run returns only from the lambda, so the clean-up below
        // still happens.
        c.run(scene);
        for (ModelInstance* m : scene.Models())
            if (m != nullptr) ModelInstance::Destroy(m);
        for (ModelInstance* m : scene.Removed()) {
            scene.removed.Unlink(m->removal);
            ModelInstance::Destroy(m);
        }
    }
}
