// Attachment slots, attachments and split models: slot models made at
// initialisation and placed at the owner's root times the slot transform
// (checked against Eigen), scene-bound slots, replacement, detaching, the
// nesting bound, and a part split off into a model of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "geometry/eigen_reference.h"
#include "geometry/model_part_state.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/content_services.h"
#include "support/model_scene_fake.h"

using namespace model;

namespace {

constexpr tools::Transform kSlotTransform = {0, 0, 1, 0, 1, 0, -1, 0, 0, 0.5f, 2, -1};

// "cart": slot 0 holds a "pole", slot 1 a scene "lamp" (flag 8), slot 2 a
// hidden "pole" driving joints 1 and 2, slot 3 names nothing.
tools::ModelDesc Cart() {
    tools::ModelDesc cart = ArmModel();
    cart.slotModelNames = {"pole", "lamp"};
    cart.slots = {{"front", 0, kSlotTransform},
                  {"light", 1, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 3, 0}, -1, 0, 0, kSlotSceneModel},
                  {"back", 0, tools::kIdentity, -1, 1, 2, kSlotStartsHidden | kSlotDrivesJoints},
                  {"none", -1}};
    cart.parts = {{"door"}, {"frame"}, {"wheel"}};
    return cart;
}

// A model whose only slot holds another of itself.
tools::ModelDesc Loop() {
    tools::ModelDesc loop;
    loop.joints = {{"root"}};
    loop.slotModelNames = {"loop"};
    loop.slots = {{"self", 0}};
    return loop;
}

// A model whose one sub-element, a shared block of two model blocks, loads
// with it.
tools::ModelDesc Rack() {
    tools::ModelDesc rack;
    rack.joints = {{"root"}};
    rack.subElements = {"shared\\rack_props"};
    rack.subElementsLoadNow = {true};
    return rack;
}

tools::SharedDesc RackProps() {
    tools::SharedDesc props;
    tools::ModelDesc hook;
    hook.joints = {{"base"}, {"tip", 0}};
    hook.parts = {{"hook"}};
    props.blocks = {ArmModel(), hook};
    return props;
}

// Blocks in use in the heaps models and elements allocate from.
uint32_t BlocksInUse() {
    uint32_t total = 0;
    for (Mspace* heap : {SharedHeap, LoadHeap, ThreadOwnHeap()}) {
        HeapStats stats{};
        MspaceStats(&stats, heap);
        total += stats.usedBlocks;
    }
    return total;
}

std::vector<void*> g_releasedObjects;

void RecordRelease(void* object) {
    g_releasedObjects.push_back(object);
}

}  // namespace

class ModelSlotsTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc pole;
        pole.joints = {{"base"}};
        tools::ModelDesc lamp = pole;
        lamp.partGroupNames = {"shade"};
        Write("shared\\rack_props.s000", tools::SharedElementFile(RackProps()));
        Install(
            {{"cart", Cart()}, {"pole", pole}, {"lamp", lamp}, {"loop", Loop()}, {"rack", Rack()}});
    }
    void TearDown() override {
        for (ModelInstance* m : scene_.Models())
            if (m != nullptr) ModelInstance::Destroy(m);
        for (ModelInstance* m : scene_.Removed()) {
            scene_.removed.Unlink(m->removal);
            ModelInstance::Destroy(m);
        }
        ModelFixture::TearDown();
    }
    int32_t IndexOf(const std::string& name) const {
        for (int32_t i = 0; i < Catalog()->ElementCount(); ++i) {
            const TextRef n = Catalog()->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name) return i;
        }
        return -1;
    }
    ModelInstance* Make(const std::string& name) {
        return ModelInstance::Create(&scene_, IndexOf(name));
    }

    test_support::FakeModelScene scene_;
};

TEST_F(ModelSlotsTest, InitialisationFillsSlotsWithoutFlag8) {
    ModelInstance* cart = Make("cart");
    ASSERT_EQ(cart->slots.count, 4);
    ModelInstance* front = cart->slots[0];
    ModelInstance* back = cart->slots[2];
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(cart->slots[1], nullptr);  // bound from the scene later
    EXPECT_EQ(cart->slots[3], nullptr);  // names no model
    EXPECT_EQ(front->references, 1);
    EXPECT_EQ(front->element->index, IndexOf("pole"));
    EXPECT_NE(front->flags & kModelNoSlotFill, 0u);
    EXPECT_EQ(front->flags & kModelNotPlaced, 0u);  // placed with the owner
    EXPECT_NE(front->flags & kModelFixedRoot, 0u);  // no joint: keeps the fixed root
    // Hidden, driving joints 1 and 2 of the cart, which counts the link.
    EXPECT_NE(back->flags2 & kModelHidden, 0u);
    EXPECT_NE(back->flags & kModelBodiesOnPhysics, 0u);
    EXPECT_EQ(back->flags & kModelFixedRoot, 0u);
    ASSERT_EQ(back->linkedModels.count, 1);
    EXPECT_EQ(back->linkedModels[0].model, cart);
    EXPECT_EQ(back->linkedModels[0].firstJoint, 1);
    EXPECT_EQ(back->linkedModels[0].count, 2);
    EXPECT_EQ(cart->references, 1);
    EXPECT_EQ(cart->evaluator->EnableBytes()[0], 1);
    EXPECT_EQ(cart->evaluator->EnableBytes()[1], 0);
    EXPECT_EQ(cart->evaluator->EnableBytes()[2], 0);
    EXPECT_EQ(scene_.models.count, 3);

    // Removing the owner removes the models it made, not the scene's.
    ModelInstance* lamp = Make("lamp");
    cart->SetAttachment(1, lamp);
    cart->Remove();
    EXPECT_NE(front->flags & kModelRemoved, 0u);
    EXPECT_NE(back->flags & kModelRemoved, 0u);
    EXPECT_EQ(lamp->flags & kModelRemoved, 0u);
    EXPECT_EQ(lamp->references, 0);
    EXPECT_EQ(front->references, 0);
}

