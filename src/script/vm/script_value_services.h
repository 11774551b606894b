// What script values need of objects whose code lives in other parts of the
// script system: modules (the objects of program and "script" values),
// program instances ("commandState"), slices and table trees. Each owner
// installs its functions when it starts; until then references are not
// counted, objects print without names and tables print empty.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptModule;
struct ProgramInstance;
struct ScriptSlice;
struct TableNode;
struct ScriptValue;

struct ScriptValueServices {
    void (*addRefModule)(ScriptModule* module);
    void (*releaseModule)(ScriptModule* module);
    TextRef (*moduleName)(const ScriptModule* module);
    TextRef (*programName)(const ScriptModule* module, int32_t programIndex);

    void (*addRefInstance)(ProgramInstance* instance);
    void (*releaseInstance)(ProgramInstance* instance);
    // The name of the instance's module, as its messages show it.
    TextRef (*instanceSourceName)(const ProgramInstance* instance);

    void (*addRefSlice)(ScriptSlice* slice);
    void (*releaseSlice)(ScriptSlice* slice);

    // A table value holds a node of a loaded tree and keeps the tree alive.
    void (*addRefTable)(TableNode* node);
    void (*releaseTable)(TableNode* node);
    // The node's own value; null for a node that is a table (type 0).
    const ScriptValue* (*tableValue)(const TableNode* node);
    int32_t (*tableChildCount)(const TableNode* node);
    // Child i and its name (empty when unnamed).
    const TableNode* (*tableChild)(const TableNode* node, int32_t index, TextRef* name);
};

const ScriptValueServices& ScriptServices();
// Installs the given functions; null members keep what was there.
void InstallScriptValueServices(const ScriptValueServices& services);
// Back to the defaults (tests).
void ResetScriptValueServices();

}  // namespace script
