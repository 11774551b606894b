// The input system's script functions: the module "location", which stands
// for an accelerometer this platform does not have. Scripts reach it through
// an import of its classes (import l classes("location")), never as global
// functions.
#pragma once

#include "script/script_namespace.h"

namespace script {
class Shell;

constexpr char kLocationModuleName[] = "location";

// AccelerometerVector() gives the 3-vector (0, 0, 0); AccelerometerEnable
// takes one optional number and does nothing.
void RegisterInputScriptFunctions(Shell& shell);

}  // namespace script