#ifdef GEOMETRY_HAVE_EIGEN
TEST_F(ModelSlotsTest, SlotModelsFollowRootTimesSlotTransform) {
    ModelInstance* cart = Make("cart");
    Eigen::Affine3d place = Eigen::Affine3d::Identity();
    place.linear() = Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, 0)).toRotationMatrix();
    place.translation() = Eigen::Vector3d(7, 0.5, -2);
    ASSERT_TRUE(cart->handler->SetTransform(FromEigen(place), false));
    Eigen::Affine3d slot = Eigen::Affine3d::Identity();
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k) slot.linear()(k, axis) = kSlotTransform[size_t(3 * axis + k)];
    slot.translation() = Eigen::Vector3d(kSlotTransform[9], kSlotTransform[10], kSlotTransform[11]);
    const Eigen::Affine3d want = place * slot;
    const Transform3d& got = *cart->slots[0]->RootTransform();
    EXPECT_LT((ToEigen(got).matrix() - want.matrix()).cwiseAbs().maxCoeff(), 1e-6);
}
#endif

TEST_F(ModelSlotsTest, FrozenOwnerAndSlotOperations) {
    ModelInstance* cart = Make("cart");
    ModelInstance* front = cart->slots[0];

    cart->handler->SetFrozen(true);
    EXPECT_NE(front->flags & kModelFrozen, 0u);
    cart->handler->SetFrozen(false);
    EXPECT_NE(front->flags & kModelFrozen, 0u);
    front->flags &= ~kModelFrozen;

    // Replacing keeps the old model's flags and removes it.
    front->flags |= kModelHideAttached;
    ModelInstance* lamp = cart->ReplaceSlotModel(0, IndexOf("lamp"));
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(cart->slots[0], lamp);
    EXPECT_EQ(lamp->references, 1);
    EXPECT_NE(lamp->flags & kModelHideAttached, 0u);
    EXPECT_NE(front->flags & kModelRemoved, 0u);
    EXPECT_EQ(front->references, 0);
    // Bad indices and empty slots change nothing.
    EXPECT_EQ(cart->ReplaceSlotModel(0, -1), nullptr);
    EXPECT_EQ(cart->ReplaceSlotModel(3, IndexOf("lamp")), nullptr);
    EXPECT_EQ(cart->ReplaceSlotModel(9, IndexOf("lamp")), nullptr);
    EXPECT_EQ(cart->slots[0], lamp);

    // Detaching a usable model frees it with a handler of its kind, which
    // is initialised (a slot's plain handler is not).
    EXPECT_EQ(lamp->handler->ZoneCount(), 0);
    ModelInstance* freed = cart->DetachSlot(0);
    EXPECT_EQ(freed, lamp);
    EXPECT_EQ(cart->slots[0], nullptr);
    EXPECT_EQ(lamp->references, 0);
    ASSERT_NE(lamp->handler, nullptr);
    EXPECT_EQ(lamp->handler->ZoneCount(), 1);
    // A hidden one is removed instead.
    ModelInstance* back = cart->slots[2];
    EXPECT_EQ(cart->DetachSlot(2), nullptr);
    EXPECT_NE(back->flags & kModelRemoved, 0u);
    EXPECT_EQ(back->linkedModels.count, 0);
    EXPECT_EQ(cart->references, 0);
}

TEST_F(ModelSlotsTest, SceneAttachmentsBindPlacedModels) {
    ModelInstance* lamp = Make("lamp");
    ModelInstance* pole = Make("pole");
    scene_.placed.Add(pole);
    scene_.placed.Add(lamp);
    ModelInstance* cart = Make("cart");
    cart->BindSceneAttachments();
    EXPECT_EQ(cart->slots[1], lamp);
    EXPECT_EQ(lamp->references, 1);
    // Placed at the inverse of the first scene slot: 3 below the origin.
    EXPECT_EQ(cart->RootTransform()->translation.y, -3.0);
    EXPECT_EQ(cart->flags & kModelNotPlaced, 0u);
    EXPECT_NE(cart->flags & kModelTrackCell, 0u);  // it has parts
}

