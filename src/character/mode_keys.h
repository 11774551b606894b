// The keys of a mode's definition: the standard state names every mode
// declares, which movements and triggers the mode allows, its two action
// buttons, turning and braking, the camera set-up and how it takes hits.
#pragma once

#include "character/character_namespace.h"

namespace script {
struct TableNode;
}  // namespace script

namespace character {

class CharacterPackage;
struct StateCompileContext;

// Declares the standard names of the package's state-table form in the
// context's current mode, then reads the definition's keys into it.
void ReadModeKeys(CharacterPackage& package, const TableNode& definition,
                  StateCompileContext& context);

}  // namespace character
