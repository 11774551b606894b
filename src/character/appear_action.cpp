/*
 * Runs actions in which a subject, and perhaps a target, are lined up with a model that is
 * attached to the subject for the action. Create puts an action on the scene's pending list, and
 * StepPendingAppearActions tries to start it on each call until it succeeds or is dropped. Start
 * binds the held model and its link records, makes the characters run their links, works out the
 * placement, and attaches the action to both. Step later removes the alignment offset once the
 * motion has fully blended in. The action holds a reference to each character; Release gives one
 * back, and the last release deletes the action, so a caller must not touch it after a true
 * result.
 */
#include "character/appear_action.h"

#include <cmath>
#include <new>

#include "character/character.h"
#include "character/character_package.h"
#include "model/animation/pose_transition.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/block_bounds.h"

namespace character {

namespace {

bool Finite(const Transform3d& t) {
    const Vector3d* v[4] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ, &t.translation};
    for (const Vector3d* p : v)
        if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z)) return false;
    return true;
}

// The inverse of t; false when t has no usable inverse.
bool Invert(const Transform3d& t, Transform3d& out) {
    // Checked before and after: axes that pass the test below can still give an inverse too large
    // to be finite. On a false result out may already have been written.
    if (!Finite(t)) return false;
    Vector3d xy;
    xy.SetCross(t.axes.axisX, t.axes.axisY);
    // The triple product of the axes is their determinant. Flat or collapsed axes give a value
    // near 0 and are refused, and the negated comparison also refuses NaN.
    if (!(std::fabs(xy.Dot(t.axes.axisZ)) > 1e-12)) return false;
    out.SetInverse(t);
    return Finite(out);
}

// The held model's link record of a name, its slot list inside the block;
// null (logged when present but damaged) otherwise.
const AppearLink* FindLink(const ModelInstance* held, TextRef name) {
    // The element's block, not the instance copy: the copy is a header
    // whose arrays point into it.
    const ModelData* block =
        held != nullptr && held->element != nullptr ? held->element->block : nullptr;
    if (block == nullptr) return nullptr;
    // The result points into the model's block, so it is usable only as long as that block is.
    const AppearLink* link = SkeletonView::Of(block).FindNamedSlot(name);
    if (link == nullptr) return nullptr;
    if (!BlockBounds(block, block->size).CheckArray(link->clearSlots)) {
        TextBuilder line;
        line.SetFormat(TextRef("appear link %s: its slot list lies outside the model"));
        line.ArgText(name);
        LogLine(kLogError, line.Data() != nullptr ? line.Data() : "");
        return nullptr;
    }
    return link;
}

// Every attachment slot the link lists loses its model on that model.
void ClearSlots(ModelInstance* owner, const AppearLink& link) {
    // A target may have no model, in which case there is nothing to clear.
    if (owner == nullptr) return;
    for (uint32_t i = 0; i < link.clearSlots.count; ++i)
        if (ModelInstance* m = owner->DetachSlot(link.clearSlots[i])) m->Remove();
}

// Base axes turned about the vertical axis as `Character::TurnBy` turns a
// root: a positive heading turns Z towards -X.
void TurnAboutVertical(Transform3d& base, float heading) {
    // Only the axes are turned, so the base rotates on the spot and its translation stays. A
    // heading that is not finite would spoil every axis and is ignored.
    if (!std::isfinite(heading) || heading == 0.0f) return;
    Basis3d turn;
    turn.SetAxisAngle(-double(heading), 0.0, 1.0, 0.0);
    turn.RotateVector(base.axes.axisX);
    turn.RotateVector(base.axes.axisY);
    turn.RotateVector(base.axes.axisZ);
}

Vector3f ToVector3f(const Vector3d& v) {
    return {float(v.x), float(v.y), float(v.z)};
}

}  // namespace

Transform3d AppearLinkTransform(const AppearLink& link) {
    // Twelve floats: the X, Y and Z axes, then the translation.
    const float* t = link.transform;
    Transform3d out;
    out.axes.axisX = {t[0], t[1], t[2]};
    out.axes.axisY = {t[3], t[4], t[5]};
    out.axes.axisZ = {t[6], t[7], t[8]};
    out.translation = {t[9], t[10], t[11]};
    return out;
}

