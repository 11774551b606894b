/*
 * Answers the motion world's questions about one character by reading through the held Character
 * reference, so each call sees the current values. Queries that need a package return neutral
 * values while there is none: no flags, sphere index -1, zero step limits. GroundMaterial and
 * MotionDelta return references, so what the resolver writes lands directly in the character.
 * UpdateRootMotion and ApplyPendingKill then carry the outcome over to the pose and the model.
 */
#include "character/motion_link.h"

#include "character/character.h"
#include "character/character_package.h"
#include "model/instance/model_instance.h"

namespace character {

void* CharacterMotionLink::Model() {
    return character_.model;
}

void* CharacterMotionLink::FilterObject() {
    return &character_;
}

bool CharacterMotionLink::IsUsable() {
    return character_.model != nullptr && character_.model->IsUsable();
}

uint32_t CharacterMotionLink::PackageFlags() {
    return character_.package != nullptr ? character_.package->dynamics.flags : 0u;
}

int32_t CharacterMotionLink::GroundSphere() {
    return character_.package != nullptr ? character_.package->eyeSphere : -1;
}

int32_t CharacterMotionLink::RootSphere() {
    return character_.package != nullptr ? character_.package->secondSphere : -1;
}

float CharacterMotionLink::StepUpHeight() {
    return character_.package != nullptr ? character_.package->dynamics.maxAscend : 0.0f;
}

float CharacterMotionLink::StepDownDepth() {
    return character_.package != nullptr ? character_.package->dynamics.maxDescend : 0.0f;
}

int32_t& CharacterMotionLink::GroundMaterial() {
    return character_.groundMaterial;
}

int32_t CharacterMotionLink::PushRank() {
    return character_.pushRank;
}

double CharacterMotionLink::OrderingValue() {
    return character_.orderingValue;
}

Vector3f& CharacterMotionLink::MotionDelta() {
    return character_.motionDelta;
}

uint32_t CharacterMotionLink::CharacterFlags() {
    return character_.characterFlags;
}

bool CharacterMotionLink::IsSameParty(void* model) {
    return character_.IsSameParty(static_cast<const ModelInstance*>(model));
}

// Writes out only on success: a missing model, a negative joint or a joint without a transform
// leaves it as it was.
bool CharacterMotionLink::JointTransform(int32_t joint, Transform3d& out) {
    if (character_.model == nullptr || joint < 0) return false;
    const Transform3d* t = character_.model->JointTransform(joint);
    if (t == nullptr) return false;
    out = *t;
    return true;
}

void CharacterMotionLink::UpdateRootMotion() {
    character_.animState.rootStep = character_.motionDelta;
}

bool CharacterMotionLink::ApplyPendingKill() {
    if (!killPending) return false;
    // Cleared before the kill, so several KillDeferred calls give one true result, even when no
    // model is left.
    killPending = false;
    if (character_.model != nullptr) character_.model->Kill();
    return true;
}

}  // namespace character
