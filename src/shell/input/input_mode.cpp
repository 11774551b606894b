/*
 * Tracks the one current input mode and carries out the switch between two modes. The base class
 * handles no event and leaves devices alone, so a derived mode overrides just what it needs.
 */
#include "shell/input/input_mode.h"

namespace shell {

namespace {
InputMode* g_currentInputMode = nullptr;
}  // namespace

// A mode that goes away is current no longer.
InputMode::~InputMode() {
    if (g_currentInputMode == this) g_currentInputMode = nullptr;
}
void InputMode::OnActivated(InputMode*) {}
void InputMode::OnEnter() {}
void InputMode::ApplyDevices() {}
void InputMode::OnFrame() {}
bool InputMode::OnDeviceKey(const DeviceKeyEvent&) {
    return false;
}
bool InputMode::OnKeyMessage(KeyEvent&) {
    return false;
}
bool InputMode::OnPointer(const PointerEvent&) {
    return false;
}
void InputMode::OnMouseMotion(const MouseMotion&) {}
bool InputMode::WantsCursor() {
    // The call is virtual, so a mode that overrides DrivesView alone changes this answer too.
    return DrivesView();
}
bool InputMode::DrivesView() {
    return false;
}
bool InputMode::GetViewCamera(ViewCamera*) {
    return false;
}

void InputMode::MakeCurrent(InputMode* mode) {
    if (mode == g_currentInputMode) {
        if (mode != nullptr) mode->ApplyDevices();
        return;
    }
    InputMode* previous = g_currentInputMode;
    // Set before the callbacks, so that Current and IsCurrent already name the new mode inside
    // them.
    g_currentInputMode = mode;
    if (mode != nullptr) {
        mode->OnActivated(previous);
        mode->OnEnter();
    }
    // The previous mode sees itself as no longer current.
    if (previous != nullptr) previous->ApplyDevices();
    // The new mode goes last, so its device choices stand over those of the mode it replaced.
    if (mode != nullptr) mode->ApplyDevices();
}

bool InputMode::IsCurrent(const InputMode* mode) {
    return mode == g_currentInputMode;
}
InputMode* InputMode::Current() {
    return g_currentInputMode;
}

}  // namespace shell
