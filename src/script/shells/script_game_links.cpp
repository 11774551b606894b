#include "script/shells/script_game_links.h"

#include "runtime/base/text_builder.h"
#include "script/vm/script_run_hooks.h"

namespace script {

namespace {

ScriptGameLinks g_standIn;
ScriptGameLinks* g_links = &g_standIn;

}  // namespace

ScriptModule* ScriptGameLinks::LoadScript(TextRef, uint32_t) {
    return nullptr;
}

const SceneObjectList* ScriptGameLinks::LoadSceneModule(TextRef) {
    return nullptr;
}

const double* ScriptGameLinks::SceneTime() {
    return nullptr;
}

void ScriptGameLinks::ReportMissingScriptItem(ScriptModule& module, int32_t line, TextRef path) {
    TextBuilder text;
    text.SetFormat("missing %s");
    text.ArgText(path);
    RunHooks().ReportModuleError(module, line, text.Text());
}

ScriptGameLinks& ScriptGame() {
    return *g_links;
}

ScriptGameLinks* SetScriptGameLinks(ScriptGameLinks* links) {
    ScriptGameLinks* previous = g_links == &g_standIn ? nullptr : g_links;
    g_links = links != nullptr ? links : &g_standIn;
    return previous;
}

}  // namespace script
