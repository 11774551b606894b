// The character natives of jumps, melee and fire, items and the inventory.
#include <cmath>
#include <new>

#include "character/character_package.h"
#include "character/inventory.h"
#include "character/rules_link.h"
#include "character/script_character_support.h"
#include "character/weapon_state.h"
#include "model/instance/model_instance.h"
#include "model/script/model_script_types.h"
#include "script/vm/script_value_node.h"

namespace character {

namespace {

// Offers: insert_item's single item, Inventory's replacement.
constexpr uint32_t kOfferInserted = 512;
constexpr uint32_t kOfferInventory = 256;
// A cleared item leaves no pick-up behind.
constexpr uint32_t kItemCleared = 1;

// Null when the character has no game state. The natives below test the answer before they touch
// an item and treat null as an empty inventory or as nothing to do.
ItemList* ItemsOf(Character& c) {
    return c.gameState != nullptr ? c.gameState->Items() : nullptr;
}

String TextString(TextRef text) {
    return String(text.data, text.length);
}

// The index of the package's inventory option of that name; reports "bad
// option: " when there is none.
int32_t OptionIndex(NativeCall* call, Character& c, TextRef name) {
    // A character without a package, or a package without an inventory definition, ends like an
    // unknown name: the message is reported and the answer is -1.
    const InventoryDefinition* inventory = c.package != nullptr ? c.package->inventory : nullptr;
    if (inventory != nullptr)
        for (int32_t i = 0; i < inventory->optionIds.count; ++i)
            if (inventory->optionIds[i].Equals(name)) return i;
    Report(call, kMsgBadOption, name);
    return -1;
}

// The first carried weapon of the option; -1 when none.
int32_t FirstWeaponOf(const ItemList& items, int32_t option) {
    // Items of the option that carry no weapon state are passed over. Callers pass an index of 0
    // or more, because -1 would match weapons that are in no option.
    for (int32_t i = 0; i < items.Count(); ++i)
        if (items[i].option == option && items[i].weaponState != nullptr) return i;
    return -1;
}

// The body weapon of that name at the level the character owns; reports
// "missing weapon: " and answers false when there is none.
bool ChargeBodyWeapon(NativeCall* call, Character& c, TextRef name) {
    const WeaponDefinition* weapon = c.SelectWeaponLevel(c.FindWeapon(name, 0));
    if (weapon == nullptr) {
        Report(call, kMsgMissingWeapon, name);
        return false;
    }
    // Reached only with a definition in hand, so a name that is not found leaves the body weapon
    // as it was.
    c.SetBodyWeapon(*weapon);
    return true;
}

// Whether the character may fire now: a player-steered character, or one
// without a driver, asks its current weapon (an empty one clicks and
// forgets it was empty); an AI character asks its driver.
bool MayFire(Character& c) {
    // Both conditions must hold for the driver to decide. A player character that has a driver
    // still goes through its current weapon below.
    if ((c.characterFlags & kCharacterPlayer) == 0 && c.driver != nullptr)
        return c.driver->TryFire(true);
    WeaponState* weapon = c.state.autoFire.currentWeapon;
    if (weapon == nullptr || weapon->definition == nullptr) return false;
    if (Rules().TryFire(*weapon, c.gameState, c.state.autoFire.fireClock, true)) return true;
    // Looked at only after the rules have refused the shot, so a shot that goes off never clicks.
    if ((weapon->flags & kWeaponEmpty) != 0) {
        c.state.autoFire.link->PlayEmpty(c, *weapon->definition);
        // Clearing the flag ties one click to one setting of it. Left set, it would make each
        // later refusal click again, whatever the reason for that refusal.
        weapon->flags &= ~kWeaponEmpty;
    }
    return false;
}

int32_t ChargeFireFrom(NativeCall* call, WeaponModelPair pair) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // The order matters: Shoot runs only after MayFire agrees, and the script hears true only when
    // both do. Without a character the native gives no answer at all.
    AnswerBool(call, MayFire(*c) && c->Shoot(pair));
    return 0;
}

// Removes the first item of that name with the given flags set (after
// clearing the pick-up bits), then brings the inventory up to date.
void TakeOutItem(NativeCall* call, uint32_t flags) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return;
    ItemList* items = ItemsOf(*c);
    if (items == nullptr) return;
    const int32_t at = items->Find(TextArgument(call, 1));
    if (at < 0) return;
    // The reference points into the list's own array, so the flags must be written before
    // RemoveItem takes the item out. It must not be used after that call.
    InventoryItem& item = (*items)[at];
    // Both bits of kItemNoPickUp are cleared before the caller's are added. Flags of 0x701 become
    // 0x600 for DropItem, which passes 0, and 0x601 for ClearItem, which passes 1.
    item.flags = (item.flags & ~kItemNoPickUp) | flags;
    c->RemoveItem(at);
    c->UpdateInventory();
}

}  // namespace

