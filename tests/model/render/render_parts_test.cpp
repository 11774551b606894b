// What a model instance hands to the renderer and how scripts change its
// look: the render data of its parts and the shared draw parameters, render
// parts with their clocks, material states, model effects, and parts shown
// and hidden one by one or by element groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/render/model_effect.h"
#include "model/render/part_state_record.h"
#include "model/render/render_parts_fixture.h"
#include "render/model_part.h"
#include "support/model_scene_fake.h"

using namespace model;

namespace {

// Records its steps; finishes when told to.
class CountingEffect : public ModelEffect {
public:
    explicit CountingEffect(int* deleted) : deleted_(deleted) {}
    ~CountingEffect() override { ++*deleted_; }
    void UpdateEntry(ModelEffectEntry& entry, double dt) override {
        steps.push_back(dt);
        seenLink = entry.link;
    }

    std::vector<double> steps;
    ObjectLink* seenLink = nullptr;

private:
    int* deleted_;
};

}  // namespace

class RenderPartsTest : public test_support::RenderPartsFixture {};

TEST_F(RenderPartsTest, PartsGetRenderDataAndShareOneDrawState) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    // The three parts have meshes with subsets; each owns its state until
    // the model has one to share.
    for (model::ModelPart* part : model->parts) {
        ASSERT_NE(part->renderData, nullptr);
        EXPECT_EQ(part->renderData->instance, model);
        EXPECT_EQ(part->renderData->mesh, part->mesh);
        EXPECT_EQ(part->renderData->resource, model->block);
        EXPECT_NE(part->renderData->flags & render::kPartOwnsDrawParams, 0u);
    }
    model->SetOpacity(0.5f);
    ASSERT_NE(model->renderState, nullptr);
    EXPECT_NE(model->renderState->flags & render::kDrawTranslucent, 0u);
    for (model::ModelPart* part : model->parts) {
        EXPECT_EQ(part->renderData->drawParams, model->renderState);
        EXPECT_EQ(part->renderData->flags & render::kPartOwnsDrawParams, 0u);
    }
    model->SetOpacity(1.0f);
    EXPECT_EQ(model->renderState->flags & render::kDrawTranslucent, 0u);
    model->SetGlow(0.25f);
    EXPECT_EQ(model->renderState->flags, render::kDrawTint);
    EXPECT_EQ(model->renderState->tint, 0.25f);
    model->GlowOff();
    EXPECT_EQ(model->renderState->flags, 0u);

    // The part-state definition on joint 1 of part 0.
    ASSERT_EQ(model->partStates.count, 1);
    const PartStateRecord* state = PartStateRecord::FromShape(model->partStates[0]);
    EXPECT_EQ(state->state.owner, model);
    EXPECT_EQ(state->state.part, 0);
    EXPECT_EQ(state->state.shape.transform, &model->floatJoints[2]);
    ASSERT_EQ(model->parts[0]->states.count, 1);
}

// The per-triangle materials and ids of a part-state definition are read
// in place from the block; a material outside the model's records leaves
// the materials out, not the ids.
class PartStateArraysTest : public test_support::RenderPartsFixture {
protected:
    tools::ModelDesc Model() override {
        tools::ModelDesc m = test_support::RenderPartsModel();
        m.partStates = {{{0}, 0, 0, 1, {1, -1, 0}, {7, 8, 9}},
                        {{0}, 0, 1, -1, {0, 2}, {4, 5}},
                        {{0}, 0, 2, -1, {}, {}}};
        return m;
    }
};

