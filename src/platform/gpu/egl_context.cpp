// Headless contexts: no display server, no GPU; Mesa's llvmpipe renders.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "platform/gpu/gl_context.h"
#include "platform/kernel/kernel.h"

namespace platform::gpu {

namespace {

// One display serves all headless contexts of the process; it stays EGL_NO_DISPLAY until
// initialisation has succeeded, and destroying a context does not terminate it.
EGLDisplay g_display = EGL_NO_DISPLAY;
// Set before the attempt, so a failure is remembered too: later calls get EGL_NO_DISPLAY at once
// instead of trying again.
bool g_displayTried = false;
volatile int32_t g_displayLock = 0;

// Extension entries come from eglGetProcAddress: libepoxy aborts when asked
// for them before any context is current.
EGLDisplay OpenSurfacelessDisplay() {
    // Held across the whole initialisation, so a second thread waits for the finished display
    // rather than seeing the tried flag with no display behind it.
    SpinLock(&g_displayLock);
    if (!g_displayTried) {
        g_displayTried = true;
        // The renderer sizes its workers by the cores it sees here.
        const ProcessCoresScope cores;
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay != nullptr) {
            EGLDisplay display =
                getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            EGLint major = 0, minor = 0;
            if (display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor))
                g_display = display;
        }
    }
    EGLDisplay display = g_display;
    SpinUnlock(&g_displayLock);
    return display;
}

}  // namespace

GlContext* CreateHeadlessContext(const char** error) {
    EGLDisplay display = OpenSurfacelessDisplay();
    if (display == EGL_NO_DISPLAY) {
        *error = "no surfaceless EGL display";
        return nullptr;
    }
    // The bound API is per-thread state in EGL and starts as OpenGL ES, so it is bound on each
    // call, before eglCreateContext reads it.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *error = "EGL has no OpenGL API";
        return nullptr;
    }
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    // Finding no config is not fatal: a null config asks for a context without one, and
    // eglCreateContext decides whether that works.
    if (!eglChooseConfig(display, configAttributes, &config, 1, &configCount) || configCount == 0)
        config = nullptr;  // EGL_KHR_no_config_context
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                        3,
                                        EGL_CONTEXT_MINOR_VERSION,
                                        3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    EGLContext context;
    {
        // The context starts the renderer's workers.
        const ProcessCoresScope cores;
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    }
    if (context == EGL_NO_CONTEXT) {
        *error = "eglCreateContext failed for OpenGL 3.3 core";
        return nullptr;
    }
    auto* result = new GlContext{false, display, context, nullptr};
    // From here the context has its GlContext, so a failure is undone through DestroyContext. On
    // success the new context is left current on the calling thread.
    if (!MakeCurrent(result)) {
        DestroyContext(result);
        *error = "eglMakeCurrent failed";
        return nullptr;
    }
    return result;
}

// With no draw or read surface there is no default framebuffer to render to; drawing needs a
// framebuffer object.
bool MakeHeadlessCurrent(GlContext* context) {
    return eglMakeCurrent(context->display, EGL_NO_SURFACE, EGL_NO_SURFACE, context->context) ==
           EGL_TRUE;
}

void DestroyHeadlessContext(GlContext* context) {
    // EGL puts off destroying a context that is still current, so it is released first. This looks
    // at the calling thread alone. The GlContext itself is not freed here.
    if (eglGetCurrentContext() == context->context)
        eglMakeCurrent(context->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(context->display, context->context);
}

}  // namespace platform::gpu
