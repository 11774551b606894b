// Small readers of table values shared by the package's table readers: the
// text and number of a value, names compared exactly, integers truncated
// without overflow, and error lines for the log.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "character/character_namespace.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "script/table/table_node.h"

namespace character {

// Half turns to radians, in floats as the tables store angles.
constexpr float kHalfTurn = 3.14159265358979323846f;

inline bool SameText(TextRef a, TextRef b) {
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

inline bool SameText(TextRef a, const char* b) {
    return SameText(a, TextRef(b));
}

inline bool StartsWith(TextRef text, const char* prefix) {
    const int32_t n = int32_t(std::strlen(prefix));
    return text.length >= n && std::memcmp(text.data, prefix, size_t(n)) == 0;
}

// How many of a node's children carry names.
inline int32_t PairCount(const TableNode& node) {
    return node.Count() < node.names.count ? node.Count() : node.names.count;
}

// A node's values: its children, or the node itself when it is written as
// one value ("name = value").
struct NodeValues {
    const TableNode& node;

    int32_t Count() const {
        if (node.Count() > 0) return PairCount(node);
        return node.Type() != kScriptEmpty ? 1 : 0;
    }
    const TableNode& At(int32_t i) const { return node.Count() > 0 ? node.ChildAt(i) : node; }
    TextRef NameAt(int32_t i) const { return node.Count() > 0 ? node.NameAt(i).View() : TextRef(); }
};

// The text of a value: a string's own; empty for numbers and the rest.
inline TextRef ValueTextOf(const TableNode& node) {
    return node.Type() == kScriptString ? node.value.text.View() : TextRef();
}

// The number of a value; 0 for anything else.
inline float ValueNumberOf(const TableNode& node) {
    return node.Type() == kScriptNumber ? node.value.number : 0.0f;
}

inline bool IsNumberValue(const TableNode& node) {
    return node.Type() == kScriptNumber;
}

// Truncation towards zero that saturates at the int32 range; NaN gives 0.
inline int32_t SaturatedInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return int32_t(value);
}

// Writes the formatted text as an error line.
inline void LogErrorLine(TextBuilder& line) {
    LogLine(kLogError, line.Data() != nullptr ? line.Data() : "");
}

}  // namespace character
