// An object behind a window. Each attached window's procedure is a small
// piece of machine code of its own (a thunk) that carries the object's
// address and jumps to a common dispatcher, so a message reaches the
// object's WindowProc without any table from windows to objects. The thunks
// come from one pool of kMaxWindowThunks: no more windows than that may be
// attached at the same time.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"

namespace runtime {

constexpr int32_t kMaxWindowThunks = 256;

class CObjWnd {
public:
    CObjWnd() = default;
    CObjWnd(const CObjWnd&) = delete;
    CObjWnd& operator=(const CObjWnd&) = delete;

    // Every message of the attached window; the base hands it to DefaultProc.
    virtual intptr_t WindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);
    // Gives the thunk back; a window that outlives its object gets its
    // previous procedure back, so no message reaches a dead object.
    virtual ~CObjWnd();

    // Creates a window of a class registered through RegisterClassA/W at
    // (left, top, right, bottom); the object attaches itself on the first
    // creation message. False when the window could not be made.
    bool CreateA(uint32_t exStyle, const char* className, const char* title, uint32_t style,
                 int32_t left, int32_t top, int32_t right, int32_t bottom,
                 platform::WindowHandle parent, platform::MenuHandle menu);
    bool CreateW(uint32_t exStyle, const char16_t* className, const char16_t* title, uint32_t style,
                 int32_t left, int32_t top, int32_t right, int32_t bottom,
                 platform::WindowHandle parent, platform::MenuHandle menu);
    bool CreateSizedA(uint32_t exStyle, const char* className, const char* title, uint32_t style,
                      int32_t x, int32_t y, int32_t width, int32_t height,
                      platform::WindowHandle parent, platform::MenuHandle menu);
    bool CreateSizedW(uint32_t exStyle, const char16_t* className, const char16_t* title,
                      uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                      platform::WindowHandle parent, platform::MenuHandle menu);

    // Routes the window's messages to this object. False when the thunk pool
    // is exhausted (the window keeps its procedure).
    bool Attach(platform::WindowHandle window);
    intptr_t DefaultProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);

    // Registers a class whose procedure attaches the object handed over at
    // creation (the description's own procedure is not used). The narrow
    // form widens the name byte by byte. Returns the class atom, 0 on failure.
    static uint16_t RegisterClassA(const platform::WindowClass& description, const char* name);
    static uint16_t RegisterClassW(const platform::WindowClass& description);

    // The procedure of such classes, and the one of dialogs (the object
    // comes in lParam of kWmInitDialog).
    static intptr_t FirstMessageProc(platform::WindowHandle window, uint32_t message,
                                     uintptr_t wParam, intptr_t lParam);
    static intptr_t DialogFirstMessageProc(platform::WindowHandle window, uint32_t message,
                                           uintptr_t wParam, intptr_t lParam);

    platform::WindowHandle Window() const { return window_; }
    bool IsUnicode() const { return unicode_ != 0; }
    // Thunks handed out and not returned.
    static int32_t ThunksInUse();

protected:
    void* thunk_ = nullptr;
    platform::WindowProc previousProc_ = nullptr;
    platform::WindowHandle window_ = nullptr;
    uint8_t unicode_ = 0;

private:
    bool Create(uint32_t exStyle, const char16_t* className, const char16_t* title, uint32_t style,
                int32_t x, int32_t y, int32_t width, int32_t height, platform::WindowHandle parent,
                platform::MenuHandle menu, bool unicode);
};

}  // namespace runtime
