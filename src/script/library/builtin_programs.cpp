// Program functions of the core library: programs of the calling module by
// name, the module itself, and resetting a module's data or a program's
// running instances.
#include "script/library/builtin_functions.h"

#include <iterator>

#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value.h"

namespace script {

namespace {

constexpr char kInvalidProgramValue[] = "invalid program value";

// findProgram (str)
int32_t FindProgram(NativeCall* call) {
    // Needs a caller: it is dereferenced without a test, as in the other functions of this table
    // that use it.
    ScriptModule* module = call->caller->module;
    if (module == nullptr || module->image == nullptr) return 0;
    // A negative index means that no program has the name. The result then stays unset and no
    // error is reported, as when the module has no image.
    const int32_t program = module->image->FindProgram(call->arguments[0].text.View());
    if (program >= 0) call->result->SetProgram(module, program);
    return 0;
}

// script ()
int32_t ModuleValue(NativeCall* call) {
    call->result->SetObject(kScriptModuleType, call->caller->module);
    return 0;
}

// clearData ()
int32_t ClearData(NativeCall* call) {
    if (ScriptModule* module = call->caller->module) module->ClearData();
    return 0;
}

// The program a value names; false when it names none.
bool ProgramOf(const ScriptValue& value, ScriptModule** module, int32_t* program) {
    if (value.type != kScriptProgram) return false;
    *module = value.Module();
    *program = value.ProgramIndex();
    // The order matters: the module is tested before its image is read, and the image before its
    // program count. With 3 programs, indexes 0 to 2 pass while -1 and 3 fail.
    return *module != nullptr && (*module)->image != nullptr && *program >= 0 &&
           *program < (*module)->image->ProgramCount();
}

// clearState (program)
int32_t ClearState(NativeCall* call) {
    ScriptModule* module = nullptr;
    int32_t program = -1;
    // A value that names no program is ignored here, while publicVar reports it as an error.
    if (ProgramOf(call->arguments[0], &module, &program)) module->StopProgramInstances(program);
    return 0;
}

// publicVar (program)
int32_t PublicVariables(NativeCall* call) {
    ScriptModule* module = nullptr;
    int32_t program = -1;
    if (!ProgramOf(call->arguments[0], &module, &program)) {
        call->caller->ReportError(TextRef(kInvalidProgramValue));
        return 0;
    }
    // ProgramOf has returned true, so the image is not null and the index is within its program
    // count.
    const ScriptImage* image = module->image;
    const int32_t count = image->Program(program).publicCount;
    // The elements may be written only once the array has been made.
    if (!call->MakeResultArray(count)) return 0;
    for (int32_t i = 0; i < count; ++i) {
        // Element i takes the name of variable i, which relies on the public variables coming
        // first in the program's numbering. With a publicCount of 2, variables 0 and 1 are named.
        // Only names are set here.
        call->result->elements[i].name.AssignRef(image->VariableName(program, i));
    }
    return 0;
}

const NativeFunctionRecord kProgramFunctions[] = {
    {FindProgram, 0, "findProgram", {kScriptString}},
    {ModuleValue, 0, "script", {}},
    {ClearData, 0, "clearData", {}},
    {ClearState, 0, "clearState", {kScriptProgram}},
    {PublicVariables, 0, "publicVar", {kScriptProgram}},
};

}  // namespace

void RegisterProgramFunctions(NativeModuleTable& table) {
    table.RegisterFunctions(TextRef(), kProgramFunctions,
                            static_cast<int32_t>(std::size(kProgramFunctions)));
}

}  // namespace script
