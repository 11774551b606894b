// The package's ".effect.table": how a kind of character moves ("dynamics":
// body and jump parameters, movement flags), how player input reaches its
// state table ("input": bindings of key-table actions to commands) and what
// it can carry ("inventory": items, their options and stocks). Nothing in
// it is reported: rows, keys and values of other names are ignored.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"

namespace script {
struct TableNode;
}

namespace shell {
class KeyTable;
}

namespace character {

class CharacterPackage;
struct CharacterDynamics;
struct InventoryDefinition;

// The key table the play input mode keeps under id; null when there is no
// play mode or no table of that id.
KeyTable* FindClassKeyTable(int32_t id);

// Reads every "dynamics", "input" and "inventory" row of table (its root)
// into the package, in row order. The bindings use package.keyTable, which
// the caller has set from the character class's key-table id.
void ReadPackageEffectTable(CharacterPackage& package, const TableNode& table);

// One "dynamics" row; sets flag 8 (align to the floor) first.
void ReadDynamicsSection(CharacterDynamics& dynamics, const TableNode& row);
// One "input" row: each "option" entry with a command becomes a binding.
void ReadInputSection(CharacterPackage& package, const TableNode& row);
// One "inventory" row; the item names are hashed again at its end.
void ReadInventorySection(InventoryDefinition& inventory, const TableNode& row);

}  // namespace character
