/*
 * Carries a joint's motion to whatever follows it, through a counted link that holds a captured
 * frame and the motion since then. The base class gives neutral answers to queries, while a link
 * source passes them to its owning model. Once its owner is cleared, a source falls back to
 * neutral answers too.
 */
#include "model/link/object_link.h"

#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"

namespace model {

ObjectLink::ObjectLink() {
    local.SetScaledIdentity(1.0);
    parent.SetScaledIdentity(1.0);
}

ObjectLink::~ObjectLink() = default;

void ObjectLink::Reset() {}

bool ObjectLink::QueryBaseHeight(float&) const {
    return false;
}

float ObjectLink::TimeWeight() const {
    return 0.0f;
}

bool ObjectLink::IsOwner(const ModelInstance*) const {
    return false;
}

bool ObjectLink::TestFlags(uint32_t) const {
    return false;
}

// The last release deletes the link, so a caller must not touch it after giving up its reference.
void ObjectLink::ReleaseReference() {
    if (--references <= 0) delete this;
}

Transform3d ObjectLink::WorldFrame() const {
    Transform3d world = local;
    parent.ApplyTo(world);
    return world;
}

// With parent at identity, WorldFrame starts out equal to the joint's present frame.
void ModelBase::LinkSource::Reset() {
    if (owner == nullptr) return;
    if (const Transform3d* t = owner->JointTransform(joint)) local = *t;
    parent.SetScaledIdentity(1.0);
}

// Needs a handler and at least one part whose mesh has capsules; height is written only when the
// answer is true.
bool ModelBase::LinkSource::QueryBaseHeight(float& height) const {
    if (owner == nullptr || owner->handler == nullptr) return false;
    for (const ModelPart* part : owner->parts) {
        if (part == nullptr || part->mesh == nullptr || part->mesh->capsules.count == 0) continue;
        height = owner->handler->GetBaseHeight();
        return true;
    }
    return false;
}

float ModelBase::LinkSource::TimeWeight() const {
    return owner != nullptr ? owner->timeWeight : ObjectLink::TimeWeight();
}

bool ModelBase::LinkSource::IsOwner(const ModelInstance* model) const {
    return owner != nullptr && model == owner;
}

bool ModelBase::LinkSource::TestFlags(uint32_t mask) const {
    return owner != nullptr && owner->TestFlags(mask);
}

}  // namespace model
