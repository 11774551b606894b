// The input mode of menus and screens: events become named menu actions for
// the user interface; each activated gamepad gets a key table of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/counted_string.h"
#include "shell/input/input_mode.h"
#include "shell/input/key_table_menu.h"
#include "shell/shell_namespace.h"

namespace shell {

// Pointer hold states.
constexpr int32_t kPointerFlows = 1;
constexpr int32_t kPointerHeld = 2;
// A hold keeps pointer events back for this much game time.
constexpr double kPointerHoldTime = 0.5;

constexpr char kPadActivateEvent[] = "xinput_activate";
constexpr char kPadActivateVariable[] = "id";

class MenuMode : public InputMode, public MenuTableOwner {
public:
    MenuMode();
    ~MenuMode() override;

    void OnEnter() override;
    void ApplyDevices() override;
    void OnFrame() override;
    bool OnDeviceKey(const DeviceKeyEvent& event) override;
    bool OnKeyMessage(KeyEvent& event) override;
    bool OnPointer(const PointerEvent& event) override;
    bool WantsCursor() override;
    bool DrivesView() override;
    bool OnMenuAction(int32_t pad, TextRef action, bool pressed) override;
    uint32_t ClaimedPads() const override;
    bool PlayersEnabled() const override { return playersEnabled != 0; }
    void ActivatePad(int32_t pad) override;

    // Names the menu key table's actions, owns it and loads its defaults.
    void Activate();
    void SetPointerMode(bool on, bool hold);
    void UpdateHold();
    void ReleaseItems();
    bool HoldsPointer() const { return pointerHoldState == kPointerHeld; }

    uint8_t pointerMode = 0;
    uint8_t cursorFlag = 0;
    int32_t pointerHoldState = kPointerFlows;
    double holdDeadline = 0.0;
    String name;
    KeyTable_menu menuKeyTable;
    std::vector<KeyTable_menu*> padTables;  // owned
    uint8_t playersEnabled = 0;
};

}  // namespace shell