// Finds where the model must stand so that a link, carried along by it, lands on the chosen base:
// placement = base * inverse(link). With plain translations, a base at x = 10 and a link at x = 2
// put the model at x = 8. On failure placement is left unchanged.
bool AppearPlacement(int32_t subjectMode, int32_t targetMode, const Transform3d& subjectRoot,
                     const Transform3d& targetRoot, const Transform3d& subjectLink,
                     const Transform3d& targetLink, Transform3d& placement) {
    // The target is the base when the subject follows it, unless the target follows too; then the
    // subject's root is used.
    const bool c = subjectMode == kAppearFollowTarget && targetMode != kAppearFollowTarget;
    Transform3d base;
    const Transform3d* link = nullptr;
    if (targetMode == kAppearKeepDistance || c) {
        base = targetRoot;
        link = &targetLink;
    } else {
        base = subjectRoot;
        link = &subjectLink;
        if (subjectMode == kAppearFaceTarget || subjectMode == kAppearKeepDistance) {
            const Vector3d& s = subjectRoot.translation;
            const Vector3d& t = targetRoot.translation;
            // Subtracted in double before narrowing, so the direction stays exact enough far from
            // the origin.
            const Vector3f towards = {float(t.x - s.x), float(t.y - s.y), float(t.z - s.z)};
            TurnAboutVertical(
                base, Character::HeadingBetween(ToVector3f(subjectRoot.axes.axisZ), towards));
        }
        if (subjectMode == kAppearKeepDistance) {
            const Vector3d& s = subjectRoot.translation;
            const Vector3d& t = targetRoot.translation;
            const Vector3d& ls = subjectLink.translation;
            const Vector3d& lt = targetLink.translation;
            const double dx = s.x - t.x, dz = s.z - t.z;
            const double characters = std::sqrt(dx * dx + dz * dz);
            const double links =
                std::sqrt((ls.x - lt.x) * (ls.x - lt.x) + (ls.z - lt.z) * (ls.z - lt.z));
            if (characters > 0.0) {
                // Moves the base along the line between the characters until their ground distance
                // equals that of the links. With the subject at x = 5, the target at x = 1 and
                // links 2 apart, along is (2 - 4) / 4 = -0.5, so the base goes to x = 3.
                // Characters on the same spot give no direction, and then only the height is set.
                const double along = (links - characters) / characters;
                base.translation.x += dx * along;
                base.translation.z += dz * along;
            }
            // Leaves the base as far above or below the target as the subject's link is above or
            // below the target's.
            base.translation.y += (ls.y - lt.y) - (s.y - t.y);
        }
    }
    Transform3d inverse;
    if (!Invert(*link, inverse)) return false;
    // ApplyTo changes its argument, so the variable inverse holds the finished placement
    // afterwards.
    base.ApplyTo(inverse);
    placement = inverse;
    return true;
}

AppearAction* AppearAction::Create(Character* subject, Character* target,
                                   const CharacterAction* action) {
    // Only the target may be missing. A target equal to the subject is treated as none, so one
    // character never fills both roles.
    if (subject == nullptr || action == nullptr) return nullptr;
    auto* a = new (std::nothrow) AppearAction;
    if (a == nullptr) return nullptr;
    a->action = action;
    a->name = action->name;
    a->subject = subject;
    subject->AddReference();
    if (target != nullptr && target != subject) {
        a->target = target;
        target->AddReference();
    }
    a->scene = subject->scene;
    // When the list cannot grow, the scene is cleared so that LeavePendingList has nothing to
    // search. The action is still returned but is not on the list that starts it.
    if (a->scene != nullptr && a->scene->appearActions.Add(a) < 0) a->scene = nullptr;
    return a;
}

// The role, 0 for the subject and 1 for the target, is also the index into attached, releaseFlags
// and pendingFlags.
int32_t AppearAction::RoleOf(const Character& character) const {
    if (subject == &character) return 0;
    if (target == &character) return 1;
    return -1;
}

void AppearAction::RemoveHeldModel() {
    if (heldModel == nullptr) return;
    ModelInstance* held = heldModel;
    // The member is already null while Remove runs, and the flag is taken off before it. The
    // action's own reference keeps the model alive until the last line.
    heldModel = nullptr;
    held->flags &= ~kModelHeldByAction;
    held->Remove();
    held->ReleaseReference();
}

