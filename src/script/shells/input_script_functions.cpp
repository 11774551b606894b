#include "script/shells/input_script_functions.h"

#include <iterator>

#include "script/shells/script_shell.h"
#include "script/vm/native_function.h"
#include "script/vm/script_value.h"

namespace script {

namespace {

constexpr int32_t kAccelerometerAxes = 3;

// No device reports motion, so the reading is at rest on every axis.
int32_t AccelerometerVector(NativeCall* call) {
    const float rest[kAccelerometerAxes] = {};
    call->result->SetVector(kAccelerometerAxes, rest);
    return 0;
}

// Switching the missing device on or off changes nothing.
int32_t AccelerometerEnable(NativeCall*) {
    return 0;
}

constexpr NativeFunctionRecord kLocationFunctions[] = {
    {AccelerometerVector, 0, "AccelerometerVector", {}},
    {AccelerometerEnable, 0, "AccelerometerEnable", {kScriptNumber | kArgOptional}},
};

}  // namespace

void RegisterInputScriptFunctions(Shell& shell) {
    shell.RegisterFunctions(TextRef(kLocationModuleName), kLocationFunctions,
                            static_cast<int32_t>(std::size(kLocationFunctions)));
}

}  // namespace script
