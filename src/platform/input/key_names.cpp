// Key display names of a US keyboard, as its driver names them.
#include <cstring>

#include "platform/input/input.h"

namespace platform {

namespace {

// Looks up a key's display name in a fixed table by its DIK code and widens it to UTF-16 for the
// caller.
struct KeyName {
    uint8_t code;
    const char* name;
};

// Names are not unique, as 0x2B and 0x56 both give a backslash, so a name cannot be turned back
// into a code. Keep the names plain ASCII, because KeyNameOf widens them byte by byte.
constexpr KeyName kKeyNames[] = {
    {0x01, "Esc"},
    {0x02, "1"},
    {0x03, "2"},
    {0x04, "3"},
    {0x05, "4"},
    {0x06, "5"},
    {0x07, "6"},
    {0x08, "7"},
    {0x09, "8"},
    {0x0A, "9"},
    {0x0B, "0"},
    {0x0C, "-"},
    {0x0D, "="},
    {0x0E, "Backspace"},
    {0x0F, "Tab"},
    {0x10, "Q"},
    {0x11, "W"},
    {0x12, "E"},
    {0x13, "R"},
    {0x14, "T"},
    {0x15, "Y"},
    {0x16, "U"},
    {0x17, "I"},
    {0x18, "O"},
    {0x19, "P"},
    {0x1A, "["},
    {0x1B, "]"},
    {0x1C, "Enter"},
    {0x1D, "Ctrl"},
    {0x1E, "A"},
    {0x1F, "S"},
    {0x20, "D"},
    {0x21, "F"},
    {0x22, "G"},
    {0x23, "H"},
    {0x24, "J"},
    {0x25, "K"},
    {0x26, "L"},
    {0x27, ";"},
    {0x28, "'"},
    {0x29, "`"},
    {0x2A, "Shift"},
    {0x2B, "\\"},
    {0x2C, "Z"},
    {0x2D, "X"},
    {0x2E, "C"},
    {0x2F, "V"},
    {0x30, "B"},
    {0x31, "N"},
    {0x32, "M"},
    {0x33, ","},
    {0x34, "."},
    {0x35, "/"},
    {0x36, "Right Shift"},
    {0x37, "Num *"},
    {0x38, "Alt"},
    {0x39, "Space"},
    {0x3A, "Caps Lock"},
    {0x3B, "F1"},
    {0x3C, "F2"},
    {0x3D, "F3"},
    {0x3E, "F4"},
    {0x3F, "F5"},
    {0x40, "F6"},
    {0x41, "F7"},
    {0x42, "F8"},
    {0x43, "F9"},
    {0x44, "F10"},
    {0x45, "Num Lock"},
    {0x46, "Scroll Lock"},
    {0x47, "Num 7"},
    {0x48, "Num 8"},
    {0x49, "Num 9"},
    {0x4A, "Num -"},
    {0x4B, "Num 4"},
    {0x4C, "Num 5"},
    {0x4D, "Num 6"},
    {0x4E, "Num +"},
    {0x4F, "Num 1"},
    {0x50, "Num 2"},
    {0x51, "Num 3"},
    {0x52, "Num 0"},
    {0x53, "Num Del"},
    {0x56, "\\"},
    {0x57, "F11"},
    {0x58, "F12"},
    {0x9C, "Num Enter"},
    {0x9D, "Right Ctrl"},
    {0xB5, "Num /"},
    {0xB7, "Prnt Scrn"},
    {0xB8, "Right Alt"},
    {0xC5, "Pause"},
    {0xC7, "Home"},
    {0xC8, "Up"},
    {0xC9, "Page Up"},
    {0xCB, "Left"},
    {0xCD, "Right"},
    {0xCF, "End"},
    {0xD0, "Down"},
    {0xD1, "Page Down"},
    {0xD2, "Insert"},
    {0xD3, "Delete"},
    {0xDB, "Left Windows"},
    {0xDC, "Right Windows"},
    {0xDD, "Application"},
};

}  // namespace

// Scans the table from the start and stops at the first entry with the code. On every false return
// the caller's buffer is left untouched.
bool KeyNameOf(uint32_t code, char16_t* out, int32_t capacity) {
    if (capacity <= 0) return false;
    for (const KeyName& k : kKeyNames) {
        // The comparison is made in 32 bits, so a code above 0xFF such as 0x11C matches nothing
        // instead of being cut down to 0x1C.
        if (k.code != code) continue;
        const int32_t n = static_cast<int32_t>(strlen(k.name));
        // The terminator needs a place too: "Esc" has n = 3 and fits a capacity of 4, but not 3. A
        // name that is too long is refused, never shortened.
        if (n >= capacity) return false;
        for (int32_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(k.name[i]);
        out[n] = 0;
        return true;
    }
    return false;
}

}  // namespace platform