// Can be called again: an earlier held model goes first, and with it the links that point into its
// block. On success heldModel and subjectLink are set, and targetLink too when there is a target.
bool AppearAction::Bind() {
    RemoveHeldModel();
    subjectLink = targetLink = nullptr;
    ModelInstance* body = subject->model;
    if (body == nullptr) return false;
    ModelInstance* held = body->CreateAttachment(action->slot[0], action->slot[1]);
    if (held == nullptr) return false;
    // Taken at once, so the model outlives its removal from the body until the action lets go of
    // it.
    held->AddReference();
    held->flags |= kModelHeldByAction;
    heldModel = held;
    subjectLink = FindLink(held, name.View());
    if (target != nullptr) {
        // One model carries both records: the subject's under the action's name, the target's
        // under that name with the suffix added.
        String targetName = name;
        targetName.AppendText(TextRef(kTargetLinkSuffix));
        targetLink = FindLink(held, targetName.View());
    }
    if (subjectLink == nullptr || (target != nullptr && targetLink == nullptr)) {
        RemoveHeldModel();
        subjectLink = targetLink = nullptr;
        return false;
    }
    // Done only after both links are known, so a bind that fails for want of a link takes nothing
    // off the characters.
    ClearSlots(body, *subjectLink);
    if (target != nullptr) ClearSlots(target->model, *targetLink);
    return true;
}

// Needs a target. Queues the target's state group that bears the action's name and runs its links
// at once, so that the target is in the matching state before the alignment.
bool AppearAction::PrepareTarget() {
    const StateGroup* group = target->package != nullptr
                                  ? target->package->FindGroup(target->currentMode, name.View())
                                  : nullptr;
    if (group == nullptr) return false;
    if (!target->EnqueueCommand(group, nullptr, nullptr, nullptr)) return false;
    TransitionContext context;
    target->RunLinks(context);
    for (int32_t i = 0; i < target->state.commands.count; ++i) {
        // A command still in the queue was not taken up by the links. It is dropped, so that it
        // cannot take effect later without the action.
        if (target->state.commands[i].group != group) continue;
        target->DropCommand(group->bits);
        return false;
    }
    return target->model != nullptr && target->model->IsUsable();
}

void AppearAction::StartMotion(Character& character, const AppearLink& link) {
    // Becomes inverse(root) * placement * link: the spot the character has to reach, seen from
    // where its root is now.
    Transform3d goal = AppearLinkTransform(link);
    placement.ApplyTo(goal);
    Transform3d inverse;
    // A root without an inverse gives no offset; the character then plays its motion from where it
    // stands.
    if (!Invert(character.anim.RootTransform(), inverse)) return;
    inverse.ApplyTo(goal);
    ClipSequencePlayer& layer = character.anim.Layer(1);
    // A cross-fade is frozen first, so the offset acts on one slot.
    if (layer.SlotB() != nullptr) layer.TransitionToPose(0.0f);
    // Tested after the freeze above, since that can change what the layer plays.
    if (layer.Sequence().slots.count == 0) return;
    ClipSlot& slot = layer.Sequence().slots[0];
    slot.adjust = ToFloat(goal);
    slot.hasAdjust = 1;
    layer.SetTime(layer.Clock(), 0);
    const int32_t role = RoleOf(character);
    // Tells Step that this character's slot still carries an offset that has to be removed.
    if (role >= 0) pendingFlags[role] = 1;
    state = kAppearAligning;
}

// Needs the links set by Bind. The placement is settled first, because StartMotion measures both
// characters against it, and only roles that are not still get a motion.
bool AppearAction::Align() {
    const int32_t a = action->first.mode;
    const int32_t b = target != nullptr ? action->second.mode : kAppearStill;
    const Transform3d& subjectRoot = subject->anim.RootTransform();
    const Transform3d& targetRoot = target != nullptr ? target->anim.RootTransform() : subjectRoot;
    const Transform3d subjectLinkT = AppearLinkTransform(*subjectLink);
    const Transform3d targetLinkT =
        targetLink != nullptr ? AppearLinkTransform(*targetLink) : subjectLinkT;
    // Without a target its root and link are the subject's: the modes that
    // look at it then neither turn nor move the base.
    if (!AppearPlacement(a, b, subjectRoot, targetRoot, subjectLinkT, targetLinkT, placement))
        return false;
    if (a != kAppearStill) StartMotion(*subject, *subjectLink);
    if (b != kAppearStill) StartMotion(*target, *targetLink);
    return true;
}

