// The two buffered devices, the pads and the accessibility record. Events
// reach them from the injection calls and from the SDL2 feed
// (sdl_input.cpp); reads come from the main thread, SDL's events too, but
// the lock keeps injection from other threads safe.
#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/input/input.h"
#include "platform/input/input_internal.h"
#include "platform/kernel/kernel.h"

namespace platform {

namespace {

// Keeps one lock-guarded process-wide state that the event functions write and the public calls
// read. An event updates the held keys, buttons or motion totals whether or not the device is
// acquired, then goes through Buffer, which queues it only while the device is acquired. Readers
// must acquire first; a failed read drops the acquisition, so the caller has to acquire again
// before items flow. Pads bypass that cycle and answer by connection and the enable flag.
struct DeviceRecord {
    bool acquired = false;
    std::deque<DeviceItem> buffer;
    uint32_t sequence = 0;
    // Reported once by the next ReadInputItem or ReadMouseState, then set back to kInputOk, which
    // means nothing is pending.
    int32_t pendingReadFailure = kInputOk;
    // How many further AcquireInputDevice calls will answer acquireFailure before one succeeds.
    int32_t acquireFailures = 0;
    int32_t acquireFailure = kInputOk;
};

struct InputState {
    std::mutex lock;
    DeviceRecord keyboard;
    DeviceRecord mouse;
    uint8_t keys[kKeyboardKeyCount] = {};
    // Here x, y and wheel add up until ReadMouseState takes them, while buttons hold the current
    // state and survive reads.
    MouseReading motion;
    bool padsEnabled = true;
    bool padConnected[kMaxPads] = {};
    PadState pads[kMaxPads];
    StickyKeys sticky;
    ToggleKeys toggle;
    FilterKeys filter;
};

InputState& State() {
    // Never deleted, so the lock and the buffers stay valid for calls made during static
    // destruction.
    static InputState* state = new InputState;
    return *state;
}

DeviceRecord& Record(InputState& s, InputDevice device) {
    return device == InputDevice::Keyboard ? s.keyboard : s.mouse;
}

// The caller must hold the state lock. When the buffer is full the new item is dropped and the
// older ones stay; a dropped item takes no sequence number, so the numbers show no gap.
void Buffer(DeviceRecord& d, uint32_t offset, uint32_t data) {
    if (!d.acquired || d.buffer.size() >= kInputBufferSize) return;
    DeviceItem item;
    item.offset = offset;
    item.data = data;
    item.timeStamp = GetTickCount();
    // The count runs on across acquisitions, since acquiring clears the buffer but not this
    // number; the first item after a reset gets 1.
    item.sequence = ++d.sequence;
    d.buffer.push_back(item);
}

}  // namespace

namespace input_internal {

void KeyEvent(uint32_t code, bool pressed) {
    if (code >= static_cast<uint32_t>(kKeyboardKeyCount)) return;
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.keys[code] = pressed ? 0x80 : 0;
    Buffer(s.keyboard, code, pressed ? 0x80 : 0);
}

void MouseButtonEvent(int32_t button, bool pressed) {
    if (button < 0 || button >= kMouseButtonCount) return;
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.motion.buttons[button] = pressed ? 0x80 : 0;
    Buffer(s.mouse, kMouseOffsetButton0 + static_cast<uint32_t>(button), pressed ? 0x80 : 0);
}

void MouseMotionEvent(int32_t dx, int32_t dy, int32_t wheel) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.motion.x += dx;
    s.motion.y += dy;
    s.motion.wheel += wheel;
    // Each axis that moved becomes its own item, in the order x, y, wheel. A negative amount is
    // stored as two's complement: a dx of -3 is buffered as 0xFFFFFFFD, and the reader casts it
    // back to signed.
    if (dx != 0) Buffer(s.mouse, kMouseOffsetX, static_cast<uint32_t>(dx));
    if (dy != 0) Buffer(s.mouse, kMouseOffsetY, static_cast<uint32_t>(dy));
    if (wheel != 0) Buffer(s.mouse, kMouseOffsetZ, static_cast<uint32_t>(wheel));
}

void PadEvent(int32_t index, const PadState* state) {
    if (index < 0 || index >= kMaxPads) return;
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.padConnected[index] = state != nullptr;
    if (state != nullptr) {
        // The packet number continues the pad's own count and ignores the caller's: a state with
        // packet 9 given to a pad at 3 is stored as 4. Disconnecting starts the count again from
        // 0.
        const uint32_t packet = s.pads[index].packet + 1;
        s.pads[index] = *state;
        s.pads[index].packet = packet;
    } else {
        s.pads[index] = PadState{};
    }
}

}  // namespace input_internal

int32_t AcquireInputDevice(InputDevice device) {
    // Runs before the lock is taken, because the feed's event handlers take the same non-recursive
    // lock.
    input_internal::StartSdlFeed();
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceRecord& d = Record(s, device);
    if (d.acquireFailures > 0) {
        --d.acquireFailures;
        return d.acquireFailure;
    }
    // Acquiring a device that is already acquired changes nothing, so items waiting in the buffer
    // are kept. Only a fresh acquisition drops old items and motion; held buttons stay as they
    // are.
    if (!d.acquired) {
        d.acquired = true;
        d.buffer.clear();
        if (device == InputDevice::Mouse) {
            s.motion.x = s.motion.y = s.motion.wheel = 0;
        }
    }
    return kInputOk;
}

