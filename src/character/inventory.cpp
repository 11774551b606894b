/*
 * Keeps a character's items in a byte-moved array, writes them to a save record and reads them
 * back, and turns them into usable weapons. An item owns its weapon state, while the character
 * holds bare pointers to the states of its current and melee weapons, so those pointers are
 * cleared before a state is freed. UpdateInventory is the hub: after items are added or restored
 * it resolves them, settles levels and duplicates, picks weapons and then runs the scripts.
 * Restoring drops the resolved flag, so that same pass rebuilds the weapon states, which the save
 * does not hold.
 */
#include "character/inventory.h"

#include <cmath>
#include <cstring>
#include <new>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "model/instance/model_game_data.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

// Two empty texts match without memcmp, because an empty text may carry a null pointer.
bool SameText(TextRef a, TextRef b) {
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, size_t(a.length)) == 0);
}

// Stored sizes: the count word, and the health with its two words.
constexpr uint64_t kCountSize = 4;
constexpr uint64_t kWordsSize = 12;

// The globals are set only when the program exists, and before it runs, since the program gets its
// arguments through them. An empty option is not written, so that global keeps whatever it held
// before.
void RunWithGlobals(script::ScriptModule* module, TextRef program, TextRef option, TextRef item) {
    if (module == nullptr || !module->HasProgram(program)) return;
    if (option.length > 0) module->SetGlobalString(TextRef(kOptionGlobal), option);
    module->SetGlobalString(TextRef(kItemGlobal), item);
    module->RunProgram(program);
}

}  // namespace

// ---------------------------------------------------------------------------
// Items

void ReleaseArrayItem(InventoryItem& item) {
    // The pointer is nulled after the delete, so releasing the same item twice does not free its
    // weapon state twice.
    delete item.weaponState;
    item.weaponState = nullptr;
    item.name.Release();
}

// Adds the counts and moves the other item's weapon state over, replacing this one's. Nulling the
// source pointer leaves a single owner, so the caller can still release the other item. When the
// other item has no state, this item keeps its own.
void InventoryItem::MergeFrom(InventoryItem& other) {
    count += other.count;
    if (other.weaponState != nullptr) {
        delete weaponState;
        weaponState = other.weaponState;
        other.weaponState = nullptr;
    }
}

// The grown slot is raw memory, so the item is constructed in place. Growth may move the array:
// don't hold an item reference across this call. Weapon states are separate allocations and stay
// where they are. Returns -1 when the array can't grow.
int32_t ItemList::Append() {
    const int32_t at = items.Grow(1);
    if (at < 0) return -1;
    new (&items[at]) InventoryItem();
    return at;
}

// Moves an item out, passing ownership of its name and weapon state to the caller. What the output
// held is released first; a bad index leaves the output untouched. The vacated slot must not be
// released, because its bytes now belong to the output.
void ItemList::Take(int32_t index, InventoryItem& out) {
    if (index < 0 || index >= items.count) return;
    ReleaseArrayItem(out);
    // The item moves as bytes, as the array moves its items.
    memcpy(static_cast<void*>(&out), static_cast<const void*>(&items[index]), sizeof(out));
    // Closes the gap by shifting the tail down one place: taking index 1 of 4 items moves 4 - 1 -
    // 1 = 2 items.
    if (index + 1 < items.count)
        memmove(static_cast<void*>(&items[index]), static_cast<const void*>(&items[index + 1]),
                sizeof(InventoryItem) * size_t(items.count - index - 1));
    if (items.count == 1) {
        // Nothing left to release: the storage goes.
        MemFree(items.data);
        items.data = nullptr;
        items.count = 0;
        return;
    }
    --items.count;
}

void ItemList::Erase(int32_t index) {
    InventoryItem gone;
    Take(index, gone);
    ReleaseArrayItem(gone);
}

int32_t ItemList::Find(TextRef name) const {
    for (int32_t i = 0; i < items.count; ++i)
        if (SameText(items.data[i].name.View(), name)) return i;
    return -1;
}

// Adds up all items of the name, so separate entries of 1 and 2 give 3. An absent name gives 0.
float ItemList::CountOf(TextRef name) const {
    float sum = 0.0f;
    for (int32_t i = 0; i < items.count; ++i)
        if (SameText(items.data[i].name.View(), name)) sum += items.data[i].count;
    return sum;
}