bool AppearAction::Start() {
    // While the definition does not allow a start the action simply stays pending and is asked
    // again on the next step.
    if ((DefinitionFlags() & kAppearMayStart) == 0) return false;
    AppearAction* previous = nullptr;
    if (state == kAppearTakenOver) {
        // Taking over means carrying on from the action the subject is attached to now. Its target
        // is adopted as well, and the reference moves from the old target to the new one.
        previous = subject->appearAction;
        if (previous == nullptr || previous == this) return false;
        if (previous->target != target) {
            if (target != nullptr) target->ReleaseReference();
            target = previous->target;
            if (target != nullptr) target->AddReference();
        }
    }
    if (!Bind()) return false;
    if (target != nullptr && !PrepareTarget()) {
        RemoveHeldModel();
        return false;
    }
    TransitionContext context;
    context.appearAction = this;
    subject->RunLinks(context);
    // Running links can remove either character, so this is tested before either is used further.
    if (subject->IsRemoved() || (target != nullptr && target->IsRemoved())) {
        RemoveHeldModel();
        return false;
    }
    // The first word of the subject's state block: turns its links began
    // are not carried on, the action's motion places it.
    subject->state.turnFlags = 0;
    // The links may have released and freed the previous action. It is read only if the subject
    // still points to it. Its placement and state are then carried over, so the characters are not
    // aligned a second time.
    if (previous != nullptr && subject->appearAction == previous) {
        placement = previous->placement;
        state = previous->state;
        previous->RemoveHeldModel();
    } else if (!Align()) {
        // A link transform without an inverse: the action stays pending.
        RemoveHeldModel();
        return false;
    }
    PlaceHeldModel();
    // For a takeover this also releases the subject from the previous action, so everything needed
    // from that one must have been copied before.
    Attach(*subject, 0);
    if (target != nullptr) {
        Attach(*target, 1);
        subject->MergeGroup(target);
    }
    return true;
}

// The held model goes to the placement, in float as a model keeps it, and
// plays its first action.
void AppearAction::PlaceHeldModel() {
    Transform34f single;
    single.FromDouble(placement);
    Transform3d placed;
    placed.FromFloat(single);
    if (heldModel->handler != nullptr)
        heldModel->handler->SetTransform(placed, false);
    else
        heldModel->SetTransform(placed, false);
    heldModel->PlayAction(0, 0);
}

// Unlike Start, this sets the subject's root directly instead of blending towards it, and takes
// the action off the pending list itself.
bool AppearAction::StartAligned() {
    if (!Bind()) return false;
    // The goal: the link's own values, or the action's alignment transform
    // when the subject moves.
    Transform3d goal = AppearLinkTransform(*subjectLink);
    // With the link as the goal the subject ends where it stands. With another goal it moves: for
    // translations along one axis, a root at 10, a goal at 3 and a link at 1 put the model at 7
    // and the new root at 8.
    if (action->first.mode != kAppearStill) goal.FromFloat(action->first.end);
    Transform3d inverse;
    if (!Invert(goal, inverse)) {
        RemoveHeldModel();
        return false;
    }
    // The held model is placed so that the goal sits on the subject's root;
    // the subject's new root is then where the link lands.
    placement = subject->anim.RootTransform();
    placement.ApplyTo(inverse);
    // Until here placement only held the subject's root; now it is root * inverse(goal), which the
    // new root below is built on.
    placement = inverse;
    Transform3d root = AppearLinkTransform(*subjectLink);
    placement.ApplyTo(root);
    subject->anim.SetRootTransform(root);
    subject->anim.ClearOverrides();
    PlaceHeldModel();
    // Placed: a placement from now on sets the transform as it stands.
    subject->state.noAlignment = 1;
    subject->animState.flags |= kAnimAppearPlaced;
    Attach(*subject, 0);
    LeavePendingList();
    return true;
}

void AppearAction::Step(Character& character) {
    const int32_t role = RoleOf(character);
    if (role < 0 || pendingFlags[role] == 0) return;
    ClipSequencePlayer& layer = character.anim.Layer(1);
    // The offset may go only when layer 1 has full weight and no cross-fade is running. Until then
    // the flag stays set and the next step looks again.
    if (character.anim.BlendFactor(1) != 1.0f || layer.SlotB() != nullptr) return;
    if (layer.Sequence().slots.count > 0) layer.Sequence().slots[0].hasAdjust = 0;
    pendingFlags[role] = 0;
}

