// What scripts report, kept for tests: a sink that records each line with
// its flags, error hooks that count debugger positions, and the import
// binding of a fake shell.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "script/vm/script_context.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"

namespace test_support {

struct Line {
    uint32_t flags;
    std::string text;
    bool operator==(const Line&) const = default;
};

inline void PrintTo(const Line& line, std::ostream* os) {
    *os << line.flags << " " << line.text;
}

class RecordingSink : public MessageSink {
public:
    void Report(const ReportInfo& info, TextRef text) override {
        lines.push_back({info.flags, std::string(text.data, size_t(text.length))});
    }
    std::vector<Line> lines;
};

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

}  // namespace test_support
