/*
 * Keeps native function records grouped by module and picks the one that suits a script call by
 * lowered name, kind and argument types. RegisterFunctions fills the entries. Resolve or
 * FindFunction then searches them through Match, which leaves the chosen record and a bit set of
 * needed conversions in the NativeCall frame. ConvertNativeArguments acts on those bits and has to
 * run after the lookup and before the native itself. When no callable record is found,
 * NotFoundText turns the same frame into an error message.
 */
#include "script/vm/native_function.h"

#include <new>

#include "runtime/base/name_hash.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_chars.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"

namespace script {

// Registered names pass through here, so a lookup has to use a key lowered the same way. An empty
// name gives an empty string.
String LowerNativeName(TextRef name) {
    String lower;
    if (name.length <= 0) return lower;
    char* chars = lower.Allocate(name.length);
    if (chars != nullptr) LowerAsciiInto(chars, name);
    return lower;
}

namespace {

// The count is an end index, not a number of items: first 1 and count 3 write the types of values
// 1 and 2.
void AppendTypes(TextBuilder& out, const ScriptValue* values, int32_t first, int32_t count) {
    for (int32_t i = first; i < count; ++i) {
        if (i > first) out.Append(TextRef(", "));
        const String type = ScriptValue::TypeText(values[i].type);
        out.Append(type.View());
    }
}

}  // namespace

// An unknown letter gives 0, which shares no bit with any lookup mask, so Match skips such a
// record.
int32_t NativeKindBits(int32_t letter) {
    switch (letter) {
        case 0:
            return kNativeKindPlain;
        case 'c':
            return kNativeKindConstructor;
        case 'h':
            return kNativeKindWait;
        case 'w':
            return kNativeKindWrite;
        case 'x':
            return kNativeKindRemove;
        default:
            return 0;
    }
}

// Match accepts an argument when its mask shares at least one of these bits. A vector of three
// therefore passes both a mask for vectors of any size and one for three components only.
uint32_t NativeArgumentBits(const ScriptValue& value) {
    const int32_t type = value.type;
    if (type == kScriptEmpty) return kArgEmpty;
    // A zero also passes where only the empty value is accepted.
    if (type == kScriptNumber)
        return value.number == 0.0f ? kScriptNumber | kArgEmpty : kScriptNumber;
    if (type == kScriptVector) {
        switch (value.VectorCount()) {
            case 2:
                return kScriptVector | kArgVector2;
            case 3:
                return kScriptVector | kArgVector3;
            case 4:
                return kScriptVector | kArgVector4;
            default:
                return kScriptVector;
        }
    }
    return static_cast<uint32_t>(type) & kArgTypeMask;
}

String NativeCall::NotFoundText() const {
    // Match picks a record without looking at its function pointer, so a record that is set here
    // means the name and arguments fitted but there was no function to call.
    const bool declared = record != nullptr;
    const TextRef text(declared ? "Function not implemented" : "Function not found");
    const TextRef called = declared ? TextRef(record->name) : name;
    TextBuilder out;
    if (lookupMask == kNativeLookupRemove && argumentCount >= 1) {
        const String objectType = ScriptValue::TypeText(arguments[0].type);
        if (argumentCount == 1) {
            out.SetFormat(TextRef("%s: remove %s.%s"));
            out.ArgText(text).ArgText(objectType.View()).ArgText(called);
        } else {
            TextBuilder types;
            AppendTypes(types, arguments, 1, argumentCount);
            out.SetFormat(TextRef("%s: remove %s.%s(%s)"));
            out.ArgText(text).ArgText(objectType.View()).ArgText(called).ArgText(types.Text());
        }
    } else if (lookupMask == kNativeLookupWrite && argumentCount >= 2) {
        const String objectType = ScriptValue::TypeText(arguments[0].type);
        const String valueType = ScriptValue::TypeText(arguments[1].type);
        out.SetFormat(TextRef("%s: %s.%s = %s"));
        out.ArgText(text).ArgText(objectType.View()).ArgText(called).ArgText(valueType.View());
    } else {
        // Plain calls come here, and so do removes and writes with too few arguments for their own
        // form.
        TextBuilder types;
        AppendTypes(types, arguments, 0, argumentCount);
        out.SetFormat(TextRef("%s: %s(%s)"));
        out.ArgText(text).ArgText(called).ArgText(types.Text());
    }
    String message;
    out.TakeString(message);
    return message;
}

String NativeCall::ArgumentText(int32_t i) const {
    if (i < 0 || i >= argumentCount) return String();
    return ScriptValue::DumpText(arguments[i]);
}

NativeModuleTable::~NativeModuleTable() {
    Clear();
}

// The table owns its entries. Module indices and record pointers taken from it earlier are invalid
// after this.
void NativeModuleTable::Clear() {
    for (NativeModuleEntry* entry : entries_) delete entry;
    entries_.clear();
}

int32_t NativeModuleTable::FindNativeModule(TextRef name) const {
    for (int32_t i = 0; i < entries_.count; ++i) {
        if (entries_[i]->name.Equals(name)) return i;
    }
    return -1;
}

// Entry 0 is created before any other because Resolve falls back to index 0. Registering under an
// existing module name appends to that module, and a count of zero still creates the module.
bool NativeModuleTable::RegisterFunctions(TextRef moduleName, const NativeFunctionRecord* records,
                                          int32_t count) {
    if (entries_.count == 0) {
        NativeModuleEntry* global = new (std::nothrow) NativeModuleEntry;
        if (global == nullptr) return false;
        if (entries_.Add(global) < 0) {
            delete global;
            return false;
        }
    }
    int32_t index = FindNativeModule(moduleName);
    if (index < 0) {
        NativeModuleEntry* entry = new (std::nothrow) NativeModuleEntry;
        if (entry == nullptr) return false;
        entry->name = String(moduleName.data, moduleName.length);
        index = entries_.Add(entry);
        if (index < 0) {
            delete entry;
            return false;
        }
    }
    NativeModuleEntry& entry = *entries_[index];
    if (count <= 0) return true;
    const int32_t first = entry.records.AddRange(count, records);
    if (first < 0) return false;
    // Starts at the first new record: older ones already hold kind bits, and converting those
    // again as letters would spoil them.
    for (int32_t i = first; i < entry.records.count; ++i) {
        NativeFunctionRecord& record = entry.records[i];
        record.kind = NativeKindBits(record.kind);
        const char* name = record.name != nullptr ? record.name : "";
        if (entry.names.Add(LowerNativeName(TextRef(name))) < 0) {
            // Keep records and names paired: drop what has no name.
            entry.records.count = i;
            // The records already added stay usable. With first at 10 and a failure at 12, records
            // 10 and 11 remain and still need their hashes for the lookup.
            entry.names.UpdateHashes();
            return false;
        }
    }
    return entry.names.UpdateHashes();
}

// Returns 1 on a match, 0 when the name and kind exist but no argument list fits, and -1 when
// there is no such name or the module index is out of range. The frame's record and conversions
// change only on 1.
int32_t NativeModuleTable::Match(NativeCall& frame, TextRef name, uint32_t hash,
                                 bool converting) const {
    if (frame.moduleIndex < 0 || frame.moduleIndex >= entries_.count) return -1;
    const NativeModuleEntry& entry = *entries_[frame.moduleIndex];
    uint32_t classes[kNativeParameterCount] = {};
    uint32_t bits[kNativeParameterCount] = {};
    const int32_t checked =
        frame.argumentCount < kNativeParameterCount ? frame.argumentCount : kNativeParameterCount;
    for (int32_t i = 0; i < checked; ++i) {
        classes[i] = static_cast<uint32_t>(frame.arguments[i].type) & kArgClassMask;
        bits[i] = NativeArgumentBits(frame.arguments[i]);
    }
    int32_t result = -1;
    // Overloads are tried in index order and the first that fits wins, so registration order
    // matters.
    for (int32_t r = entry.names.FindHashed(name, hash, 0, entry.names.count - 1); r >= 0;
         r = entry.names.FindHashed(name, hash, r + 1, entry.names.count - 1)) {
        const NativeFunctionRecord& record = entry.records[r];
        if ((record.kind & frame.lookupMask) == 0) continue;
        result = 0;
        uint32_t conversions = 0;
        bool fits = true;
        for (int32_t j = 0; j < kNativeParameterCount && fits; ++j) {
            const uint32_t m = record.argumentMasks[j];
            if (j < frame.argumentCount) {
                if (m == kArgAny) continue;
                // Class 0 means the value has no class bits, so it must not count as equal to a
                // mask without a class.
                if (classes[j] != 0 && classes[j] == (m & kArgClassMask)) continue;
                if ((m & bits[j]) != 0) continue;
                if (converting && m > kArgTypeMask && classes[j] != 0 &&
                    ScriptObjectClass::CanConvert(static_cast<int32_t>(m & kArgClassMask),
                                                  static_cast<int32_t>(classes[j]))) {
                    // One bit per argument position: converting arguments 0 and 2 gives 1 + 4 = 5.
                    conversions |= 1u << j;
                    continue;
                }
                fits = false;
            } else {
                // A zero mask ends the parameter list. Before that, each parameter without an
                // argument has to be optional.
                if (m == 0) break;
                if ((m & kArgOptional) != 0) continue;
                fits = false;
            }
        }
        if (fits) {
            frame.record = &record;
            frame.conversions = conversions;
            return 1;
        }
    }
    return result;
}

int32_t NativeModuleTable::MatchExact(NativeCall& frame, TextRef name, uint32_t hash) const {
    return Match(frame, name, hash, false);
}

int32_t NativeModuleTable::MatchConverting(NativeCall& frame, TextRef name, uint32_t hash) const {
    return Match(frame, name, hash, true);
}

// Searches only the module already set in the frame's moduleIndex. The exact pass goes first so
// that an overload taking the arguments as they are beats an earlier one that needs conversions.
void NativeModuleTable::FindFunction(NativeCall& frame, TextRef name) const {
    frame.record = nullptr;
    frame.conversions = 0;
    const String lower = LowerNativeName(name);
    const uint32_t hash = NameHash(lower);
    if (MatchExact(frame, lower.View(), hash) == 1) return;
    MatchConverting(frame, lower.View(), hash);
}

// The name must already be lowered and the hash must belong to that form. Each module gets both
// passes before the next is tried, so a converting match in an earlier module beats an exact one
// in a later module.
void NativeModuleTable::Resolve(NativeCall& frame, const int32_t* modules, int32_t moduleCount,
                                TextRef name, uint32_t hash) const {
    frame.record = nullptr;
    frame.conversions = 0;
    for (int32_t i = 0; i < moduleCount; ++i) {
        frame.moduleIndex = modules[i];
        if (MatchExact(frame, name, hash) == 1) return;
        if (MatchConverting(frame, name, hash) == 1) return;
    }
    frame.moduleIndex = 0;
    if (MatchExact(frame, name, hash) == 1) return;
    MatchConverting(frame, name, hash);
}

// Converts in place, so the caller's own argument slots change.
void ConvertNativeArguments(NativeCall& frame) {
    if (frame.conversions == 0 || frame.record == nullptr) return;
    for (int32_t i = 0; i < frame.argumentCount && i < kNativeParameterCount; ++i) {
        if ((frame.conversions & (1u << i)) == 0) continue;
        ScriptObjectClass::Convert(
            static_cast<int32_t>(frame.record->argumentMasks[i] & kArgClassMask),
            &frame.arguments[i]);
    }
}

// The same bit must be set in both the record's kind and the call's options; a bit on one side
// alone reserves nothing.
bool NativeResultReserved(const NativeCall& frame) {
    return frame.record != nullptr &&
           (frame.record->kind & frame.options & (kNativeReserveResult | kNativeWaitCall)) != 0;
}

}  // namespace script
