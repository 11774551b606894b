// One displayed frame on the main thread: the device check, the scene with
// its gamma ramp, either the full 3D frame of the active scene or a cleared
// background, the UI layer on top, an optional screenshot or capture, and
// the present. The frame-level switches live in the main view's ViewParams;
// screenSize and backgroundColour are frame globals of their own, and the
// finishFrame switch is DebugRender.finishFrame.
#pragma once

#include <cstdint>

#include "render/render_flags.h"
#include "render/render_namespace.h"

namespace platform::gpu {
class Texture;
}

namespace render {

namespace dx9 {
class Device;
}
class RenderScene;
class SceneResources;
struct ImageBuffer;
struct UiScreen;

// Size of the display area in pixels (set at start-up and when the view
// size changes).
inline float screenSize[2] = {0.0f, 0.0f};
// Clear colour of the scene and of the UI-only frame, each channel 0..1.
inline float backgroundColour[3] = {0.0f, 0.0f, 0.0f};
// Wait for the GPU to finish the scene and the frame: the debug switch the
// passes read as well.
inline uint8_t& finishFrame = DebugRender.finishFrame;

// What the game flow hands the frame: its active scene (the innermost
// current sub-scene), the scene whose camera and handlers the UI layer
// uses, the scene's renderer resources (the post chain's targets) and the
// frame time. Until the scene library exists the game installs a stand-in.
class FrameScene {
public:
    virtual ~FrameScene() = default;
    // Null: the frame draws only the background and the UI.
    virtual RenderScene* ActiveScene() { return nullptr; }
    virtual RenderScene* UiScene() { return ActiveScene(); }
    // Null: no post chain.
    virtual SceneResources* Resources() { return nullptr; }
    // The world step of the frame, before it is drawn (the game step's, until
    // the game flow runs it).
    virtual void Step() {}
    // Seconds the last step advanced, read by the exposure adaptation.
    virtual double FrameTime() { return 0.0; }
};

// The installed source (a stand-in answering "nothing there" when none is).
FrameScene& TheFrameScene();
// Installs a source (null: the stand-in); returns the one before.
FrameScene* SetFrameScene(FrameScene* scene);

// A Direct3D colour from 0..1 channels: each channel x 255 truncated,
// above 255 clamped to 255; A = 0 unless alpha is given.
uint32_t FrameColour(const float (&rgb)[3], float alpha = 0.0f);

bool RenderFrame(dx9::Device& device);
bool RenderFrame();
// The middle of RenderFrame; the caller owns BeginScene and EndScene.
void RenderFrameContent(dx9::Device& device);
bool BeginFrame(dx9::Device& device);
void ClearFrame(dx9::Device& device);
// The full 3D frame of the active scene. An empty or inverted screenRect
// draws no 3D frame (there is no viewport of negative size).
void RenderSceneFrame(dx9::Device& device);
void DrawUiLayer(dx9::Device& device, bool loading);
void DrawDebugText(dx9::Device& device);
void EndFrame(dx9::Device& device);
bool RenderLoadingFrame(dx9::Device& device);
// Renders the first screen of a UI screen list into image; false when the
// device check fails, the list is empty or the layout has nothing to draw.
bool RenderToImage(dx9::Device& device, UiScreen* const* screens, int32_t screenCount,
                   ImageBuffer* image);
// Writes the back buffer as the next free "screenshots\NNNN.jpg" of the user
// data folder at quality 100. False (and a log line) when the read-back,
// the folder or the write fails; an existing file is never replaced.
bool SaveScreenshot(dx9::Device& device);
// A managed R5G6B5 texture with a full mip chain of 8 x 8 checker cells:
// grey and white on level 0, grey and cyan on level 1, grey and blue below.
bool CreateMipTestTexture(dx9::Device& device, platform::gpu::Texture** out, uint32_t width,
                          uint32_t height);
// (0, 0, width, height) of screenSize, truncated.
void ScreenRectFromSize(int32_t (&rect)[4]);

}  // namespace render