void UnacquireInputDevice(InputDevice device) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceRecord& d = Record(s, device);
    d.acquired = false;
    d.buffer.clear();
}

bool InputDeviceAcquired(InputDevice device) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return Record(s, device).acquired;
}

int32_t ReadInputItem(InputDevice device, DeviceItem* out, uint32_t* taken) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceRecord& d = Record(s, device);
    *taken = 0;
    // Checked before the acquired flag, so an injected failure is reported even on a device that
    // is not acquired.
    if (d.pendingReadFailure != kInputOk) {
        const int32_t result = d.pendingReadFailure;
        d.pendingReadFailure = kInputOk;
        d.acquired = false;
        d.buffer.clear();
        return result;
    }
    if (!d.acquired) return kInputNotAcquired;
    // An empty buffer is a success with *taken left at 0, and *out is not written.
    if (d.buffer.empty()) return kInputOk;
    *out = d.buffer.front();
    d.buffer.pop_front();
    *taken = 1;
    return kInputOk;
}

int32_t ReadKeyboardState(uint8_t (&state)[kKeyboardKeyCount]) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.keyboard.acquired) return kInputNotAcquired;
    std::copy(std::begin(s.keys), std::end(s.keys), state);
    return kInputOk;
}

bool KeyHeld(uint32_t code) {
    if (code >= static_cast<uint32_t>(kKeyboardKeyCount)) return false;
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.keys[code] != 0;
}

// Reads the running totals and not the buffer, so the same motion can also be taken item by item
// through ReadInputItem; neither call uses up what the other returns.
int32_t ReadMouseState(MouseReading* out) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceRecord& d = s.mouse;
    if (d.pendingReadFailure != kInputOk) {
        const int32_t result = d.pendingReadFailure;
        d.pendingReadFailure = kInputOk;
        d.acquired = false;
        return result;
    }
    if (!d.acquired) return kInputNotAcquired;
    *out = s.motion;
    s.motion.x = s.motion.y = s.motion.wheel = 0;
    return kInputOk;
}

bool PadLibraryPresent() {
    return true;
}

void EnablePads(bool enable) {
    input_internal::StartSdlFeed();
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.padsEnabled = enable;
}

uint32_t GetPadState(uint32_t index, PadState* out) {
    // Must come before the lock: PumpPads stores its states through PadEvent, which locks the same
    // mutex and would deadlock.
    input_internal::PumpPads();
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (index >= static_cast<uint32_t>(kMaxPads) || !s.padConnected[index])
        return kErrorDeviceNotConnected;
    if (s.padsEnabled) {
        *out = s.pads[index];
    } else {
        *out = PadState{};
        // A disabled pad still counts as connected and keeps its packet number while everything
        // else reads as zero.
        out->packet = s.pads[index].packet;
    }
    return 0;
}

void GetAccessibilityKeys(StickyKeys* sticky, ToggleKeys* toggle, FilterKeys* filter) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (sticky) *sticky = s.sticky;
    if (toggle) *toggle = s.toggle;
    if (filter) *filter = s.filter;
}

void SetAccessibilityKeys(const StickyKeys* sticky, const ToggleKeys* toggle,
                          const FilterKeys* filter) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (sticky) s.sticky = *sticky;
    if (toggle) s.toggle = *toggle;
    if (filter) s.filter = *filter;
}

void InjectKey(uint32_t code, bool pressed) {
    input_internal::KeyEvent(code, pressed);
}
void InjectMouseButton(int32_t button, bool pressed) {
    input_internal::MouseButtonEvent(button, pressed);
}
void InjectMouseMotion(int32_t dx, int32_t dy, int32_t wheel) {
    input_internal::MouseMotionEvent(dx, dy, wheel);
}
void SetInjectedPad(int32_t index, const PadState* state) {
    input_internal::PadEvent(index, state);
}

void InjectInputFailure(InputDevice device, int32_t result, int32_t count) {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceRecord& d = Record(s, device);
    d.pendingReadFailure = result;
    d.acquireFailure = result;
    // The read takes one of the count, the acquisitions the rest: with count 3 one read and two
    // acquisitions fail, and the third acquisition succeeds. With count 1 the first acquisition
    // already succeeds.
    d.acquireFailures = std::max(count - 1, 0);
}

void ResetInputDevices() {
    InputState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Reset member by member, since the state holds the mutex that is locked here and cannot be
    // assigned as a whole.
    s.keyboard = DeviceRecord{};
    s.mouse = DeviceRecord{};
    std::fill(std::begin(s.keys), std::end(s.keys), 0);
    s.motion = MouseReading{};
    s.padsEnabled = true;
    for (int32_t i = 0; i < kMaxPads; ++i) {
        s.padConnected[i] = false;
        s.pads[i] = PadState{};
    }
    s.sticky = StickyKeys{};
    s.toggle = ToggleKeys{};
    s.filter = FilterKeys{};
}

}  // namespace platform
