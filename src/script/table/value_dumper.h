// Multi-line dumps of script values for the debugger pages and the crash
// report: a node shared by several variables is written in full once and
// afterwards only by its address (its visit flag stays set until the pages
// are done and the flags are cleared).
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"

namespace runtime {
class BlockArena;
}  // namespace runtime

namespace script {

struct ProgramInstance;
struct ScriptModule;
struct ScriptValue;
struct ScriptValueArray;
struct ScriptValueNode;
struct ScriptContext;
struct TableNode;

// A dumped line is written in one piece while it stays shorter than this.
constexpr int32_t kDumpLineLimit = 256;
// Arrays nested deeper than this are written as their count and "...": a
// script's linked list would otherwise take a stack frame and a longer
// indentation per element.
constexpr int32_t kDumpMaxLevel = 1024;

class ValueDumper {
public:
    explicit ValueDumper(BlockArena& arena) : arena_(arena) {}

    void Dump(const ScriptValue& value);
    // "[n]", then the elements on the line or one per line below.
    void DumpArray(const ScriptValueArray& elements);
    // "program [module].name", then its bound arguments.
    void DumpProgram(const ScriptValue& value);
    // A blank and the node's one-line text when every child is named and
    // it is short enough (or the node has its own value); otherwise "[n]"
    // and one line per child below.
    void DumpTableNode(const TableNode* node);
    // "[module: program] #address", then one level deeper its variables,
    // the value slots in use at its code position (unless brief), its
    // waits, and for a running instance the listing line it stands at.
    void DumpInstance(const ProgramInstance& instance, bool brief);
    // "name address", the globals, a blank line and every instance in full.
    void DumpModule(const ScriptModule& module);
    // Only for a module with an instance that has not stopped: "name
    // address" and each such instance briefly.
    void DumpModuleOverview(const ScriptModule& module);
    // A line break and the indentation of the current level.
    void Indent();
    void Write(TextRef text);

    int32_t level = 0;

private:
    // The indentation of the current level.
    void Lead();

    BlockArena& arena_;
};

// The "#%08X" form of a node's address (its low 32 bits).
void AppendNodeAddress(TextBuilder& out, const void* address);

// The overview page (every module with a running instance, briefly), then
// the details page (every module in full) of the contexts; the visit flags
// the dumps set are cleared afterwards.
void WriteOverview(BlockArena& arena, ScriptContext* const* contexts, int32_t count);
// Clears the visit flag of every node of the contexts.
void ClearVisitFlags(ScriptContext* const* contexts, int32_t count);

}  // namespace script
