// The input mode that receives every input event of the frame, decides
// whether the keyboard and mouse devices are acquired and whether the
// system cursor shows, and answers the questions about view and cursor.
// At most one mode is current at a time (none before the first switch);
// everything else reaches it through Current.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

struct DeviceKeyEvent;
struct KeyEvent;
struct PointerEvent;
struct MouseMotion;
class ViewCamera;

class InputMode {
public:
    virtual ~InputMode();
    virtual void OnActivated(InputMode* previous);
    virtual void OnEnter();
    // Called on the previous and on the new mode of a switch.
    virtual void ApplyDevices();
    virtual void OnFrame();
    virtual bool OnDeviceKey(const DeviceKeyEvent& event);
    virtual bool OnKeyMessage(KeyEvent& event);
    virtual bool OnPointer(const PointerEvent& event);
    virtual void OnMouseMotion(const MouseMotion& motion);
    virtual bool WantsCursor();
    virtual bool DrivesView();
    virtual bool GetViewCamera(ViewCamera* camera);

    // When the mode is current already only its ApplyDevices runs.
    static void MakeCurrent(InputMode* mode);
    static bool IsCurrent(const InputMode* mode);
    static InputMode* Current();
};

}  // namespace shell