void SortItemsByOption(ItemList& list) {
    // Neighbours change places only when strictly out of order, which
    // keeps equal items in order.
    InventoryItem* items = list.items.data;
    // An empty list starts the outer loop at -1, so the item pointer is never read. Options 2, 0,
    // 1 become 0, 1, 2 in the first pass; the second exchanges nothing and returns. Items without
    // an option (-1) end up in front.
    const int32_t n = list.items.count;
    for (int32_t end = n - 1; end > 0; --end) {
        bool exchanged = false;
        for (int32_t i = 0; i < end; ++i) {
            if (items[i].option <= items[i + 1].option) continue;
            alignas(InventoryItem) unsigned char held[sizeof(InventoryItem)];
            memcpy(held, static_cast<const void*>(&items[i]), sizeof(InventoryItem));
            memcpy(static_cast<void*>(&items[i]), static_cast<const void*>(&items[i + 1]),
                   sizeof(InventoryItem));
            memcpy(static_cast<void*>(&items[i + 1]), held, sizeof(InventoryItem));
            exchanged = true;
        }
        if (!exchanged) return;
    }
}

// ---------------------------------------------------------------------------
// Saved items and the save record

void SavedItem::Capture(const InventoryItem& item) {
    // The item is stored by its id in the game rules instead of its name, and its weapon state is
    // left out.
    itemId = Rules().FindItemId(item.name.View());
    count = item.count;
    flags = item.flags;
    option = item.option;
}

bool SavedItem::Restore(InventoryItem& out) const {
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected along
    // with negative counts.
    if (!(count >= 0.0f)) {
        LogLine(kLogError, "bad saved item: count below zero or not a number");
        return false;
    }
    // The overload for bonus items turns the id back into a name and fails for an unknown id. The
    // output is written only after that succeeds.
    BonusItem named;
    if (!Restore(named)) return false;
    out.name = named.name;
    out.count = count;
    // Resolved again against the package on the next update.
    out.flags = flags & ~kItemResolved;
    out.option = option;
    return true;
}

bool InventorySaveRecord::Write(DataStream& stream) const {
    // The layout is the item count, the items, the health and two words, in the order Read
    // expects. Two items take 4 + 2 x 16 + 12 = 48 bytes.
    if (!stream.WriteU32(uint32_t(items.size()))) return false;
    for (const SavedItem& item : items)
        if (!item.Write(stream)) return false;
    return WriteFloat(stream, health) && stream.WriteU32(words[0]) && stream.WriteU32(words[1]);
}

bool InventorySaveRecord::Read(DataStream& stream) {
    uint32_t count = 0;
    if (stream.Remaining() < kCountSize || !stream.ReadU32(&count)) return false;
    // The count comes from the file: the items and the three words must
    // fit in what is left.
    const uint64_t left = stream.Remaining();
    // The first test keeps the unsigned subtraction from wrapping. With 44 bytes left, (44 - 12) /
    // 16 allows 2 items. The check comes before the vector is sized, so a damaged count can't ask
    // for a huge allocation.
    if (left < kWordsSize || uint64_t(count) > (left - kWordsSize) / kSavedItemSize) {
        LogLine(kLogError, "bad inventory record: more items than bytes");
        return false;
    }
    // Everything is read into locals and handed over at the end, so a failed read leaves the
    // record as it was.
    std::vector<SavedItem> read(count);
    for (SavedItem& item : read)
        if (!item.Read(stream)) return false;
    float readHealth = 0.0f;
    uint32_t readWords[2] = {0, 0};
    if (!ReadFloat(stream, &readHealth) || !stream.ReadU32(&readWords[0]) ||
        !stream.ReadU32(&readWords[1]))
        return false;
    items.swap(read);
    health = readHealth;
    words[0] = readWords[0];
    words[1] = readWords[1];
    return true;
}

// ---------------------------------------------------------------------------
// The character's inventory

const WeaponDefinition* Character::SelectWeaponLevel(const WeaponDefinition* weapon) {
    // A weapon without levels is its own answer; null comes back as null.
    if (weapon == nullptr || weapon->levels == nullptr || weapon->levelCount <= 0) return weapon;
    ItemList* list = gameState != nullptr ? gameState->Items() : nullptr;
    // The number of upgrade items owned picks the level. With 4 levels, owning none gives level 0,
    // 2 gives level 2, and 3 or more gives level 3. The upper limit is compared as a float first,
    // so a huge count is never converted to an integer.
    const float owned = list != nullptr ? list->CountOf(weapon->upgradeItem.View()) : 0.0f;
    int32_t level = 0;
    if (owned >= float(weapon->levelCount - 1))
        level = weapon->levelCount - 1;
    else if (owned > 0.0f)
        level = int32_t(owned);
    const WeaponDefinition* chosen = weapon->levels[level];
    return chosen != nullptr ? chosen : weapon;
}

