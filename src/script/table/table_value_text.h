// The text forms in which table values are written back into line-form
// table text, and the JSON reader that builds a table tree.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/vm/script_value.h"

namespace script {

// Warning logged when a text with a double quote is quoted.
inline constexpr const char* kMessageQuoteInText =
    "table text: double quote written as single quote";
// Warning logged when a text with a line break is quoted.
inline constexpr const char* kMessageLineBreakInText = "table text: line break written as blank";
// Deepest nesting of JSON objects and arrays the reader accepts.
constexpr int32_t kJsonMaxDepth = 256;
// Non-negative JSON integers above this become 8-byte binaries.
constexpr int64_t kJsonLargeInteger = 0x10000000;

String QuoteTableString(TextRef text);
String TableNumberText(float x);
String NumberTextDecimals(float x, int32_t decimals);
String HexText(const void* bytes, int32_t n);
String VectorText(int32_t count, const float* floats);
String ColorText(int32_t rgb);
String ColorTextFromFloats(const float rgb[3]);
String ValueText(const ScriptValue& value);
String ImageNodeValueText(const TableImageNode& node);
String RowText(TextRef name, const ScriptValueArray& values);

}  // namespace script
