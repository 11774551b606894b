// Class records of the object types that script values can hold. A type
// code that is a multiple of 0x10000 selects the record at index code >> 16
// of one global table; the record says how to take and drop references,
// print the object, measure it, turn it into a condition and convert it.
// Every function may be null: add reference and release then do nothing,
// print writes the class name, memory size is 0, truth gives 1, can convert
// gives false and convert is not called.
#pragma once

#include <cstdint>

#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptValue;

struct ScriptObjectClass {
    int32_t typeCode;
    const char* name;
    void (*addReference)(void* object);
    void (*release)(void* object);
    void (*print)(void* object, TextBuilder& out);
    int32_t (*memorySize)(void* object);
    void (*truth)(ScriptValue* value);
    bool (*canConvert)(int32_t targetType);
    void (*convert)(int32_t targetType, ScriptValue* value);

    // The record at code >> 16; null when nobody registered that code.
    static const ScriptObjectClass* Get(int32_t typeCode);
    // The class name of the value's type, "<?>" when the record has none.
    static TextRef NameOf(const ScriptValue& value);
    // The argument class's can-convert function; false without one.
    static bool CanConvert(int32_t targetType, int32_t argumentType);
    // The value's class's convert function (nothing without one).
    static void Convert(int32_t targetType, ScriptValue* value);
};

// Stores the record at index code >> 16, growing the table (new entries
// null); a later record for the same code replaces the earlier one.
void RegisterScriptObjectClass(const ScriptObjectClass* record);
// Entry 0 (the all-zero record of the built-in value types) and the four
// classes of the script language: "script", "commandState", "slice", "object".
void RegisterCoreScriptClasses();
// Frees the table (the records are static).
void ClearScriptObjectClasses();

}  // namespace script
