// The key table of the menus: thirteen menu actions with fixed default
// keys, gamepad polling, and translation into named menu actions for the
// user interface (through the menu mode that owns the table).
#pragma once

#include <cstdint>

#include "shell/input/key_table.h"
#include "shell/shell_namespace.h"

namespace shell {

constexpr int32_t kFirstMenuSlot = 40;
constexpr int32_t kMenuActionCount = 13;

// Stick and trigger thresholds: XInput's published dead zones (7849, 8689)
// and trigger threshold (30), exceeded.
constexpr int32_t kLeftStickThreshold = 7850;
constexpr int32_t kRightStickThreshold = 8690;
constexpr int32_t kTriggerThreshold = 31;

constexpr uint32_t kPadStart = 0x10;
constexpr uint32_t kPadLeftStickLeft = 0x10000;
constexpr uint32_t kPadLeftStickRight = 0x20000;
constexpr uint32_t kPadLeftStickUp = 0x40000;
constexpr uint32_t kPadLeftStickDown = 0x80000;
constexpr uint32_t kPadLeftTrigger = 0x100000;
constexpr uint32_t kPadRightTrigger = 0x200000;
constexpr uint32_t kPadRightStickLeft = 0x4000000;
constexpr uint32_t kPadRightStickRight = 0x8000000;
constexpr uint32_t kPadRightStickUp = 0x10000000;
constexpr uint32_t kPadRightStickDown = 0x20000000;

struct PadReading;

// The 32-bit pad state of one reading.
uint32_t PadStateOf(const PadReading& reading);

// The mode that owns menu key tables, as the tables see it. The menu mode
// holds its tables by value, so they reach it only through this.
class MenuTableOwner {
public:
    virtual ~MenuTableOwner() = default;
    // A named menu action; true when it was handled.
    virtual bool OnMenuAction(int32_t pad, TextRef action, bool pressed) = 0;
    // The pad bits that tables of their own read.
    virtual uint32_t ClaimedPads() const = 0;
    // While set, a pad's start button activates the pad instead of acting.
    virtual bool PlayersEnabled() const = 0;
    virtual void ActivatePad(int32_t pad) = 0;
};

class KeyTable_menu : public KeyTable {
public:
    explicit KeyTable_menu(MenuTableOwner* menu);

    bool OnAction(int32_t slot, bool pressed) override;
    void LoadDefaultKeys() override;
    void LoadDefaultPads() override;
    bool PollPad() override;

    // Names the menu actions' slots.
    void NameMenuActions();
    // 3, 2, 1 or 0 for the pad masks 8, 4, 2, 1; else -1.
    int32_t PadIndex() const;

    MenuTableOwner* menu;
};

}  // namespace shell
