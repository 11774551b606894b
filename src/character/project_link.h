// Where a joint of a character will stand after a while of an animation:
// the sampling behind the script's ProjectLink.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/transform3d.h"

namespace model {
class ClipJointSampler;
class ClipSequence;
class ModelInstance;
}  // namespace model

namespace character {

// Sets the sampler to the clip and phase of the sequence's slot that holds
// the time (the first or last slot with a clip outside them; a slot that
// does not repeat holds its ends); false when no slot has a clip.
bool SeekSequence(ClipJointSampler& sampler, const ClipSequence& sequence, double time);

// The joint's world transform at the later time of the sequence: its
// chain's top joint stands where the model's joint stands now, moved by the
// clip's own motion of that joint from now to later, and every joint below
// follows its clip transform at the later time. False for a joint outside
// the model or a sequence without clips.
bool ProjectJoint(ModelInstance& model, const ClipSequence& sequence, double now, double later,
                  int32_t joint, Transform3d& out);

}  // namespace character