// The command of the jump probe's answer: nothing ahead, a jump, a jump
// onto something low.
int32_t MatchJump(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t result = c->ProbeJump();
    // The probe's answer picks the command: 0 takes argument 1, 1 takes argument 2, 2 takes
    // argument 3. For example, a hit 0.6 ahead with the higher ray free gives 2 and runs argument
    // 3. An empty command runs nothing.
    if (result < 0 || result > 2) return 0;
    const TextRef command = TextArgument(call, 1 + result);
    if (command.length > 0) c->ExecuteCommand(command, nullptr, nullptr, nullptr);
    return 0;
}

// The side of the wall the wall probe found, without jitter; 0 without a
// wall.
int32_t MatchWallJump(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    Vector3f away = {0.0f, 0.0f, 0.0f};
    if (!c->ProbeWallJump(away)) {
        // The answer changes its type here: the number 0 without a wall, a text word with one. A
        // script can tell the two apart by that.
        AnswerNumber(call, 0.0f);
        return 0;
    }
    int32_t codes[kMaxDirectionCodes];
    const int32_t n = ReadDirectionCodes(call, 1, codes);
    AnswerText(call, MatchDirectionWord(codes, n, RootLocalDirection(*c, away), 0.0f));
    return 0;
}

// The result of the lookup is dropped: an unknown weapon is reported, and the script gets no
// answer either way.
int32_t ChargeMelee(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0))
        ChargeBodyWeapon(call, *c, TextArgument(call, 1));
    return 0;
}

int32_t BodyMelee(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || c->package == nullptr) return 0;
    // The weapon name is optional. When one is given it must be found, otherwise the mask is not
    // activated and the blow does not start.
    if (IsTextArgument(call, 2) && !ChargeBodyWeapon(call, *c, TextArgument(call, 2))) return 0;
    const TextRef name = TextArgument(call, 1);
    const JointMask* mask = c->package->FindGeometryMask(name);
    if (mask == nullptr) {
        Report(call, kMsgMissingMask, name);
        return 0;
    }
    c->activeBodyMask = mask;
    c->ActivateGeomMask(mask, false);
    return 0;
}

int32_t ChargeFire(NativeCall* call) {
    WeaponModelPair pair;
    // The type tag is tested before the cast, since the object pointer may stand for another kind
    // of script object. Without a model argument the pair keeps its defaults.
    if (call->argumentCount > 1 && call->arguments[1].type == kScriptModelType)
        pair.model = static_cast<ModelInstance*>(call->arguments[1].object);
    return ChargeFireFrom(call, pair);
}

int32_t ChargeFireFromLink(NativeCall* call) {
    WeaponModelPair pair;
    if (call->argumentCount > 1 && call->arguments[1].type == kScriptLinkType)
        pair.link = static_cast<ObjectLink*>(call->arguments[1].object);
    return ChargeFireFrom(call, pair);
}

int32_t InsertItem(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // Goes through UseItem as an offer of one, unlike InsertItemCount, which writes to the list
    // directly.
    InventoryOffer offer;
    offer.name = TextString(TextArgument(call, 1));
    offer.count = 1;
    c->UseItem(offer, kOfferInserted);
    return 0;
}

int32_t InsertItemCount(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    ItemList* items = ItemsOf(*c);
    if (items == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    int32_t at = items->Find(name);
    if (at < 0) {
        // An index is kept rather than a reference, because appending can move the array. When
        // memory runs out the native ends with the list unchanged.
        at = items->Append();
        if (at < 0) return 0;
        (*items)[at].name = TextString(name);
    }
    (*items)[at].count += NumberArgument(call, 2);
    // A freshly appended item has only a name and a count; this call resolves it against the
    // package and puts it in option order.
    c->UpdateInventory();
    return 0;
}

int32_t DropItem(NativeCall* call) {
    TakeOutItem(call, 0);
    return 0;
}

int32_t ClearItem(NativeCall* call) {
    TakeOutItem(call, kItemCleared);
    return 0;
}

// A bonus model the rules made is placed by the character; one that finds
// no place goes.
int32_t DropBonusModel(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr || call->argumentCount < 2 || call->arguments[1].type != kScriptModelType)
        return 0;
    auto* bonus = static_cast<ModelInstance*>(call->arguments[1].object);
    if (bonus == nullptr) return 0;
    const bool placed = c->PlaceDroppedBonus(bonus);
    // A bonus without a place is removed here, so the script must not go on using the model after
    // an answer of false.
    if (!placed) bonus->Remove();
    AnswerBool(call, placed);
    return 0;
}

