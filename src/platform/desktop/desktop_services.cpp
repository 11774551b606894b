// Monitors, display modes, cursors, message boxes and the clipboard, over
// whichever backend runs.
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"
#include "platform/kernel/kernel.h"

namespace platform {

using namespace desktop_internal;

namespace {

// Shared by the cursor functions below and touched only under DesktopLock. clip has a meaning only
// while clipped is true: freeing the pointer leaves the old rectangle in place.
struct PointerState {
    CursorHandle current = 0;
    int32_t displayCount = 0;
    bool clipped = false;
    Rect clip;
};

PointerState& Pointer() {
    // Allocated on first use and never deleted, so the state is still there for code that runs
    // while statics are destroyed at exit.
    static PointerState* state = new PointerState;
    return *state;
}

// Guarded by DesktopLock. openThread is 0 while nobody has the clipboard open. The strings in
// formats are plain byte buffers and may hold zeros. A name's index in names gives its format
// number, so entries must not be removed or reordered.
struct ClipboardState {
    uint32_t openThread = 0;
    std::map<uint32_t, std::string> formats;
    // Kept here because GetClipboardData returns a pointer into it; the next successful read of
    // the system's text overwrites it.
    std::string systemText;  // the last text read from the system
    std::vector<std::string> names;
};

ClipboardState& Board() {
    static ClipboardState* state = new ClipboardState;
    return *state;
}

constexpr uint32_t kFirstRegisteredFormat = 0xC000;

// A lock of its own for the message box record, so recording a box does not involve DesktopLock.
std::mutex& MessageBoxLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

MessageBoxRecord& BoxRecord() {
    static MessageBoxRecord record{};
    return record;
}

// Writes at most capacity units including the zero, so capacity must be at least 1. With 128, up
// to 127 units are copied and the zero lands at index 127 at the latest. Null text gives an empty
// string.
void CopyCut(char16_t* out, size_t capacity, const char16_t* text) {
    size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0 && n + 1 < capacity) {
            out[n] = text[n];
            ++n;
        }
    out[n] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Monitors and modes

int32_t EnumDisplayMonitors(MonitorHandle* handles, MonitorInfo* infos, int32_t capacity) {
    MonitorInfo all[kMaxMonitors];
    const int32_t count = CurrentBackend().Monitors(all, kMaxMonitors);
    // The result is the number of entries filled, not the number of monitors present, when
    // capacity is the smaller one.
    const int32_t n = std::min(count, capacity);
    for (int32_t i = 0; i < n; ++i) {
        // A handle is the list index plus one, which keeps 0 free for "none" and makes 1 the
        // primary monitor. It names a position in the list, so it can mean another monitor once
        // the list changes.
        if (handles != nullptr) handles[i] = static_cast<MonitorHandle>(i + 1);
        if (infos != nullptr) infos[i] = all[i];
    }
    return n;
}

bool GetMonitorInfo(MonitorHandle monitor, MonitorInfo* out) {
    MonitorInfo all[kMaxMonitors];
    const int32_t count = CurrentBackend().Monitors(all, kMaxMonitors);
    if (monitor == 0 || monitor > static_cast<MonitorHandle>(count) || out == nullptr) return false;
    *out = all[monitor - 1];
    return true;
}

MonitorHandle MonitorFromWindow(WindowHandle window) {
    Rect r;
    if (!GetWindowRect(window, &r)) return 1;
    MonitorInfo all[kMaxMonitors];
    const int32_t count = CurrentBackend().Monitors(all, kMaxMonitors);
    MonitorHandle best = 1;
    int64_t bestArea = 0;
    for (int32_t i = 0; i < count; ++i) {
        const Rect& m = all[i].monitor;
        // Width of the overlap, negative when the two are apart. A window from x 1800 to 2200 over
        // monitors 0..1920 and 1920..3840 overlaps them by 120 and 280, so at equal heights the
        // second wins.
        const int64_t w = std::min(r.right, m.right) - std::max(r.left, m.left);
        const int64_t h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
        // Both sides are tested because two negative ones would multiply to a positive area. The
        // strict comparison lets the earlier monitor win a tie, and without any overlap the
        // primary stays chosen.
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = static_cast<MonitorHandle>(i + 1);
        }
    }
    return best;
}

Rect GetWorkArea() {
    MonitorInfo first;
    return GetMonitorInfo(1, &first) ? first.work : Rect{};
}

namespace {
// The desktop's own pointer settings, as a fresh desktop has them.
constexpr int32_t kDoubleClickBox = 4;
constexpr uint32_t kDoubleClickTimeMs = 500;
constexpr uint32_t kWheelScrollLines = 3;
}  // namespace

uint32_t GetDoubleClickTime() {
    return kDoubleClickTimeMs;
}
uint32_t GetWheelScrollLines() {
    return kWheelScrollLines;
}

int32_t GetSystemMetrics(int32_t index) {
    MonitorInfo first;
    // Every index depends on this lookup, so even the double-click box reads 0 when there is no
    // monitor.
    if (!GetMonitorInfo(1, &first)) return 0;
    switch (index) {
        case kSmCxScreen:
            return first.monitor.Width();
        case kSmCyScreen:
            return first.monitor.Height();
        case kSmCxDoubleClick:
        case kSmCyDoubleClick:
            return kDoubleClickBox;
        default:
            return 0;
    }
}

bool EnumDisplaySettings(int32_t index, DisplayMode* out) {
    if (out == nullptr) return false;
    Backend& backend = CurrentBackend();
    // Has to come before the range check, which would reject kEnumCurrentSettings (-1) as a
    // negative index.
    if (index == kEnumCurrentSettings) return backend.CurrentMode(out);
    constexpr int32_t kMaxModes = 256;
    DisplayMode modes[kMaxModes];
    // The list is fetched anew on each call, so an index holds only as long as the backend's list
    // stays the same.
    const int32_t count = backend.Modes(modes, kMaxModes);
    if (index < 0 || index >= count) return false;
    *out = modes[index];
    return true;
}

int32_t ChangeDisplaySettings(const DisplayMode* mode) {
    return CurrentBackend().ChangeMode(mode);
}

// ---------------------------------------------------------------------------
// Cursors and icons

CursorHandle LoadCursor(uintptr_t instance, uintptr_t id) {
    // The id itself serves as the handle: equal ids give equal handles, nothing is allocated or
    // has to be freed, and id 0 comes out as "none". instance plays no part.
    return static_cast<CursorHandle>(id);
}

IconHandle LoadIcon(uintptr_t instance, uintptr_t id) {
    return static_cast<IconHandle>(id);
}

CursorHandle SetCursor(CursorHandle cursor) {
    CursorHandle previous;
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        previous = Pointer().current;
        Pointer().current = cursor;
    }
    // Called after the lock is released, because a backend may take DesktopLock itself and
    // std::mutex is not recursive. An unchanged cursor does not reach the backend.
    if (previous != cursor) CurrentBackend().PointerShape(cursor);
    return previous;
}

