// Animation requests: "walk, |0.3| -run:0.5 x2 @upper 0.25:step ..." and
// the events and phase alignment of the sequences they make.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/character_package.h"

namespace character {

// Adds, for every slot, the occurrences of its animation's event slots.
void ExpandEvents(const CharacterPackage& package, ClipSequence& sequence);
// Drops the sequence's events of key and adds them again from the event
// slots whose timed event is key.
void ReloadEventsOfKey(const CharacterPackage& package, ClipSequence& sequence, int32_t key);
// Continues the synchronised leading slots of a new sequence at the phase
// the player runs; the running clip, or 0 when nothing runs (-1: no clip).
int SyncPhase(const CharacterPackage& package, ClipSequence& sequence,
              const ClipSequencePlayer& player);

// -1 when none (or name is empty).
int FindAnimation(TextRef name, const baseArray<PackageAnimation>& table);
// "+name" gives mask 3, "-name" mask 5, a bare name 7.
int ParseAnimationReference(TextRef text, const baseArray<PackageAnimation>& table, uint32_t& mask);
const JointMask* FindJointMask(TextRef name, const baseArray<const JointMask*>& list);
int FindEventIndex(const ClipSequence& sequence, TextRef name);
// The options of an animation row: "|0.3|" sets the blend time, "x2" the
// speed factor.
void ParseAnimationOptions(TextRef text, PackageAnimation& animation);

}  // namespace character