// Clears the character's pointers to this item's weapon state, matching by address. It has to run
// while the state still exists, before the item is released.
void Character::OnItemRemoved(InventoryItem& item) {
    if (item.weaponState == nullptr) return;
    if (item.weaponState == state.autoFire.currentWeapon) state.autoFire.SetWeapon(nullptr);
    if (item.weaponState == state.meleeItem) state.meleeItem = nullptr;
}

void Character::RemoveItem(int32_t index) {
    ItemList* list = gameState != nullptr ? gameState->Items() : nullptr;
    if (list == nullptr || index < 0 || index >= list->Count()) return;
    InventoryItem item;
    // From here the item is a local, so the list is already consistent while the weapon is unbound
    // and the pick-up is created.
    list->Take(index, item);
    // The weapon leaves the character: nothing pending, never fired.
    if (item.weaponState != nullptr) Rules().BindWeapon(*item.weaponState, nullptr);
    OnItemRemoved(item);
    if ((item.flags & kItemNoPickUp) == 0 && scene != nullptr) {
        if (ModelInstance* bonus = SpawnBonusModel(scene, item.name.View())) {
            if (IsBonusHandler(bonus->handler)) {
                BonusContents* contents = static_cast<BonusHandler*>(bonus->handler)->contents;
                if (contents != nullptr) {
                    // The pick-up takes over the name and the whole count, so a dropped stack of
                    // 30 is offered as 30.
                    contents->mainItem.name = item.name;
                    contents->mainItem.count = item.count;
                }
            }
            PlaceDroppedBonus(bonus);
        }
    }
    ReleaseArrayItem(item);
}

void Character::UpdateInventory() {
    // The steps build on each other: levels need the bound definitions of step 1, duplicates need
    // its options, and the weapon choices walk the sorted list. Without a game state or list
    // nothing happens.
    ItemList* list = gameState != nullptr ? gameState->Items() : nullptr;
    if (list == nullptr) return;
    const InventoryDefinition* inventory = package != nullptr ? package->inventory : nullptr;

    // 1. Resolve new items: option, weapon definition, weapon state.
    for (int32_t i = 0; i < list->Count(); ++i) {
        InventoryItem& item = (*list)[i];
        if ((item.flags & kItemResolved) != 0) continue;
        // Set before the lookups, so an item that is no weapon is not looked up again on each
        // update.
        item.flags |= kItemResolved;
        if (inventory != nullptr) {
            // The names and options are parallel arrays. An item the package does not list keeps
            // the option it has.
            const int32_t at = inventory->itemNames.Find(item.name.View());
            if (at >= 0 && at < inventory->itemOptions.count)
                item.option = inventory->itemOptions[at];
        }
        const WeaponDefinition* weapon = FindWeapon(item.name.View(), 0);
        if (weapon != nullptr) {
            if (item.weaponState == nullptr) item.weaponState = new (std::nothrow) WeaponState;
            if (item.weaponState != nullptr) Rules().BindWeapon(*item.weaponState, weapon);
        } else if (item.weaponState != nullptr) {
            // The name no longer gives a weapon, so the character's pointers are dropped before
            // the state is deleted.
            OnItemRemoved(item);
            delete item.weaponState;
            item.weaponState = nullptr;
        }
    }

    // 2. Every weapon at the level the character owns.
    for (int32_t i = 0; i < list->Count(); ++i) {
        WeaponState* weapon = (*list)[i].weaponState;
        if (weapon == nullptr || weapon->definition == nullptr ||
            weapon->definition->levels == nullptr)
            continue;
        // A weapon already at its level keeps its state.
        const WeaponDefinition* level = SelectWeaponLevel(weapon->definition);
        if (level != weapon->definition) Rules().BindWeapon(*weapon, level);
    }

    // 3. One item per option: an earlier duplicate goes as a pick-up.
    for (int32_t i = list->Count() - 1; i >= 0; --i) {
        const int32_t option = (*list)[i].option;
        // Items without an option never compete with each other.
        if (option == -1) continue;
        bool later = false;
        for (int32_t j = i + 1; j < list->Count() && !later; ++j)
            later = (*list)[j].option == option;
        // Walking from the end makes removal harmless to the loop: only items already looked at
        // shift down. Options 1, 2, 1 lose the first item and leave 2, 1, so the later item of an
        // option wins.
        if (later) RemoveItem(i);
    }
    SortItemsByOption(*list);

    // 4. A shell weapon of the current option becomes the current weapon.
    AutoFireState& fire = state.autoFire;
    fire.owner = this;
    if (fire.currentWeapon == nullptr) {
        for (int32_t i = list->Count() - 1; i >= 0; --i) {
            InventoryItem& item = (*list)[i];
            const WeaponState* weapon = item.weaponState;
            if (weapon == nullptr || weapon->definition == nullptr ||
                weapon->definition->kind != kWeaponShell)
                continue;
            // With no option chosen yet (-1) any shell weapon will do, and the backward walk over
            // the sorted list finds the highest option first. Otherwise only a weapon of the
            // chosen option is taken.
            if (state.weaponOption != -1 && item.option != state.weaponOption) continue;
            fire.SetWeapon(item.weaponState);
            state.weaponOption = item.option;
            break;
        }
    }

    // 5. The last melee weapon becomes the melee item.
    if (state.meleeItem == nullptr) {
        for (int32_t i = list->Count() - 1; i >= 0; --i) {
            WeaponState* weapon = (*list)[i].weaponState;
            if (weapon != nullptr && weapon->definition != nullptr &&
                weapon->definition->kind == kWeaponMelee) {
                state.meleeItem = weapon;
                break;
            }
        }
    }

    // 6. The script hears of the inventory.
    if (mainModule != nullptr && mainModule->HasProgram(TextRef(kSetInventoryProgram)))
        mainModule->RunProgram(TextRef(kSetInventoryProgram));

    // 7. And of every item newly acquired. The programs may change the
    // list: it is read again at every item.
    for (int32_t i = 0; gameState != nullptr && gameState->Items() == list && i < list->Count();
         ++i) {
        // The flag is cleared before any program runs, so an update started from one of them does
        // not announce the same item again.
        if (((*list)[i].flags & kItemAcquired) == 0) continue;
        (*list)[i].flags &= ~kItemAcquired;
        // Name and option are taken now, because a program may remove or shift the item before
        // they are used.
        const String name = (*list)[i].name;
        const int32_t option = (*list)[i].option;
        if ((characterFlags & kCharacterExternalControl) != 0 && scene != nullptr) {
            if (script::ProgramInstance* event =
                    scene->StartFlowEvent(TextRef(kAcquireInventory))) {
                if (script::ScriptElementSlot* id = event->FindVariable(TextRef(kIdGlobalName)))
                    event->SetString(id, name.View());
                event->Resume();
            }
        }
        // Stays empty when the item has no option or its option lies outside the package's list.
        TextRef optionName;
        if (option != -1 && inventory != nullptr && option >= 0 &&
            option < inventory->optionIds.count)
            optionName = inventory->optionIds[option].View();
        RunWithGlobals(mainModule, TextRef(kAcquireInventory), optionName, name.View());
        // A program may have removed the character; the remaining items are then not announced.
        if (IsRemoved()) return;
    }
}

