// Feeds arbitrary text to the whole script compiler: the preprocessor (with
// a few names defined), the statement parser, the expression compiler, the
// code generator, the link step and the image writer. Whatever compiles
// without a message must give an image that passes the loader's check.
#include <cstdint>
#include <cstring>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/vm/script_image.h"
#include "script_source.h"

using namespace runtime;
using namespace script;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    const TextRef source(reinterpret_cast<const char*>(data), int32_t(size));
    const String text = PreprocessFuzzScript(source);
    Check(size_t(text.Length()) <= size);

    ProgramBuilder builder;
    const bool compiled = CompileModule(builder, text.View());
    Check(compiled == !builder.HasMessages());
    if (!compiled) return 0;
    uint32_t imageSize = 0;
    void* image = WriteModuleImage(builder, TextRef("fuzz\\input.script"), &imageSize);
    if (image == nullptr) return 0;
    Check(CheckScriptImage(image, imageSize));
    MemFree(image);
    return 0;
}
