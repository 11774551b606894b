// Fakes for the inventory and automatic-fire tests: rules that know a few
// weapons and item ids and fire while ammunition lasts, a game state that
// keeps an item list, and an automatic-fire link that records its sounds
// and shots.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/inventory.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "character/weapon_state.h"

namespace test_support {

// Stands in for the rules, the game state and the sound and shot side of automatic fire, so that
// tests can set the inputs and read back what was asked for. InventoryRules is the installed rules
// link for as long as it lives and answers lookups from the weapons and names a test has added.
// InventoryState lends out its item list through Items(). RecordingFireLink hands out FakeVoice
// objects that it keeps itself, so a test can look at them afterwards.
class InventoryRules : public character::RulesLink {
public:
    // The link that was set before is put back on destruction, so nested rules must be destroyed
    // in reverse order of creation.
    InventoryRules() { previous_ = character::SetRulesLink(this); }
    ~InventoryRules() override { character::SetRulesLink(previous_); }
    InventoryRules(const InventoryRules&) = delete;
    InventoryRules& operator=(const InventoryRules&) = delete;

    // A weapon the rules know by name.
    model::WeaponDefinition& AddWeapon(const std::string& name, int32_t kind) {
        auto weapon = std::make_unique<model::WeaponDefinition>();
        weapon->name = runtime::String::FromCString(name.c_str());
        weapon->kind = kind;
        // Taken before the move, since weapon is null afterwards. The definition lives on the
        // heap, so the reference stays good while other weapons are added; adding the same name
        // again destroys the old definition.
        model::WeaponDefinition& made = *weapon;
        weapons[name] = std::move(weapon);
        return made;
    }
    // Item ids are the order of the names.
    void AddItemName(const std::string& name) { itemNames.push_back(name); }

    const model::WeaponDefinition* LoadWeapon(runtime::TextRef name) override {
        return FindWeapon(name, 0);
    }
    runtime::TextRef WeaponName(const model::WeaponDefinition* weapon) override {
        return weapon != nullptr ? weapon->name.View() : runtime::TextRef();
    }
    const model::WeaponDefinition* FindWeapon(runtime::TextRef name, uint32_t) override {
        const auto found = weapons.find(std::string(name.data, size_t(name.length)));
        return found != weapons.end() ? found->second.get() : nullptr;
    }
    int32_t FindItemId(runtime::TextRef name) override {
        const std::string text(name.data != nullptr ? name.data : "", size_t(name.length));
        // Noted before the search, so names without an id count too; the tests read the number of
        // queries as the number of pick-up offers.
        itemIdQueries.push_back(text);
        for (size_t i = 0; i < itemNames.size(); ++i)
            if (itemNames[i] == text) return int32_t(i);
        return -1;
    }
    runtime::TextRef ItemName(int32_t id) override {
        // An id out of range gives an empty text; a good one points into itemNames, so the text
        // must not be kept across AddItemName.
        if (id < 0 || size_t(id) >= itemNames.size()) return runtime::TextRef();
        return runtime::TextRef(itemNames[size_t(id)].c_str());
    }
    // Fires while the ammunition lasts (below zero: without end), each shot
    // recorded.
    bool TryFire(character::WeaponState& state, character::CharacterGameState*, double time,
                 bool) override {
        // With ammunition 2, two calls record their times and return true, and the third sets
        // kWeaponEmpty and returns false without a record. A start of -1 never reaches zero,
        // because only positive counts go down.
        if (ammunition == 0) {
            state.flags |= character::kWeaponEmpty;
            return false;
        }
        if (ammunition > 0) --ammunition;
        shots.push_back(time);
        return true;
    }

    std::map<std::string, std::unique_ptr<model::WeaponDefinition>> weapons;
    std::vector<std::string> itemNames;
    std::vector<std::string> itemIdQueries;
    int32_t ammunition = -1;
    std::vector<double> shots;

private:
    character::RulesLink* previous_ = nullptr;
};

// A game state with an item list, health and two words.
class InventoryState : public character::CharacterGameState {
public:
    void Regenerate(double) override {}
    bool TakeItem(const character::InventoryOffer&, uint32_t) override { return false; }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    float Health() const override { return health; }
    character::ItemList* Items() override { return &items; }
    void SaveWords(float& h, uint32_t (&w)[2]) const override {
        h = health;
        w[0] = words[0];
        w[1] = words[1];
    }
    void RestoreWords(float h, const uint32_t (&w)[2]) override {
        health = h;
        words[0] = w[0];
        words[1] = w[1];
    }

    // Appends an item; its index.
    int32_t Add(const std::string& name, float count = 1.0f, uint32_t flags = 0) {
        const int32_t at = items.Append();
        items[at].name = runtime::String::FromCString(name.c_str());
        items[at].count = count;
        items[at].flags = flags;
        return at;
    }
    // Copies the names in list order, with null text as an empty string, so tests can compare
    // order and content at once.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int32_t i = 0; i < items.Count(); ++i) {
            const runtime::TextRef name = items[i].name.View();
            names.emplace_back(name.data != nullptr ? name.data : "", size_t(name.length));
        }
        return names;
    }

    character::ItemList items;
    float health = 1.0f;
    uint32_t words[2] = {0, 0};
};

// A looping voice that counts its calls.
class FakeVoice : public character::SoundSource {
public:
    void SetParams(const float (&)[6]) override { ++params; }
    bool IsPlaying() const override { return !stopped; }
    void StopAndRelease() override { stopped = true; }
    void AddReference() override { ++references; }
    void ReleaseReference() override { --references; }

    int32_t params = 0;
    // Starts at one, and reaching zero frees nothing: the fire link's voices list owns the object,
    // so the counters can be read after release.
    int32_t references = 1;
    bool stopped = false;
};

class RecordingFireLink : public character::AutoFireLink {
public:
    character::SoundSource* PlayLoop(character::Character&, const model::WeaponDefinition&,
                                     double seek) override {
        calls.push_back("loop");
        seeks.push_back(seek);
        // Held by pointer so that voices handed out earlier keep their address when the vector
        // grows.
        voices.push_back(std::make_unique<FakeVoice>());
        return voices.back().get();
    }
    void PlayEmpty(character::Character&, const model::WeaponDefinition&) override {
        calls.push_back("empty");
    }
    void Shoot(character::Character&) override { calls.push_back("shoot"); }

    std::vector<std::string> calls;
    std::vector<double> seeks;
    std::vector<std::unique_ptr<FakeVoice>> voices;
};

}  // namespace test_support
