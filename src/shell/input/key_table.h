// Key tables turn raw keys into actions: 128 named action slots, each bound
// to up to five codes from three code spaces (window-message virtual keys,
// keyboard and mouse device codes, gamepad bits), with every press and
// release handed to an action handler that subclasses supply. Beside the
// slots the table keeps the game's user-editable binding entries, their
// display texts and conflict tests, and the two global name-to-code indexes
// through which bindings survive a change of profile. Its set-up mode is the
// input mode that captures the next key for a binding.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/counted_string.h"
#include "shell/input/input_mode.h"
#include "shell/shell_namespace.h"

namespace shell {

constexpr int32_t kKeyTableSlots = 128;
constexpr int32_t kSlotCodes = 5;
constexpr int32_t kNoCode = -1;
// Action slot codes: the virtual key, two device keys, two gamepad bits.
constexpr int32_t kCodeVirtualKey = 0;
constexpr int32_t kCodeDeviceKey1 = 1;
constexpr int32_t kCodeDeviceKey2 = 2;
constexpr int32_t kCodePadBit1 = 3;
constexpr int32_t kCodePadBit2 = 4;

constexpr uint32_t kPadThumbLeft = 0x1000000;
constexpr uint32_t kPadThumbRight = 0x2000000;

struct ActionSlot {
    String name;
    uint8_t flag = 1;
    int32_t code[kSlotCodes] = {kNoCode, kNoCode, kNoCode, kNoCode, kNoCode};
};

// One binding of the game, made by the profile's settings.
struct BindingEntry {
    String name;
    uint32_t acceptsCapture = 1;  // 0: the entry takes no capture
    int32_t keyboardKey1 = kNoCode;
    int32_t keyboardKey2 = kNoCode;
    int32_t padButton1 = kNoCode;
    int32_t padButton2 = kNoCode;
};

// A global map from entry name to code, in entry order.
struct BindingIndex {
    std::vector<String> names;
    std::vector<uint64_t> hashes;
    std::vector<int32_t> codes;

    void Clear();
    void Add(TextRef name, int32_t code);
    // The code of that name; false when it is not indexed.
    bool Find(TextRef name, int32_t* code) const;
};

extern BindingIndex g_keyboardBindingIndex;
extern BindingIndex g_padBindingIndex;

class KeyTable {
public:
    // Captures the next key or pad button for a binding entry.
    class SetupMode : public InputMode {
    public:
        explicit SetupMode(KeyTable* owner) : table(owner) {}
        void OnActivated(InputMode* previous) override;
        void OnEnter() override;
        void OnFrame() override;
        bool OnDeviceKey(const DeviceKeyEvent& event) override;
        void OnMouseMotion(const MouseMotion& motion) override;
        bool DrivesView() override;

        void CaptureKey(BindingEntry* entry);
        void CapturePadButton(BindingEntry* entry);
        void EndCapture();

        KeyTable* table;
        InputMode* returnMode = nullptr;
        BindingEntry* keyEntry = nullptr;
        BindingEntry* padEntry = nullptr;
    };

    explicit KeyTable(void* owner = nullptr);
    virtual ~KeyTable();
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    virtual void ResetState();
    virtual bool OnKeyMessage(const KeyEvent& event);
    virtual bool OnDeviceKey(const DeviceKeyEvent& event);
    virtual bool OnAction(int32_t slot, bool pressed);
    virtual void Poll();
    virtual void LoadDefaultKeys();
    virtual void LoadDefaultPads();
    virtual void LoadDefaultOther();
    virtual bool PollPad();
    virtual void OnScanKey(int32_t code, bool down);
    virtual bool OnVirtualKey(int32_t code, bool down);
    virtual void OnPadBit(int32_t bit, bool down);
    virtual void OnMouseMotion(const MouseMotion& motion);
    // The modifier keys an action slot stands for in input formulas; no
    // table of this build has any.
    virtual uint32_t ModifierMask(int32_t slot) const;

    int32_t SlotOf(TextRef name) const;
    BindingEntry* FindAction(TextRef name) const;
    void RebuildIndex();
    void ApplyBindings();
    // True on a conflict (or when the entry has no key at all).
    bool CheckKeyboardKeys(const BindingEntry& entry) const;
    bool CheckPadKeys(const BindingEntry& entry) const;

    static WString ActionLabel(const BindingEntry& entry);
    static WString KeyName(int32_t code);
    static WString PadName(int32_t code);
    static WString KeySeparator();
    static WString KeyboardKeysText(const BindingEntry& entry);
    static WString PadKeysText(const BindingEntry& entry);
    static String KeyDisplayName(int32_t code);

    void* owner;
    int32_t reserved = 0;
    uint32_t previousPadState = ~0u;
    uint32_t padMask = 0;
    ActionSlot slots[kKeyTableSlots];
    std::vector<BindingEntry*> bindings;  // entries are the profile's
    SetupMode setupMode;
};

// The one record every key table of this build is given as owner.
extern uint32_t g_keyTableOwner;

}  // namespace shell
