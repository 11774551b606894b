// Runs script text against the whole core library: the builtin functions in
// their registration order, reached through the run loop's native calls,
// with every error the calls report recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/base/text_convert.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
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

namespace builtin_test {

using test_support::Str;

// Test helpers beside the library: W("text") is the text widened byte by
// byte, U(vector) a wide text of those units.
inline int32_t Widen(NativeCall* call) {
    call->result->SetWString(WString::FromNarrow(call->arguments[0].text.View()).View());
    return 0;
}
inline int32_t Units(NativeCall* call) {
    const ScriptValue& v = call->arguments[0];
    std::u16string units;
    for (int32_t i = 0; i < v.VectorCount(); ++i) units += char16_t(v.VectorData()[i]);
    call->result->SetWString(WTextRef(units.data(), int32_t(units.size())));
    return 0;
}
inline const NativeFunctionRecord kHelpers[] = {
    {Widen, 0, "W", {kScriptString}},
    {Units, 0, "U", {kScriptVector}},
};

class BuiltinScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterBuiltinFunctions(table_);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(), kHelpers, int32_t(std::size(kHelpers))));
        InstallScriptRunHooks(&hooks_);
    }
    void TearDown() override {
        context_.reset();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }

    // Compiles, loads and runs the top level.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module = test_support::LoadTestModule(*context_, source, "builtins.script");
        if (module == nullptr) return nullptr;
        module->clock = clock_;
        module->RunTopLevel();
        return module;
    }

    static std::string Dump(ScriptModule* module, const char* name) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        if (slot == nullptr) return "(no variable)";
        ScriptValue value;
        value.BindVariable(slot);
        return Str(ScriptValue::DumpText(value).View());
    }

    struct Case {
        const char* source;  // defines r
        const char* dump;    // the dump of r
        const char* error;   // the one error reported, or ""
    };

    // Runs every case on its own and checks r and the errors.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.source);
            hooks_.errors.clear();
            ScriptModule* module = Run(c.source);
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(Dump(module, "r"), c.dump);
            if (c.error[0] == 0) {
                EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
            } else {
                EXPECT_EQ(hooks_.errors, std::vector<std::string>{c.error});
            }
        }
    }

    NativeModuleTable table_;
    test_support::RecordingHooks<> hooks_{table_};
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
    // A module clock is the time followed by the last step (timeDelta).
    double clock_[2] = {100.0, 0.0};
    double& now_ = clock_[0];
};

}  // namespace builtin_test
