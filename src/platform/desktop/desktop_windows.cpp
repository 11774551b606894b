/*
 * Keeps a Windows-style desktop of window classes, windows, per-thread message queues and system
 * menus in one process-wide state, and leaves the native side to a Backend. Input reaches a window
 * when the backend posts it to the queue of the window's thread; GetMessage or PeekMessage takes
 * it out and DispatchMessage hands it to the window's procedure. One non-recursive mutex guards
 * the shared state, and functions ending in Locked expect it to be held. Window procedures are
 * called with the mutex released, because they call back into these functions. For that reason a
 * handle is checked again after each stretch without the lock.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"
#include "platform/kernel/close_signals.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"

namespace platform {

using namespace desktop_internal;

namespace {

// Messages and the quit request of one thread. Quit is a flag with a code instead of a queued
// entry, so that TakeLocked can hold it back until posted is empty.
struct ThreadQueue {
    uint32_t threadId = 0;
    std::deque<Message> posted;
    bool quit = false;
    int32_t quitCode = 0;
    std::condition_variable arrived;
    // Counts peeks that found nothing while an auto-close limit is set; it is compared with
    // DesktopState::autoCloseFrames and reset by SetHeadlessAutoClose.
    uint32_t emptyPeeks = 0;
};

// Everything the desktop shares between threads. The windows vector owns its records by
// convention: CreateWindowEx allocates them, and they are deleted there on failure or by
// DestroyWindow.
struct DesktopState {
    std::mutex lock;
    std::unique_ptr<Backend> backend;
    std::vector<std::shared_ptr<ClassRecord>> classes;
    std::vector<WindowHandle> windows;  // live, in creation order
    // Held by pointer so that a ThreadQueue& stays valid, and a thread can go on waiting on its
    // condition, while the vector grows for other threads.
    std::vector<std::unique_ptr<ThreadQueue>> queues;
    // Goes up by one with each registered class; 0 is kept as the failure result of
    // RegisterWindowClass.
    uint16_t nextAtom = 0xC000;
    WindowHandle foreground = nullptr;
    // Number of empty peeks before a headless window is asked to close; 0 turns this off.
    uint32_t autoCloseFrames = 0;
};

DesktopState& State() {
    // Allocated and not deleted, so threads or static destructors that run late in process exit
    // still find a valid mutex and state.
    static DesktopState* state = new DesktopState;  // lives to the end of the process
    return *state;
}

// A variable that is set but empty counts as no display.
bool HasDisplay() {
    const char* x11 = GetEnvironmentVariable("DISPLAY");
    const char* wayland = GetEnvironmentVariable("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
}

// Folds only A-Z, so "Main" equals "MAIN" while letters outside ASCII must match exactly. The test
// for y == 0 keeps the loop from reading past the end of a shorter b: "Main" against "Mai" stops
// at index 3. The final test rejects a b that is longer than a.
bool SameNameNoCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (y == 0) return false;
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return b[i] == 0;
}

// Null becomes an empty string, so callers can pass on an optional title or item text unchecked.
std::u16string Copy(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : u"";
}

// Finds the thread's queue or makes it on first use, which lets another thread post to a thread
// that has not pumped yet. The lock must be held.
ThreadQueue& QueueLocked(uint32_t threadId) {
    DesktopState& s = State();
    for (auto& q : s.queues)
        if (q->threadId == threadId) return *q;
    s.queues.push_back(std::make_unique<ThreadQueue>());
    s.queues.back()->threadId = threadId;
    return *s.queues.back();
}

// Appends under the caller's lock and stamps the time of posting, which later becomes
// GetMessageTime for the thread that takes the message. It wakes only waiters on the condition; a
// thread waiting inside the backend's pump needs Wake, which the public post functions call after
// unlocking.
bool PostLocked(uint32_t threadId, WindowHandle window, uint32_t message, uintptr_t wParam,
                intptr_t lParam) {
    Message m;
    m.window = window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    ThreadQueue& q = QueueLocked(threadId);
    q.posted.push_back(m);
    q.arrived.notify_all();
    return true;
}

// A null window accepts messages for every window as well as thread messages. The pair 0, 0 means
// no range filter; otherwise both ends are included.
bool Matches(const Message& m, WindowHandle window, uint32_t min, uint32_t max) {
    if (window != nullptr && m.window != window) return false;
    if (min == 0 && max == 0) return true;
    return m.message >= min && m.message <= max;
}

// Takes or looks at the first matching message, or kWmQuit once nothing else
// waits. Called under the lock.
bool TakeLocked(ThreadQueue& q, Message* out, WindowHandle window, uint32_t min, uint32_t max,
                bool remove) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, window, min, max)) continue;
        if (out != nullptr) *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    // Quit needs posted to be wholly empty, not just free of matches. If a message for window A
    // waits and the caller filters for window B, the result is false and the quit stays pending
    // until A's message has been taken.
    const bool quitWanted = (min == 0 && max == 0) || (kWmQuit >= min && kWmQuit <= max);
    if (q.quit && quitWanted && q.posted.empty()) {
        if (out != nullptr) {
            *out = Message();
            out->message = kWmQuit;
            out->wParam = static_cast<uintptr_t>(q.quitCode);
            out->time = GetTickCount();
        }
        // Quit is delivered once; a peek that does not remove leaves it set for the next call.
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

// The point is filled in when the message is handed out, so it shows the cursor at that moment and
// not at posting. The message keeps its old point if the position cannot be read.
void FillPoint(Message* m) {
    Point p;
    if (GetCursorPos(&p)) m->point = p;
}

// The first top-level window of the thread that a person could close.
WindowHandle AutoCloseTargetLocked(uint32_t threadId) {
    // The list is in creation order, so the oldest matching window is chosen.
    for (WindowHandle w : State().windows)
        if (w->parent == nullptr && w->threadId == threadId && (w->style & kWsSysMenu) != 0)
            return w;
    return nullptr;
}

// A close signal (close_signals.h) becomes the close command of the first
// window of the pumping thread that a person could close; it waits for a
// thread that has one. Called under the lock.
void PostSignalCloseLocked(uint32_t threadId) {
    if (!CloseSignalPending()) return;
    WindowHandle target = AutoCloseTargetLocked(threadId);
    // The order of the two tests matters: the signal is taken only once a target exists, so a
    // thread without a closable window leaves it pending for another. A result of 0 means there
    // was no signal left to take.
    if (target == nullptr || TakeCloseSignal() == 0) return;
    PostLocked(threadId, target, kWmSysCommand, kScClose, 0);
}

// Replaces the whole list, which also serves to undo deletions and renamed items. The entry with
// id 0 and no text is the separator.
void DefaultSystemMenu(MenuRecord* menu) {
    menu->items = {{kScRestore, u"&Restore"},    {kScMove, u"&Move"},         {kScSize, u"&Size"},
                   {kScMinimize, u"Mi&nimize"},  {kScMaximize, u"Ma&ximize"}, {0, u""},
                   {kScClose, u"&Close\tAlt+F4"}};
}

// Returns the index of an item, or -1 for a null menu or no match. By position, any entry can be
// reached; by command, id 0 is refused, so separators can be found only by position. The caller
// holds the lock.
int32_t FindItem(MenuHandle menu, uint32_t item, uint32_t flags) {
    if (menu == nullptr) return -1;
    if (flags & kMfByPosition) {
        return item < menu->items.size() ? static_cast<int32_t>(item) : -1;
    }
    for (size_t i = 0; i < menu->items.size(); ++i)
        if (menu->items[i].id == item && item != 0) return static_cast<int32_t>(i);
    return -1;
}

constexpr uint32_t kVkF4 = 0x73;
// In the lParam of a key message, bit 29 tells that Alt was down.
constexpr intptr_t kAltDownBit = intptr_t{1} << 29;

}  // namespace

// ---------------------------------------------------------------------------
// Backends

namespace desktop_internal {

std::mutex& DesktopLock() {
    return State().lock;
}

// Makes the backend on first use, SDL if there is a display and it can be made, headless
// otherwise. The first call takes the lock itself, so callers fetch the backend before they lock;
// doing it the other way round would deadlock.
Backend& CurrentBackend() {
    DesktopState& s = State();
    if (!s.backend) {
        std::unique_ptr<Backend> chosen;
        if (HasDisplay()) chosen = MakeSdlBackend();
        if (!chosen) chosen = MakeHeadlessBackend();
        std::lock_guard<std::mutex> guard(s.lock);
        // Another thread may have stored a backend while this one was building its own; the first
        // stored wins and the spare is destroyed on return.
        if (!s.backend) s.backend = std::move(chosen);
    }
    return *s.backend;
}

// Compares the pointer with the list and does not dereference it, so a handle to a destroyed
// window can be passed in. Other code must call this before it reads a field through a handle.
bool IsLiveLocked(WindowHandle window) {
    if (window == nullptr) return false;
    const auto& w = State().windows;
    return std::find(w.begin(), w.end(), window) != w.end();
}

// Returns a snapshot, so the caller can go through it without the lock while windows come and go.
std::vector<WindowHandle> TopLevelWindows() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<WindowHandle> result;
    for (WindowHandle w : State().windows)
        if (w->parent == nullptr) result.push_back(w);
    return result;
}

// Entry point for native events. It takes the lock, so a backend must be pumped with the lock
// released. Events for a window that is already gone are refused.
bool PostFromBackend(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window)) return false;
    return PostLocked(window->threadId, window, message, wParam, lParam);
}

void SendToTopLevel(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // A procedure may destroy windows later in the snapshot; SendMessage looks each one up again
    // and returns 0 for those.
    for (WindowHandle w : TopLevelWindows()) SendMessage(w, message, wParam, lParam);
}

std::string Utf8Of(const char16_t* text) {
    if (text == nullptr) return std::string();
    size_t n = 0;
    while (text[n] != 0) ++n;
    std::string out;
    // The first conversion only measures. One extra byte leaves room for a terminator and is cut
    // off again below: 5 bytes of text use a buffer of 6 and give a string of size 5.
    out.resize(Utf16ToOs(text, n, nullptr, 0) + 1);
    Utf16ToOs(text, n, out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

std::string Utf8Of(const std::u16string& text) {
    return Utf8Of(text.c_str());
}

}  // namespace desktop_internal

// An explicit request for SDL fails without a display or if it cannot be made, while Auto falls
// back to headless. The backend is built before the lock is taken.
bool SelectDesktopBackend(DesktopBackend backend) {
    DesktopState& s = State();
    std::unique_ptr<Backend> chosen;
    switch (backend) {
        case DesktopBackend::Headless:
            chosen = MakeHeadlessBackend();
            break;
        case DesktopBackend::Sdl:
            if (!HasDisplay()) return false;
            chosen = MakeSdlBackend();
            if (!chosen) return false;
            break;
        case DesktopBackend::Auto:
            if (HasDisplay()) chosen = MakeSdlBackend();
            if (!chosen) chosen = MakeHeadlessBackend();
            break;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    // Existing windows hold native parts that belong to the present backend, so it is not replaced
    // while there are any. The call then succeeds only if the wanted kind is already running, and
    // the newly built one is dropped.
    if (s.backend && !s.windows.empty()) return s.backend->Kind() == chosen->Kind();
    s.backend = std::move(chosen);
    return true;
}

DesktopBackend CurrentDesktopBackend() {
    return CurrentBackend().Kind();
}

// ---------------------------------------------------------------------------
// Classes

uint16_t RegisterWindowClass(const WindowClass& description, bool unicode) {
    if (description.name == nullptr || description.name[0] == 0 || description.procedure == nullptr)
        return 0;
    DesktopState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& c : s.classes)
        if (SameNameNoCase(c->name, description.name)) return 0;
    auto record = std::make_shared<ClassRecord>();
    record->description = description;
    record->name = description.name;
    // The description was copied with the caller's pointers. The name is redirected to the
    // record's own string, which stays in place because the record lives on the heap behind a
    // shared_ptr; the menu name is cleared instead of keeping a pointer to foreign memory.
    record->description.name = record->name.c_str();
    record->description.menuName = nullptr;
    record->unicode = unicode;
    record->atom = s.nextAtom++;
    s.classes.push_back(record);
    return record->atom;
}

// Refuses while a live window uses the class, so the name cannot be registered anew with another
// procedure during that time.
bool UnregisterWindowClass(const char16_t* name) {
    if (name == nullptr) return false;
    DesktopState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
        if (!SameNameNoCase((*it)->name, name)) continue;
        for (WindowHandle w : s.windows)
            if (w->windowClass == *it) return false;  // still in use
        s.classes.erase(it);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Windows

WindowHandle CreateWindowEx(uint32_t exStyle, const char16_t* className, const char16_t* title,
                            uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                            WindowHandle parent, MenuHandle menu, uintptr_t instance,
                            void* createParams, bool unicode) {
    Backend& backend = CurrentBackend();
    DesktopState& s = State();
    auto* window = new WindowRecord;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& c : s.classes)
            if (className != nullptr && SameNameNoCase(c->name, className)) window->windowClass = c;
        if (!window->windowClass) {
            delete window;
            return nullptr;
        }
        // Copied from the class so that SetWindowProc can replace it for this window alone.
        window->procedure = window->windowClass->description.procedure;
        window->unicode = unicode;
        window->threadId = CurrentThreadId();
        window->style = style;
        window->exStyle = exStyle;
        window->parent = parent;
        // Negative sizes are clamped to zero: x = 10 with width = -5 gives left = right = 10.
        window->rect = Rect{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        window->title = Copy(title);
        window->systemMenu = std::make_unique<MenuRecord>();
        DefaultSystemMenu(window->systemMenu.get());
        s.windows.push_back(window);
    }
    if (!backend.CreateNative(window)) {
        std::lock_guard<std::mutex> guard(s.lock);
        // No message has been sent yet, so the record is removed directly, without kWmDestroy.
        s.windows.erase(std::find(s.windows.begin(), s.windows.end(), window));
        delete window;
        return nullptr;
    }

    // Carries the caller's own title and className pointers, so a procedure can rely on them only
    // during the creation messages.
    CreateStruct create{createParams, instance, menu,      parent, height, width, y, x,
                        style,        title,    className, exStyle};
    MinMaxInfo minMax{};
    minMax.maxSize = Point{GetSystemMetrics(kSmCxScreen), GetSystemMetrics(kSmCyScreen)};
    minMax.maxTrackSize = minMax.maxSize;
    SendMessage(window, kWmGetMinMaxInfo, 0, reinterpret_cast<intptr_t>(&minMax));
    // The two messages refuse in different ways: kWmNcCreate with 0, kWmCreate with -1. A
    // procedure that passes kWmNcCreate to DefWindowProc gets 1 and goes on.
    bool refused = SendMessage(window, kWmNcCreate, 0, reinterpret_cast<intptr_t>(&create)) == 0;
    if (!refused)
        refused = SendMessage(window, kWmCreate, 0, reinterpret_cast<intptr_t>(&create)) == -1;
    if (refused) {
        DestroyWindow(window);
        return nullptr;
    }
    // A procedure that destroyed the window while it was being made leaves
    // no window to hand out: its record is gone.
    if (!IsWindow(window)) return nullptr;
    SendMessage(window, kWmSize, kSizeRestored, MakeLParam(width, height));
    SendMessage(window, kWmMove, 0, MakeLParam(x, y));
    if (style & kWsVisible) ShowWindow(window, kSwShow);
    // The size, move and show messages may also have led the procedure to destroy the window, so
    // it is checked once more.
    return IsWindow(window) ? window : nullptr;
}

namespace {
// Atomic, so the capture functions work without the desktop lock.
std::atomic<WindowHandle> g_capture{nullptr};
}  // namespace

// Destroys children, notifies the procedure, removes the native window, then unlists and frees the
// record. The window stays listed during kWmDestroy and kWmNcDestroy, since otherwise SendMessage
// would not deliver them.
bool DestroyWindow(WindowHandle window) {
    DesktopState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // The flag stops re-entry: a kWmDestroy handler that calls DestroyWindow on the same
        // window gets false instead of a second round and a double delete.
        if (!IsLiveLocked(window) || window->destroying) return false;
        window->destroying = true;
    }
    // Children go first, as the system does it.
    std::vector<WindowHandle> children;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (WindowHandle w : s.windows)
            if (w->parent == window) children.push_back(w);
    }
    for (WindowHandle child : children) DestroyWindow(child);
    SendMessage(window, kWmDestroy, 0, 0);
    SendMessage(window, kWmNcDestroy, 0, 0);
    CurrentBackend().DestroyNative(window);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.windows.erase(std::find(s.windows.begin(), s.windows.end(), window));
        if (s.foreground == window) s.foreground = nullptr;
        // The capture goes with its window, as the system releases it.
        WindowHandle captured = window;
        g_capture.compare_exchange_strong(captured, nullptr);
        // Posted messages of a dead window are dropped.
        for (auto& q : s.queues) {
            auto& p = q->posted;
            p.erase(std::remove_if(p.begin(), p.end(),
                                   [window](const Message& m) { return m.window == window; }),
                    p.end());
        }
    }
    delete window;
    return true;
}

bool IsWindow(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window);
}

bool IsWindowUnicode(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window) && window->unicode;
}

uint32_t WindowThreadId(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window) ? window->threadId : 0;
}

WindowProc GetWindowProc(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window) ? window->procedure : nullptr;
}

// Returns the previous procedure so that a replacement can pass messages on through
// CallWindowProc. Null is refused, and null is also the result for a dead window.
WindowProc SetWindowProc(WindowHandle window, WindowProc procedure) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window) || procedure == nullptr) return nullptr;
    WindowProc previous = window->procedure;
    window->procedure = procedure;
    return previous;
}

intptr_t CallWindowProc(WindowProc procedure, WindowHandle window, uint32_t message,
                        uintptr_t wParam, intptr_t lParam) {
    if (procedure == nullptr) return 0;
    return procedure(window, message, wParam, lParam);
}

// Fallback for messages a procedure does not handle. Closing runs through it in steps: Alt+F4
// posts kWmSysCommand with kScClose, that sends kWmClose, and that destroys the window. A
// procedure can step in at each stage, for instance by handling kWmClose without passing it on.
intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case kWmNcCreate:
            return 1;
        case kWmClose:
            DestroyWindow(window);
            return 0;
        case kWmSysCommand:
            // The low four bits are masked off, so kScClose | 2 is handled as kScClose.
            switch (wParam & 0xFFF0) {
                case kScClose:
                    SendMessage(window, kWmClose, 0, 0);
                    return 0;
                case kScMinimize:
                    ShowWindow(window, kSwMinimize);
                    return 0;
                case kScRestore:
                    ShowWindow(window, kSwRestore);
                    return 0;
                default:
                    return 0;
            }
        case kWmSysKeyDown:
            // Posted, not sent, so the close goes through the queue and is handled after the key
            // message has returned.
            if (wParam == kVkF4 && (lParam & kAltDownBit) != 0)
                PostMessage(window, kWmSysCommand, kScClose, 0);
            return 0;
        case kWmSetIcon: {
            std::lock_guard<std::mutex> guard(State().lock);
            if (!IsLiveLocked(window)) return 0;
            IconHandle& slot = wParam == kIconBig ? window->bigIcon : window->smallIcon;
            const IconHandle previous = slot;
            slot = static_cast<IconHandle>(lParam);
            return static_cast<intptr_t>(previous);
        }
        // The inner scope ends the lock before the backend is called to show the new title.
        case kWmSetText: {
            {
                std::lock_guard<std::mutex> guard(State().lock);
                if (!IsLiveLocked(window)) return 0;
                window->title = Copy(reinterpret_cast<const char16_t*>(lParam));
            }
            CurrentBackend().TitleNative(window);
            return 1;
        }
        case kWmSetCursor: {
            CursorHandle cursor = 0;
            {
                std::lock_guard<std::mutex> guard(State().lock);
                if (IsLiveLocked(window)) cursor = window->windowClass->description.cursor;
            }
            if (cursor != 0) SetCursor(cursor);
            return 0;
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Messages

intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    WindowProc procedure = GetWindowProc(window);
    if (procedure == nullptr) return 0;
    return procedure(window, message, wParam, lParam);
}

bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Backend& backend = CurrentBackend();
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (window != nullptr && !IsLiveLocked(window)) return false;
        // A null window posts to the calling thread's own queue.
        const uint32_t thread = window != nullptr ? window->threadId : CurrentThreadId();
        PostLocked(thread, window, message, wParam, lParam);
    }
    // Wakes a thread that waits inside the backend's pump, where the queue's condition cannot
    // reach it.
    backend.Wake();
    return true;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Backend& backend = CurrentBackend();
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Quit sets the flag instead of joining the queue, so messages posted later but before it
        // is taken are still delivered first.
        if (message == kWmQuit) {
            ThreadQueue& q = QueueLocked(threadId);
            q.quit = true;
            q.quitCode = static_cast<int32_t>(wParam);
            q.arrived.notify_all();
        } else {
            PostLocked(threadId, nullptr, message, wParam, lParam);
        }
    }
    backend.Wake();
    return true;
}

void PostQuitMessage(int32_t exitCode) {
    std::lock_guard<std::mutex> guard(State().lock);
    ThreadQueue& q = QueueLocked(CurrentThreadId());
    q.quit = true;
    q.quitCode = exitCode;
    q.arrived.notify_all();
}

namespace {
// Per thread, set by a removing PeekMessage, by GetMessage and by DispatchMessage, so a procedure
// called from dispatch reads its own message's time.
thread_local uint32_t t_messageTime = 0;
}  // namespace

uint32_t GetMessageTime() {
    return t_messageTime;
}

WindowHandle SetCapture(WindowHandle window) {
    return g_capture.exchange(window);
}
bool ReleaseCapture() {
    g_capture.store(nullptr);
    return true;
}
WindowHandle GetCapture() {
    return g_capture.load();
}

// Pumps the backend, then looks once without waiting. The pump runs before the lock is taken
// because native events come in through PostFromBackend, which locks.
bool PeekMessage(Message* out, WindowHandle window, uint32_t min, uint32_t max, uint32_t remove) {
    Backend& backend = CurrentBackend();
    backend.Pump(0);
    const uint32_t thread = CurrentThreadId();
    bool found;
    WindowHandle closeTarget = nullptr;
    {
        DesktopState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        ThreadQueue& q = QueueLocked(thread);
        PostSignalCloseLocked(thread);
        found = TakeLocked(q, out, window, min, max, (remove & kPeekRemove) != 0);
        // Auto-close for headless runs. With a limit of 3, the third empty peek posts the close
        // command but still returns false, and a later peek delivers it. The limit is cleared only
        // when a target was found, so without a closable window each further empty peek tries
        // again.
        if (!found && s.autoCloseFrames != 0 && backend.Kind() == DesktopBackend::Headless &&
            ++q.emptyPeeks >= s.autoCloseFrames) {
            closeTarget = AutoCloseTargetLocked(thread);
            if (closeTarget != nullptr) {
                s.autoCloseFrames = 0;
                PostLocked(thread, closeTarget, kWmSysCommand, kScClose, 0);
            }
        }
    }
    if (found && out != nullptr) {
        FillPoint(out);
        if (remove & kPeekRemove) t_messageTime = out->time;
    }
    return found;
}

// Waits until a matching message or quit can be taken; returns 0 for kWmQuit and 1 otherwise,
// which ends the usual message loop. It works on a local message, so out may be null.
int32_t GetMessage(Message* out, WindowHandle window, uint32_t min, uint32_t max) {
    Backend& backend = CurrentBackend();
    const uint32_t thread = CurrentThreadId();
    Message m;
    constexpr uint32_t kPumpWaitMs = 10;
    for (;;) {
        backend.Pump(0);
        {
            std::unique_lock<std::mutex> guard(State().lock);
            ThreadQueue& q = QueueLocked(thread);
            PostSignalCloseLocked(thread);
            if (TakeLocked(q, &m, window, min, max, true)) break;
            // There are two ways to wait. If the backend does not wait in its pump, the thread
            // sleeps on the condition, which releases the lock meanwhile. Otherwise the scope
            // ends, the lock is dropped and Pump itself waits for up to 10 ms.
            if (!backend.WaitsInPump()) {
                // A signal handler cannot notify the condition: look again
                // now and then for a close signal.
                q.arrived.wait_for(guard, std::chrono::milliseconds(kPumpWaitMs));
                continue;
            }
        }
        backend.Pump(kPumpWaitMs);
    }
    FillPoint(&m);
    t_messageTime = m.time;
    if (out != nullptr) *out = m;
    return m.message == kWmQuit ? 0 : 1;
}

bool TranslateMessage(const Message* message) {
    return false;
}

intptr_t DispatchMessage(const Message* message) {
    // Thread messages have no window and so no procedure; they are dropped here and must be
    // handled in the loop itself.
    if (message == nullptr || message->window == nullptr) return 0;
    t_messageTime = message->time;
    return SendMessage(message->window, message->message, message->wParam, message->lParam);
}

void SetHeadlessAutoClose(uint32_t frames) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().autoCloseFrames = frames;
    // Restarts the count for every thread, so earlier empty peeks do not use up the new limit.
    for (auto& q : State().queues) q->emptyPeeks = 0;
}

// Accepts plain decimal digits up to 4294967295; an unset or empty variable, any other character
// or a larger number gives the default. "0" is accepted and yields 0.
uint32_t HeadlessFramesSetting() {
    const char* text = GetEnvironmentVariable(kHeadlessFramesVariable);
    if (text == nullptr || *text == 0) return kDefaultHeadlessFrames;
    uint64_t frames = 0;
    for (const char* p = text; *p != 0; ++p) {
        // Checking frames before the next digit keeps the 64-bit product from overflowing.
        // "4294967296" passes the loop, since it crosses the limit only with its last digit, and
        // is rejected after it.
        if (*p < '0' || *p > '9' || frames > 0xFFFFFFFFu) return kDefaultHeadlessFrames;
        frames = frames * 10 + static_cast<uint64_t>(*p - '0');
    }
    return frames <= 0xFFFFFFFFu ? static_cast<uint32_t>(frames) : kDefaultHeadlessFrames;
}

// ---------------------------------------------------------------------------
// Placement

bool SetWindowPos(WindowHandle window, WindowHandle insertAfter, int32_t x, int32_t y,
                  int32_t width, int32_t height, uint32_t flags) {
    Backend& backend = CurrentBackend();
    bool moved = false;
    bool sized = false;
    Rect rect;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (!IsLiveLocked(window)) return false;
        rect = window->rect;
        if (!(flags & kSwpNoMove) && (rect.left != x || rect.top != y)) {
            // A move keeps the size, and a resize then works from the new corner: 0,0,100,50 moved
            // to 10,20 becomes 10,20,110,70, and a width of 200 makes right 210.
            rect = Rect{x, y, x + rect.Width(), y + rect.Height()};
            moved = true;
        }
        if (!(flags & kSwpNoSize) && (rect.Width() != width || rect.Height() != height)) {
            rect.right = rect.left + std::max(width, 0);
            rect.bottom = rect.top + std::max(height, 0);
            sized = true;
        }
        window->rect = rect;
        if (!(flags & kSwpNoActivate) && !(flags & kSwpHideWindow)) State().foreground = window;
    }
    if (moved || sized) backend.PlaceNative(window);
    if (flags & kSwpShowWindow) ShowWindow(window, kSwShow);
    if (flags & kSwpHideWindow) ShowWindow(window, kSwHide);
    if (moved || sized) SendMessage(window, kWmWindowPosChanged, 0, 0);
    if (sized) SendMessage(window, kWmSize, kSizeRestored, MakeLParam(rect.Width(), rect.Height()));
    if (moved) SendMessage(window, kWmMove, 0, MakeLParam(rect.left, rect.top));
    return true;
}

// Asks the backend for the real position first and stores it in the record; if it has none to
// give, the stored rectangle is the answer. The window is checked again each time the lock is
// taken.
bool GetWindowRect(WindowHandle window, Rect* out) {
    if (!IsWindow(window) || out == nullptr) return false;
    Rect real;
    if (CurrentBackend().ReadRect(window, &real)) {
        std::lock_guard<std::mutex> guard(State().lock);
        if (IsLiveLocked(window)) window->rect = real;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window)) return false;
    *out = window->rect;
    return true;
}

// The client area is the whole window rectangle shifted to 0,0; nothing is taken off for a frame.
bool GetClientRect(WindowHandle window, Rect* out) {
    Rect r;
    if (out == nullptr || !GetWindowRect(window, &r)) return false;
    *out = Rect{0, 0, r.Width(), r.Height()};
    return true;
}

// Returns whether the window was visible before, not whether the call worked, so false also stands
// for a dead window.
bool ShowWindow(WindowHandle window, int32_t command) {
    bool wasVisible;
    bool sizeChanged = false;
    bool nowMinimized;
    Rect rect;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (!IsLiveLocked(window)) return false;
        wasVisible = window->visible;
        const bool wasMinimized = window->minimized;
        switch (command) {
            case kSwHide:
                // Hiding leaves minimized as it was, so a minimized window shown again by the
                // default case is still minimized.
                window->visible = false;
                break;
            case kSwShowMinimized:
            case kSwMinimize:
                window->visible = true;
                window->minimized = true;
                break;
            case kSwRestore:
            case kSwShowNormal:
                window->visible = true;
                window->minimized = false;
                break;
            default:
                window->visible = true;
                break;
        }
        nowMinimized = window->minimized;
        sizeChanged = wasMinimized != window->minimized;
        rect = window->rect;
        if (window->visible && command != kSwShowNoActivate && command != kSwMinimize &&
            command != kSwShowMinimized)
            State().foreground = window;
    }
    CurrentBackend().ShowNative(window);
    // Visibility is read again from the record, so kWmShowWindow goes out only if it differs from
    // the state before the call.
    if (wasVisible != IsWindowVisible(window))
        SendMessage(window, kWmShowWindow, IsWindowVisible(window) ? 1 : 0, 0);
    if (sizeChanged) {
        // A minimized window is told size 0; on restore it gets its stored size, which minimizing
        // did not touch.
        SendMessage(window, kWmSize, nowMinimized ? kSizeMinimized : kSizeRestored,
                    nowMinimized ? 0 : MakeLParam(rect.Width(), rect.Height()));
    }
    return wasVisible;
}

bool IsWindowVisible(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window) && window->visible;
}

bool IsIconic(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    return IsLiveLocked(window) && window->minimized;
}

bool SetWindowText(WindowHandle window, const char16_t* text) {
    if (!IsWindow(window)) return false;
    // The text goes through the procedure, which may handle kWmSetText itself and return 0; that
    // still counts as success as long as the window exists.
    return SendMessage(window, kWmSetText, 0, reinterpret_cast<intptr_t>(text)) != 0 ||
           IsWindow(window);
}

int32_t GetWindowText(WindowHandle window, char16_t* out, int32_t capacity) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window) || out == nullptr || capacity <= 0) return 0;
    // One place is kept for the terminator: a title of 10 units with capacity 5 copies 4, ends
    // with 0 and returns 4.
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(window->title.size()), capacity - 1);
    std::copy_n(window->title.data(), n, out);
    out[n] = 0;
    return n;
}

WindowHandle GetForegroundWindow() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().foreground;
}

bool SetForegroundWindow(WindowHandle window) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window)) return false;
    State().foreground = window;
    return true;
}

// ---------------------------------------------------------------------------
// System menu

MenuHandle GetSystemMenu(WindowHandle window, bool revert) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!IsLiveLocked(window)) return nullptr;
    if (revert) {
        DefaultSystemMenu(window->systemMenu.get());
        return nullptr;
    }
    return window->systemMenu.get();
}

int32_t GetMenuItemCount(MenuHandle menu) {
    std::lock_guard<std::mutex> guard(State().lock);
    return menu != nullptr ? static_cast<int32_t>(menu->items.size()) : -1;
}

uint32_t GetMenuItemId(MenuHandle menu, int32_t position) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (menu == nullptr || position < 0 || position >= static_cast<int32_t>(menu->items.size()))
        return 0xFFFFFFFFu;
    return menu->items[position].id;
}

bool DeleteMenu(MenuHandle menu, uint32_t item, uint32_t flags) {
    std::lock_guard<std::mutex> guard(State().lock);
    const int32_t i = FindItem(menu, item, flags);
    if (i < 0) return false;
    // Later items move up by one, so positions found before a deletion no longer fit.
    menu->items.erase(menu->items.begin() + i);
    return true;
}

bool SetMenuItemText(MenuHandle menu, uint32_t item, uint32_t flags, const char16_t* text) {
    std::lock_guard<std::mutex> guard(State().lock);
    const int32_t i = FindItem(menu, item, flags);
    if (i < 0) return false;
    menu->items[i].text = Copy(text);
    return true;
}

int32_t GetMenuItemText(MenuHandle menu, uint32_t item, uint32_t flags, char16_t* out,
                        int32_t capacity) {
    std::lock_guard<std::mutex> guard(State().lock);
    const int32_t i = FindItem(menu, item, flags);
    if (i < 0 || out == nullptr || capacity <= 0) return 0;
    const std::u16string& text = menu->items[i].text;
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(text.size()), capacity - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return n;
}

// Acts as if a person picked the item, so the command must still be in the menu: after DeleteMenu
// removed kScClose, choosing it returns false. The inner scope releases the lock, which
// PostMessage takes again.
bool ChooseSystemMenuItem(WindowHandle window, uint32_t command) {
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (!IsLiveLocked(window) || command == 0 ||
            FindItem(window->systemMenu.get(), command, kMfByCommand) < 0)
            return false;
    }
    return PostMessage(window, kWmSysCommand, command, 0);
}

void* NativeWindowOf(WindowHandle window) {
    if (!IsWindow(window)) return nullptr;
    return CurrentBackend().NativeHandle(window);
}

}  // namespace platform