CursorHandle GetCursor() {
    std::lock_guard<std::mutex> guard(DesktopLock());
    return Pointer().current;
}

int32_t ShowCursor(bool show) {
    int32_t count;
    bool changed;
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        const bool before = Pointer().displayCount >= 0;
        Pointer().displayCount += show ? 1 : -1;
        count = Pointer().displayCount;
        // Only a step between 0 and -1 changes what is seen. Hiding twice from 0 gives -1 (backend
        // told to hide) and -2 (no call); showing then gives -1 (no call) and 0 (backend told to
        // show).
        changed = before != (count >= 0);
    }
    if (changed) CurrentBackend().PointerVisible(count >= 0);
    return count;
}

bool GetCursorPos(Point* out) {
    if (out == nullptr) return false;
    return CurrentBackend().PointerPos(out);
}

bool SetCursorPos(int32_t x, int32_t y) {
    Point p{x, y};
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        const PointerState& s = Pointer();
        if (s.clipped) {
            // right and bottom are exclusive here: in an area 0..800 an x of 800 becomes 799. The
            // inner max keeps the upper bound from falling below the lower one for an empty area
            // (100..100 gives 100), since std::clamp is undefined otherwise.
            p.x = std::clamp(p.x, s.clip.left, std::max(s.clip.left, s.clip.right - 1));
            p.y = std::clamp(p.y, s.clip.top, std::max(s.clip.top, s.clip.bottom - 1));
        }
    }
    return CurrentBackend().SetPointerPos(p);
}

