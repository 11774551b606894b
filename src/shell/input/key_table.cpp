/*
 * Turns device keys, virtual keys and pad bits into actions by searching the table's slots, and
 * lets the user rebind keys through a set-up mode. In set-up mode device events reach OnDeviceKey,
 * which stores the pressed key in the entry being captured instead of running an action. The new
 * key then goes through RebuildIndex and ApplyBindings before the set-up is written. The two
 * binding indexes are global and carry codes by action name between those two calls. The remaining
 * code finds display texts for keys and buttons, mostly in the UI package.
 */
#include "shell/input/key_table.h"

#include <bit>

#include "runtime/base/text_builder.h"
#include "shell/input/input_host.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"
#include "shell/input/ui_root_link.h"

namespace shell {

// RebuildIndex clears and refills both indexes, so they describe the table that rebuilt them last.
BindingIndex g_keyboardBindingIndex;
BindingIndex g_padBindingIndex;
uint32_t g_keyTableOwner = 0;

namespace {

constexpr char kKeyMouseWheel[] = "mouse_wheel";
constexpr char kKeyMouseButton[] = "mouse_button";
constexpr char kKeyGamepadButton[] = "gamepad_button";
constexpr char kKeyThumbLeft[] = "gamepad_thumb_lt";
constexpr char kKeyThumbRight[] = "gamepad_thumb_rt";
constexpr char kKeySeparator[] = "key_separator";
constexpr char16_t kDefaultSeparator[] = u", ";
constexpr int32_t kEscapeCode = 1;

// The package text `offset` entries after the key, when it lies within the
// package.
WString ObjectTextAfter(TextRef key, int32_t offset) {
    const UiRootLink& ui = UiRoot();
    const int32_t index = ui.FindObjectKey(key);
    if (index < 0 || offset < 0 || index + offset >= ui.ObjectCount()) return WString();
    return ui.ObjectText(index + offset);
}

// A gamepad code is a 32-bit state word: its top bit is a bit like any
// other, though the word reads as negative.
bool SingleBit(int32_t code) {
    return std::has_single_bit(static_cast<uint32_t>(code));
}

WString JoinNames(const WString& first, const WString& second) {
    // The separator appears only between two names, so an entry with a single key shows no stray
    // comma.
    if (first.IsEmpty()) return second;
    if (second.IsEmpty()) return first;
    WString text = first;
    text.Append(KeyTable::KeySeparator());
    text.Append(second);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding indexes

void BindingIndex::Clear() {
    // The three vectors run in parallel: index i is the same binding in each, so they must be
    // cleared and extended together.
    names.clear();
    hashes.clear();
    codes.clear();
}

// Duplicate names are not checked; Find returns the one added first.
void BindingIndex::Add(TextRef name, int32_t code) {
    names.push_back(String::FromRef(name));
    hashes.push_back(String::Hash64(name));
    codes.push_back(code);
}

bool BindingIndex::Find(TextRef name, int32_t* code) const {
    const uint64_t hash = String::Hash64(name);
    for (size_t i = 0; i < names.size(); ++i) {
        // The hash rules out most names cheaply, and the full comparison settles a collision. When
        // nothing matches, the output code is not written.
        if (hashes[i] != hash || !names[i].Equals(name)) continue;
        *code = codes[i];
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The table

KeyTable::KeyTable(void* tableOwner) : owner(tableOwner), setupMode(this) {}

KeyTable::~KeyTable() = default;

void KeyTable::ResetState() {
    g_inputSystem.keyboard.ClearState();
    g_inputSystem.mouse.ClearState();
    previousPadState = ~0u;
}

bool KeyTable::OnKeyMessage(const KeyEvent& event) {
    // Auto-repeat is turned away before the lookup, so a held key acts once.
    if (event.flags & kKeyFlagRepeat) return false;
    return OnVirtualKey(event.virtualKey, (event.flags & kKeyFlagDown) != 0);
}

bool KeyTable::OnDeviceKey(const DeviceKeyEvent& event) {
    const bool pressed = (event.flags & kDeviceKeyPressed) != 0;
    SetupMode& setup = setupMode;
    if (setup.keyEntry != nullptr) {
        // During a key capture releases are swallowed. This includes the release of whatever key
        // or button started the capture.
        if (!pressed) return true;
        if (event.code == kEscapeCode) {
            setup.EndCapture();
            return true;
        }
        // Mouse buttons arrive here too, with codes from 256, and are stored in the same field as
        // keyboard keys.
        setup.keyEntry->keyboardKey1 = event.code;
        // The index must be rebuilt first: ApplyBindings copies codes from the index back into the
        // entries, so an old index would overwrite the key just captured.
        RebuildIndex();
        ApplyBindings();
        InputHost().WriteSetup();
        setup.EndCapture();
        return true;
    }
    if (setup.padEntry != nullptr) {
        // While a pad button is awaited, device keys do nothing except that Escape cancels.
        if (pressed && event.code == kEscapeCode) setup.EndCapture();
        return true;
    }
    OnScanKey(event.code, pressed);
    return true;
}

bool KeyTable::OnAction(int32_t, bool) {
    return false;
}

void KeyTable::Poll() {
    DeviceKeyEvent event;
    // Acquisition is asked again before each event, because handling one can end a capture and
    // change the input mode.
    while (g_inputSystem.mouse.Acquired() && g_inputSystem.mouse.ReadButtonEvent(&event))
        OnDeviceKey(event);
    PollPad();
}

void KeyTable::LoadDefaultKeys() {}
void KeyTable::LoadDefaultPads() {}
void KeyTable::LoadDefaultOther() {}
bool KeyTable::PollPad() {
    return false;
}
void KeyTable::OnMouseMotion(const MouseMotion&) {}

void KeyTable::OnScanKey(int32_t code, bool down) {
    for (int32_t slot = 0; slot < kKeyTableSlots; ++slot) {
        const ActionSlot& s = slots[slot];
        // The first slot with the key in either device position takes the event, whatever its
        // action answers; later slots with the same key are not tried. A key without a slot is
        // reported as -1.
        if (s.code[kCodeDeviceKey1] == code || s.code[kCodeDeviceKey2] == code) {
            OnAction(slot, down);
            return;
        }
    }
    OnAction(-1, down);
}

bool KeyTable::OnVirtualKey(int32_t code, bool down) {
    // Unlike the scan-key search, this one goes on to the next matching slot when an action
    // declines. If every match declines, the event is still offered as -1.
    for (int32_t slot = 0; slot < kKeyTableSlots; ++slot)
        if (slots[slot].code[kCodeVirtualKey] == code && OnAction(slot, down)) return true;
    return OnAction(-1, down);
}

void KeyTable::OnPadBit(int32_t bit, bool down) {
    for (int32_t slot = 0; slot < kKeyTableSlots; ++slot) {
        const ActionSlot& s = slots[slot];
        // Follows the scan-key rule: the first slot holding the bit in either position ends the
        // search.
        if (s.code[kCodePadBit1] == bit || s.code[kCodePadBit2] == bit) {
            OnAction(slot, down);
            return;
        }
    }
    OnAction(-1, down);
}

uint32_t KeyTable::ModifierMask(int32_t) const {
    return 0;
}

int32_t KeyTable::SlotOf(TextRef name) const {
    // Unnamed slots are passed over, so an empty name gives -1 instead of the first unused slot.
    for (int32_t slot = 0; slot < kKeyTableSlots; ++slot)
        if (!slots[slot].name.IsEmpty() && slots[slot].name.Equals(name)) return slot;
    return -1;
}

BindingEntry* KeyTable::FindAction(TextRef name) const {
    for (BindingEntry* entry : bindings)
        if (entry->name.Equals(name)) return entry;
    return nullptr;
}

void KeyTable::RebuildIndex() {
    g_keyboardBindingIndex.Clear();
    g_padBindingIndex.Clear();
    for (const BindingEntry* entry : bindings) {
        // Only first keys are indexed. An entry without one is left out, and ApplyBindings then
        // keeps its field as it stands.
        if (entry->keyboardKey1 != kNoCode)
            g_keyboardBindingIndex.Add(entry->name, entry->keyboardKey1);
        if (entry->padButton1 != kNoCode) g_padBindingIndex.Add(entry->name, entry->padButton1);
    }
}

void KeyTable::ApplyBindings() {
    LoadDefaultKeys();
    LoadDefaultPads();
    LoadDefaultOther();
    for (BindingEntry* entry : bindings) {
        int32_t code;
        // The code variable is read only after a successful Find, which is the only case that sets
        // it.
        if (g_keyboardBindingIndex.Find(entry->name, &code)) entry->keyboardKey1 = code;
        if (g_padBindingIndex.Find(entry->name, &code)) entry->padButton1 = code;
    }
    // A key taken as another entry's first key is no second key any more.
    for (const BindingEntry* entry : bindings) {
        // The inner loop includes the entry itself, so an entry with the same key in both places
        // loses the second. If one entry has first key 30 and another has second key 30, the
        // latter becomes kNoCode.
        for (BindingEntry* other : bindings) {
            if (other->keyboardKey2 == entry->keyboardKey1) other->keyboardKey2 = kNoCode;
            if (other->padButton2 == entry->padButton1) other->padButton2 = kNoCode;
        }
    }
}

bool KeyTable::CheckKeyboardKeys(const BindingEntry& entry) const {
    // The result is true for an entry with neither key set, and for one whose first key is also
    // another entry's first key. Entries are told apart by address, so the argument must be the
    // table's own object and not a copy, which would match its original.
    if (entry.keyboardKey1 == kNoCode) return entry.keyboardKey2 == kNoCode;
    for (const BindingEntry* other : bindings)
        if (other != &entry && other->keyboardKey1 == entry.keyboardKey1) return true;
    return false;
}

bool KeyTable::CheckPadKeys(const BindingEntry& entry) const {
    if (entry.padButton1 == kNoCode) return entry.padButton2 == kNoCode;
    for (const BindingEntry* other : bindings)
        if (other != &entry && other->padButton1 == entry.padButton1) return true;
    return false;
}

WString KeyTable::ActionLabel(const BindingEntry& entry) {
    // The lookup takes two steps: the action name gives a text key, and that key gives the text in
    // the package. Failure at either step yields an empty label.
    const String key = UiRoot().KeyActionTextKey(entry.name);
    if (key.IsEmpty()) return WString();
    return ObjectTextAfter(key, 0);
}

WString KeyTable::KeyName(int32_t code) {
    if (code < 0) return WString();
    // Codes 0 to 255 are keyboard keys, 256 to 263 mouse buttons and 264 the wheel. Button texts
    // follow their key in the package, so code 258 takes the text two entries after
    // "mouse_button".
    if (code < kMouseButtonCodeBase) return g_inputSystem.keyboard.keyNames[code];
    if (code == kMouseWheelCode) return ObjectTextAfter(kKeyMouseWheel, 0);
    if (code < kMouseWheelCode)
        return ObjectTextAfter(kKeyMouseButton, code - kMouseButtonCodeBase);
    return WString();
}

WString KeyTable::PadName(int32_t code) {
    // The thumb texts are optional: if the package lacks the key, the code goes on to the general
    // button lookup below.
    if (code == static_cast<int32_t>(kPadThumbLeft) && UiRoot().FindObjectKey(kKeyThumbLeft) >= 0)
        return ObjectTextAfter(kKeyThumbLeft, 0);
    if (code == static_cast<int32_t>(kPadThumbRight) && UiRoot().FindObjectKey(kKeyThumbRight) >= 0)
        return ObjectTextAfter(kKeyThumbRight, 0);
    if (!SingleBit(code)) return WString();
    // The position of the single set bit is the offset: 0x1000 is bit 12 and takes the text 12
    // entries after the key.
    return ObjectTextAfter(kKeyGamepadButton, std::countr_zero(static_cast<uint32_t>(code)));
}

WString KeyTable::KeySeparator() {
    const UiRootLink& ui = UiRoot();
    const int32_t index = ui.FindObjectKey(kKeySeparator);
    if (index < 0) return WString::FromCString(kDefaultSeparator);
    WString text = ui.ObjectText(index);
    const int32_t n = text.Length();
    // Quotes around the package text are removed while spaces inside them stay, so " / " in quotes
    // yields the slash with both spaces. The length test keeps a lone quote from counting as both
    // the opening and the closing one.
    if (n >= 2 && text[0] == u'"' && text[n - 1] == u'"') return text.Substring(1, n - 2);
    return text;
}

WString KeyTable::KeyboardKeysText(const BindingEntry& entry) {
    return JoinNames(KeyName(entry.keyboardKey1), KeyName(entry.keyboardKey2));
}

WString KeyTable::PadKeysText(const BindingEntry& entry) {
    return JoinNames(PadName(entry.padButton1), PadName(entry.padButton2));
}

String KeyTable::KeyDisplayName(int32_t code) {
    // These names are fixed and do not depend on the package. Other single-bit codes are numbered
    // by bit, so 0x1000 becomes "button12", and a code with no bit or several bits gives an empty
    // string.
    if (code == static_cast<int32_t>(kPadThumbLeft)) return String::FromCString("thumb_lt");
    if (code == static_cast<int32_t>(kPadThumbRight)) return String::FromCString("thumb_rt");
    if (!SingleBit(code)) return String();
    char line[kTextBuilderShort];
    auto text = TextBuilder::OnBuffer80(line, "button%d");
    text.ArgInt(std::countr_zero(static_cast<uint32_t>(code)));
    return String::FromRef(text.Text());
}

// ---------------------------------------------------------------------------
// Set-up mode

void KeyTable::SetupMode::OnActivated(InputMode* previous) {
    // Activating this mode over itself must not make it its own return mode, or EndCapture would
    // have nowhere else to go.
    if (previous != this) returnMode = previous;
}

void KeyTable::SetupMode::OnEnter() {
    if (keyEntry != nullptr) {
        g_inputSystem.keyboard.SetWanted(true);
        // The mouse is captured as well, so that its buttons can be chosen as keys.
        g_inputSystem.mouse.SetCapture(true, true);
    } else if (padEntry != nullptr) {
        // The keyboard is needed even when waiting for a pad button, because Escape cancels the
        // capture.
        g_inputSystem.keyboard.SetWanted(true);
    }
}

void KeyTable::SetupMode::OnFrame() {
    table->Poll();
}

bool KeyTable::SetupMode::OnDeviceKey(const DeviceKeyEvent& event) {
    return table->OnDeviceKey(event);
}

void KeyTable::SetupMode::OnMouseMotion(const MouseMotion& motion) {
    table->OnMouseMotion(motion);
}

bool KeyTable::SetupMode::DrivesView() {
    // Set-up mode answers for the mode it will return to, so opening it does not change who drives
    // the view.
    return returnMode != nullptr && returnMode->DrivesView();
}

void KeyTable::SetupMode::CaptureKey(BindingEntry* entry) {
    // A refused entry leaves a capture already under way untouched.
    if (entry == nullptr || entry->acceptsCapture == 0) return;
    // Both pointers are set before the mode is entered, since OnEnter chooses the devices by them.
    // At most one is non-null.
    keyEntry = entry;
    padEntry = nullptr;
    // A capture under way hands over: only the devices change.
    if (IsCurrent(this))
        OnEnter();
    else
        MakeCurrent(this);
}

void KeyTable::SetupMode::CapturePadButton(BindingEntry* entry) {
    if (entry == nullptr || entry->acceptsCapture == 0) return;
    padEntry = entry;
    keyEntry = nullptr;
    if (IsCurrent(this))
        OnEnter();
    else
        MakeCurrent(this);
}

void KeyTable::SetupMode::EndCapture() {
    // With both pointers cleared, OnDeviceKey goes back to the ordinary slot lookup. They are
    // cleared before the switch, so the next mode starts with no capture pending.
    keyEntry = nullptr;
    padEntry = nullptr;
    // Only a capture under way has a mode to go back to.
    if (IsCurrent(this)) MakeCurrent(returnMode);
}

}  // namespace shell
