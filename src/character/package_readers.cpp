// The readers of the package's other tables. Each fills only its own
// members of the package; until a table's reader is written, its table
// adds nothing.
#include "character/character_package.h"

namespace character {

void CharacterPackage::ReadEffectTable(const DataTable&) {}

void CharacterPackage::ReadMatrixTable(const DataTable&) {}

void CharacterPackage::ReadControlTable(const DataTable&) {}

void CharacterPackage::ReadAnimationTable(const DataTable&) {}

void CharacterPackage::ReadDefinitions(TextRef, const baseArray<Path>&) {}

void CharacterPackage::ReadEventsTable(int32_t) {}

void CharacterPackage::ReadActionTable(const DataTable&, int32_t) {}

}  // namespace character