int32_t DropBonuses(NativeCall* call) {
    if (Character* c = CharacterArgument(call, 0)) c->DropBonuses();
    return 0;
}

int32_t ItemCount(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const ItemList* items = ItemsOf(*c);
    AnswerNumber(call, items != nullptr ? items->CountOf(TextArgument(call, 1)) : 0.0f);
    return 0;
}

int32_t WeaponsCount(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const ItemList* items = ItemsOf(*c);
    const InventoryDefinition* inventory = c->package != nullptr ? c->package->inventory : nullptr;
    // Counts the options that hold a weapon, not the weapons: three weapons in options 0, 0 and 2
    // give 2.
    int32_t count = 0;
    if (items != nullptr && inventory != nullptr)
        for (int32_t option = 0; option < inventory->optionIds.count; ++option)
            if (FirstWeaponOf(*items, option) >= 0) ++count;
    AnswerNumber(call, float(count));
    return 0;
}

int32_t ItemOptionCount(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t option = OptionIndex(call, *c, TextArgument(call, 1));
    if (option < 0) return 0;
    const ItemList* items = ItemsOf(*c);
    // Answers 1 or 0 however many weapons the option holds. An unknown option is reported and gets
    // no answer.
    AnswerNumber(call, items != nullptr && FirstWeaponOf(*items, option) >= 0 ? 1.0f : 0.0f);
    return 0;
}

int32_t SelectRangeWeapon(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // The weapon is put away before the name is checked, so an unknown option, or one without a
    // kWeaponShell weapon, leaves the character with no current weapon.
    c->state.autoFire.SetWeapon(nullptr);
    const int32_t option = OptionIndex(call, *c, TextArgument(call, 1));
    if (option < 0) return 0;
    c->state.weaponOption = option;
    ItemList* items = ItemsOf(*c);
    if (items == nullptr) return 0;
    // The loop runs to the end of the list, so when several weapons of the option fit, the last
    // one stays selected.
    for (int32_t i = 0; i < items->Count(); ++i) {
        InventoryItem& item = (*items)[i];
        if (item.option != option || item.weaponState == nullptr) continue;
        const WeaponDefinition* weapon = item.weaponState->definition;
        if (weapon != nullptr && weapon->kind == kWeaponShell)
            c->state.autoFire.SetWeapon(item.weaponState);
    }
    return 0;
}

int32_t ReloadWeapon(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    if (WeaponState* weapon = c->state.autoFire.currentWeapon)
        Rules().Reload(*weapon, c->gameState);
    if (c->driver != nullptr) c->driver->CancelReload();
    return 0;
}

// The number is not used.
int32_t WriteBonus(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const TextRef name = TextArgument(call, 2);
    // The name is looked up before the game state is tested, so a bad name is reported even for a
    // character that has no game state.
    const int32_t bonus = Rules().FindBonus(name);
    if (bonus < 0) {
        Report(call, kMsgBadId, name);
        return 0;
    }
    if (c->gameState != nullptr) c->gameState->AddBonus(bonus);
    return 0;
}

int32_t WriteInventory(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    // The option is checked before anything is removed, so a misspelt name costs the character no
    // weapon.
    const int32_t option = OptionIndex(call, *c, TextArgument(call, 1));
    if (option < 0) return 0;
    if (ItemList* items = ItemsOf(*c))
        for (int32_t at = FirstWeaponOf(*items, option); at >= 0;
             at = FirstWeaponOf(*items, option))
            c->RemoveItem(at);
    InventoryOffer offer;
    offer.name = TextString(TextArgument(call, 2));
    // A missing count means 1. The number goes through SaturatedInteger because in C++ a plain
    // cast of a float outside the integer range is undefined.
    offer.count = IsNumberArgument(call, 3) ? SaturatedInteger(NumberArgument(call, 3)) : 1;
    c->UseItem(offer, kOfferInventory);
    return 0;
}

int32_t ResetInventory(NativeCall* call) {
    Character* c = CharacterArgument(call, 0);
    if (c == nullptr) return 0;
    const int32_t option = OptionIndex(call, *c, TextArgument(call, 1));
    if (option < 0) return 0;
    ItemList* items = ItemsOf(*c);
    if (items == nullptr) return 0;
    const int32_t at = FirstWeaponOf(*items, option);
    // Only the first weapon of the option goes, where WriteInventory empties the whole option. The
    // update below runs even when there was nothing to remove.
    if (at >= 0) c->RemoveItem(at);
    c->UpdateInventory();
    return 0;
}

}  // namespace character
