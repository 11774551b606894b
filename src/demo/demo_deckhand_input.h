// The deckhand under the play input mode: the keyboard's keys reach it
// through a key table of its character class, whose named actions the
// bindings of its effect table ("[input]") name, and through the play
// mode's controller, which hands each device key to that table. The
// controller also makes the deckhand player-driven (`SetController`).
//
// Held keys (forward, back, run) hold their bindings' groups; a press of
// jump or fire queues the group of its command; the deckhand's state table
// turns them into walking, running and jumping.
#pragma once

#include <cstdint>

#include "character/commands.h"
#include "demo/demo_namespace.h"
#include "shell/input/key_table.h"
#include "shell/input/player_mode.h"

namespace character {
class Character;
}  // namespace character

namespace demo {

// The key table's actions and their keys (keyboard device codes): the
// actions of the game's key table (script\key.table) and "run".
struct DeckhandKey {
    const char* action;
    int32_t code;
};
extern const DeckhandKey kDeckhandKeys[];
extern const int32_t kDeckhandKeyCount;

// Each action's press and release go to the character's bindings.
class DeckhandKeys final : public shell::KeyTable {
public:
    DeckhandKeys();
    bool OnAction(int32_t slot, bool pressed) override;

    character::Character* character = nullptr;  // none: the keys do nothing
};

class DeckhandControl final : public shell::InputController, public character::CharacterController {
public:
    // Registers the key table under the class's key table id in the play
    // mode (which owns it from then on) and becomes the play mode's
    // controller. Before the package loads, so its bindings find the keys.
    explicit DeckhandControl(int32_t classKeyTable);
    ~DeckhandControl() override;
    DeckhandControl(const DeckhandControl&) = delete;
    DeckhandControl& operator=(const DeckhandControl&) = delete;

    // The deckhand takes its input from here from now on, and the play
    // mode becomes the current input mode.
    void Attach(character::Character& character);
    // The play mode's key table of the deckhand's class (owned by the mode).
    DeckhandKeys* Keys() const { return keys_; }

    // shell::InputController.
    bool WantsSystemCursor() override { return false; }
    bool OnDeviceKey(const shell::DeviceKeyEvent& event) override;

    // character::CharacterController: the demo's bindings carry no
    // modifier keys.
    bool AcceptsModifiers(uint32_t) override { return false; }

private:
    int32_t classKeyTable_;
    DeckhandKeys* keys_ = nullptr;
    character::Character* character_ = nullptr;
};

}  // namespace demo
