// Native functions: the fixed-size records that subsystems register in
// named native modules, the frame of one call, and the table of modules that
// the shell keeps. A script call is matched against the records by name,
// call kind and the bits of its arguments; object arguments may be converted
// to a parameter's class when no record fits them as they are.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value.h"

namespace script {

struct ProgramInstance;
struct ScriptHandlerRef;
struct ScriptModule;
struct NativeCall;

// The native's return value is ignored by every caller.
using NativeFunction = int32_t (*)(NativeCall* call);

constexpr int32_t kNativeParameterCount = 8;

// Call-kind bits that registration puts in place of the kind letter.
constexpr int32_t kNativeKindConstructor = 1;  // 'c'
constexpr int32_t kNativeKindWait = 2;         // 'h'
constexpr int32_t kNativeKindPlain = 4;        // no letter
constexpr int32_t kNativeKindWrite = 8;        // 'w'
constexpr int32_t kNativeKindRemove = 16;      // 'x'

// Lookup masks of the frame: the call kinds a call accepts. Calls and wait
// calls use the interpreter's kNativeLookupPlain and kNativeLookupWait.
static_assert(kNativeLookupPlain == (kNativeKindConstructor | kNativeKindPlain));
static_assert(kNativeLookupWait == kNativeKindWait);
constexpr int32_t kNativeLookupRead = kNativeKindPlain;
constexpr int32_t kNativeLookupWrite = kNativeKindWrite;
constexpr int32_t kNativeLookupRemove = kNativeKindRemove;

// Option bits of the frame are the call opcode's low three bits
// (kNativeReserveResult, kNativeWaitCall, kNativeObjectCall); a property
// read passes these.
constexpr int32_t kNativeOptionsRead = 12;

// Argument masks: the low half holds value type bits (plus exact vector
// sizes), the high half one object class.
constexpr uint32_t kArgEmpty = 0x1;
constexpr uint32_t kArgVector2 = 0x80;
constexpr uint32_t kArgVector3 = 0x100;
constexpr uint32_t kArgVector4 = 0x200;
constexpr uint32_t kArgOptional = 0x8000;
constexpr uint32_t kArgAny = 0xFFFF7FFF;
constexpr uint32_t kArgClassMask = 0xFFFF0000;
constexpr uint32_t kArgTypeMask = 0xFFFF;

struct NativeFunctionRecord {
    NativeFunction function;  // null: declared, not implemented
    int32_t kind;             // letter as written; call-kind bits once registered
    const char* name;
    uint32_t argumentMasks[kNativeParameterCount];
};

// The call-kind bits of a kind letter; 0 for letters no call can reach.
int32_t NativeKindBits(int32_t letter);
// The name with A-Z lowered, as the tables and images keep native names.
String LowerNativeName(TextRef name);
// The bits an argument shows to a parameter mask's type half.
uint32_t NativeArgumentBits(const ScriptValue& value);

struct NativeCall {
    ProgramInstance* caller = nullptr;
    int32_t moduleIndex = 0;
    const NativeFunctionRecord* record = nullptr;
    TextRef name;
    int32_t lookupMask = kNativeLookupPlain;
    int32_t options = 0;
    uint32_t conversions = 0;
    ScriptValue* arguments = nullptr;
    int32_t argumentCount = 0;
    ScriptValue* result = nullptr;

    // "Function not found" or "Function not implemented" with the call
    // written out as the lookup mask's form.
    String NotFoundText() const;
    // The dump text of argument i (empty past the count).
    String ArgumentText(int32_t i) const;

    // Reported through the caller like any run-time error of the instance.
    void ReportNotFound() const;
    // The result becomes an array of n unnamed elements, each a fresh node
    // of the caller's context; false when memory runs out.
    bool MakeResultArray(int32_t n);
    // The reference takes argument i's program (its module counted) and its
    // bound arguments; it stays empty for anything but a program.
    void TakeProgramArgument(int32_t i, ScriptHandlerRef& reference);
    // The module's program named by the str argument i; a name the module
    // does not have reports "missing: " + name and leaves the reference empty.
    void TakeProgramByName(int32_t i, ScriptModule* module, ScriptHandlerRef& reference);
};

// One named native module: its records and their lower-cased names, in
// registration order.
struct NativeModuleEntry {
    String name;
    baseArray<NativeFunctionRecord> records;
    HashedStringArray names;
};

class NativeModuleTable {
public:
    NativeModuleTable() = default;
    ~NativeModuleTable();
    NativeModuleTable(const NativeModuleTable&) = delete;
    NativeModuleTable& operator=(const NativeModuleTable&) = delete;

    // Copies count records into the module of that name (the empty name is
    // the global table, entry 0), made on first use. False when memory ran out.
    bool RegisterFunctions(TextRef moduleName, const NativeFunctionRecord* records, int32_t count);
    int32_t FindNativeModule(TextRef name) const;
    int32_t Count() const { return entries_.count; }
    const NativeModuleEntry* Entry(int32_t i) const { return entries_[i]; }

    // 1 found (frame.record set), 0 records of that name and kind exist but
    // none fits, -1 none of that name and kind. name is lower case, hash its
    // NameHash.
    int32_t MatchExact(NativeCall& frame, TextRef name, uint32_t hash) const;
    int32_t MatchConverting(NativeCall& frame, TextRef name, uint32_t hash) const;
    // Lower-cases name and tries exact then converting matches in the
    // frame's module entry; frame.record stays null when neither fits.
    void FindFunction(NativeCall& frame, TextRef name) const;
    // The lookup of a script call: the modules in order, then the global
    // table; frame.moduleIndex and frame.record tell what was found.
    void Resolve(NativeCall& frame, const int32_t* modules, int32_t moduleCount, TextRef name,
                 uint32_t hash) const;
    // Frees every entry.
    void Clear();

private:
    int32_t Match(NativeCall& frame, TextRef name, uint32_t hash, bool converting) const;

    baseArray<NativeModuleEntry*> entries_;
};

// Converts the arguments marked in frame.conversions, in place, to the
// classes their parameters name.
void ConvertNativeArguments(NativeCall& frame);
// True when the record's kind and the frame's options ask for the result
// to be reserved (constructor with reserve, wait native as a wait).
bool NativeResultReserved(const NativeCall& frame);

}  // namespace script
