#include "demo/demo_deckhand_input.h"

#include "character/character.h"
#include "platform/input/input.h"
#include "shell/app/app_input.h"
#include "shell/input/input_system.h"

namespace demo {

namespace {

// Keyboard device codes the platform layer does not name.
constexpr int32_t kKeyS = 0x1F;
constexpr int32_t kKeyD = 0x20;
constexpr int32_t kKeyE = 0x12;

}  // namespace

const DeckhandKey kDeckhandKeys[] = {
    {"move_forward", int32_t(platform::kDikW)},
    {"move_back", kKeyS},
    {"turn_left", int32_t(platform::kDikA)},
    {"turn_right", kKeyD},
    {"jump", int32_t(platform::kDikSpace)},
    {"run", int32_t(platform::kDikLShift)},
    {"use", kKeyE},
    {"fire", int32_t(platform::kDikLControl)},
};
const int32_t kDeckhandKeyCount = int32_t(sizeof(kDeckhandKeys) / sizeof(kDeckhandKeys[0]));

DeckhandKeys::DeckhandKeys() : KeyTable(&shell::g_keyTableOwner) {
    for (int32_t i = 0; i < kDeckhandKeyCount; ++i) {
        slots[i].name = String::FromCString(kDeckhandKeys[i].action);
        slots[i].code[shell::kCodeDeviceKey1] = kDeckhandKeys[i].code;
    }
}

bool DeckhandKeys::OnAction(int32_t slot, bool pressed) {
    // A key of no action (slot -1) is not the deckhand's.
    if (slot < 0 || character == nullptr) return false;
    return character->OnControlInput(slot, pressed);
}

DeckhandControl::DeckhandControl(int32_t classKeyTable) : classKeyTable_(classKeyTable) {
    shell::PlayerMode& play = shell::EnsurePlayerMode();
    // A package loads once: a later deckhand shares the keys of the first.
    keys_ = dynamic_cast<DeckhandKeys*>(play.FindKeyTable(classKeyTable));
    if (keys_ == nullptr) {
        keys_ = new DeckhandKeys;
        play.AddKeyTable(classKeyTable, keys_);
    }
    play.controller = this;
}

DeckhandControl::~DeckhandControl() {
    if (character_ != nullptr) character_->SetController(nullptr);
    // The play mode owns the keys; when it is gone, so are they.
    if (shell::PlayerMode* play = shell::InputModes().player) {
        if (play->FindKeyTable(classKeyTable_) == keys_) keys_->character = nullptr;
        if (play->controller == this) play->controller = nullptr;
    }
}

void DeckhandControl::Attach(character::Character& character) {
    character_ = &character;
    keys_->character = &character;
    character.SetController(this);
    // Play input from now on: the keyboard's keys go to the play mode.
    shell::InputMode::MakeCurrent(shell::InputModes().player);
}

bool DeckhandControl::OnDeviceKey(const shell::DeviceKeyEvent& event) {
    if (keys_ == nullptr) return false;
    // Only the keys of its actions are the deckhand's.
    bool known = false;
    for (const shell::ActionSlot& slot : keys_->slots) {
        known = known || slot.code[shell::kCodeDeviceKey1] == event.code ||
                slot.code[shell::kCodeDeviceKey2] == event.code;
    }
    return known && keys_->OnDeviceKey(event);
}

}  // namespace demo
