// What a run of a module leaves that two ways of running it must agree on:
// the globals, the errors reported with their lines, the steps counted, the
// context's nodes and the instances listed after a purge.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"
#include "support/script_report_recorder.h"

using namespace script;

namespace builtin_test {

// Errors with the line of the instance that reported them.
class LineHooks : public test_support::RecordingHooks<> {
public:
    explicit LineHooks(const NativeModuleTable& table) : RecordingHooks(table) {
        errorForm = kLineMessage;
    }
};

struct RunOutcome {
    std::vector<std::string> globals;
    std::vector<std::string> errors;
    int32_t moduleSteps = 0;
    // Of the program the run started with.
    int32_t mainSteps = 0;
    int32_t mainLine = 0;
    bool mainStopped = false;
    int32_t nodes = 0;
    int32_t nodesAfterPurge = 0;
    int32_t instances = 0;
    bool operator==(const RunOutcome&) const = default;
};

inline std::string DumpSlot(ScriptElementSlot* slot) {
    ScriptValue value;
    value.BindVariable(slot);
    const String dump = ScriptValue::DumpText(value);
    value.Clear();
    return std::string(dump.Data(), size_t(dump.Length()));
}

// The module's globals, steps, nodes and, once it is purged, nodes and
// listed instances; the errors and the main program's fields are the
// caller's.
inline void CollectOutcome(ScriptModule* module, ScriptContext& context, RunOutcome* outcome) {
    for (ScriptElementSlot& global : module->globals) {
        outcome->globals.push_back(Str(global.name.View()) + " = " + DumpSlot(&global));
    }
    outcome->moduleSteps = module->stepCounter;
    outcome->nodes = context.NodeCount();
    module->PurgeStopped();
    outcome->nodesAfterPurge = context.NodeCount();
    outcome->instances = module->instances.count;
}

inline std::string Text(const RunOutcome& o) {
    std::ostringstream out;
    for (const std::string& g : o.globals) out << "  global " << g << "\n";
    for (const std::string& e : o.errors) out << "  error " << e << "\n";
    out << "  steps " << o.moduleSteps << " main " << o.mainSteps << " nodes " << o.nodes
        << " after purge " << o.nodesAfterPurge << " instances " << o.instances << " line "
        << o.mainLine << (o.mainStopped ? " stopped" : " running") << "\n";
    return out.str();
}

}  // namespace builtin_test
