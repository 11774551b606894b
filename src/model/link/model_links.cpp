// The link operations of a model instance: its link sources, the links
// inserted into its joints, the linked models it copies joints from, and
// the per-step cleaning pass.
#include <cstring>
#include <new>

#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

// Drops item i, keeping the order of the others.
template <typename T>
void RemoveAt(baseArray<T>& items, int32_t i) {
    // With 5 items and i = 1, the 3 items behind move down one place, and memmove is needed
    // because the ranges overlap. Items move as raw bytes and no reference is released, so callers
    // fetch the pointer they must release before the call.
    const int32_t after = items.count - i - 1;
    if (after > 0) memmove(&items.data[i], &items.data[i + 1], sizeof(T) * size_t(after));
    if (--items.count == 0) items.clear();
}

// A model that tests its flags through what it follows meets itself again
// when links run in a circle; the second visit answers false.
int32_t g_flagTestDepth = 0;
// Depth is counted and models are not marked: a circle is followed until 64 calls are nested, and
// the next model then tests only its own flags. A straight chain longer than that is cut off the
// same way.
constexpr int32_t kMaxFlagTestDepth = 64;

}  // namespace

// Null means that the joint does not exist, and the callers here use that as their range check.
const Transform3d* ModelInstance::JointTransform(int32_t joint) const {
    if (evaluator != nullptr && joint >= 0 && joint < evaluator->JointCount())
        return &evaluator->Joints()[joint];
    if (joint == 0 && (evaluator == nullptr || evaluator->JointCount() == 0)) return &placedRoot_;
    return nullptr;
}

// The list holds the reference added here; the caller gets a borrowed pointer and must add its own
// to keep it, as InsertLink does. Reset captures the joint's present frame, from which
// UpdateLinkSources later measures.
ModelBase::LinkSource* ModelInstance::NewLinkSource(int32_t joint) {
    if (JointTransform(joint) == nullptr) return nullptr;
    auto* source = new (std::nothrow) ModelBase::LinkSource(this, joint);
    if (source == nullptr) return nullptr;
    source->Reset();
    source->AddReference();
    if (linkSources.Add(source) < 0) {
        delete source;
        return nullptr;
    }
    return source;
}

ModelBase::LinkSource* ModelInstance::LinkSourceByName(TextRef name) {
    const int32_t joint = SkeletonView::Of(element).FindJoint(name);
    return joint == -1 ? nullptr : NewLinkSource(joint);
}

// Sets parent to the joint's motion since its frame was captured: the inverse of local, followed
// by the present frame. With pure translation, a joint captured at x = 2 and now at x = 3 gives a
// parent of +1, so a follower stored at x = 5 lands at 6 in FollowLinks.
void ModelInstance::UpdateLinkSources() {
    for (ModelBase::LinkSource* source : linkSources) {
        const Transform3d* now = JointTransform(source->joint);
        if (now == nullptr) continue;
        Transform3d parent;
        parent.SetInverse(source->local);
        now->ApplyTo(parent);
        source->parent = parent;
    }
    for (ModelInstance* held : slots)
        if (held != nullptr) held->flags |= kModelMoved;
}

// Joint 0 is the root; a model without joints keeps its root itself.
void ModelInstance::SetFollowedJoint(int32_t joint, const Transform3d& t) {
    if (evaluator == nullptr || evaluator->JointCount() == 0) {
        if (joint == 0) placedRoot_ = t;
        return;
    }
    if (joint == 0)
        evaluator->SetRootTransform(t);
    else
        evaluator->SetJointTransform(joint, t);
}

// Leaves one link per joint and stores the frame that FollowLinks will carry along with the link.
// When the add fails the new reference is given back, but the joint's earlier link is already
// gone.
bool ModelInstance::InsertLink(int32_t joint, ObjectLink* link, bool applyNow) {
    if (link == nullptr || JointTransform(joint) == nullptr) return false;
    // Counted first: the link may be the one the joint already follows.
    link->AddReference();
    RemoveInsertedLinks(joint);
    InsertedLink entry{link, {}, joint};
    // An unplaced model has no position worth keeping, so it takes the link's captured frame even
    // without applyNow. Otherwise the joint's present frame is stored, which keeps its offset from
    // the link.
    if (applyNow || (flags & kModelNotPlaced) != 0) {
        entry.transform = link->local;
        if (joint == 0) flags &= ~kModelNotPlaced;
        SetFollowedJoint(joint, entry.transform);
        if (evaluator != nullptr) evaluator->Step();
        RefreshPartGeometry();
    } else {
        entry.transform = *JointTransform(joint);
    }
    if (insertedLinks.Add(entry) < 0) {
        link->ReleaseReference();
        return false;
    }
    return true;
}

bool ModelInstance::InsertLinkAt(TextRef jointName, ObjectLink* link, bool applyNow) {
    const int32_t joint = SkeletonView::Of(element).FindJoint(jointName);
    return joint != -1 && InsertLink(joint, link, applyNow);
}

void ModelInstance::RemoveInsertedLinks(int32_t joint) {
    if (joint == 0 && evaluator != nullptr) evaluator->StepRoot();
    // Runs backwards so that closing a gap shifts only entries already seen. The entry leaves the
    // list before the release, which may delete the link.
    for (int32_t i = insertedLinks.count - 1; i >= 0; --i) {
        if (insertedLinks[i].joint != joint) continue;
        ObjectLink* link = insertedLinks[i].link;
        RemoveAt(insertedLinks, i);
        link->ReleaseReference();
    }
}

