// The two flag words of a model instance. The first word's bits are shared
// with the step, the physics bodies, the render parts, the visibility tests
// and the character code; some bits have two names because two of those
// read them with different intent.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"

namespace model {

enum ModelFlag : uint32_t {
    kModelNotPlaced = 0x1,         // cleared by the first placement
    kModelPendingPlacement = 0x2,  // a character's placement is still to come
    kModelCharacterMark = 0x4,     // kept for the character code
    kModelHasBodies = 0x8,         // the physics bodies were created
    kModelTrackCell = 0x10,        // track the visibility cell of the reference point
    kModelHideAttached = 0x20,     // hide slot models with the model
    kModelPlaysClip = 0x40,        // the skeleton is advanced every step
    kModelFixedRoot = 0x80,        // the root stays where it was placed
    kModelStatic = 0x80,           // the same bit as read by the render state
    kModelPhysicsActive = 0x100,   // the bodies drive the joints
    kModelRagdoll = 0x200,         // a ragdoll holds the model
    kModelBodiesUnsynced = 0x400,  // bodies moved since their poses were read back
    kModelAlwaysVisible = 0x800,   // every part passes the per-view test
    kModelMoved = 0x1000,          // moved this step
    kModelForcedRefresh = 0x1000,  // the same bit as the character's refresh request
    kModelCulledCharacter = 0x2000,
    kModelBodiesOnPhysics = 0x4000,  // bodies only once physics is switched on
    kModelNoSlotFill = 0x8000,       // leave the attachment slots empty at initialisation
    kModelAllPartsVisible = 0x10000,
    kModelPerPartDetail = 0x20000,
    kModelHiddenWithOwner = 0x40000,
    kModelFrozen = 0x80000,
    kModelBoundsValid = 0x100000,
    kModelNoPartStates = 0x200000,  // skip part states and bodies at initialisation
    kModelNeverStepped = 0x400000,
    kModelIdle = 0x800000,     // a character with nothing to re-skin
    kModelNoIdle = 0x1000000,  // do not start the idle action at initialisation
    kModelDead = 0x10000000,
    kModelKillPending = 0x20000000,
    kModelRemovePending = 0x40000000,
    kModelRemoved = 0x80000000,
};

// Second word: any set bit hides the model from views.
enum ModelFlag2 : uint32_t {
    kModelHidden = 0x1,
    kModelNotPlacedMirror = 0x8,  // the culling pass copies the not-placed bit here
    kModelFollowedJointOff = 0x40,
    kModelHiddenByOther = 0x100,
    kModelHiddenByOther2 = 0x200,
};

// What a newly constructed model carries.
constexpr uint32_t kModelInitialFlags = kModelNotPlaced | kModelTrackCell | kModelFixedRoot;
static_assert(kModelInitialFlags == 0x91);

// Any of these makes a model unusable.
constexpr uint32_t kModelUnusableFlags =
    kModelRemoved | kModelRemovePending | kModelFrozen | kModelNotPlaced;
constexpr uint32_t kModelUnusableFlags2 = kModelHidden | kModelNotPlacedMirror |
                                          kModelFollowedJointOff | kModelHiddenByOther |
                                          kModelHiddenByOther2;

}  // namespace model