TEST_F(ModelSlotsTest, ASlotNamingItsOwnModelMakesOneLevel) {
    ModelInstance* loop = Make("loop");
    ASSERT_NE(loop->slots[0], nullptr);
    EXPECT_EQ(loop->slots[0]->element, loop->element);
    EXPECT_EQ(loop->slots[0]->slots.count, 0);  // slot models leave their slots empty
    EXPECT_EQ(scene_.models.count, 2);
    EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(ModelSlotsTest, CreateAttachmentNeedsALoadedSubBlock) {
    ModelInstance* cart = Make("cart");
    const int32_t models = scene_.models.count;
    struct Case {
        int32_t subElement, subBlock;
    } cases[] = {{0, -1}, {0, 0}, {-1, 0}, {5, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(cart->CreateAttachment(c.subElement, c.subBlock), nullptr);
    EXPECT_EQ(scene_.models.count, models);
}

TEST_F(ModelSlotsTest, CreateAttachmentMakesAPrivateElement) {
    ModelInstance* rack = Make("rack");
    ASSERT_NE(rack, nullptr);
    ContentServices services = SetContentServices(ContentServices{});
    services.releaseElementObject = &RecordRelease;
    SetContentServices(services);
    g_releasedObjects.clear();
    const int32_t models = scene_.models.count;

    ModelInstance* hook = rack->CreateAttachment(0, 1);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(scene_.models.count, models + 1);
    EXPECT_EQ(hook->scene, &scene_);
    ASSERT_NE(hook->element, nullptr);
    EXPECT_NE(hook->element, rack->element);
    EXPECT_EQ(hook->element->index, -1);
    ASSERT_NE(hook->type, nullptr);
    EXPECT_NE(hook->type, rack->type);
    EXPECT_EQ(hook->type->elementGroup, -1);
    EXPECT_EQ(hook->type->scriptTable, -1);
    // The shared block's second model: two joints and its part.
    EXPECT_EQ(hook->evaluator->JointCount(), 2);
    EXPECT_EQ(hook->parts.count, 1);
    EXPECT_EQ(hook->flags & kModelFrozen, 0u);

    // Deleting the model hands its element back to the catalog.
    int marker = 0;
    hook->element->object = &marker;
    ModelInstance::Destroy(hook);
    EXPECT_EQ(g_releasedObjects, std::vector<void*>{&marker});
    EXPECT_EQ(scene_.models.count, models);
    // Once the first model has made what is made once, another attachment
    // leaves the heaps as it found them; the sub-block stays the shared
    // block's.
    const uint32_t blocksBefore = BlocksInUse();
    ModelInstance::Destroy(rack->CreateAttachment(0, 1));
    EXPECT_EQ(BlocksInUse(), blocksBefore);

    rack->flags |= kModelFrozen;
    ModelInstance* frozen = rack->CreateAttachment(0, 1);
    ASSERT_NE(frozen, nullptr);
    EXPECT_NE(frozen->flags & kModelFrozen, 0u);
    EXPECT_EQ(frozen->evaluator->JointCount(), 2);
}

TEST_F(ModelSlotsTest, SplitModelTakesThePartAndItsStates) {
    ModelInstance* cart = Make("cart");
    // Part states of the render parts code, one per part plus a second on
    // the wheel.
    ModelPartState states[4];
    const int32_t partOf[4] = {0, 1, 2, 2};
    for (int i = 0; i < 4; ++i) {
        states[i].owner = cart;
        states[i].part = partOf[i];
        cart->partStates.Add(&states[i].shape);
    }
    auto* split = new ModelInstance;
    split->handler = CreateBaseHandler(split);
    split->scene = &scene_;
    split->SplitModel(cart, "nothing");
    EXPECT_EQ(split->parts.count, 0);
    EXPECT_EQ(cart->parts.count, 3);

    split->SplitModel(cart, "frame");
    scene_.models.Add(split);
    ASSERT_EQ(split->parts.count, 1);
    EXPECT_EQ(std::string(split->parts[0]->name.data, size_t(split->parts[0]->name.length)),
              "frame");
    ASSERT_EQ(cart->parts.count, 2);
    EXPECT_EQ(cart->parts[1]->name.length, 5);  // "wheel" moved down
    EXPECT_EQ(split->element, cart->element);
    EXPECT_EQ(split->Block(), cart->Block());
    EXPECT_EQ(cart->Block()->word, 2u);
    ASSERT_EQ(split->partStates.count, 1);
    EXPECT_EQ(states[1].owner, split);
    EXPECT_EQ(states[1].part, -1);
    EXPECT_EQ(cart->partStates.count, 3);
    EXPECT_EQ(states[0].part, 0);
    EXPECT_EQ(states[2].part, 1);
    EXPECT_EQ(states[3].part, 1);
    EXPECT_EQ(split->flags & kModelNotPlaced, 0u);
    // The states are the test's: forget them before teardown.
    cart->partStates.clear();
    split->partStates.clear();
}