bool ClipCursor(const Rect* area) {
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        // Stored before the pointer is moved below, since SetCursorPos reads the new area from
        // here.
        Pointer().clipped = area != nullptr;
        if (area != nullptr) Pointer().clip = *area;
    }
    CurrentBackend().ConfinePointer(area);
    if (area != nullptr) {
        Point p;
        // Setting the pointer to where it already is runs it through the clamp and so pulls it
        // inside. With an area of 800 by 600 at the origin, (900, 300) becomes (799, 300).
        if (GetCursorPos(&p)) SetCursorPos(p.x, p.y);
    }
    return true;
}

bool GetClipCursor(Rect* out) {
    if (out == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        if (Pointer().clipped) {
            *out = Pointer().clip;
            return true;
        }
    }
    // The whole virtual screen when the cursor is free (the backend takes
    // the lock for its monitors itself).
    MonitorInfo all[kMaxMonitors];
    Rect whole{};
    const int32_t count = CurrentBackend().Monitors(all, kMaxMonitors);
    for (int32_t i = 0; i < count; ++i) {
        const Rect& m = all[i].monitor;
        // The first monitor seeds the union; starting from the zero rectangle would wrongly
        // include the origin when no monitor touches it. Without monitors the result stays empty
        // and the call still succeeds.
        if (i == 0) whole = m;
        whole.left = std::min(whole.left, m.left);
        whole.top = std::min(whole.top, m.top);
        whole.right = std::max(whole.right, m.right);
        whole.bottom = std::max(whole.bottom, m.bottom);
    }
    *out = whole;
    return true;
}

// ---------------------------------------------------------------------------
// Message boxes

int32_t MessageBox(WindowHandle owner, const char16_t* text, const char16_t* caption,
                   uint32_t flags) {
    const std::string captionText = Utf8Of(caption);
    const std::string bodyText = Utf8Of(text);
    const std::string line = "message box: " + captionText + ": " + bodyText + "\n";
    // Written before the dialog opens, so the text is out even while the call waits for someone to
    // close it.
    WriteStderr(line.c_str());
    {
        // Held only for the record. ShowBox may wait for a long time, and LastMessageBox would
        // block with it if the lock were still held.
        std::lock_guard<std::mutex> guard(MessageBoxLock());
        MessageBoxRecord& r = BoxRecord();
        ++r.count;
        r.flags = flags;
        CopyCut(r.text, sizeof(r.text) / sizeof(r.text[0]), text);
        CopyCut(r.caption, sizeof(r.caption) / sizeof(r.caption[0]), caption);
    }
    // Set beforehand so that the answer is kIdOk when ShowBox shows nothing; its return value is
    // not needed.
    int32_t answer = kIdOk;
    // ShowBox requires a live owner or null, so a dead handle is replaced by null.
    CurrentBackend().ShowBox(IsWindow(owner) ? owner : nullptr, captionText, bodyText, flags,
                             &answer);
    return answer;
}

MessageBoxRecord LastMessageBox() {
    std::lock_guard<std::mutex> guard(MessageBoxLock());
    return BoxRecord();
}

void ResetMessageBoxRecord() {
    std::lock_guard<std::mutex> guard(MessageBoxLock());
    BoxRecord() = MessageBoxRecord{};
}

// ---------------------------------------------------------------------------
// Clipboard

bool OpenClipboard(WindowHandle owner) {
    const uint32_t thread = CurrentThreadId();
    std::lock_guard<std::mutex> guard(DesktopLock());
    ClipboardState& b = Board();
    // The thread that has it open may open it again. Opens are not counted, so a single
    // CloseClipboard ends them all.
    if (b.openThread != 0 && b.openThread != thread) return false;
    b.openThread = thread;
    return true;
}

