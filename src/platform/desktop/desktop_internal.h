// Shared state of the desktop layer and the interface its two backends
// implement.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace platform {

struct MenuItem {
    uint32_t id;  // 0: separator
    std::u16string text;
};

struct MenuRecord {
    std::vector<MenuItem> items;
};

struct ClassRecord {
    WindowClass description;
    std::u16string name;
    bool unicode;
    uint16_t atom;
};

struct WindowRecord {
    std::shared_ptr<ClassRecord> windowClass;
    WindowProc procedure = nullptr;
    bool unicode = false;
    uint32_t threadId = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    WindowHandle parent = nullptr;
    Rect rect;
    bool visible = false;
    bool minimized = false;
    bool destroying = false;
    std::u16string title;
    IconHandle bigIcon = 0;
    IconHandle smallIcon = 0;
    std::unique_ptr<MenuRecord> systemMenu;
    void* native = nullptr;  // the backend's window
};

namespace desktop_internal {

// What differs between a real desktop and the virtual one.
class Backend {
public:
    virtual ~Backend() = default;
    virtual DesktopBackend Kind() const = 0;

    virtual bool CreateNative(WindowRecord* window) = 0;
    virtual void DestroyNative(WindowRecord* window) = 0;
    virtual void PlaceNative(WindowRecord* window) = 0;  // to window->rect
    virtual void ShowNative(WindowRecord* window) = 0;   // to visible / minimized
    virtual void TitleNative(WindowRecord* window) = 0;
    // The real rectangle where the system knows better than the record.
    virtual bool ReadRect(WindowRecord* window, Rect* out) = 0;

    // Turns waiting system events into posted messages, waiting up to
    // waitMs for the first one (0: no wait).
    virtual void Pump(uint32_t waitMs) = 0;
    // Another thread posted: wake a waiting Pump.
    virtual void Wake() = 0;
    // Whether GetMessage waits in Pump (else on the queue's condition).
    virtual bool WaitsInPump() const = 0;

    virtual int32_t Monitors(MonitorInfo* out, int32_t capacity) = 0;
    virtual int32_t Modes(DisplayMode* out, int32_t capacity) = 0;
    virtual bool CurrentMode(DisplayMode* out) = 0;
    virtual int32_t ChangeMode(const DisplayMode* mode) = 0;

    virtual bool PointerPos(Point* out) = 0;
    virtual bool SetPointerPos(Point p) = 0;
    virtual void PointerVisible(bool visible) = 0;
    virtual void PointerShape(CursorHandle cursor) = 0;
    // Holds the pointer inside the area (screen coordinates; null: free).
    virtual void ConfinePointer(const Rect* area) = 0;

    // Shows a dialog and waits until it is closed; false when none could be
    // shown. The owner is live or null.
    virtual bool ShowBox(WindowRecord* owner, const std::string& caption, const std::string& text,
                         uint32_t flags, int32_t* answer) = 0;

    // Text clipboard of the system (bytes with no terminator); the headless
    // backend keeps none of its own.
    virtual bool SystemClipboardText(std::string* out) = 0;
    virtual void SetSystemClipboardText(const char* bytes, size_t length) = 0;
    virtual bool HasSystemClipboard() const = 0;

    virtual void* NativeHandle(WindowRecord* window) = 0;
};

std::unique_ptr<Backend> MakeHeadlessBackend();
// Null when no display can be opened.
std::unique_ptr<Backend> MakeSdlBackend();

Backend& CurrentBackend();

// The lock over windows, queues and the clipboard. Window procedures are
// never called while it is held.
std::mutex& DesktopLock();
bool IsLiveLocked(WindowHandle window);
// Top-level windows of every thread, in creation order (copy).
std::vector<WindowHandle> TopLevelWindows();

// Posts without waking the backend (the backend's own pump uses it).
bool PostFromBackend(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Broadcasts to the top-level windows by SendMessage.
void SendToTopLevel(uint32_t message, uintptr_t wParam, intptr_t lParam);

std::string Utf8Of(const char16_t* text);
std::string Utf8Of(const std::u16string& text);

}  // namespace desktop_internal
}  // namespace platform
