/*
 * Keeps the one table of callbacks through which script values reach modules, instances, slices
 * and tables. It starts with defaults that do nothing or return empty text, null or zero, so a
 * caller needs no null test before calling an entry. Installing overwrites entries one by one, and
 * resetting restores the defaults.
 */
#include "script/vm/script_value_services.h"

namespace script {

namespace {

void NoModule(ScriptModule*) {}
TextRef NoModuleName(const ScriptModule*) {
    return TextRef();
}
TextRef NoProgramName(const ScriptModule*, int32_t) {
    return TextRef();
}
void NoInstance(ProgramInstance*) {}
TextRef NoInstanceName(const ProgramInstance*) {
    return TextRef();
}
void NoSlice(ScriptSlice*) {}
void NoTable(TableNode*) {}
const ScriptValue* NoTableValue(const TableNode*) {
    return nullptr;
}
int32_t NoChildren(const TableNode*) {
    return 0;
}
const TableNode* NoChild(const TableNode*, int32_t, TextRef*) {
    return nullptr;
}

// Filled by position, so the order must follow the fields of ScriptValueServices.
constexpr ScriptValueServices kDefaults = {
    NoModule, NoModule, NoModuleName, NoProgramName, NoInstance,   NoInstance, NoInstanceName,
    NoSlice,  NoSlice,  NoTable,      NoTable,       NoTableValue, NoChildren, NoChild,
};

// Constant-initialised: the defaults are in place before dynamic initialisers run.
ScriptValueServices g_services = kDefaults;

template <typename F>
void Take(F& slot, F given) {
    // A null entry keeps the current callback, so several installs can each supply a part.
    if (given != nullptr) slot = given;
}

}  // namespace

const ScriptValueServices& ScriptServices() {
    return g_services;
}

void InstallScriptValueServices(const ScriptValueServices& s) {
    Take(g_services.addRefModule, s.addRefModule);
    Take(g_services.releaseModule, s.releaseModule);
    Take(g_services.moduleName, s.moduleName);
    Take(g_services.programName, s.programName);
    Take(g_services.addRefInstance, s.addRefInstance);
    Take(g_services.releaseInstance, s.releaseInstance);
    Take(g_services.instanceSourceName, s.instanceSourceName);
    Take(g_services.addRefSlice, s.addRefSlice);
    Take(g_services.releaseSlice, s.releaseSlice);
    Take(g_services.addRefTable, s.addRefTable);
    Take(g_services.releaseTable, s.releaseTable);
    Take(g_services.tableValue, s.tableValue);
    Take(g_services.tableChildCount, s.tableChildCount);
    Take(g_services.tableChild, s.tableChild);
}

void ResetScriptValueServices() {
    // Installing null cannot remove a callback; this does.
    g_services = kDefaults;
}

}  // namespace script
