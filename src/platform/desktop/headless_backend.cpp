// The virtual desktop: monitors and display modes that tests set, a pointer
// that only moves when told to, windows that are nothing but records, and
// message boxes that nobody sees.
#include <algorithm>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"

namespace platform {

using namespace desktop_internal;

namespace {

// One 1920x1080 monitor whose task bar takes the bottom 40 pixels.
constexpr int32_t kDefaultWidth = 1920;
constexpr int32_t kDefaultHeight = 1080;
constexpr int32_t kDefaultTaskBar = 40;
constexpr uint32_t kDefaultBits = 32;
constexpr uint32_t kDefaultFrequency = 60;

// The state behind the virtual desktop, read and written under DesktopLock(). The constructor
// fills both lists and the setters refuse empty ones, so monitors[0] and modes[0] can be indexed;
// monitors[0] is the primary monitor.
struct VirtualDesktop {
    std::vector<MonitorInfo> monitors;
    std::vector<DisplayMode> modes;
    DisplayMode current;
    Point pointer;

    VirtualDesktop() {
        MonitorInfo primary;
        primary.monitor = Rect{0, 0, kDefaultWidth, kDefaultHeight};
        // The work area ends at 1080 - 40 = 1040. No field stores the task bar's height:
        // ChangeMode reads it back from this difference.
        primary.work = Rect{0, 0, kDefaultWidth, kDefaultHeight - kDefaultTaskBar};
        primary.primary = true;
        monitors.push_back(primary);
        modes = {{kDefaultWidth, kDefaultHeight, kDefaultBits, kDefaultFrequency},
                 {1280, 720, kDefaultBits, kDefaultFrequency},
                 {1024, 768, kDefaultBits, kDefaultFrequency},
                 {800, 600, kDefaultBits, kDefaultFrequency}};
        // The first listed mode also serves as the desktop's own, the one ChangeMode(nullptr)
        // returns to.
        current = modes[0];
    }
};

// Built on first use and never deleted, so it can still be reached while static objects are being
// destroyed. The lock is not taken here: callers hold DesktopLock() for as long as they use the
// reference.
VirtualDesktop& Desk() {
    static VirtualDesktop* desk = new VirtualDesktop;
    return *desk;
}

class HeadlessBackend final : public Backend {
public:
    DesktopBackend Kind() const override { return DesktopBackend::Headless; }

    bool CreateNative(WindowRecord*) override { return true; }
    void DestroyNative(WindowRecord*) override {}
    void PlaceNative(WindowRecord*) override {}
    void ShowNative(WindowRecord*) override {}
    void TitleNative(WindowRecord*) override {}
    // False says there is no native rectangle, and the output stays unwritten.
    bool ReadRect(WindowRecord*, Rect*) override { return false; }

    void Pump(uint32_t) override {}
    void Wake() override {}
    // Pump returns at once whatever wait it is given, so no caller can rely on it to block.
    bool WaitsInPump() const override { return false; }

    // Returns how many entries were written, not how many exist: three monitors with a capacity of
    // 2 give 2.
    int32_t Monitors(MonitorInfo* out, int32_t capacity) override {
        std::lock_guard<std::mutex> guard(DesktopLock());
        const auto& m = Desk().monitors;
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(m.size()), capacity);
        std::copy_n(m.begin(), n, out);
        return n;
    }

    int32_t Modes(DisplayMode* out, int32_t capacity) override {
        std::lock_guard<std::mutex> guard(DesktopLock());
        const auto& m = Desk().modes;
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(m.size()), capacity);
        std::copy_n(m.begin(), n, out);
        return n;
    }

    bool CurrentMode(DisplayMode* out) override {
        std::lock_guard<std::mutex> guard(DesktopLock());
        *out = Desk().current;
        return true;
    }

    // Chooses the target mode and updates the desktop under the lock, then announces the change.
    // Null means modes[0]; a mode that is not listed is refused with nothing changed.
    int32_t ChangeMode(const DisplayMode* mode) override {
        DisplayMode next;
        {
            std::lock_guard<std::mutex> guard(DesktopLock());
            VirtualDesktop& d = Desk();
            if (d.modes.empty()) return kDispChangeBadMode;
            next = d.modes[0];
            if (mode != nullptr) {
                auto it =
                    std::find_if(d.modes.begin(), d.modes.end(), [mode](const DisplayMode& m) {
                        // Size must match exactly, while zero bits or frequency match anything,
                        // and the first hit wins. With the default list, 800x600 with both left at
                        // 0 finds 800x600 at 32 bits and 60 Hz.
                        return m.width == mode->width && m.height == mode->height &&
                               (mode->bitsPerPixel == 0 || m.bitsPerPixel == mode->bitsPerPixel) &&
                               (mode->frequency == 0 || m.frequency == mode->frequency);
                    });
                if (it == d.modes.end()) return kDispChangeBadMode;
                next = *it;
            }
            // Asking for the mode already in use succeeds without a message to the windows.
            if (next == d.current) return kDispChangeSuccessful;
            d.current = next;
            // The primary monitor takes the mode's size; its task bar stays at the bottom.
            MonitorInfo& primary = d.monitors[0];
            // Measured before the monitor rectangle changes. From the defaults, 1080 - 1040 = 40,
            // so switching to 800x600 leaves a work area that ends at 560.
            const int32_t bar = primary.monitor.bottom - primary.work.bottom;
            primary.monitor.right = primary.monitor.left + static_cast<int32_t>(next.width);
            primary.monitor.bottom = primary.monitor.top + static_cast<int32_t>(next.height);
            primary.work = primary.monitor;
            primary.work.bottom -= std::max(bar, 0);
        }
        // Sent after the lock's scope has ended: a window procedure that asks for the mode or the
        // monitors takes the same non-recursive mutex and would deadlock. The values come from the
        // local copy.
        SendToTopLevel(
            kWmDisplayChange, next.bitsPerPixel,
            MakeLParam(static_cast<int32_t>(next.width), static_cast<int32_t>(next.height)));
        return kDispChangeSuccessful;
    }