// Items are appended, so the caller passes a record with an empty item list. Without a game state
// the record is left unchanged.
void Character::SaveInventory(InventorySaveRecord& record) {
    if (gameState == nullptr) return;
    if (const ItemList* list = gameState->Items()) {
        for (int32_t i = 0; i < list->Count(); ++i) {
            SavedItem saved;
            saved.Capture((*list)[i]);
            record.items.push_back(saved);
        }
    }
    gameState->SaveWords(record.health, record.words);
}

// False means the record could not be read, and the inventory is then untouched. Items that fail
// to restore are skipped and the result is still true. Without a game state the record's bytes are
// still consumed.
bool Character::RestoreInventory(DataStream& data, InventorySaveRecord& record) {
    if (!record.Read(data)) return false;
    if (gameState == nullptr) return true;
    if (ItemList* list = gameState->Items()) {
        // Must come before the list is cleared, or the current and melee weapons could point at
        // states whose items are gone.
        for (int32_t i = 0; i < list->Count(); ++i) OnItemRemoved((*list)[i]);
        list->Clear();
        for (const SavedItem& saved : record.items) {
            InventoryItem restored;
            if (!saved.Restore(restored)) {
                ReleaseArrayItem(restored);
                continue;
            }
            // Saved entries of one name are joined: counts 3 and 2 become one item of 5, with the
            // first entry's flags and option.
            const int32_t same = list->Find(restored.name.View());
            if (same >= 0) {
                (*list)[same].MergeFrom(restored);
                ReleaseArrayItem(restored);
                continue;
            }
            const int32_t at = list->Append();
            if (at < 0) {
                ReleaseArrayItem(restored);
                continue;
            }
            InventoryItem& slot = (*list)[at];
            slot.flags = restored.flags;
            slot.name = restored.name;
            slot.count = restored.count;
            slot.option = restored.option;
            ReleaseArrayItem(restored);
        }
    }
    gameState->RestoreWords(record.health, record.words);
    // Runs last, so the scripts it starts meet the full item list and the restored words.
    UpdateInventory();
    return true;
}

}  // namespace character
