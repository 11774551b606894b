// A character as the motion world sees it (geometry::MotionCharacter): its
// model, its package's sphere indices and step limits, the values the
// movement resolution reads and writes back, and the deferred kill. The
// link keeps what the character object has no member for: the push
// displacement of animated bodies, the climb budget of the frame, the
// ground-state flags and a pending kill.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/physics/motion_character.h"

namespace character {

class Character;

class CharacterMotionLink final : public MotionCharacter {
public:
    explicit CharacterMotionLink(Character& character) : character_(character) {}

    void* Model() override;
    // The character itself: the query filters' rules expect a Character.
    void* FilterObject() override;
    bool IsUsable() override;
    // The package's dynamics flags (kDynamicsSpecialFloor probes group 2).
    uint32_t PackageFlags() override;
    // The sphere that reports the ground (sphere flag 1) and the second
    // sphere (flag 2) as the root.
    int32_t GroundSphere() override;
    int32_t RootSphere() override;
    float StepUpHeight() override;
    float StepDownDepth() override;
    float& ClimbBudget() override { return climbBudget; }
    int32_t& GroundMaterial() override;
    int32_t PushRank() override;
    double OrderingValue() override;
    Vector3f& MotionDelta() override;
    Vector3f& PushDisplacement() override { return pushDisplacement; }
    uint32_t& GroundFlags() override { return groundFlags; }
    uint32_t CharacterFlags() override;
    bool IsSameParty(void* model) override;
    bool JointTransform(int32_t joint, Transform3d& out) override;
    // The root step the pose moves by becomes the resolved motion.
    void UpdateRootMotion() override;
    void KillDeferred() override { killPending = true; }

    // Kills the model when the resolution gave the character up; true when
    // it did.
    bool ApplyPendingKill();

    Vector3f pushDisplacement = {0.0f, 0.0f, 0.0f};
    float climbBudget = 0.0f;
    uint32_t groundFlags = kGroundMayStep;
    bool killPending = false;

private:
    Character& character_;
};

}  // namespace character
