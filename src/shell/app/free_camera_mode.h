// The stand-in scene's free camera: a debug key hands the keyboard and the
// mouse to a camera that flies through the scene, and a second press gives
// them back to the mode that had them. The camera itself lives above the
// shell; the game installs it through `FreeCameraLink`, and without one the
// key does nothing.
#pragma once

#include <cstdint>

#include "shell/input/input_mode.h"
#include "shell/shell_namespace.h"

namespace shell {

enum class FreeCameraMove : uint8_t { Forward, Backward, Left, Right };

class FreeCameraLink {
public:
    virtual ~FreeCameraLink() = default;
    // The camera takes over the view, and gives it back.
    virtual void Begin() = 0;
    virtual void End() = 0;
    // One frame's mouse motion, scaled as play input is.
    virtual void Look(float x, float y) = 0;
    virtual void Move(FreeCameraMove move, bool held) = 0;
    // Once a frame while the camera flies.
    virtual void Frame() = 0;
};

// Installs the camera (null: none); returns the previous one.
FreeCameraLink* SetFreeCameraLink(FreeCameraLink* link);

// F2: its keyboard device code and its window key code.
constexpr int32_t kFreeCameraDeviceKey = 0x3C;
constexpr int32_t kFreeCameraVirtualKey = 0x71;

// The input mode while the camera flies: W, A, S, D or the arrows move it,
// the mouse turns it.
class FreeCameraMode final : public InputMode {
public:
    void ApplyDevices() override;
    void OnFrame() override;
    bool OnDeviceKey(const DeviceKeyEvent& event) override;
    bool OnKeyMessage(KeyEvent& event) override;
    bool OnPointer(const PointerEvent& event) override;
    void OnMouseMotion(const MouseMotion& motion) override;
    bool WantsCursor() override;
    bool DrivesView() override;
};

// Once a frame before the input dispatch: a press of the debug key, seen
// whichever mode has the input, switches the camera on. The next press
// reaches the camera's mode in order with the other keys and switches it
// off.
void UpdateFreeCamera();
bool FreeCameraActive();
// Back to the mode the camera took over from, without a key.
void EndFreeCamera();

}  // namespace shell
