// Compile speed of the script compiler (preprocessor, compiler and image
// writer) in source lines per second, over a
// large generated module: declarations, arithmetic, conditionals, loops,
// native calls, program calls and programs with parameter blocks. The
// language has no other compiler to compare with; the preprocessor's pass
// over the same text is measured beside it.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/script_preprocessor.h"

using namespace runtime;
using namespace script;

namespace {

// About 20 lines per block.
std::string GeneratedModule(int blocks) {
    std::string text = "var total = 0\n#ifdef DEBUG\ndebug_trace\n#endif\n";
    for (int b = 0; b < blocks; ++b) {
        const std::string n = std::to_string(b);
        text += "p" + n + ": { var speed = " + n + "\n var name = \"walker\" }\n";
        text += "  var a = speed * 2 + 1\n";
        text += "  var v = (1, 2, speed)\n";
        text += "  var list = {1; 2; .tag = name}\n";
        text += "  if a > 10 and speed < 100\n    total = total + clamp(a, 0, 50)\n";
        text += "  else\n    total = total - 1\n  end\n";
        text += "  for i = 1 to 4\n    a = a + i * v.x\n    if a > 1000\n      break\n    end\n";
        text += "  end\n";
        text += "  while a > 0\n    a = a - 3\n  end\n";
        // Calls only the program of the block before, so every call names a program already
        // defined above it.
        if (b > 0) text += "  call p" + std::to_string(b - 1) + "\n";
        text += "  wait a = 0 or sleep 1\n  return\n";
    }
    return text;
}

int64_t CountLines(const std::string& text) {
    int64_t lines = 0;
    // Counts newline characters, which equals the number of lines because the generated text ends
    // each line with one.
    for (const char c : text) lines += c == '\n';
    return lines;
}

void BM_CompileModule(benchmark::State& state) {
    const std::string source = GeneratedModule(int(state.range(0)));
    for (auto _ : state) {
        // Preprocessor and builder are made anew in every iteration, so no definitions or programs
        // carry over and each pass does the full work.
        ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
        pre.Define(String::FromCString("DEBUG"), String::FromCString("0"));
        pre.Preprocess();
        const String text = pre.OutputText();
        ProgramBuilder builder;
        const bool ok = CompileModule(builder, text.View());
        if (!ok) state.SkipWithError(builder.MessagesText().Data());
        uint32_t size = 0;
        void* image = WriteModuleImage(builder, TextRef("bench.script"), &size);
        benchmark::DoNotOptimize(image);
        // The image belongs to the caller; freeing it in each iteration keeps memory from growing
        // with the iteration count.
        MemFree(image);
    }
    const int64_t lines = CountLines(source);
    // The library multiplies the value by the iterations and divides by the time. The lines are
    // those of the source before preprocessing, so the rate can be compared with that of
    // BM_Preprocess.
    state.counters["lines_per_second"] =
        benchmark::Counter(double(lines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["lines"] = double(lines);
}
// Two sizes, ten times apart: a falling line rate at 1000 blocks shows a cost that grows faster
// than the text.
BENCHMARK(BM_CompileModule)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Preprocess(benchmark::State& state) {
    const std::string source = GeneratedModule(int(state.range(0)));
    for (auto _ : state) {
        ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
        pre.Define(String::FromCString("DEBUG"), String::FromCString("0"));
        pre.Preprocess();
        // Uses the output size, so that the compiler cannot drop the pass as unused.
        benchmark::DoNotOptimize(pre.output.Size());
    }
    state.counters["lines_per_second"] = benchmark::Counter(
        double(CountLines(source)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Preprocess)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
