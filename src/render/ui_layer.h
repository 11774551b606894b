// What the frame asks of the user interface: the screen lists it draws, the
// UI renderer over a camera with its skip flag, the screens' textures and
// drawing, the off-screen layout, the current input mode's questions and
// the debug text block. The interface library implements it; until then a
// stand-in draws nothing and every list is empty.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;

// A UI screen, opaque to the renderer.
struct UiScreen;

// The element flag of screens the renderer's skip flag leaves out.
constexpr uint32_t kUiScreenSkippable = 0x100;

class UiLayer {
public:
    virtual ~UiLayer() = default;

    // The current screen list, or the loading screen's: its screens and the
    // rectangle it covers (x0, y0, x1, y1 in pixels).
    virtual int32_t ScreenCount(bool loading) { return 0; }
    virtual UiScreen* ScreenAt(bool loading, int32_t i) { return nullptr; }
    virtual void ListRect(bool loading, float (&rect)[4]) {
        for (float& v : rect) v = 0.0f;
    }
    // Whether the screen's element flags carry the skip bit.
    virtual bool ScreenSkipped(UiScreen* screen) { return false; }

    // Sets the UI renderer up over the camera (its packer and text state
    // cleared); skip leaves out the screens that carry kUiScreenSkippable.
    virtual void BeginRenderer(Camera& camera, bool skip) {}
    virtual void UploadScreenTextures(dx9::Device& device, UiScreen* screen) {}
    virtual void DrawScreen(dx9::Device& device, UiScreen* screen) {}
    // Resets the renderer's rectangle packer after a layer.
    virtual void ResetPacker() {}
    // The debug text at the top-left in the named font, default style.
    virtual void DrawText(dx9::Device& device, const char* font, const char* text) {}

    // Lays a screen out for off-screen rendering; false when it has nothing
    // to draw.
    virtual bool ComputeLayout(UiScreen* screen, float (&rect)[4]) { return false; }

    // The game flow's questions about the current input mode.
    virtual bool QueryCurrentModeUiWindows() { return false; }
    virtual bool QueryCurrentModeOverlay() { return false; }
    // -1 without a current input mode, else whether it wants the system
    // cursor.
    virtual int32_t InputModeWantsCursor() { return -1; }
    // The menu key table's flag byte the skip flag reads.
    virtual uint8_t MenuKeyFlag() { return 1; }
};

// The installed layer (the stand-in when none is).
UiLayer& TheUiLayer();
// Installs a layer (null: the stand-in); returns the one before.
UiLayer* SetUiLayer(UiLayer* layer);

// Where the script layer's debug text comes from; this build has none.
class DebugTextSource {
public:
    virtual ~DebugTextSource() = default;
    // Null: no debug text this frame.
    virtual const char* DebugText() { return nullptr; }
};

DebugTextSource& TheDebugTextSource();
DebugTextSource* SetDebugTextSource(DebugTextSource* source);

}  // namespace render
