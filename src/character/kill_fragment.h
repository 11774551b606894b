// Kill fragments: a dismembering hit cuts a body at the fragment group of
// the struck capsule. The groups left form connected pieces through their
// neighbour lists; each piece is labelled with its lowest group, the cut
// group with -1.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "model/data/skeleton_view.h"
#include "runtime/base/base_array.h"

namespace character {

constexpr int32_t kNoFragmentLabel = -1;

// A physics copy of a killed character is made with these model flags: no
// idle action, and its attachment slots stay empty.
constexpr uint32_t kSnapshotCopyFlags = 0x01008000;
// How long a copy stays on the scene's timed list, with blood and without.
constexpr float kCopyLifeWithBlood = 2.0f;
constexpr float kCopyLife = 1.0f;
// Each piece of a cut body is pushed sideways this hard from the cut.
constexpr float kFragmentPushStrength = 10.0f;

// Every group reachable from group through neighbours whose label is
// neither -1 nor label takes label (depth first, on an explicit stack).
// A neighbour index that names no group joins nothing. False when memory
// runs out (the labels then stand as far as they got).
bool PropagateFragmentGroup(const SkeletonView& fragments, baseArray<int32_t>& labels,
                            int32_t group, int32_t label);

// One label per fragment group: label[i] = i, the cut group -1, then each
// group whose label is still its own propagates it in ascending order.
// False when cut names no group or memory runs out.
bool LabelFragmentPieces(const SkeletonView& fragments, int32_t cut, baseArray<int32_t>& labels);

}  // namespace character
