// The global script shell as start-up leaves it: every native module
// registered through the start-up services, with one context attached for
// the test's modules. All of it is undone when the object goes.
#pragma once

#include <memory>
#include <string>

#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell2.h"
#include "script/shells/script_startup_services.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_services.h"
#include "shell/reports/crash_report.h"
#include "support/script_compile.h"

namespace test_script {

class StartedGlobalShell {
public:
    StartedGlobalShell() {
        script::ScriptStartupServices().registerScriptModules(0);
        script::GlobalScriptShell().AttachContext(*context_);
    }
    ~StartedGlobalShell() {
        context_.reset();
        script::ResetGlobalScriptShell();
        script::ClearScriptObjectClasses();
        script::SetScriptModuleRegistration(runtime::TextRef("RegisterSetupFunctions"), nullptr);
        script::SetScriptModuleRegistration(runtime::TextRef("RegisterInputScriptFunctions"),
                                            nullptr);
        shell::SetCrashReportSources(shell::CrashReportSources());
        script::InstallScriptRunHooks(nullptr);
        script::ResetScriptValueServices();
    }
    StartedGlobalShell(const StartedGlobalShell&) = delete;
    StartedGlobalShell& operator=(const StartedGlobalShell&) = delete;

    // Compiles the source and loads it as a module of the context; null
    // (and a failed test) when it does not compile.
    script::ScriptModule* Load(const std::string& source, const std::string& path) {
        return test_support::LoadTestModule(*context_, source, path);
    }

private:
    std::unique_ptr<script::ScriptContext> context_ = std::make_unique<script::ScriptContext>();
};

}  // namespace test_script