// A character has at most one attached action, so another one is released first. That may free the
// other action; this action's own reference keeps the character in place meanwhile.
void AppearAction::Attach(Character& character, int32_t role) {
    if (role != RoleOf(character)) return;
    if (character.appearAction != nullptr && character.appearAction != this)
        character.appearAction->Release(character);
    character.appearAction = this;
    attached[role] = 1;
}

// Returns true when this was the last character and the action has been deleted.
bool AppearAction::Release(Character& character) {
    const int32_t role = RoleOf(character);
    if (role < 0) return false;
    if (attached[role] != 0) character.RemoveFromGroup(&character);
    // The link lies in the held model's block, so it has to be read before FreeIfUnused lets go of
    // that model.
    if (const AppearLink* link = Link(role)) RemoveLinkModels(link->clearSlots);
    if (character.appearAction == this) character.appearAction = nullptr;
    (role == 0 ? subject : target) = nullptr;
    attached[role] = releaseFlags[role] = pendingFlags[role] = 0;
    if (heldModel != nullptr) heldModel->flags &= ~kModelHeldByAction;
    // Comes after the last use of the character, since this may be the reference that kept it
    // alive.
    character.ReleaseReference();
    return FreeIfUnused();
}

// Does nothing while either role is still filled. Otherwise it deletes the object, and no member
// may be used afterwards.
bool AppearAction::FreeIfUnused() {
    if (subject != nullptr || target != nullptr) return false;
    for (int32_t slot = 0; slot < createdModels.count; ++slot)
        if (ModelInstance* m = createdModels[slot]) {
            createdModels[slot] = nullptr;
            m->Remove();
            m->ReleaseReference();
        }
    createdModels.clear();
    if (heldModel != nullptr) {
        // Unlike the created models above, the held model is not removed here; the action just
        // gives up its flag and its reference.
        heldModel->flags &= ~kModelHeldByAction;
        heldModel->ReleaseReference();
        heldModel = nullptr;
    }
    // Must come before the delete, or the scene's list would keep a pointer to freed memory.
    LeavePendingList();
    name.Release();
    delete this;
    return true;
}

void AppearAction::LeavePendingList() {
    if (scene == nullptr) return;
    baseArray<AppearAction*>& list = scene->appearActions;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list[i] != this) continue;
        // Closes the gap by shifting, so the remaining actions keep their order. The cleared scene
        // below makes a second call do nothing.
        for (int32_t k = i + 1; k < list.count; ++k) list[k - 1] = list[k];
        --list.count;
        break;
    }
    scene = nullptr;
}

void AppearAction::ReleaseOnTransition(Character& character) {
    const int32_t role = RoleOf(character);
    // May delete the action, so the caller must not use it afterwards without knowing that it
    // survived.
    if (role >= 0 && releaseFlags[role] != 0) Release(character);
}

bool AppearAction::SetReleaseFlag(const void* modelOrCharacter, bool value) {
    for (int32_t role = 0; role < 2; ++role) {
        const Character* c = Member(role);
        // The pointer is only compared, as an address, against each character and its model, so
        // either kind can be passed.
        if (c == nullptr || (c != modelOrCharacter && c->model != modelOrCharacter)) continue;
        releaseFlags[role] = value ? 1 : 0;
        return true;
    }
    return false;
}

void AppearAction::ReleaseAll() {
    // The list copies both pointers up front, because Release clears the members. A true result
    // means the action is gone, so the loop must leave at once.
    for (Character* c : {subject, target})
        if (c != nullptr && Release(*c)) return;
    // Covers an action that holds no character, for which the loop above releases nothing.
    FreeIfUnused();
}

// Entries of createdModels are indexed by the held model's slot number, so unused slots stay null.
// A slot that already has a model keeps it, which makes repeated calls and duplicate entries
// harmless.
void AppearAction::CreateLinkModels(const RelArray<int32_t>& slots) {
    if (heldModel == nullptr) return;
    for (uint32_t i = 0; i < slots.count; ++i) {
        const int32_t slot = slots[i];
        if (slot < 0 || slot >= heldModel->slots.count) continue;
        if (slot >= createdModels.count) {
            const int32_t old = createdModels.count;
            // Slot 5 with 2 entries present grows the array by 4, and entries 2 to 5 start as
            // null. If it cannot grow, the remaining slots are skipped too.
            if (createdModels.Grow(slot + 1 - old) < 0) return;
            for (int32_t k = old; k < createdModels.count; ++k) createdModels[k] = nullptr;
        }
        if (createdModels[slot] != nullptr) continue;
        ModelInstance* m = heldModel->CreateFromSlot(slot, kLinkModelFlags);
        if (m == nullptr) continue;
        m->AddReference();
        createdModels[slot] = m;
    }
}

