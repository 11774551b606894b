/*
 * Converts bytes and numbers to and from hexadecimal text, using digit strings to encode and
 * lookup tables filled at compile time to decode.
 */
#include "runtime/base/hex_text.h"

namespace runtime {

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

constexpr HexDigitTables BuildHexTables() {
    // Zeroed first, so other characters keep value 0; only flag tells them from the digit 0.
    HexDigitTables tables{};
    for (int i = 0; i < 16; ++i) {
        tables.value[static_cast<uint8_t>(kUpperDigits[i])] = static_cast<uint8_t>(i);
        tables.value[static_cast<uint8_t>(kLowerDigits[i])] = static_cast<uint8_t>(i);
        tables.flag[static_cast<uint8_t>(kUpperDigits[i])] = 1;
        tables.flag[static_cast<uint8_t>(kLowerDigits[i])] = 1;
    }
    return tables;
}

}  // namespace

constinit const HexDigitTables kHexDigitTables = BuildHexTables();

void HexEncodeInto(char* out, const void* bytes, int32_t n, bool upper) {
    const char* digits = upper ? kUpperDigits : kLowerDigits;
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < n; ++i) {
        // The byte 0xA7 gives 'A' (10) and then '7'.
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

void HexDecodeInto(void* out, const char* digits, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (int32_t i = 0; i < n; ++i) {
        // The digits "3f" give 3 << 4 | 15, which is 63.
        bytes[i] = static_cast<uint8_t>(HexDigitValue(digits[2 * i]) << 4 |
                                        HexDigitValue(digits[2 * i + 1]));
    }
}

uint64_t ParseHex64(TextRef text) {
    uint64_t value = 0;
    for (int32_t i = 0; i < text.length; ++i) value = value << 4 | HexDigitValue(text.data[i]);
    return value;
}

uint64_t ParseHexPrefix(TextRef text, TextRef* digitsRead) {
    uint64_t value = 0;
    int32_t n = 0;
    // Stops at the first non-digit: "12G4" yields 0x12 and digitsRead covers "12". Without leading
    // digits both are empty or 0. Beyond 16 digits the earliest are shifted out.
    while (n < text.length && IsHexDigit(text.data[n]))
        value = value << 4 | HexDigitValue(text.data[n++]);
    *digitsRead = TextRef(text.data, n, 0);
    return value;
}

}  // namespace runtime
