// The module compile around the statement parser: embedded tables merged
// into the module's table, the script image writer, the table-formula
// road (ScriptCompiler) and the evaluation of a program's parameter
// defaults without the virtual machine.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/compiler/program_builder.h"
#include "script/script_namespace.h"

namespace script {

class ExpressionCompiler;
struct ScriptValue;
struct ScriptImage;
struct ScriptImport;

// Compiles a whole ".script" text into the builder; true when no message
// was reported and memory did not run out.
bool CompileModule(ProgramBuilder& builder, TextRef text);

// The builder's module as a script image block (free it with MemFree);
// null when memory runs out. path is the source path stored in it.
void* WriteModuleImage(ProgramBuilder& builder, TextRef path, uint32_t* size = nullptr);

// The name under which table hosts hold a builder for their formulas.
class ScriptCompiler : public ProgramBuilder {
public:
    // Compiles the formula text of a table value into compiler's items:
    // expressions separated by ";" (each adding a separator token). Always
    // true; errors are in the messages.
    bool CompileExpressions(TextRef text, ExpressionCompiler& compiler);
};

// What EvaluateProgramDefaults asks of its caller.
class ProgramDefaultsHost {
public:
    virtual ~ProgramDefaultsHost() = default;
    // A native call of the parameter code: result, then the arguments.
    virtual void CallNative(TextRef name, ScriptValue& result, ScriptValue* arguments,
                            int32_t count) {}
    // An import symbol read by the parameter code.
    virtual void ResolveImport(ScriptValue& value, const ScriptImage& image,
                               const ScriptImport& record, TextRef symbol) {}
    // A program value of the image; the default leaves it empty.
    virtual void SetProgram(ScriptValue& value, const ScriptImage& image, int32_t program) {}
    // The values when the code has run, before they are freed.
    virtual void Finished(ScriptValue* values, int32_t count) {}
};

// Runs the straight-line code of a program's parameter block without the
// virtual machine: at most maxWords code words from the program's start,
// up to its end of program (maxWords < 0: no limit). Returns false when
// the program index is outside the image.
bool EvaluateProgramDefaults(const ScriptImage& image, int32_t program, int32_t maxWords,
                             ProgramDefaultsHost& host);

}  // namespace script
