/*
 * Ties windows to C++ objects through small pieces of generated code. Create hands the object to
 * the platform as the creation parameter; FirstMessageProc takes it from the first creation
 * message and calls Attach, which gets a thunk from the pool and sets it as the window's
 * procedure. From then on messages go through the thunk and ThunkDispatch to the virtual
 * WindowProc, and DefaultProc passes them to the procedure kept in previousProc_. The pool is
 * shared by all objects and guarded by its spin lock; the destructor gives the thunk back.
 */
#include "runtime/system/obj_wnd.h"

#include <cstring>
#include <string>

#include "platform/kernel/code_memory.h"
#include "platform/kernel/kernel.h"
#include "runtime/base/text_convert.h"

namespace runtime {

namespace {

// A thunk, x86-64:
//   49 B8 <object>      mov r8, object      (the dispatcher's fifth argument)
//   48 B8 <dispatcher>  mov rax, dispatcher
//   FF E0               jmp rax             (the caller's return address stays)
constexpr size_t kThunkSize = 32;
constexpr size_t kThunkObjectOffset = 2;
// Two opcode bytes, the eight-byte object address and two more opcode bytes come first: 2 + 8 + 2
// = 12.
constexpr size_t kThunkDispatcherOffset = 12;
// The code takes 22 bytes; ten int3 bytes fill the slot up to 32, so running past the jump traps.
constexpr uint8_t kThunkTemplate[kThunkSize] = {
    0x49, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,  // mov r8, imm64
    0x48, 0xB8, 0,    0,    0,    0,    0,    0,    0,    0,  // mov rax, imm64
    0xFF, 0xE0,                                               // jmp rax
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
// 32 bytes times 256 thunks, one block of 8192 bytes.
constexpr size_t kThunkBlockSize = kThunkSize * kMaxWindowThunks;

// Entered by the thunk's jump. In the System V calling convention the first four integer arguments
// are already in their registers and the fifth travels in r8, so the thunk need only load the
// object; the parameter order here must not change.
intptr_t ThunkDispatch(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                       intptr_t lParam, CObjWnd* object) {
    return object->WindowProc(window, message, wParam, lParam);
}

struct ThunkPool {
    volatile int32_t lock = 0;
    void* freeList = nullptr;  // each free thunk holds the next one in its first word
    uint8_t* block = nullptr;
    int32_t handedOut = 0;  // slots of the block used so far
    int32_t inUse = 0;
};

ThunkPool g_thunkPool;

// Prefers a returned thunk over a fresh slot, and allocates the block on first need. Null when the
// block can't be allocated or when all 256 slots are out; a failed allocation is tried again on
// the next call.
void* TakeThunk(CObjWnd* object) {
    ThunkPool& pool = g_thunkPool;
    platform::SpinLock(&pool.lock);
    void* thunk = nullptr;
    if (pool.freeList != nullptr) {
        thunk = pool.freeList;
        memcpy(&pool.freeList, thunk, sizeof(void*));
    } else {
        if (pool.block == nullptr)
            pool.block = static_cast<uint8_t*>(platform::AllocateCodeMemory(kThunkBlockSize));
        if (pool.block != nullptr && pool.handedOut < kMaxWindowThunks)
            thunk = pool.block + kThunkSize * static_cast<size_t>(pool.handedOut++);
    }
    if (thunk != nullptr) ++pool.inUse;
    platform::SpinUnlock(&pool.lock);
    if (thunk == nullptr) return nullptr;

    // The slot now belongs to this caller alone, so it is filled outside the lock. The whole
    // template is copied each time because the free-list link has overwritten the first bytes of a
    // reused thunk.
    auto* code = static_cast<uint8_t*>(thunk);
    memcpy(code, kThunkTemplate, kThunkSize);
    const auto dispatcher = reinterpret_cast<uintptr_t>(&ThunkDispatch);
    // Offsets 2 and 12 are not multiples of eight, so the addresses are copied rather than stored
    // through a pointer.
    memcpy(code + kThunkObjectOffset, &object, sizeof(object));
    memcpy(code + kThunkDispatcherOffset, &dispatcher, sizeof(dispatcher));
    return thunk;
}

// The thunk must not be null and must come from TakeThunk: its first word becomes the link to the
// next free one, which destroys its code.
void ReturnThunk(void* thunk) {
    ThunkPool& pool = g_thunkPool;
    platform::SpinLock(&pool.lock);
    memcpy(thunk, &pool.freeList, sizeof(void*));
    pool.freeList = thunk;
    --pool.inUse;
    platform::SpinUnlock(&pool.lock);
}

std::u16string Widened(const char* text) {
    if (text == nullptr) return std::u16string();
    const int32_t n = static_cast<int32_t>(strlen(text));
    std::u16string wide(static_cast<size_t>(n), u'\0');
    WidenBytes(wide.data(), text, n);
    return wide;
}

}  // namespace

intptr_t CObjWnd::WindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                             intptr_t lParam) {
    return DefaultProc(window, message, wParam, lParam);
}

CObjWnd::~CObjWnd() {
    if (thunk_ != nullptr) {
        if (platform::GetWindowProc(window_) == reinterpret_cast<platform::WindowProc>(thunk_))
            platform::SetWindowProc(window_, previousProc_);
        ReturnThunk(thunk_);
    }
    thunk_ = nullptr;
    previousProc_ = nullptr;
    window_ = nullptr;
}

bool CObjWnd::Create(uint32_t exStyle, const char16_t* className, const char16_t* title,
                     uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                     platform::WindowHandle parent, platform::MenuHandle menu, bool unicode) {
    // Set before the window exists, so that Attach, which runs during the creation call, finds it
    // filled and keeps it.
    previousProc_ = &platform::DefWindowProc;
    window_ = platform::CreateWindowEx(exStyle, className, title, style, x, y, width, height,
                                       parent, menu, platform::ProgramImageBase(), this, unicode);
    // The caller's choice replaces the value Attach read from the window.
    unicode_ = unicode ? 1 : 0;
    return window_ != nullptr;
}

bool CObjWnd::CreateA(uint32_t exStyle, const char* className, const char* title, uint32_t style,
                      int32_t left, int32_t top, int32_t right, int32_t bottom,
                      platform::WindowHandle parent, platform::MenuHandle menu) {
    // Edges become sizes: left 100 and right 740 give a width of 640.
    return CreateSizedA(exStyle, className, title, style, left, top, right - left, bottom - top,
                        parent, menu);
}

bool CObjWnd::CreateW(uint32_t exStyle, const char16_t* className, const char16_t* title,
                      uint32_t style, int32_t left, int32_t top, int32_t right, int32_t bottom,
                      platform::WindowHandle parent, platform::MenuHandle menu) {
    return Create(exStyle, className, title, style, left, top, right - left, bottom - top, parent,
                  menu, true);
}

bool CObjWnd::CreateSizedA(uint32_t exStyle, const char* className, const char* title,
                           uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                           platform::WindowHandle parent, platform::MenuHandle menu) {
    const std::u16string wideClass = Widened(className);
    const std::u16string wideTitle = Widened(title);
    // A null title is passed on as null, not as an empty text.
    return Create(exStyle, wideClass.c_str(), title != nullptr ? wideTitle.c_str() : nullptr, style,
                  x, y, width, height, parent, menu, false);
}

bool CObjWnd::CreateSizedW(uint32_t exStyle, const char16_t* className, const char16_t* title,
                           uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                           platform::WindowHandle parent, platform::MenuHandle menu) {
    return Create(exStyle, className, title, style, x, y, width, height, parent, menu, true);
}

// On an object that already has a thunk the same one is installed again, and previousProc_ keeps
// its first value.
bool CObjWnd::Attach(platform::WindowHandle window) {
    window_ = window;
    unicode_ = platform::IsWindowUnicode(window) ? 1 : 0;
    if (thunk_ == nullptr) thunk_ = TakeThunk(this);
    if (thunk_ == nullptr) return false;
    platform::WindowProc old =
        platform::SetWindowProc(window, reinterpret_cast<platform::WindowProc>(thunk_));
    // The attaching procedures would only attach again: what they stand for
    // is the default procedure.
    if (old == &FirstMessageProc || old == &DialogFirstMessageProc) old = &platform::DefWindowProc;
    if (previousProc_ == nullptr) previousProc_ = old;
    return true;
}

intptr_t CObjWnd::DefaultProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) {
    return platform::CallWindowProc(
        previousProc_ != nullptr ? previousProc_ : &platform::DefWindowProc, window, message,
        wParam, lParam);
}

