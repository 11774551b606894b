// A character's inventory at run time: the items of its game state, each
// with the weapon state of its weapon, resolved against the package's
// inventory definition and kept in option order by
// `Character::UpdateInventory`, and the record a save keeps of them.
//
// Stored form of the save record (little-endian, no header; the save
// system frames it):
//   int32 count, count x 16-byte SavedItem (handler_kinds.h),
//   float health, uint32 word, uint32 word
#pragma once

#include <cstdint>
#include <vector>

#include "character/character_namespace.h"
#include "character/handler_kinds.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/data_stream.h"

namespace character {

struct WeaponState;

// Item flags: no pick-up is left when the item goes; newly acquired;
// resolved against the package.
constexpr uint32_t kItemNoPickUp = 0x101;
constexpr uint32_t kItemAcquired = 0x200;
constexpr uint32_t kItemResolved = 0x400;

// The programs and the game-flow event the inventory runs, and the globals
// it sets for them.
constexpr char kSetInventoryProgram[] = "set_inventory";
constexpr char kAcquireInventory[] = "acquire_inventory";
constexpr char kOptionGlobal[] = "option";
constexpr char kItemGlobal[] = "item";
constexpr char kIdGlobalName[] = "id";

struct InventoryItem {
    uint32_t flags = 0;
    String name;
    float count = 0.0f;
    int32_t option = -1;                 // -1: in no option
    WeaponState* weaponState = nullptr;  // owned

    // Adds the other's count and takes its weapon state (freeing its own
    // when the other has one).
    void MergeFrom(InventoryItem& other);
};

// Frees the weapon state and the name.
void ReleaseArrayItem(InventoryItem& item);

// The game state's items, in order.
class ItemList {
public:
    ItemList() = default;
    ~ItemList() { Clear(); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    // Frees every item's weapon state and name, and the array.
    void Clear() { items.clear(); }
    // Adds one empty item; its index, -1 when memory runs out.
    int32_t Append();
    // Takes the item out of the list (its weapon state and name go with
    // it into out) and closes the gap.
    void Take(int32_t index, InventoryItem& out);
    // Frees the item and closes the gap.
    void Erase(int32_t index);
    // The first item of that name; -1 when none.
    int32_t Find(TextRef name) const;
    // The summed count of the items of that name.
    float CountOf(TextRef name) const;
    int32_t Count() const { return items.count; }
    InventoryItem& operator[](int32_t index) { return items[index]; }
    const InventoryItem& operator[](int32_t index) const { return items.data[index]; }

    baseArray<InventoryItem> items;
};

// Sorts the items by option index, ascending, by exchanging neighbours, so
// that equal items keep their order.
void SortItemsByOption(ItemList& list);

// What a save keeps of a character's inventory: one saved item per
// inventory item, the health and two further words of the game state.
struct InventorySaveRecord {
    std::vector<SavedItem> items;
    float health = 0.0f;
    uint32_t words[2] = {0, 0};

    bool Write(DataStream& stream) const;
    // Checks the count against the bytes left before anything is read: a
    // record that does not fit fails whole and leaves this one as it was.
    bool Read(DataStream& stream);
};

}  // namespace character