// Gives back the reference taken in CreateLinkModels. The array keeps its size, since the position
// of an entry is its slot number.
void AppearAction::RemoveLinkModels(const RelArray<int32_t>& slots) {
    for (uint32_t i = 0; i < slots.count; ++i) {
        const int32_t slot = slots[i];
        if (slot < 0 || slot >= createdModels.count || createdModels[slot] == nullptr) continue;
        ModelInstance* m = createdModels[slot];
        createdModels[slot] = nullptr;
        m->Remove();
        m->ReleaseReference();
    }
}

// Uses the placement as it stands, so it makes sense only once Align, a takeover or StartAligned
// has set it.
bool AppearAction::PlaceAtLink(Character& character, const AppearLink& link) {
    Transform3d at = AppearLinkTransform(link);
    placement.ApplyTo(at);
    return character.SetPlacement(at, false);
}

void Character::StepAppearAction() {
    if (appearAction != nullptr) appearAction->Step(*this);
}

void StepPendingAppearActions(model::ModelScene& scene) {
    // Starting runs links, which may make or end other actions: work on a
    // copy and skip what has left the list since.
    baseArray<AppearAction*> pending;
    // If the copy cannot be made, nothing is started and the list stays as it is for the next
    // call.
    if (scene.appearActions.count == 0 ||
        pending.AddRange(scene.appearActions.count, scene.appearActions.data) < 0)
        return;
    // Compares pointers without following them, so an action freed since the copy was made is not
    // read.
    const auto listed = [&scene](const AppearAction* a) {
        for (const AppearAction* p : scene.appearActions)
            if (p == a) return true;
        return false;
    };
    for (AppearAction* a : pending) {
        if (!listed(a)) continue;
        if ((a->DefinitionFlags() & kAppearDropBits) != 0) {
            a->ReleaseAll();
            continue;
        }
        // An action that could not start stays on the list and gets another try on the next call.
        if (!a->Start()) continue;
        a->LeavePendingList();
        if (a->target == nullptr) continue;
        // The subject goes before its target in the order the frame drives them.
        baseArray<Character*>& list = scene.characters;
        int32_t s = -1, t = -1;
        for (int32_t i = 0; i < list.count; ++i) {
            if (list[i] == a->subject) s = i;
            if (list[i] == a->target) t = i;
        }
        if (s < 0 || t < 0 || s < t) continue;
        Character* subject = list[s];
        // Moves the subject to the target's place and everything between one place back: target,
        // A, subject becomes subject, target, A. The order of the others does not change.
        for (int32_t i = s; i > t; --i) list[i] = list[i - 1];
        list[t] = subject;
    }
    pending.clear();
}

void DropPendingAppearActions(model::ModelScene& scene) {
    while (scene.appearActions.count > 0) {
        AppearAction* a = scene.appearActions[0];
        // May free the action, so afterwards the pointer is only compared until the list shows
        // that it is still there.
        a->ReleaseAll();
        // ReleaseAll took it off the list; a list entry it could not
        // free is dropped here so the loop ends.
        if (scene.appearActions.count > 0 && scene.appearActions[0] == a) a->LeavePendingList();
    }
    scene.appearActions.clear();
}

// Ends every pending action of the scene in which the character has a role, and then the one it is
// attached to.
void CancelAppearActions(Character& character) {
    if (character.scene != nullptr) {
        baseArray<AppearAction*>& list = character.scene->appearActions;
        for (int32_t i = 0; i < list.count;) {
            AppearAction* a = list[i];
            if (a->RoleOf(character) < 0) {
                ++i;
                continue;
            }
            // The index is not advanced here, because the next action slides into this place once
            // this one has left the list.
            a->ReleaseAll();
            if (i < list.count && list[i] == a) a->LeavePendingList();
        }
    }
    // A started action has left the pending list and is reached only through the character. Only
    // this character is released from it, so the other one stays attached.
    if (character.appearAction != nullptr) character.appearAction->Release(character);
}

}  // namespace character