void ModelInstance::RemoveLinkSources(int32_t joint) {
    for (int32_t i = linkSources.count - 1; i >= 0; --i) {
        ModelBase::LinkSource* source = linkSources[i];
        if (source->joint != joint) continue;
        // A follower's own reference keeps the source alive after this; the mark lets the
        // follower's PurgeDetached drop it.
        source->broken = 1;
        RemoveAt(linkSources, i);
        source->ReleaseReference();
    }
}

// Cuts loose whatever follows the named joint, whereas BreakLinkTarget stops the joint itself from
// following.
void ModelInstance::BreakLinkSource(TextRef jointName) {
    const int32_t joint = SkeletonView::Of(element).FindJoint(jointName);
    if (joint != -1) RemoveLinkSources(joint);
}

void ModelInstance::BreakLinkTarget(TextRef jointName) {
    const int32_t joint = SkeletonView::Of(element).FindJoint(jointName);
    if (joint != -1) RemoveInsertedLinks(joint);
}

void ModelInstance::PurgeDetached() {
    for (int32_t i = insertedLinks.count - 1; i >= 0; --i) {
        ObjectLink* link = insertedLinks[i].link;
        if (link->broken == 0) continue;
        RemoveAt(insertedLinks, i);
        link->ReleaseReference();
    }
    for (int32_t i = linkSources.count - 1; i >= 0; --i) {
        ModelBase::LinkSource* source = linkSources[i];
        // A count of 1 is the list's own reference, so nobody follows the source any more.
        if (source->references != 1) continue;
        RemoveAt(linkSources, i);
        source->ReleaseReference();
    }
}

void ModelInstance::FollowLinks() {
    if ((flags & kModelPhysicsActive) != 0) return;
    for (const InsertedLink& entry : insertedLinks) {
        ObjectLink& link = *entry.link;
        // A follower can only lower the level on the shared link; the owner's Step writes its own
        // level back.
        if (evaluator != nullptr && link.detailLevel > evaluator->DetailLevel())
            link.detailLevel = evaluator->DetailLevel();
        // Works on a copy: parent holds the whole motion since capture, so storing the result in
        // the entry would add that motion again on the next call.
        Transform3d t = entry.transform;
        link.parent.ApplyTo(t);
        SetFollowedJoint(entry.joint, t);
    }
    for (const LinkedModel& linked : linkedModels) {
        const ModelInstance* from = linked.model;
        if (from == nullptr) continue;
        // A running action that leaves a joint to the pose under it keeps
        // that joint out of the copy, unless a clip poses it.
        const ActionInstance* action = from->action;
        const bool copyAll =
            action == nullptr || action->HasEnded() || (from->flags & kModelPlaysClip) != 0;
        // A firstJoint of 4 and a count of 3 copy joints 4, 5 and 6 onto 0, 1 and 2 here. This
        // runs after the inserted links, so the copy wins where both set a joint.
        for (int32_t i = 0; i < linked.count; ++i) {
            const int32_t joint = linked.firstJoint + i;
            const Transform3d* t = from->JointTransform(joint);
            if (t == nullptr || JointTransform(i) == nullptr) continue;
            // The action cannot be null here, since a null action makes copyAll true.
            if (!copyAll && !action->DrivesJoint(joint)) continue;
            SetFollowedJoint(i, *t);
        }
    }
    if (evaluator != nullptr) evaluator->Step();
}

bool ModelInstance::TestFlags(uint32_t mask) const {
    if ((flags & mask) != 0) return true;
    if (g_flagTestDepth >= kMaxFlagTestDepth) return false;
    ++g_flagTestDepth;
    bool found = false;
    // A hit ends the loops through found and not by returning, so the depth count is still taken
    // back below.
    for (int32_t i = 0; i < insertedLinks.count && !found; ++i)
        found = insertedLinks[i].link->TestFlags(mask);
    for (int32_t i = 0; i < linkedModels.count && !found; ++i)
        found = linkedModels[i].model != nullptr && linkedModels[i].model->TestFlags(mask);
    --g_flagTestDepth;
    return found;
}

// Looks one step away only; links of linked models are not searched.
bool ModelInstance::IsSelfOrLinked(const ModelInstance* model) const {
    if (model == this) return true;
    for (const InsertedLink& entry : insertedLinks)
        if (entry.link->IsOwner(model)) return true;
    for (const LinkedModel& linked : linkedModels)
        if (linked.model == model) return true;
    return false;
}

void ModelInstance::ReleaseLinkSources() {
    for (ModelBase::LinkSource* source : linkSources) {
        // Whoever still holds the source must not reach this model again.
        source->broken = 1;
        source->owner = nullptr;
        source->ReleaseReference();
    }
    linkSources.clear();
}

void ModelInstance::ReleaseInsertedLinks() {
    for (const InsertedLink& entry : insertedLinks) entry.link->ReleaseReference();
    insertedLinks.clear();
}

bool ModelInstance::QueryInsertedBaseHeight(float& height) const {
    // Asks just the entry added earliest, which stays in front because RemoveAt keeps the order.
    return insertedLinks.count > 0 && insertedLinks[0].link->QueryBaseHeight(height);
}

void ModelInstance::InsertSlotLink(ModelInstance* held, int32_t joint) {
    // The source must exist first, as it is the link that joint 0 of the held model follows. A
    // held model already placed keeps its offset from the joint.
    ModelBase::LinkSource* source = NewLinkSource(joint);
    if (held != nullptr && source != nullptr) held->InsertLink(0, source, false);
}

}  // namespace model
