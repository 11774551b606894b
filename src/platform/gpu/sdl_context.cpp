// Windowed contexts: the GL context of an SDL2 window made with the OpenGL
// flag (GLX, or EGL when SDL is told so).
#include <SDL2/SDL.h>

#include "platform/gpu/gl_context.h"
#include "platform/kernel/kernel.h"

namespace platform::gpu {

bool MakeHeadlessCurrent(GlContext* context);
void DestroyHeadlessContext(GlContext* context);

namespace {
// Changed only by MakeCurrent and DestroyContext, and does not own the context.
GlContext* g_current = nullptr;
}

GlContext* CurrentContext() {
    return g_current;
}

// On failure returns null and sets *error; on success the caller owns the result and releases it
// with DestroyContext.
GlContext* CreateWindowContext(void* sdlWindow, const char** error) {
    auto* window = static_cast<SDL_Window*>(sdlWindow);
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL) == 0) {
        *error = "the window was not made for OpenGL";
        return nullptr;
    }
    // SDL reads the version and profile while creating a context, so they are set first: 3.3 core.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GLContext context;
    {
        // The context starts the renderer's workers.
        const ProcessCoresScope cores;
        // The inner braces end the cores scope as soon as creation returns.
        context = SDL_GL_CreateContext(window);
    }
    if (context == nullptr) {
        *error = SDL_GetError();
        return nullptr;
    }
    return new GlContext{true, nullptr, context, window};
}

void DestroyContext(GlContext* context) {
    if (context == nullptr) return;
    // Cleared before the delete so that CurrentContext cannot return a dangling pointer.
    if (g_current == context) g_current = nullptr;
    if (context->windowed) {
        SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context->context));
    } else {
        DestroyHeadlessContext(context);
    }
    delete context;
}

bool MakeCurrent(GlContext* context) {
    // SDL reports success as 0, while the headless path already returns a bool.
    const bool ok = context->windowed
                        ? SDL_GL_MakeCurrent(static_cast<SDL_Window*>(context->window),
                                             static_cast<SDL_GLContext>(context->context)) == 0
                        : MakeHeadlessCurrent(context);
    // A failed switch leaves CurrentContext null instead of naming the previous context.
    g_current = ok ? context : nullptr;
    return ok;
}

void SwapWindow(GlContext* context) {
    // A headless context has no window to present, so this does nothing.
    if (context->windowed) SDL_GL_SwapWindow(static_cast<SDL_Window*>(context->window));
}

void WindowSize(GlContext* context, int* width, int* height) {
    *width = *height = 0;
    // Gives pixels, which can exceed the window's logical size on high-DPI displays; headless
    // contexts keep 0 by 0.
    if (context->windowed)
        SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(context->window), width, height);
}

}  // namespace platform::gpu