TEST_F(PartStateArraysTest, TriangleArraysPointIntoTheBlock) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->partStates.count, 3);
    struct Case {
        std::vector<int32_t> materials, ids;
    };
    const Case cases[] = {{{1, -1, 0}, {7, 8, 9}}, {{}, {4, 5}}, {{}, {}}};
    const SkeletonView skeleton = SkeletonView::Of(model->element);
    for (int i = 0; i < 3; ++i) {
        const ModelPartState& state = PartStateRecord::FromShape(model->partStates[i])->state;
        std::vector<int32_t> materials, ids;
        for (int32_t t = 0; t < state.triangleMaterialCount; ++t)
            materials.push_back(state.MaterialOf(t));
        for (int32_t t = 0; t < state.triangleIdCount; ++t) ids.push_back(state.IdOf(t));
        EXPECT_EQ(materials, cases[i].materials) << "state " << i;
        EXPECT_EQ(ids, cases[i].ids) << "state " << i;
        EXPECT_EQ(state.MaterialOf(3), -1);
        const RelArray<int32_t>& stored = skeleton.PartState(i)->rebased[1];
        if (stored.count > 0) {
            EXPECT_EQ(state.triangleIds, &stored[0]) << "state " << i;
        }
    }
}

TEST_F(RenderPartsTest, RenderPartsPlayOutAndLeave) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->AddRenderPart(5, 0), nullptr);  // no such definition
    EXPECT_EQ(model->AddRenderPart(-1, 0x80), nullptr);

    render::ModelPart* looping = model->AddRenderPart(0, 0);
    ASSERT_NE(looping, nullptr);
    EXPECT_EQ(looping->instance, model);
    EXPECT_EQ(looping->index, 0);
    EXPECT_EQ(looping->resource, model->block);
    EXPECT_EQ(model->AddRenderPart(0, 0x40), model->renderParts[1]);
    EXPECT_EQ(model->renderParts[1]->wrapped, 0);
    // Taking the existing part of a key makes it play out.
    EXPECT_EQ(model->AddRenderPart(0, 0x80), looping);
    EXPECT_EQ(looping->repeats, 0);
    // Ending an effect with no running part makes one that ends at once.
    render::ModelPart* ended = model->AddRenderPart(1, 0x80);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->repeats, 0);
    EXPECT_EQ(model->renderParts.count, 3);

    model->SetGlow(0.75f);
    model->UpdateRenderParts(1.5);  // period 1 ended; period 2 still plays
    ASSERT_EQ(model->renderParts.count, 2);
    EXPECT_EQ(model->renderParts[0], looping);
    EXPECT_EQ(looping->ownParams.tint, 0.75f);
    EXPECT_NE(looping->ownParams.flags & render::kDrawTint, 0u);
    model->UpdateRenderParts(5.0);  // 6.5 s: wraps three periods, runs out
    ASSERT_EQ(model->renderParts.count, 1);
    EXPECT_EQ(model->renderParts[0]->repeats, 1);
    EXPECT_DOUBLE_EQ(model->renderParts[0]->time, 0.5);
    model->ClearRenderParts();
    EXPECT_EQ(model->renderParts.count, 0);
}

TEST_F(RenderPartsTest, MaterialStatesWrapOrStop) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    // "glow" (0.5 s, looping) on "metal"; "fade" (2 s) on "glass"; "still"
    // (looping, period 0) has no material name.
    EXPECT_FALSE(model->PlayMeshEffect(TextRef("glass"), TextRef("glow")));
    EXPECT_TRUE(model->PlayMeshEffect(TextRef("metal"), TextRef("glow")));
    EXPECT_TRUE(model->PlayMeshEffect(TextRef("glass"), TextRef("fade")));
    EXPECT_EQ(model->StartMeshEffect(7), nullptr);
    model->UpdateRenderParts(1.25);
    EXPECT_DOUBLE_EQ(model->materialStates[0].time, 0.25);
    EXPECT_EQ(model->materialStates[0].active, 1);
    EXPECT_DOUBLE_EQ(model->materialStates[1].time, 1.25);
    model->UpdateRenderParts(1.0);
    EXPECT_DOUBLE_EQ(model->materialStates[1].time, 2.0);
    EXPECT_EQ(model->materialStates[1].active, 0);

    // A looping effect of period 0 stays at 0 rather than dividing by it.
    MaterialState* still = model->StartMeshEffect(2);
    ASSERT_NE(still, nullptr);
    model->UpdateRenderParts(0.5);
    EXPECT_EQ(still->time, 0.0);
    EXPECT_EQ(still->active, 1);

    model->ShowMaterial(TextRef("glass"), false);
    EXPECT_EQ(model->block->materials[1].flags, kMaterialHidden);
    EXPECT_EQ(model->block->materials[0].flags, 0u);
    model->ShowMaterial(TextRef("glass"), true);
    EXPECT_EQ(model->block->materials[1].flags, 0u);
    const float red[3] = {1.0f, 0.0f, 0.0f};
    model->SetMaterialColour(TextRef("metal"), red);
    EXPECT_EQ(model->block->materials[0].colour[1], 0.0f);
    EXPECT_EQ(model->block->materials[1].colour[1], 1.0f);
}