bool CloseClipboard() {
    std::lock_guard<std::mutex> guard(DesktopLock());
    ClipboardState& b = Board();
    if (b.openThread != CurrentThreadId()) return false;
    b.openThread = 0;
    return true;
}

bool EmptyClipboard() {
    std::lock_guard<std::mutex> guard(DesktopLock());
    ClipboardState& b = Board();
    if (b.openThread != CurrentThreadId()) return false;
    // Frees the stored buffers, so pointers GetClipboardData returned into them end here.
    // Registered names stay, and with them their numbers.
    b.formats.clear();
    return true;
}

bool SetClipboardData(uint32_t format, const void* bytes, size_t size) {
    Backend& backend = CurrentBackend();
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        ClipboardState& b = Board();
        if (b.openThread != CurrentThreadId() || format == 0) return false;
        // Replaces earlier data of the same format. Null bytes store an empty entry, whatever size
        // says.
        b.formats[format].assign(static_cast<const char*>(bytes), bytes != nullptr ? size : 0);
    }
    if (format == kCfText && backend.HasSystemClipboard()) {
        const char* text = static_cast<const char*>(bytes);
        // The system takes text without its terminator: "abc" with its zero has size 4 and is
        // passed on with length 3. size bounds the search when there is no zero.
        const size_t length = text != nullptr ? strnlen(text, size) : 0;
        backend.SetSystemClipboardText(text, length);
    }
    return true;
}

const void* GetClipboardData(uint32_t format, size_t* size) {
    Backend& backend = CurrentBackend();
    std::string systemText;
    // Read before DesktopLock is taken, so no backend call runs under it. The check that this
    // thread has the clipboard open follows below and discards the text if not.
    const bool fromSystem = format == kCfText && backend.HasSystemClipboard() &&
                            backend.SystemClipboardText(&systemText);
    std::lock_guard<std::mutex> guard(DesktopLock());
    ClipboardState& b = Board();
    if (b.openThread != CurrentThreadId()) return nullptr;
    if (fromSystem) {
        b.systemText = systemText;
        // The system's text comes without a terminator, so one is added and counted: "abc" is
        // reported as 4 bytes, the same as text stored with its zero.
        b.systemText.push_back(0);
        if (size != nullptr) *size = b.systemText.size();
        return b.systemText.data();
    }
    // With a system clipboard its text alone counts. The copy in formats may be older than what
    // the system holds now, so it is not used as a fallback.
    if (format == kCfText && backend.HasSystemClipboard()) return nullptr;
    auto it = b.formats.find(format);
    if (it == b.formats.end()) return nullptr;
    if (size != nullptr) *size = it->second.size();
    // Points into the stored buffer without copying. Storing a different format leaves it valid,
    // because map entries do not move.
    return it->second.data();
}

bool IsClipboardFormatAvailable(uint32_t format) {
    Backend& backend = CurrentBackend();
    if (format == kCfText && backend.HasSystemClipboard()) {
        std::string text;
        // Availability is tested by actually fetching the text. Unlike reading the data, this does
        // not need the clipboard to be open.
        return backend.SystemClipboardText(&text);
    }
    std::lock_guard<std::mutex> guard(DesktopLock());
    return Board().formats.count(format) != 0;
}

uint32_t RegisterClipboardFormat(const char* name) {
    // 0 means failure, and SetClipboardData refuses it as a format.
    if (name == nullptr || name[0] == 0) return 0;
    std::lock_guard<std::mutex> guard(DesktopLock());
    auto& names = Board().names;
    // Names match without regard to case and the first spelling is kept. The first name gets
    // 0xC000, the second 0xC001, and the first one again in other case returns 0xC000.
    for (size_t i = 0; i < names.size(); ++i)
        if (strcasecmp(names[i].c_str(), name) == 0)
            return kFirstRegisteredFormat + static_cast<uint32_t>(i);
    names.emplace_back(name);
    return kFirstRegisteredFormat + static_cast<uint32_t>(names.size() - 1);
}

}  // namespace platform
