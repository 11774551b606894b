/*
 * Breaks a killed character into the pieces that remain when the fragment group that was hit is
 * cut out. KillFragment labels the groups by connected piece, then takes one snapshot copy of the
 * model for each label, strips it down to its piece and pushes it away from the cut. The label
 * array, indexed by fragment group, is what the capsule, material and body steps share to decide
 * what belongs to a copy. The copies are taken from the living model, so the character itself is
 * removed only after the last of them.
 */
#include "character/kill_fragment.h"

#include <new>

#include "character/character.h"
#include "character/snapshot_skeleton.h"
#include "effects/game_settings.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/ode_world.h"
#include "model/body/impulse_record.h"
#include "model/data/model_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_types.h"
#include "runtime/base/mt_random.h"
#include "script/vm/program_instance.h"

namespace character {

// Spreads label over the groups that can be reached from group, which the caller has already
// labelled. Answers false only when the stack cannot grow, and the labels are then half done.
bool PropagateFragmentGroup(const SkeletonView& fragments, baseArray<int32_t>& labels,
                            int32_t group, int32_t label) {
    // Each stack entry is a group and the next of its neighbours to visit,
    // so the visiting order is the recursive one.
    struct Visit {
        int32_t group;
        uint32_t next;
    };
    baseArray<Visit> stack;
    if (stack.Add({group, 0}) < 0) return false;
    while (stack.count > 0) {
        // This reference goes stale when Add moves the stack. That is why next is advanced before
        // the push and top is fetched anew on each round.
        Visit& top = stack[stack.count - 1];
        const FragmentGroup* record = fragments.Group(top.group);
        if (record == nullptr || top.next >= record->neighbours.count) {
            --stack.count;
            continue;
        }
        const int32_t neighbour = record->neighbours[top.next++];
        // Neighbour indices come from the model data, so one outside the label array or without a
        // record is skipped rather than followed.
        if (neighbour < 0 || neighbour >= labels.count || fragments.Group(neighbour) == nullptr)
            continue;
        // The first test makes the cut group a wall the spreading cannot cross; the second ends it
        // on groups already visited, so rings of neighbours do not loop forever.
        if (labels[neighbour] == kNoFragmentLabel || labels[neighbour] == label) continue;
        labels[neighbour] = label;
        if (stack.Add({neighbour, 0}) < 0) return false;
    }
    stack.clear();
    return true;
}

bool LabelFragmentPieces(const SkeletonView& fragments, int32_t cut, baseArray<int32_t>& labels) {
    labels.clear();
    const int32_t n = fragments.FragmentGroupCount();
    if (cut < 0 || cut >= n || labels.Grow(n) < 0) return false;
    // Each group starts as its own piece, and a group that still has its own index spreads it. In
    // a chain 0-1-2-3-4 cut at 2, group 0 relabels 1, group 3 relabels 4, and the result is 0, 0,
    // none, 3, 3. A label is thus a group index.
    for (int32_t i = 0; i < n; ++i) labels[i] = i;
    labels[cut] = kNoFragmentLabel;
    for (int32_t i = 0; i < n; ++i)
        if (labels[i] == i && !PropagateFragmentGroup(fragments, labels, i, i)) return false;
    return true;
}

namespace {

// A capsule record moved within its array: the self-relative words are
// re-based so they still reach what they named.
void MoveCapsule(MeshCapsule& to, const MeshCapsule& from) {
    if (&to == &from) return;
    to.joint = from.joint;
    for (int k = 0; k < 3; ++k) {
        to.a[k] = from.a[k];
        to.b[k] = from.b[k];
    }
    to.radius = from.radius;
    to.partCode = from.partCode;
    // A plain assignment would keep the old distances. A word at address 1000 that reaches 1040
    // holds 40; moved to 900 it has to hold 140 to reach the same place.
    to.damage.CopyFrom(from.damage);
    to.fragment.CopyFrom(from.fragment);
}

// Keeps, in order, the capsules of every mesh of the copy's own block whose
// fragment group carries label; capsules without a group go.
void CompactCapsules(ModelData& block, const baseArray<int32_t>& labels, int32_t label) {
    const ModelView view(&block);
    for (ModelMesh& mesh : block.meshes) {
        uint32_t kept = 0;
        for (uint32_t k = 0; k < mesh.capsules.count; ++k) {
            const MeshCapsule& capsule = mesh.capsules[k];
            // Asked while the record is still in its old place, because the group is found through
            // the capsule's own address.
            const int32_t group = view.FragmentGroupOf(&capsule);
            if (group < 0 || group >= labels.count || labels[group] != label) continue;
            // kept never runs ahead of k, so no record is overwritten before it has been read.
            // With labels 0, 3, 0 and label 0 wanted, the third record moves to the second slot
            // and the count becomes 2.
            MoveCapsule(mesh.capsules[kept++], capsule);
        }
        if (kept == 0)
            mesh.capsules.Clear();
        else
            mesh.capsules.count = kept;
    }
}

// A body of another piece is left out of the physics (kBodyDetached) and
// out of the collisions (kBodyGeometryOff on the body and its part state).
void SetBodyOff(ModelBody& body, bool off) {
    if (off) {
        body.flags |= kBodyDetached;
        if (body.shape != nullptr) body.shape->collisionFlags |= kBodyGeometryOff;
        body.candidate = 0;
    } else {
        body.flags &= ~kBodyDetached;
        if (body.shape != nullptr) body.shape->collisionFlags &= ~kBodyGeometryOff;
        body.candidate = 1;
    }
}

// Shows only the material records and simulates only the bodies of the
// groups that carry label.
void ShowOnlyPiece(ModelInstance& copy, const SkeletonView& skeleton,
                   const baseArray<int32_t>& labels, int32_t label) {
    // Everything is switched off first and the piece switched on afterwards. A material or body
    // listed by two groups therefore stays on when either belongs to the piece; a single pass
    // would let the later group decide.
    ModelData* block = copy.block;
    if (block != nullptr)
        for (MaterialRecord& material : block->materials) material.flags |= kMaterialHidden;
    for (ModelBody* body : copy.bodies)
        if (body != nullptr && body->odeBody != nullptr) SetBodyOff(*body, true);
    for (int32_t j = 0; j < labels.count; ++j) {
        if (labels[j] != label) continue;
        const FragmentGroup* group = skeleton.Group(j);
        if (group == nullptr) continue;
        // The cast drops a const that the lookup adds; the block is the copy's own, so the shared
        // model data is not written.
        if (block != nullptr)
            for (const int32_t m : group->materials)
                if (MaterialRecord* material =
                        const_cast<MaterialRecord*>(RecordAt(block->materials, m)))
                    material->flags &= ~kMaterialHidden;
        for (const int32_t b : group->bodies)
            if (b >= 0 && b < copy.bodies.count && copy.bodies[b] != nullptr)
                SetBodyOff(*copy.bodies[b], false);
    }
}

// The world transform of a joint of the model, its root for a joint it
// does not have.
Transform3d JointWorld(const ModelInstance& model, int32_t joint) {
    if (const Transform3d* t = model.JointTransform(joint)) return *t;
    if (const Transform3d* root = model.RootTransform()) return *root;
    // Without even a root transform the cut is taken to lie at the world's origin.
    Transform3d identity;
    identity.SetScaledIdentity(1.0);
    return identity;
}

// Runs the model script's "kill_fragment" entry with a plain link at the
// cut in its "link" global.
void RunKillFragmentScript(ModelInstance& model, const Transform3d& cut) {
    ProgramInstance* program = model.FindScriptEntry(TextRef("kill_fragment"));
    if (program == nullptr) return;
    if (ScriptElementSlot* slot = program->FindVariable(TextRef("link"))) {
        if (auto* link = new (std::nothrow) ObjectLink) {
            link->local = cut;
            // This function's own reference is held across SetObject and given up right after, so
            // that it neither loses the link while storing it nor leaves a reference behind.
            link->AddReference();
            program->SetObject(slot, kScriptLinkType, link);
            link->ReleaseReference();
        }
    }
    // The script runs even when it has no link variable or the link could not be allocated.
    model.BindScriptSelf(program);
}

}  // namespace

// Builds a separate model instance in the character's present pose and hands it to the scene with
// a limited life. Answers null when the model has no loaded data or a part of the copy cannot be
// made, so callers have to test it.
ModelInstance* Character::CopyModelSnapshot() {
    if (model == nullptr || model->element == nullptr || model->element->block == nullptr)
        return nullptr;
    LoadedElement* element = model->element;
    // Comes before CopyPose, so the snapshot holds the pose as it is after this step.
    anim.Step();

    auto* copy = new (std::nothrow) ModelInstance;
    if (copy == nullptr) return nullptr;
    copy->flags |= kSnapshotCopyFlags;
    copy->owner = copy;
    copy->scene = scene;
    copy->handler = CreateBaseHandler(copy);
    // Its own model data, with capsule records of its own: a cut compacts
    // them and hides materials without touching the shared block.
    copy->block = ModelData::CloneForInstance(element->block, kCloneMeshHeaders);
    RetainModelData(copy->block);
    auto* snapshot = new (std::nothrow) SnapshotSkeleton;
    if (snapshot != nullptr) copy->evaluator = snapshot;
    // The tests run from left to right: the snapshot is used only once it is known to exist, and
    // it gets its skeleton before the pose.
    if (copy->handler == nullptr || copy->block == nullptr || snapshot == nullptr ||
        !snapshot->SetSkeleton(SkeletonView::Of(element).Data()) || !snapshot->CopyPose(anim)) {
        LogModelMessage(TextRef("no snapshot copy"));
        // The copy is not yet in any of the scene's lists, so it is detached from the scene and
        // simply deleted.
        copy->scene = nullptr;
        delete copy;
        return nullptr;
    }

    copy->InitFromResource(element);
    if (copy->handler != nullptr && model->handler != nullptr)
        copy->handler->CopyPartTable(*model->handler);
    // The copy's parts draw and collide with its own meshes.
    const ModelView own(copy->block);
    // The shared data tells which mesh a part uses, and the copy's data supplies its own one. If
    // parts kept the shared meshes, compacting the copy's capsules would have no effect on their
    // collisions.
    const ModelView shared = ModelView::Of(element);
    for (int32_t i = 0; i < copy->parts.count; ++i) {
        model::ModelPart* part = copy->parts[i];
        if (part == nullptr) continue;
        part->mesh = own.Mesh(shared.PartMesh(i));
        part->lowMesh = own.Mesh(shared.PartLowMesh(i));
        copy->BindPartRender(i, nullptr);
    }

    // What the body shows now: hidden parts, material flags, textures.
    for (int32_t i = 0; i < copy->parts.count && i < model->parts.count; ++i) {
        if (copy->parts[i] == nullptr || model->parts[i] == nullptr) continue;
        // Only the hidden bit comes from the living model; the copy's other state bits stay as
        // they are.
        copy->parts[i]->stateFlags = (copy->parts[i]->stateFlags & ~kPartHidden) |
                                     (model->parts[i]->stateFlags & kPartHidden);
    }
    if (const ModelData* from = model->block) {
        ModelData& to = *copy->block;
        for (uint32_t i = 0; i < to.materials.count && i < from->materials.count; ++i)
            to.materials[i].flags = from->materials[i].flags;
        for (uint32_t i = 0; i < to.textureSlots.count && i < from->textureSlots.count; ++i)
            to.textureSlots[i].textureEntry = from->textureSlots[i].textureEntry;
    }
    copy->ReapplyTextures();

    if (ProgramInstance* program = copy->FindScriptEntry(TextRef("copy"))) {
        if (ScriptElementSlot* m0 = program->FindVariable(TextRef("m0")))
            program->SetObject(m0, kScriptModelType, model);
        copy->BindScriptSelf(program);
    }

    // The copy is placed and its physics switched on before the bodies are filled in, so that the
    // motion copied below overwrites whatever these two calls set.
    if (copy->handler != nullptr) copy->handler->SetTransform(anim.RootTransform(), false);
    copy->SetPhysicsActive(true);

    for (int32_t i = 0; i < copy->bodies.count; ++i) {
        ModelBody* body = copy->bodies[i];
        if (body == nullptr) continue;
        if (body->odeBody == nullptr) {
            // A body with nothing to simulate is marked detached and takes no state from the
            // original.
            body->flags |= kBodyDetached;
            continue;
        }
        // Bodies are paired by index, since both models come from the same element. A body without
        // a partner keeps its own state.
        const ModelBody* from = i < model->bodies.count ? model->bodies[i] : nullptr;
        if (from == nullptr) continue;
        body->awake = from->awake;
        body->frozen = from->frozen;
        body->candidate = from->candidate;
        body->participation = from->participation;
        body->worldTransform = from->worldTransform;
        body->partMatrix = from->partMatrix;
        if (from->odeBody != nullptr) CopyBodyState(*body->odeBody, *from->odeBody);
        // The transforms were written directly, so the bounds have to be brought into line with
        // them by hand.
        if (body->shape != nullptr) body->shape->shape.UpdateWorldBounds();
    }

    if (scene != nullptr) {
        scene->models.Add(copy);
        scene->copies.Add(copy);
        scene->AddTimedInstance(
            copy, effects::Settings().BloodEnabled() ? kCopyLifeWithBlood : kCopyLife);
    }
    return copy;
}

bool Character::KillFragment(const MeshCapsule* capsule) {
    if (IsRemoved() || model == nullptr) return false;
    const SkeletonView skeleton = SkeletonView::Of(model->element);
    const int32_t cut = ModelView::Of(model->element).FragmentGroupOf(capsule);
    // Up to here nothing has changed, so false means the character is untouched and the caller can
    // treat the hit in another way.
    if (cut < 0) return false;

    ReleaseGameState();
    model->flags |= kModelDead;
    const Transform3d at = JointWorld(*model, capsule->joint);
    RunKillFragmentScript(*model, at);

    baseArray<int32_t> labels;
    const bool labelled = LabelFragmentPieces(skeleton, cut, labels);
    // Done before the copies are made, so that any motion it gives the bodies is carried over into
    // each piece.
    ApplyHitImpulse();
    baseArray<uint8_t> made;
    // Without labels or memory no pieces appear, but the character is still removed and the answer
    // is still true.
    if (labelled && made.Grow(labels.count) >= 0) {
        for (uint8_t& m : made) m = 0;
        for (int32_t i = 0; i < labels.count; ++i) {
            const int32_t label = labels[i];
            if (label == kNoFragmentLabel || made[label] != 0) continue;
            // Marked before the copy is tried, so a piece whose copy fails is not tried again for
            // its other groups. Labels 0, 0, none, 3, 3 give two copies, at i = 0 and i = 3, and
            // none for the cut group.
            made[label] = 1;
            ModelInstance* copy = CopyModelSnapshot();
            if (copy == nullptr) continue;
            if (copy->block != nullptr) CompactCapsules(*copy->block, labels, label);
            ShowOnlyPiece(*copy, skeleton, labels, label);
            copy->SyncFromPhysics();
            copy->UpdateQueryParts();
            ImpulseRecord push = {};
            at.translation.ToFloat(push.point);
            // Each piece draws its own level direction, with x and z between -1 and 1, while the
            // point of the push is the same cut for all of them.
            push.pushDirection = {RandomRange(-1.0f, 1.0f), 0.0f, RandomRange(-1.0f, 1.0f)};
            push.pushStrength = kFragmentPushStrength;
            push.joint = capsule->joint;
            copy->ApplyImpulse(push);
        }
    }
    labels.clear();
    made.clear();
    // Has to come last: the copies, the joint position and the capsule all depend on the model
    // until here.
    Remove();
    return true;
}

}  // namespace character