TEST_F(RenderPartsTest, ElementGroupsShowAndHideParts) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    const auto hidden = [&] {
        std::string out;
        for (model::ModelPart* part : model->parts) out += part->stateFlags != 0 ? 'h' : '-';
        return out;
    };
    EXPECT_EQ(hidden(), "---");
    EXPECT_EQ(model->SetModelGroup(TextRef("closed")), 0);  // lid: hide
    EXPECT_EQ(hidden(), "-h-");
    // A state-3 entry shows what the group lists and hides the rest.
    EXPECT_EQ(model->SetModelGroup(TextRef("open")), 0);
    EXPECT_EQ(hidden(), "h-h");
    EXPECT_EQ(model->SetModelGroup(TextRef("none")), -1);
    EXPECT_EQ(hidden(), "h-h");
    model->ShowElement(TextRef("tag"), true);
    model->ShowElementAt(1, false);
    model->ShowElementAt(9, false);
    EXPECT_EQ(hidden(), "hh-");
    model->SetVisible(false);
    EXPECT_NE(model->flags2 & kModelHidden, 0u);
    model->SetVisible(true);
    EXPECT_EQ(model->flags2 & kModelHidden, 0u);
}

TEST_F(RenderPartsTest, EffectsStepUntilTheyFinish) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    int deleted = 0;
    auto* effect = new CountingEffect(&deleted);
    effect->AddReference();  // the script's
    ModelBase::LinkSource* link = model->NewLinkSource(1);
    ASSERT_NE(link, nullptr);
    const int32_t linkCount = link->references;
    model->InsertEffect(effect, link);
    model->InsertEffect(effect, nullptr);
    EXPECT_EQ(effect->references, 3);
    EXPECT_EQ(link->references, linkCount + 1);
    model->UpdateEffects(0.125);
    EXPECT_EQ(effect->steps, (std::vector<double>{0.125, 0.125}));
    effect->flags |= kModelEffectFinished;
    model->UpdateEffects(0.25);
    EXPECT_EQ(model->effects.count, 0);
    EXPECT_EQ(effect->references, 1);
    EXPECT_EQ(link->references, linkCount);
    EXPECT_EQ(deleted, 0);
    effect->ReleaseReference();
    EXPECT_EQ(deleted, 1);
}

TEST_F(RenderPartsTest, SlotRenderPartsNeedAFilledSlot) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    SlotRenderRecord held;
    held.slot = 0;
    EXPECT_EQ(model->AddSlotRenderPart(held), nullptr);  // no slots filled
    // The model itself in the slot: drawn as render part 0 of its element.
    model->slots.Add(nullptr);
    model->SetAttachment(0, Make());
    held.joint = 1;
    held.transform[9] = 2.0f;
    render::ModelPart* part = model->AddSlotRenderPart(held);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->index, 0);
    EXPECT_EQ(part->repeats, 0);
    EXPECT_NE(part->link, nullptr);
    // Joint 1 rests one unit up: the offset is taken after it.
    EXPECT_DOUBLE_EQ(part->local.translation.x, 2.0);
    EXPECT_DOUBLE_EQ(part->local.translation.y, 1.0);
    held.flags = kSlotPartNoLink;
    EXPECT_EQ(model->AddSlotRenderPart(held)->link, nullptr);
}
