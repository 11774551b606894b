/*
 * Hands a character's model from animation to physics once its bodies are placed.
 * CharacterHandler::AfterBodiesPlaced marks the model as a ragdoll, wakes its bodies and captures
 * two nearby instants of the playing layer. AbsoluteCapturedPoses turns the captured
 * parent-relative transforms into absolute ones, and SetHandOverVelocities gives each body the
 * velocity found from its joint's two positions. The order matters, as positions can only be
 * subtracted once both are absolute.
 */
#include "character/ragdoll_handover.h"

#include <cmath>

#include "character/character.h"
#include "geometry/physics/model_body.h"
#include "geometry/physics/ode_world.h"
#include "model/instance/model_instance.h"

namespace character {

bool AbsoluteCapturedPoses(const PoseTransition& sample, const SkeletonEvaluator& skeleton,
                           baseArray<Transform3d>& first, baseArray<Transform3d>& second) {
    first.clear();
    second.clear();
    const int n = skeleton.JointCount();
    if (n == 0 || sample.entries.count != n) return false;
    if (first.Grow(n) < 0 || second.Grow(n) < 0) {
        first.clear();
        second.clear();
        return false;
    }
    // The binding keeps a parent below its children's indices only when the
    // skeleton says so; walk each chain from its root so every parent is
    // placed first.
    baseArray<uint8_t> placed;
    if (placed.Grow(n) < 0) {
        first.clear();
        second.clear();
        return false;
    }
    // Grow isn't relied on to clear the new entries, and the walk below reads these marks.
    for (uint8_t& p : placed) p = 0;
    baseArray<int32_t> chain;
    for (int j = 0; j < n; ++j) {
        chain.count = 0;
        // Climbs from the joint to the first placed ancestor or past the root. If joint 0 has
        // parent 2, a root, the chain is {0, 2}, and the loop below places 2, then 0. When j
        // reaches 2 it is already placed and the chain stays empty.
        for (int k = j; k >= 0 && placed[k] == 0; k = skeleton.Parent(k)) {
            if (chain.Add(k) < 0) return false;
            if (chain.count > n) break;  // the load check rules out cycles
        }
        for (int c = chain.count - 1; c >= 0; --c) {
            const int k = chain[c];
            first[k].FromFloat(sample.entries[k].from);
            second[k].FromFloat(sample.entries[k].to);
            const int parent = skeleton.Parent(k);
            if (parent >= 0 && !skeleton.IsDetached(k)) {
                // The parent must be absolute by now, as its transform is applied to the child in
                // place. A detached joint keeps its captured transform as its absolute one.
                first[parent].ApplyTo(first[k]);
                second[parent].ApplyTo(second[k]);
            }
            placed[k] = 1;
        }
    }
    return true;
}

// A joint going from x = 1.00 to 1.02 between the captures gets 2 units per second. The factor is
// tied to the capture step, so the two must change together.
Vector3f HandOverVelocity(const Transform3d& first, const Transform3d& second) {
    const float x0 = float(first.translation.x), y0 = float(first.translation.y),
                z0 = float(first.translation.z);
    const float x1 = float(second.translation.x), y1 = float(second.translation.y),
                z1 = float(second.translation.z);
    return {(x1 - x0) * kHandOverVelocityFactor, (y1 - y0) * kHandOverVelocityFactor,
            (z1 - z0) * kHandOverVelocityFactor};
}

void SetHandOverVelocities(const baseArray<geometry::ModelBody*>& bodies,
                           const baseArray<Transform3d>& first,
                           const baseArray<Transform3d>& second) {
    for (geometry::ModelBody* body : bodies) {
        if (body == nullptr || body->odeBody == nullptr) continue;
        // The joint index is checked against both poses, as it comes from the body and not from
        // the skeleton.
        if (body->joint < 0 || body->joint >= first.count || body->joint >= second.count) continue;
        const Vector3f v = HandOverVelocity(first[body->joint], second[body->joint]);
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
        geometry::SetBodyLinearVelocity(*body->odeBody, {v.x, v.y, v.z});
    }
}

void CharacterHandler::AfterBodiesPlaced() {
    ModelInstance* m = Model();
    if (m == nullptr || m->bodies.count == 0 || character == nullptr) return;
    // From here on Character::RootMotionEnabled answers false, so the animation no longer moves
    // the root against the physics.
    m->flags |= kModelRagdoll;
    CharacterAnimState& state = character->animState;
    // Zero stands for not started, so a repeated hand-over keeps the first time.
    if (state.ragdollStart == 0.0 && m->scene != nullptr)
        state.ragdollStart = m->scene->SceneTime();
    // The bodies go over to physics awake: none stays asleep from before.
    for (geometry::ModelBody* body : m->bodies) {
        if (body == nullptr || body->odeBody == nullptr) continue;
        body->frozen = 0;
        body->awake = 1;
    }
    CharacterAnim& anim = character->anim;
    ClipSequencePlayer* layer = nullptr;
    if (anim.layers[1] != nullptr && anim.layers[1]->IsReady())
        layer = anim.layers[1];
    else if (anim.layers[0] != nullptr && anim.layers[0]->IsReady())
        layer = anim.layers[0];
    // Without a ready layer there is no motion to measure; the bodies are awake already and keep
    // the velocity they have.
    if (layer == nullptr) return;
    PoseTransition sample(&anim);
    layer->CapturePose(sample, kHandOverStep);
    baseArray<Transform3d> first, second;
    if (!AbsoluteCapturedPoses(sample, anim, first, second)) return;
    SetHandOverVelocities(m->bodies, first, second);
}

}  // namespace character