uint16_t CObjWnd::RegisterClassA(const platform::WindowClass& description, const char* name) {
    const std::u16string wide = Widened(name);
    platform::WindowClass c = description;
    c.procedure = &FirstMessageProc;
    c.name = wide.c_str();
    return platform::RegisterWindowClass(c, false);
}

uint16_t CObjWnd::RegisterClassW(const platform::WindowClass& description) {
    platform::WindowClass c = description;
    c.procedure = &FirstMessageProc;
    return platform::RegisterWindowClass(c, true);
}

intptr_t CObjWnd::FirstMessageProc(platform::WindowHandle window, uint32_t message,
                                   uintptr_t wParam, intptr_t lParam) {
    // Messages sent before the creation ones carry no object and get the default handling.
    if (message == platform::kWmNcCreate || message == platform::kWmCreate) {
        auto* create = reinterpret_cast<const platform::CreateStruct*>(lParam);
        auto* object = static_cast<CObjWnd*>(create->createParams);
        if (object != nullptr) {
            // The creation message itself is passed on by hand, since the thunk only sees the
            // messages after it.
            if (object->Attach(window)) return object->WindowProc(window, message, wParam, lParam);
            // No thunk left: the window is not made rather than made deaf.
            return message == platform::kWmNcCreate ? 0 : -1;
        }
    }
    return platform::DefWindowProc(window, message, wParam, lParam);
}

intptr_t CObjWnd::DialogFirstMessageProc(platform::WindowHandle window, uint32_t message,
                                         uintptr_t wParam, intptr_t lParam) {
    // A dialog procedure returns 0 for a message it leaves to the default handling.
    if (message != platform::kWmInitDialog) return 0;
    auto* object = reinterpret_cast<CObjWnd*>(lParam);
    if (object == nullptr || !object->Attach(window)) return 0;
    return object->WindowProc(window, message, wParam, lParam);
}

int32_t CObjWnd::ThunksInUse() {
    platform::SpinLock(&g_thunkPool.lock);
    const int32_t n = g_thunkPool.inUse;
    platform::SpinUnlock(&g_thunkPool.lock);
    return n;
}

}  // namespace runtime
