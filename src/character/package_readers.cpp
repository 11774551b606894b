// The readers of the package's other tables. Each fills only its own
// members of the package.
#include "character/character_package.h"

#include "character/package_effect_table.h"
#include "script/table/table_node.h"
#include "shell/app/handler_registry.h"

namespace character {

void CharacterPackage::ReadEffectTable(const DataTable& table) {
    // Input formulas name the actions of the class's key table.
    keyTable = characterClass != nullptr ? FindClassKeyTable(characterClass->keyTable) : nullptr;
    ReadPackageEffectTable(*this, table.root);
}

}  // namespace character
