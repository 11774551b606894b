// Reads arbitrary bytes as a character's saved inventory and restores it
// over an inventory the character already holds. A record that reads must
// lie inside the bytes; every restored item must be one the rules know,
// with a count of zero or more, one item per option; what is saved again
// must read back whole. A record that does not read leaves the inventory
// as it was.
#include <cstdint>
#include <cstring>
#include <new>

#include "character/character.h"
#include "character/character_package.h"
#include "character/inventory.h"
#include "character/rules_link.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/memory_stream.h"

using namespace character;

namespace {

// Unlike assert, the trap stays in builds that define NDEBUG, so a broken rule still stops the run
// as a crash.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

// A name's index is its item id in FindItemId and its row in the package's itemNames and
// itemOptions, so kOptions needs one entry per name, in the same order.
constexpr const char* kNames[] = {"pistol", "rifle", "ammo", "knife", "medkit"};
constexpr int32_t kNameCount = int32_t(sizeof(kNames) / sizeof(kNames[0]));
// Pistol and rifle share option 0; the knife is option 1.
constexpr int32_t kOptions[] = {0, 0, -1, 1, -1};

// The lengths are compared first, so memcmp stays inside both texts and a prefix such as "pist"
// does not match "pistol".
bool Same(TextRef a, const char* b) {
    return a.length == int32_t(strlen(b)) && memcmp(a.data, b, size_t(a.length)) == 0;
}

class FuzzRules : public RulesLink {
public:
    FuzzRules() {
        pistol.name = String::FromCString("pistol");
        pistol.kind = kWeaponShell;
        knife.name = String::FromCString("knife");
        knife.kind = kWeaponMelee;
    }
    const WeaponDefinition* LoadWeapon(TextRef name) override { return FindWeapon(name, 0); }
    TextRef WeaponName(const WeaponDefinition* weapon) override { return weapon->name.View(); }
    const WeaponDefinition* FindWeapon(TextRef name, uint32_t) override {
        // Both names give one definition, so a rifle looked up here comes back from WeaponName as
        // "pistol".
        if (Same(name, "pistol") || Same(name, "rifle")) return &pistol;
        if (Same(name, "knife")) return &knife;
        return nullptr;
    }
    // Gives 0 to 4, for example 3 for "knife", or -1 for a name outside the table.
    int32_t FindItemId(TextRef name) override {
        for (int32_t i = 0; i < kNameCount; ++i)
            if (Same(name, kNames[i])) return i;
        return -1;
    }
    TextRef ItemName(int32_t id) override {
        return id >= 0 && id < kNameCount ? TextRef(kNames[id]) : TextRef();
    }

    // FindWeapon hands out pointers to these members, so they hold only while this object lives.
    WeaponDefinition pistol;
    WeaponDefinition knife;
};

class State : public CharacterGameState {
public:
    void Regenerate(double) override {}
    bool TakeItem(const InventoryOffer&, uint32_t) override { return false; }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    ItemList* Items() override { return &items; }
    ItemList items;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetLogLineHook(&Quiet);
    FuzzRules rules;
    RulesLink* previous = SetRulesLink(&rules);
    {
        // The inner scope destroys the package while the rules link is still installed.
        CharacterPackage package;
        package.inventory = new (std::nothrow) InventoryDefinition;
        Check(package.inventory != nullptr);
        for (int32_t i = 0; i < kNameCount; ++i) {
            package.inventory->itemNames.Add(String::FromCString(kNames[i]));
            package.inventory->itemOptions.Add(kOptions[i]);
        }
        package.inventory->itemNames.UpdateHashes();
        auto* body = new ModelInstance;
        auto* c = new Character(&package, body);
        auto* state = new State;
        c->gameState = state;
        // The item held beforehand is what shows whether a refused record changed anything.
        const int32_t held = state->items.Append();
        Check(held >= 0);
        state->items[held].name = String::FromCString("ammo");
        state->items[held].count = 3.0f;
        c->UpdateInventory();

        MemoryStream in(const_cast<uint8_t*>(data), size);
        InventorySaveRecord record;
        if (!c->RestoreInventory(in, record)) {
            // Comparing floats exactly is fine here: 3 is stored as is and must come back
            // untouched.
            Check(state->items.Count() == 1 && state->items[0].count == 3.0f);
        } else {
            // Equality means the record used up the whole input; bytes left over after it are
            // allowed.
            Check(in.position <= size);
            // One mark per option, 0 and 1. If a pistol and a rifle were both restored with option
            // 0, the second would find its mark set and trap. Items with any other option, such as
            // ammo at -1, may repeat.
            bool options[2] = {false, false};
            for (int32_t i = 0; i < state->items.Count(); ++i) {
                const InventoryItem& item = state->items[i];
                Check(rules.FindItemId(item.name.View()) >= 0);
                // A NaN count fails this too, since comparing it with zero is false.
                Check(item.count >= 0.0f);
                Check((item.flags & kItemResolved) != 0);
                const int32_t option = item.option;
                if (option == 0 || option == 1) {
                    Check(!options[option]);
                    options[option] = true;
                }
            }
            InventorySaveRecord again;
            c->SaveInventory(again);
            Check(int32_t(again.items.size()) == state->items.Count());
            MemoryStream out;
            Check(again.Write(out));
            MemoryStream back(out.data, out.size);
            InventorySaveRecord read;
            // The position must land exactly on the end, so the reader takes neither less nor more
            // than Write produced. Only the number of items is compared, not their contents.
            Check(read.Read(back) && back.position == out.size &&
                  read.items.size() == again.items.size());
        }
        delete c;
        delete body;
    }
    // The rules object is local to this call, so the link must stop pointing at it before
    // returning.
    SetRulesLink(previous);
    SetLogLineHook(nullptr);
    return 0;
}
