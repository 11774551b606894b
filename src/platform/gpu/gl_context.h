// OpenGL 3.3 core contexts of the device layer: headless ones on Mesa's
// surfaceless EGL platform, and windowed ones in an SDL2 window. Kept apart
// from the GL code because EGL's header and libepoxy's do not mix.
#pragma once

namespace platform::gpu {

struct GlContext {
    bool windowed;
    void* display;  // EGLDisplay (headless)
    void* context;  // EGLContext or SDL_GLContext
    void* window;   // SDL_Window* (windowed)
};

// Null when no context can be made; *error tells why.
GlContext* CreateHeadlessContext(const char** error);
GlContext* CreateWindowContext(void* sdlWindow, const char** error);
void DestroyContext(GlContext* context);
bool MakeCurrent(GlContext* context);
// The context this layer last made current on this process (null: none).
GlContext* CurrentContext();
void SwapWindow(GlContext* context);
// The drawable size of a windowed context's window.
void WindowSize(GlContext* context, int* width, int* height);

}  // namespace platform::gpu