    bool PointerPos(Point* out) override {
        std::lock_guard<std::mutex> guard(DesktopLock());
        *out = Desk().pointer;
        return true;
    }

    bool SetPointerPos(Point p) override {
        std::lock_guard<std::mutex> guard(DesktopLock());
        // Stored as given, without clamping to the monitors.
        Desk().pointer = p;
        return true;
    }

    void PointerVisible(bool) override {}
    void PointerShape(CursorHandle) override {}
    void ConfinePointer(const Rect*) override {}

    // Nobody is there to close a dialog.
    bool ShowBox(WindowRecord*, const std::string&, const std::string&, uint32_t,
                 int32_t*) override {
        return false;
    }

    bool SystemClipboardText(std::string*) override { return false; }
    void SetSystemClipboardText(const char*, size_t) override {}
    bool HasSystemClipboard() const override { return false; }

    void* NativeHandle(WindowRecord*) override { return nullptr; }
};

}  // namespace

namespace desktop_internal {
std::unique_ptr<Backend> MakeHeadlessBackend() {
    return std::make_unique<HeadlessBackend>();
}
}  // namespace desktop_internal

// Replaces the monitor list and tells the top-level windows what changed. Bad arguments return
// false and change nothing. The current mode takes the primary monitor's size but keeps its bits
// and frequency.
bool SetVirtualMonitors(const MonitorInfo* monitors, int32_t count) {
    if (monitors == nullptr || count <= 0 || count > kMaxMonitors) return false;
    bool workChanged = false;
    bool sizeChanged = false;
    {
        std::lock_guard<std::mutex> guard(DesktopLock());
        std::vector<MonitorInfo> next(monitors, monitors + count);
        // The primary monitor is enumerated first.
        auto primary =
            std::find_if(next.begin(), next.end(), [](const MonitorInfo& m) { return m.primary; });
        // With no monitor marked, the first becomes primary; with several marked, the first of
        // them wins and the loop below clears the rest.
        if (primary == next.end()) primary = next.begin();
        // Moves the primary to the front and keeps the others in order: A, B, P, C becomes P, A,
        // B, C.
        std::rotate(next.begin(), primary, primary + 1);
        for (size_t i = 0; i < next.size(); ++i) next[i].primary = i == 0;

        VirtualDesktop& d = Desk();
        // Only positions present in both lists are compared, since a different count already sets
        // both flags. This has to happen before the old list is overwritten.
        const size_t common = std::min(next.size(), d.monitors.size());
        workChanged = next.size() != d.monitors.size();
        sizeChanged = next.size() != d.monitors.size();
        for (size_t i = 0; i < common; ++i) {
            workChanged |= !(next[i].work == d.monitors[i].work);
            sizeChanged |= !(next[i].monitor == d.monitors[i].monitor);
        }
        d.monitors = std::move(next);
        d.current.width = static_cast<uint32_t>(d.monitors[0].monitor.Width());
        d.current.height = static_cast<uint32_t>(d.monitors[0].monitor.Height());
    }
    // Both messages go out with the lock released, the work area before the display size.
    if (workChanged) SendToTopLevel(kWmWinIniChange, kSpiSetWorkArea, 0);
    if (sizeChanged) {
        MonitorInfo first;
        GetMonitorInfo(1, &first);
        SendToTopLevel(kWmDisplayChange, kDefaultBits,
                       MakeLParam(first.monitor.Width(), first.monitor.Height()));
    }
    return true;
}

void SetVirtualDisplayModes(const DisplayMode* modes, int32_t count) {
    std::lock_guard<std::mutex> guard(DesktopLock());
    VirtualDesktop& d = Desk();
    // Refusing an empty list keeps modes[0] valid for the code that indexes it.
    if (modes == nullptr || count <= 0) return;
    d.modes.assign(modes, modes + count);
    // The first mode becomes current at once; the monitors keep their size and no message is sent.
    d.current = d.modes[0];
}

}  // namespace platform
