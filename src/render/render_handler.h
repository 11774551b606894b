// Render handlers: objects that game-mode code attaches to a scene to draw
// at fixed points of the scene pass list and around the user interface.
// Every operation of the base does nothing, so a handler overrides only what
// it needs. The virtual operations keep the order of the handler table.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace script {
struct ScriptValue;
}  // namespace script

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct View;

// The points of the scene pass list at which every handler of the scene
// gets Render.
constexpr int32_t kHandlerStageOpaque = 0;        // before any model is drawn
constexpr int32_t kHandlerStageBlendedSetup = 2;  // before the blended parts are sorted
constexpr int32_t kHandlerStageBlended = 3;       // after the decals, before the blended parts
constexpr int32_t kHandlerStageDistortion = 8;    // before the distortion composite
constexpr int32_t kHandlerStageEnd = 16;          // when the pass list ends
// The points of the user-interface layer at which handlers get RenderUi.
constexpr int32_t kHandlerUiStageBefore = 4;  // before the screens are drawn
constexpr int32_t kHandlerUiStageAfter = 1;   // after them

// What the user-interface layer hands a handler: the device and the
// scene's camera set to the screen projection.
struct HandlerUiContext {
    dx9::Device* device = nullptr;
    Camera* camera = nullptr;
};

class Handler {
public:
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    virtual ~Handler() = default;
    // attach 1: the handler was attached to a user-interface screen; 0:
    // detached from it.
    virtual void Attach(void* screen, int32_t attach) {}
    virtual void Render(dx9::Device& device, View& view, int32_t stage) {}
    virtual void RenderUi(dx9::Device& device, HandlerUiContext& context, int32_t stage) {
        RenderUiStage(device, stage);
    }
    virtual void RenderUiStage(dx9::Device& device, int32_t stage) {}
    // Table entries that no caller uses; kept so the table keeps its order.
    virtual void Reserved0() {}
    virtual void Reserved1() {}
    // The screen that holds the handler was refreshed.
    virtual void Refresh() {}
    // A script sets a named parameter; false: the handler has no such
    // parameter.
    virtual bool SetParameter(const char* name, const script::ScriptValue& value) { return false; }
    virtual void Reserved2(void* a, void* b) {}
    virtual void Reserved3(void* a, void* b, void* c) {}

    // The user interface's number of the screen that holds the handler.
    int32_t index = -1;
};

// A scene's handlers: {count, pointers}. Entries may be null (a detached
// slot); the scene's release destroys every handler there.
struct HandlerArray {
    int32_t count = 0;
    Handler** items = nullptr;

    // False (and the array unchanged) when memory runs out.
    bool Append(Handler* handler);
    // Destroys each non-null handler and frees the array.
    void Release();
    // Render for every handler there, in order.
    void RenderAll(dx9::Device& device, View& view, int32_t stage) const;
    void RenderUiAll(dx9::Device& device, HandlerUiContext& context, int32_t stage) const;
};

}  // namespace render
