/*
 * Keeps one global table of class record pointers, filled by registration and looked up by type
 * code, so that code holding a script value can reach the functions of its object type. The
 * file-local functions adapt four kinds of object to the untyped record signatures: modules,
 * instances and slices go through ScriptServices(), while obj_type::Base objects are counted
 * directly. NameOf, CanConvert and Convert all build on the lookup in Get and accept a missing
 * record. The table borrows its pointers, so a registered record must outlive its entry.
 */
#include "script/vm/script_object_class.h"

#include "runtime/base/base_array.h"
#include "script/vm/object_type_base.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

baseArray<const ScriptObjectClass*> g_classes;

// While this record is entry 0, its null name makes NameOf give "<?>" for codes below 0x10000, and
// CanConvert gives false for them.
constexpr ScriptObjectClass kBuiltInTypes = {};

// "name" address: the address as %X prints it (its low 32 bits).
void PrintNamed(TextBuilder& out, const char* kind, TextRef name, const void* object) {
    out.Append(TextRef(kind));
    out.Append(TextRef(" \""));
    out.Append(name);
    out.Append(TextRef("\" "));
    // The casts keep only the low half of a 64-bit address, so two objects exactly 4 GiB apart
    // print the same number.
    AppendHexWord(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)));
}

void AddRefModule(void* object) {
    ScriptServices().addRefModule(static_cast<ScriptModule*>(object));
}
void ReleaseModule(void* object) {
    ScriptServices().releaseModule(static_cast<ScriptModule*>(object));
}
void PrintModule(void* object, TextBuilder& out) {
    PrintNamed(out, "script", ScriptServices().moduleName(static_cast<ScriptModule*>(object)),
               object);
}

void AddRefInstance(void* object) {
    ScriptServices().addRefInstance(static_cast<ProgramInstance*>(object));
}
void ReleaseInstance(void* object) {
    ScriptServices().releaseInstance(static_cast<ProgramInstance*>(object));
}
void PrintInstance(void* object, TextBuilder& out) {
    PrintNamed(out, "commandState",
               ScriptServices().instanceSourceName(static_cast<ProgramInstance*>(object)), object);
}

void AddRefSlice(void* object) {
    ScriptServices().addRefSlice(static_cast<ScriptSlice*>(object));
}
void ReleaseSlice(void* object) {
    ScriptServices().releaseSlice(static_cast<ScriptSlice*>(object));
}
void PrintSlice(void* object, TextBuilder& out) {
    out.Append(TextRef("slice "));
    AppendHexWord(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)));
}

// The cast from void* is correct only if the pointer was stored as an obj_type::Base*, since a
// derived object's address can differ from that of its base part.
void AddRefBase(void* object) {
    ++static_cast<obj_type::Base*>(object)->referenceCount;
}
// The drop from 1 to 0 deletes the object, so a caller must not use the pointer after giving up
// its reference.
void ReleaseBase(void* object) {
    auto* base = static_cast<obj_type::Base*>(object);
    if (--base->referenceCount == 0) delete base;
}
// A type named "door" prints as "object door"; without a type or a type name only "object" is
// written.
void PrintBase(void* object, TextBuilder& out) {
    const obj_type::TypeInfo* type = static_cast<obj_type::Base*>(object)->type;
    out.Append(TextRef("object"));
    if (type != nullptr && type->name != nullptr) {
        out.Append(TextRef(" "));
        out.Append(TextRef(type->name));
    }
}

constexpr ScriptObjectClass kScriptClass = {kScriptModuleType, "script",    AddRefModule,
                                            ReleaseModule,     PrintModule, nullptr,
                                            nullptr,           nullptr,     nullptr};
constexpr ScriptObjectClass kCommandStateClass = {kScriptCommandState,
                                                  "commandState",
                                                  AddRefInstance,
                                                  ReleaseInstance,
                                                  PrintInstance,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};
constexpr ScriptObjectClass kSliceClass = {kScriptSlice, "slice",    AddRefSlice,
                                           ReleaseSlice, PrintSlice, nullptr,
                                           nullptr,      nullptr,    nullptr};
constexpr ScriptObjectClass kObjectClass = {kScriptObject, "object",  AddRefBase,
                                            ReleaseBase,   PrintBase, nullptr,
                                            nullptr,       nullptr,   nullptr};

}  // namespace

const ScriptObjectClass* ScriptObjectClass::Get(int32_t typeCode) {
    // The unsigned cast keeps the sign out of the shift: -1 gives index 65535 instead of -1, so
    // one upper bound test is enough. 0x20000 gives 2.
    const uint32_t index = static_cast<uint32_t>(typeCode) >> 16;
    if (index >= static_cast<uint32_t>(g_classes.count)) return nullptr;
    return g_classes[static_cast<int>(index)];
}

TextRef ScriptObjectClass::NameOf(const ScriptValue& value) {
    const ScriptObjectClass* record = Get(value.type);
    if (record == nullptr || record->name == nullptr) return TextRef("<?>");
    return TextRef(record->name);
}

bool ScriptObjectClass::CanConvert(int32_t targetType, int32_t argumentType) {
    const ScriptObjectClass* record = Get(argumentType);
    return record != nullptr && record->canConvert != nullptr && record->canConvert(targetType);
}

// The class of the value as it is now picks the function, not the target type. CanConvert is not
// consulted here.
void ScriptObjectClass::Convert(int32_t targetType, ScriptValue* value) {
    const ScriptObjectClass* record = Get(value->type);
    if (record != nullptr && record->convert != nullptr) record->convert(targetType, value);
}

void RegisterScriptObjectClass(const ScriptObjectClass* record) {
    // The low 16 bits are dropped, so 0x20000 and 0x20005 would share entry 2.
    const int index = static_cast<int>(static_cast<uint32_t>(record->typeCode) >> 16);
    if (index >= g_classes.count) {
        const int first = g_classes.count;
        // Grow takes the number of entries to add: with 1 entry and index 3 it adds 3. On a
        // negative result the record is not stored.
        if (g_classes.Grow(index + 1 - first) < 0) return;
        // Get returns entries as they are, so skipped ones must read as null.
        for (int i = first; i < g_classes.count; ++i) g_classes[i] = nullptr;
    }
    g_classes[index] = record;
}

void RegisterCoreScriptClasses() {
    // The count is tested first because an empty table has no entry 0 to read. A record already
    // there is kept, while the four classes below are stored again on each call.
    if (g_classes.count == 0 || g_classes[0] == nullptr) {
        RegisterScriptObjectClass(&kBuiltInTypes);
    }
    RegisterScriptObjectClass(&kScriptClass);
    RegisterScriptObjectClass(&kCommandStateClass);
    RegisterScriptObjectClass(&kSliceClass);
    RegisterScriptObjectClass(&kObjectClass);
}

void ClearScriptObjectClasses() {
    g_classes.clear();
}

}  // namespace script
