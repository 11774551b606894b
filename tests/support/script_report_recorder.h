// What scripts report, kept for tests: run hooks that record the errors
// scripts report in the form a test compares, error hooks that count
// debugger positions, and the import binding of a fake shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/vm/native_call_hooks.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "support/line_recorder.h"
#include "support/text_string.h"

using namespace script;

namespace test_support {

class DebuggerHooks : public ScriptErrorHooks {
public:
    using ScriptErrorHooks::ScriptErrorHooks;
    void OnDebuggerPosition(ProgramInstance&) override { ++positions; }
    int positions = 0;
};

// A fake shell's ResolveImport: script import i of module binds to the
// context's module of that name, when there is one.
inline void ResolveImportByName(ScriptContext& context, ScriptModule& module, int32_t i) {
    ScriptModule* found = context.FindModule(module.image->Import(i).module.View());
    if (found != nullptr) {
        found->AddRef();
        module.importedObjects[i] = found;
        module.BindImport(i);
    }
    module.CheckImports(i);
}

// Run hooks that keep each error a script reports as one text in errors,
// and otherwise run as Base does (NativeCallHooks calls the natives of its
// table; DebuggerHooks also writes every report to its sink). A run whose
// outcome is compared with another's keeps where each error happened:
//   kMessage            "message"
//   kLineMessage        "3: message"
//   kSourceLineMessage  "main:3: message"
// Errors of a module outside its instances (imports) are kept only when
// asked, in the same list and form with "!" after the line ("main:1! ...").
// With importContext set, script imports bind to its modules by name.
template <typename Base = NativeCallHooks>
class RecordingHooks : public Base {
public:
    enum ErrorForm { kMessage, kLineMessage, kSourceLineMessage };

    using Base::Base;

    void ReportError(ProgramInstance& instance, TextRef message) override {
        errors.push_back(Placed(instance.sourceName, instance.line, ": ", message));
        Base::ReportError(instance, message);
    }
    void ReportModuleError(ScriptModule& module, int32_t line, TextRef message) override {
        if (keepModuleErrors) errors.push_back(Placed(module.Name(), line, "! ", message));
        Base::ReportModuleError(module, line, message);
    }
    void ResolveImport(ScriptModule& module, int32_t i) override {
        if (importContext != nullptr) {
            ResolveImportByName(*importContext, module, i);
        } else {
            Base::ResolveImport(module, i);
        }
    }

    ErrorForm errorForm = kMessage;
    bool keepModuleErrors = false;
    ScriptContext* importContext = nullptr;
    std::vector<std::string> errors;

private:
    std::string Placed(TextRef source, int32_t line, const char* mark, TextRef message) const {
        switch (errorForm) {
            case kMessage:
                return Str(message);
            case kLineMessage:
                return std::to_string(line) + mark + Str(message);
            case kSourceLineMessage:
                return Str(source) + ":" + std::to_string(line) + mark + Str(message);
        }
        return Str(message);
    }
};

}  // namespace test_support
