// A number that may be absent (state tables, weapon definitions and
// geometry code use it), and the small helpers that sit beside it.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

// The number type of script values.
constexpr int32_t kOptionalNumberType = 2;

struct OptionalNumber {
    int32_t type = 0;
    float value = 0.0f;

    // Takes the number of a number value (any record with a type and a
    // number, as script values are); any other value clears it.
    template <typename Value>
    void Assign(const Value& v) {
        if (v.type == kOptionalNumberType) {
            Set(v.number);
        } else {
            type = 0;
            value = 0.0f;
        }
    }
    void Set(float number) {
        type = kOptionalNumberType;
        value = number;
    }
    bool IsSet() const { return type == kOptionalNumberType; }
    float Value() const { return value; }
};

inline uint32_t SetFlagBits(uint32_t mask, uint32_t bits, bool on) {
    return on ? (mask | bits) : (mask & ~bits);
}

// A record of two 32-bit words.
struct WordPair {
    uint32_t first = 0;
    uint32_t second = 0;

    void Clear() { first = second = 0; }
    void Set(uint64_t pair) {
        first = static_cast<uint32_t>(pair);
        second = static_cast<uint32_t>(pair >> 32);
    }
};

}  // namespace shell
