/*
 * Runs small scripts on the global script shell to check the "location" native module: what it
 * registers, what its functions return and how a script reaches them. RunAndDump loads a source,
 * runs its top level and returns its variable r as text, so a case is a source and an expected
 * string. A log recorder alive during the run catches the error lines. The table of cases puts an
 * import of the module ahead of each source, and the last test leaves that import out.
 */
#include "script/shells/input_script_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell2.h"
#include "script/vm/native_function.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value.h"
#include "started_global_shell.h"
#include "support/line_recorder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// The dumps of a 3-vector of zeros and of a value never set.
constexpr char kAtRest[] = "(0, 0, 0)";
constexpr char kNothing[] = "<0>";

// The script functions as the program has them, on the global shell.
class InputScriptFunctionsTest : public ::testing::Test {
protected:
    // Runs the source's top level; the dump of its variable r.
    std::string RunAndDump(const std::string& source) {
        // Each failing step returns its own text in brackets, so a failed comparison shows whether
        // loading or the variable was at fault.
        ScriptModule* module = shell_.Load(source, "script\\tilt.script");
        if (module == nullptr) return "(not loaded)";
        module->RunTopLevel();
        ScriptElementSlot* slot = module->FindVariable(TextRef("r"));
        if (slot == nullptr) return "(no variable)";
        ScriptValue value;
        value.BindVariable(slot);
        return Str(ScriptValue::DumpText(value).View());
    }

    test_script::StartedGlobalShell shell_;
};

TEST_F(InputScriptFunctionsTest, LocationModuleHoldsItsStepsTwoFunctions) {
    const NativeModuleTable& natives = GlobalScriptShell().Natives();
    const int32_t location = natives.FindNativeModule(TextRef(kLocationModuleName));
    // Entry 0 is the global module and -1 means not found, so 1 or more rules out both.
    ASSERT_GE(location, 1);
    const ScriptModuleStep& step =
        ScriptModuleStepAt(FindScriptModuleStep(TextRef("RegisterInputScriptFunctions")));
    ASSERT_EQ(step.tableCount, 1);
    EXPECT_STREQ(step.tables[0].module, kLocationModuleName);
    const NativeModuleEntry* entry = natives.Entry(location);
    ASSERT_EQ(entry->records.count, step.tables[0].count);
    EXPECT_STREQ(entry->records[0].name, "AccelerometerVector");
    EXPECT_STREQ(entry->records[1].name, "AccelerometerEnable");
}

TEST_F(InputScriptFunctionsTest, TheAccelerometerReadsZeroWhateverItIsToldToDo) {
    const struct {
        const char* source;  // defines r
        const char* dump;    // r's dump
        const char* error;   // the start of the one error logged, or ""
    } cases[] = {
        {"var r = AccelerometerVector()\n", kAtRest, ""},
        {"AccelerometerEnable(1)\nvar r = AccelerometerVector()\n", kAtRest, ""},
        {"AccelerometerEnable(0)\nvar r = AccelerometerVector()\n", kAtRest, ""},
        {"AccelerometerEnable()\nvar r = AccelerometerVector()\n", kAtRest, ""},
        // Enabling gives nothing back.
        {"var r = AccelerometerEnable(1)\n", kNothing, ""},
        // One optional number, nothing else.
        {"AccelerometerEnable(\"on\")\nvar r = 5\n", "5",
         "script\\tilt.script 002: Function not found"},
        {"AccelerometerEnable(1, 2)\nvar r = 5\n", "5",
         "script\\tilt.script 002: Function not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // A new recorder for each case keeps one case's errors out of the next.
        test_support::LogRecorder errors(test_support::LogRecorder::kErrorLines);
        EXPECT_EQ(RunAndDump(std::string("import l classes(\"location\")\n") + c.source), c.dump);
        if (c.error[0] == 0) {
            EXPECT_TRUE(errors.lines.empty()) << errors.Text();
        } else {
            ASSERT_EQ(errors.lines.size(), 1u) << errors.Text();
            // rfind from position 0 can match at the start alone, so this is a prefix test.
            EXPECT_EQ(errors.lines[0].text.rfind(c.error, 0), 0u) << errors.Text();
        }
    }
}

TEST_F(InputScriptFunctionsTest, OnlyTheModulesImportReachesThem) {
    test_support::LogRecorder errors(test_support::LogRecorder::kErrorLines);
    EXPECT_EQ(RunAndDump("var r = AccelerometerVector()\n"), kNothing);
    ASSERT_EQ(errors.lines.size(), 1u) << errors.Text();
    EXPECT_EQ(errors.lines[0].text.rfind("script\\tilt.script 001: Function not found", 0), 0u)
        << errors.Text();
}

}  // namespace
