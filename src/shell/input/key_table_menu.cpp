/*
 * Turns key codes and gamepad readings into named menu actions for the menu that owns the table. A
 * fixed list supplies the names and default codes of the slots from 40 up. Each pad poll folds the
 * reading into one 32-bit state and passes on just the bits that differ from the state of the last
 * poll. OnAction then hands the slot's name to the owner, so names and codes have to be loaded
 * before the table is of use.
 */
#include "shell/input/key_table_menu.h"

#include <bit>

#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"

namespace shell {

namespace {

// One row per slot, in slot order. The second name is a fallback offered when the first is not
// handled, and kNoCode leaves that input unbound.
struct MenuAction {
    const char* name;
    const char* secondName;
    int32_t virtualKey;
    int32_t deviceKey;
    int32_t padBit;
    int32_t secondPadBit;
};

constexpr MenuAction kMenuActions[kMenuActionCount] = {
    {"lt", nullptr, 37, 203, 0x4, 0x10000},
    {"up", nullptr, 38, 200, 0x1, 0x40000},
    {"rt", nullptr, 39, 205, 0x8, 0x20000},
    {"dn", nullptr, 40, 208, 0x2, 0x80000},
    {"enter", nullptr, 13, 28, 0x1000, kNoCode},
    {"back", nullptr, 8, 14, 0x2000, kNoCode},
    {"escape", nullptr, 27, 1, 0x20, kNoCode},
    {"tab_next", nullptr, 9, 15, 0x200, kNoCode},
    {"tab_prev", nullptr, kNoCode, kNoCode, 0x100, kNoCode},
    {"tab_lt", "tab_prev", kNoCode, kNoCode, 0x4000000, kNoCode},
    {"tab_up", "tab_prev", kNoCode, kNoCode, 0x10000000, kNoCode},
    {"tab_rt", "tab_next", kNoCode, kNoCode, 0x8000000, kNoCode},
    {"tab_dn", "tab_next", kNoCode, kNoCode, 0x20000000, kNoCode},
};

// Slots 40 to 43: the arrows, which count as key navigation.
constexpr int32_t kArrowSlotEnd = kFirstMenuSlot + 4;

// Null for a slot outside 40 to 52, so callers must test the result.
const MenuAction* ActionOf(int32_t slot) {
    if (slot < kFirstMenuSlot || slot >= kFirstMenuSlot + kMenuActionCount) return nullptr;
    return &kMenuActions[slot - kFirstMenuSlot];
}

}  // namespace

// Sticks and triggers become bits beside the buttons, so they bind like buttons. The limits are
// inclusive: a left stick x of 7850 sets 0x20000, 7849 sets nothing. A diagonal sets two bits,
// while opposite directions exclude each other.
uint32_t PadStateOf(const PadReading& r) {
    uint32_t state = r.buttons;
    if (r.thumbLY >= kLeftStickThreshold) state |= kPadLeftStickUp;
    if (r.thumbLY <= -kLeftStickThreshold) state |= kPadLeftStickDown;
    if (r.thumbLX >= kLeftStickThreshold) state |= kPadLeftStickRight;
    if (r.thumbLX <= -kLeftStickThreshold) state |= kPadLeftStickLeft;
    if (r.thumbRY >= kRightStickThreshold) state |= kPadRightStickUp;
    if (r.thumbRY <= -kRightStickThreshold) state |= kPadRightStickDown;
    if (r.thumbRX >= kRightStickThreshold) state |= kPadRightStickRight;
    if (r.thumbRX <= -kRightStickThreshold) state |= kPadRightStickLeft;
    if (r.leftTrigger >= kTriggerThreshold) state |= kPadLeftTrigger;
    if (r.rightTrigger >= kTriggerThreshold) state |= kPadRightTrigger;
    return state;
}

KeyTable_menu::KeyTable_menu(MenuTableOwner* owningMenu)
    : KeyTable(&g_keyTableOwner), menu(owningMenu) {}

void KeyTable_menu::NameMenuActions() {
    for (int32_t i = 0; i < kMenuActionCount; ++i)
        slots[kFirstMenuSlot + i].name = String::FromCString(kMenuActions[i].name);
}

void KeyTable_menu::LoadDefaultKeys() {
    for (int32_t i = 0; i < kMenuActionCount; ++i) {
        ActionSlot& slot = slots[kFirstMenuSlot + i];
        slot.code[kCodeVirtualKey] = kMenuActions[i].virtualKey;
        slot.code[kCodeDeviceKey1] = kMenuActions[i].deviceKey;
    }
}

void KeyTable_menu::LoadDefaultPads() {
    for (int32_t i = 0; i < kMenuActionCount; ++i) {
        ActionSlot& slot = slots[kFirstMenuSlot + i];
        // The pad codes are bit values, not bit numbers, because PollPad passes the value to
        // OnPadBit.
        slot.code[kCodePadBit1] = kMenuActions[i].padBit;
        slot.code[kCodePadBit2] = kMenuActions[i].secondPadBit;
    }
}

int32_t KeyTable_menu::PadIndex() const {
    switch (padMask) {
        case 8:
            return 3;
        case 4:
            return 2;
        case 2:
            return 1;
        case 1:
            return 0;
        // The shared table has mask 0 and so reports -1, as does a mask of several pads.
        default:
            return -1;
    }
}

bool KeyTable_menu::OnAction(int32_t slot, bool pressed) {
    const bool valid = slot >= 0 && slot < kKeyTableSlots;
    const String name = valid ? slots[slot].name : String();
    const MenuAction* action = ActionOf(slot);
    if (padMask == 0 && slot >= kFirstMenuSlot && slot < kArrowSlotEnd)
        g_pointerState.keyNavigation = 1;
    if (menu == nullptr) return false;
    const int32_t pad = PadIndex();
    // The specific name goes first: slot 49 offers "tab_lt", and "tab_prev" follows just when that
    // was refused.
    if (menu->OnMenuAction(pad, name, pressed)) return true;
    if (action != nullptr && action->secondName != nullptr)
        return menu->OnMenuAction(pad, action->secondName, pressed);
    return false;
}

bool KeyTable_menu::PollPad() {
    uint32_t mask = padMask;
    if (mask == 0) {
        // The shared table reads the pads that have no table of their own: with pad 1 claimed the
        // mask is 0xF & ~0x2 = 0xD.
        mask = 0xF;
        if (menu != nullptr) mask &= ~menu->ClaimedPads();
    }
    // Every pad claimed by its own table: none is left to read.
    if (mask == 0) return false;
    PadReading reading;
    if (!g_inputSystem.ReadPad(&reading, mask)) return false;
    const uint32_t state = PadStateOf(reading);
    // While this is still its initial ~0, a button already held at the first reading gives no
    // press, and the unset bits arrive as releases.
    const uint32_t before = previousPadState;
    for (int32_t bit = 0; bit < 32; ++bit) {
        const uint32_t b = 1u << bit;
        const bool now = (state & b) != 0;
        if (now == ((before & b) != 0)) continue;
        if (menu != nullptr && menu->PlayersEnabled() && b == kPadStart) {
            if (now) menu->ActivatePad(reading.pad);
            // The release is swallowed as well, so no start event reaches the slots in this state.
            continue;
        }
        if (padMask == 0) g_pointerState.keyNavigation = 1;
        OnPadBit(static_cast<int32_t>(b), now);
    }
    previousPadState = state;
    return true;
}

}  // namespace shell
