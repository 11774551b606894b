// A module world for tests of waits, events and slices: the event and
// slice families of the core library in a native table, a context with
// its event list, a clock the test moves, and the errors scripts report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace wait_test {

using test_support::Str;

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterEventFunctions(table_);
        RegisterSliceFunctions(table_);
        InstallScriptRunHooks(&hooks_);
        context_.events = &events_;
    }
    void TearDown() override {
        for (ScriptModule* module : held_) module->Release();
        held_.clear();
        context_.DropModules();
        context_.CollectNodes();
        events_.ReleaseAll();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    // Compiles and loads source, runs its top level; the module keeps the
    // test's clock.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module = test_support::LoadTestModule(context_, source, "waits.script");
        if (module == nullptr) return nullptr;
        module->AddRef();
        held_.push_back(module);
        module->clock = clock_;
        module->RunTopLevel();
        return module;
    }

    static float Number(ScriptModule* module, const char* name) {
        return module->GetGlobalNumber(TextRef(name));
    }
    // The object a global holds, when it has that type.
    template <typename T>
    static T* Object(ScriptModule* module, const char* name, int32_t type) {
        return static_cast<T*>(module->FindGlobalObject(TextRef(name), type));
    }
    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptValue value;
        value.BindVariable(module->FindVariable(TextRef(name)));
        return Str(ScriptValue::DumpText(value).View());
    }
    static bool Runs(ScriptModule* module, const char* program) {
        return module->RunProgram(TextRef(program));
    }

    NativeModuleTable table_;
    test_support::RecordingHooks<> hooks_{table_};
    ScriptEventList events_;
    ScriptContext context_;
    // Time and last step.
    double clock_[2] = {0.0, 0.0};
    std::vector<ScriptModule*> held_;
};

}  // namespace wait_test
