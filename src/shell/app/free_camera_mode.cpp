/*
 * Switches a free-flying camera on and off with a debug key and feeds it keys and mouse motion
 * while it flies. UpdateFreeCamera looks for the key in the frame's queued events before the
 * dispatch, then saves the current input mode and puts the camera's mode in its place. From then
 * on the dispatch calls that mode, which forwards movement to the installed link. EndFreeCamera
 * restores the saved mode, whether a second press or a change of link causes it.
 */
#include "shell/app/free_camera_mode.h"

#include "platform/desktop/desktop.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"
#include "shell/input/player_mode.h"

namespace shell {

namespace {

struct MoveKey {
    int32_t deviceCode;  // keyboard scan code
    int32_t virtualKey;
    FreeCameraMove move;
};

// Each direction has a letter and an arrow key. Device events are matched by the first column,
// window messages by the second.
constexpr MoveKey kMoveKeys[] = {
    {0x11, 'W', FreeCameraMove::Forward},  {0xC8, 0x26, FreeCameraMove::Forward},
    {0x1F, 'S', FreeCameraMove::Backward}, {0xD0, 0x28, FreeCameraMove::Backward},
    {0x1E, 'A', FreeCameraMove::Left},     {0xCB, 0x25, FreeCameraMove::Left},
    {0x20, 'D', FreeCameraMove::Right},    {0xCD, 0x27, FreeCameraMove::Right},
};

FreeCameraLink* g_freeCameraLink = nullptr;
FreeCameraMode g_freeCameraMode;
InputMode* g_modeBefore = nullptr;
// The press that switched the camera on is still to come through the
// dispatch: the mode lets it pass instead of switching off again.
bool g_switchPressPending = false;

// Looks at the frame's key events without taking them: the dispatch still
// hands them to whichever mode is current.
bool DebugKeyPressed() {
    const KeyboardDevice& keyboard = g_inputSystem.keyboard;
    // An acquired keyboard's own events decide alone; the window messages are consulted just when
    // it is not acquired.
    if (keyboard.Acquired()) {
        for (int32_t i = keyboard.read; i < keyboard.write; ++i) {
            const DeviceKeyEvent& e = keyboard.events[i];
            if (e.code == kFreeCameraDeviceKey && (e.flags & kDeviceKeyPressed)) return true;
        }
        return false;
    }
    const InputQueues& q = g_inputQueues;
    for (int32_t i = q.keyRead; i < q.keyWrite; ++i) {
        const KeyEvent& e = q.keys[i];
        // Auto-repeat messages are passed over, so holding the key down does not count as a new
        // press.
        if (e.message == int32_t(platform::kWmKeyDown) && e.virtualKey == kFreeCameraVirtualKey &&
            (e.flags & kKeyFlagRepeat) == 0) {
            return true;
        }
    }
    return false;
}

// A press while the camera flies switches it off in its place among the
// frame's events, after the keys and motion before it.
bool TakeDebugKey(bool pressed) {
    // Releases and repeats of the key are consumed without effect. The press that UpdateFreeCamera
    // saw is still queued and arrives here first, where it clears the pending flag; the next press
    // ends the flight.
    if (!pressed) return true;
    if (g_switchPressPending) {
        g_switchPressPending = false;
    } else {
        EndFreeCamera();
    }
    return true;
}

void BeginFreeCamera() {
    g_switchPressPending = true;
    // Has to be read before MakeCurrent, or the camera's own mode would be saved as the one to
    // return to.
    g_modeBefore = InputMode::Current();
    InputMode::MakeCurrent(&g_freeCameraMode);
    g_freeCameraLink->Begin();
}

}  // namespace

FreeCameraLink* SetFreeCameraLink(FreeCameraLink* link) {
    // Ends a running flight while the old link is still installed, so that the link which got
    // Begin also gets End.
    EndFreeCamera();
    FreeCameraLink* previous = g_freeCameraLink;
    g_freeCameraLink = link;
    return previous;
}

bool FreeCameraActive() {
    return InputMode::IsCurrent(&g_freeCameraMode);
}

void EndFreeCamera() {
    // Does nothing unless the camera's mode is current, so callers need not check first.
    if (!FreeCameraActive()) return;
    g_switchPressPending = false;
    if (g_freeCameraLink != nullptr) g_freeCameraLink->End();
    InputMode* back = g_modeBefore;
    g_modeBefore = nullptr;
    InputMode::MakeCurrent(back);
}

void UpdateFreeCamera() {
    // The link is checked here, which is why BeginFreeCamera can use it without a test of its own.
    // While the camera flies, the key is left to the mode's handlers.
    if (g_freeCameraLink == nullptr || FreeCameraActive() || !DebugKeyPressed()) return;
    BeginFreeCamera();
}

void FreeCameraMode::ApplyDevices() {
    if (!IsCurrent(this)) return;
    g_inputSystem.keyboard.SetWanted(true);
    g_inputSystem.mouse.SetCapture(true, false);
}

void FreeCameraMode::OnFrame() {
    if (g_freeCameraLink != nullptr) g_freeCameraLink->Frame();
}

bool FreeCameraMode::OnDeviceKey(const DeviceKeyEvent& event) {
    if (g_freeCameraLink == nullptr) return false;
    if (event.code == kFreeCameraDeviceKey) return TakeDebugKey(event.flags & kDeviceKeyPressed);
    for (const MoveKey& k : kMoveKeys) {
        if (k.deviceCode != event.code) continue;
        g_freeCameraLink->Move(k.move, (event.flags & kDeviceKeyPressed) != 0);
        return true;
    }
    return false;
}

bool FreeCameraMode::OnKeyMessage(KeyEvent& event) {
    if (g_freeCameraLink == nullptr) return false;
    const bool down = event.message == int32_t(platform::kWmKeyDown);
    // Messages other than key down and key up are left untaken.
    if (!down && event.message != int32_t(platform::kWmKeyUp)) return false;
    if (event.virtualKey == kFreeCameraVirtualKey) {
        // A repeat is passed on as no press, so a held key cannot switch the camera off, yet the
        // message is still consumed.
        return TakeDebugKey(down && (event.flags & kKeyFlagRepeat) == 0);
    }
    for (const MoveKey& k : kMoveKeys) {
        if (k.virtualKey != event.virtualKey) continue;
        g_freeCameraLink->Move(k.move, down);
        return true;
    }
    return false;
}

bool FreeCameraMode::OnPointer(const PointerEvent&) {
    return true;  // the camera has the mouse
}

void FreeCameraMode::OnMouseMotion(const MouseMotion& motion) {
    if (g_freeCameraLink == nullptr) return;
    const float scale = g_controlSetup.sensitivity * kMouseMotionScale;
    const float y = motion.y * scale;
    // With invertY set, just the vertical part changes sign: a motion of (4, 10) arrives as 4 and
    // -10 times the scale.
    g_freeCameraLink->Look(motion.x * scale, g_controlSetup.invertY ? -y : y);
}

bool FreeCameraMode::WantsCursor() {
    return false;
}

bool FreeCameraMode::DrivesView() {
    return true;
}

}  // namespace shell
