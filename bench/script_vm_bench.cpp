// The script interpreter against Lua 5.4 (Debian's lua5.4 program) on the
// same small programs: recursive fib, a numeric loop, array fill and sum,
// string building and program calls. Each Lua program times its own runs
// with os.clock, so process start-up is not counted, and the script runs are
// timed by processor time too; the ratios are printed after the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "runtime/base/mspace.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/native_function.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_services.h"

using namespace runtime;
using namespace script;

namespace {

struct Program {
    // Also the key of the result maps and part of the benchmark name, so it must be unique across
    // both tables.
    const char* name;
    const char* script;  // program "run" of the module
    const char* lua;     // function run()
};

// Both sides of an entry do the same work and leave the answer in the global result: 6765 for fib,
// 199990000 for array, a text of 4000 characters for string. Nothing compares the two answers, so
// a change to one side has to be made in the other by hand.
const Program kPrograms[] = {
    {"fib",
     "var result = 0\n"
     "fib: { var n = 0\n var r = 0 }\n"
     "  if n < 2\n"
     "    r = n\n"
     "  else\n"
     "    call a = fib { .n = n - 1 }\n"
     "    call b = fib { .n = n - 2 }\n"
     "    r = a.r + b.r\n"
     "  end\n"
     "  return\n"
     "run:\n"
     "  call x = fib { .n = 20 }\n"
     "  result = x.r\n"
     "  return\n",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
     "function run() result = fib(20) end\n"},
    {"loop",
     "var result = 0\n"
     "run:\n"
     "  var s = 0\n"
     "  for i = 1 to 200000\n"
     "    s = s + i * 0.5 - 1\n"
     "  end\n"
     "  result = s\n"
     "  return\n",
     "function run() local s = 0 for i = 1, 200000 do s = s + i * 0.5 - 1 end result = s end\n"},
    {"array",
     "var result = 0\n"
     "run:\n"
     "  var a = {}\n"
     "  a.count = 20000\n"
     "  for i = 0 to 19999\n"
     "    a[i] = i\n"
     "  end\n"
     "  var s = 0\n"
     "  for i = 0 to 19999\n"
     "    s = s + a[i]\n"
     "  end\n"
     "  result = s\n"
     "  return\n",
     "function run() local a = {} for i = 0, 19999 do a[i] = i end local s = 0\n"
     "  for i = 0, 19999 do s = s + a[i] end result = s end\n"},
    {"string",
     "var result = 0\n"
     "run:\n"
     "  var s = \"\"\n"
     "  for i = 1 to 2000\n"
     "    s = s + \"xy\"\n"
     "  end\n"
     "  result = s\n"
     "  return\n",
     "function run() local s = '' for i = 1, 2000 do s = s .. 'xy' end result = s end\n"},
    {"calls",
     "var result = 0\n"
     "inc: { var n = 0 }\n"
     "  result = result + n\n"
     "  return\n"
     "run:\n"
     "  result = 0\n"
     "  for i = 1 to 10000\n"
     "    call inc { .n = 1 }\n"
     "  end\n"
     "  return\n",
     "local function inc(n) result = result + n end\n"
     "function run() result = 0 for i = 1, 10000 do inc(1) end end\n"},
};

// Programs whose time goes mostly into the core library's natives: text
// functions, and the named-element, sort and search functions of arrays.
const Program kBuiltinPrograms[] = {
    {"text",
     "var result = 0\n"
     "run:\n"
     "  var n = 0\n"
     "  for i = 1 to 2000\n"
     "    var s = format(\"item %d: %s\", {i, \"  name  \"})\n"
     "    var t = trimSpace(substr(s, 5))\n"
     "    n = n + find(t, \"name\") + length(t) + num(str(i))\n"
     "  end\n"
     "  result = n\n"
     "  return\n",
     "local function trim(s) return (s:gsub('^ +', ''):gsub(' +$', '')) end\n"
     "function run() local n = 0 for i = 1, 2000 do\n"
     "  local s = string.format('item %d: %s', i, '  name  ')\n"
     "  local t = trim(string.sub(s, 6))\n"
     "  n = n + (string.find(t, 'name', 1, true) - 1) + #t + tonumber(tostring(i))\n"
     "end result = n end\n"},
    {"arrayfn",
     "var result = 0\n"
     "run:\n"
     "  var a = {}\n"
     "  var k = Vector(1000)\n"
     "  for i = 0 to 999\n"
     "    appendValue(a, 1000 - i)\n"
     "    setValue(k, i, Frac(i * 0.618))\n"
     "  end\n"
     "  var s = sort(a, k)\n"
     "  var b = {}\n"
     "  for i = 0 to 199\n"
     "    setValue(b, \"k\" + i, i)\n"
     "  end\n"
     "  var sum = 0\n"
     "  for i = 0 to 199\n"
     "    sum = sum + getValue(b, \"k\" + i)\n"
     "  end\n"
     "  result = sum + findValue(a, 500) + s[0]\n"
     "  return\n",
     "function run()\n"
     "  local a, k = {}, {}\n"
     "  for i = 0, 999 do\n"
     "    a[#a + 1] = 1000 - i\n"
     "    local x = i * 0.618\n"
     "    k[i + 1] = x - math.floor(x)\n"
     "  end\n"
     "  local idx = {} for i = 1, 1000 do idx[i] = i end\n"
     "  table.sort(idx, function(x, y)\n"
     "    if k[x] ~= k[y] then return k[x] < k[y] end\n"
     "    return x < y\n"
     "  end)\n"
     "  local s = {} for i = 1, 1000 do s[i] = a[idx[i]] end\n"
     "  local b = {} for i = 0, 199 do b['k' .. i] = i end\n"
     "  local sum = 0 for i = 0, 199 do sum = sum + b['k' .. i] end\n"
     "  local f = -1 for i = 1, #a do if a[i] == 500 then f = i - 1 break end end\n"
     "  result = sum + f + s[1]\n"
     "end\n"},
};

// The library may call a benchmark function several times while it looks for a suitable iteration
// count. Each call overwrites the entry, so the value of the last call is the one printed.
std::map<std::string, double> g_ours;  // seconds per run
// Has no entry for a program whose Lua run failed or was filtered out; main leaves such programs
// out of the table.
std::map<std::string, double> g_lua;

// The module is created by the context and used with it, so both are kept together. Whoever calls
// Load must release the module before this object goes away.
struct Loaded {
    ScriptContext context;
    ScriptModule* module = nullptr;
};

// Compiles the program, turns it into an image and loads that as a module, ready for RunProgram.
// On false, loaded.module is still null and there is nothing to release. Compile messages go to
// stderr; a failure to build the image gives no text.
bool Load(const Program& program, Loaded& loaded) {
    ProgramBuilder builder;
    if (!CompileModule(builder, TextRef(program.script))) {
        for (const String& message : builder.messages) {
            fprintf(stderr, "%s: %.*s\n", program.name, message.Length(), message.Data());
        }
        return false;
    }
    uint32_t size = 0;
    void* block = WriteModuleImage(builder, TextRef("bench.script"), &size);
    ScriptImage* image = block != nullptr ? ScriptImage::FromBlock(block, size) : nullptr;
    if (image == nullptr) {
        // The block is freed here only when no image came out of it. Once there is an image it is
        // handed to the module, so it must not be freed on the way out.
        MemFree(block);
        return false;
    }
    loaded.module = loaded.context.CreateModule(image, kModuleNamed);
    // This reference is the one BM_Script gives back with Release.
    loaded.module->AddRef();
    // Runs the statements outside the programs, such as "var result = 0", which the programs
    // depend on.
    loaded.module->RunTopLevel();
    return true;
}

void BM_Script(benchmark::State& state, const Program* program) {
    Loaded loaded;
    if (!Load(*program, loaded)) {
        state.SkipWithError("compile failed");
        return;
    }
    // Processor time, as Lua's os.clock measures it, so that both sides
    // are timed alike on a busy machine.
    const std::clock_t start = std::clock();
    int64_t runs = 0;
    for (auto _ : state) {
        // All runs share one module, so its globals carry over from run to run. A program must
        // therefore set its result afresh, as "calls" does with "result = 0" before it adds to it.
        loaded.module->RunProgram(TextRef("run"));
        ++runs;
    }
    const double spent = double(std::clock() - start) / CLOCKS_PER_SEC;
    // Average over the whole loop: 0.5 seconds of processor time for 1000 runs gives 0.0005.
    // Loading lies before the start of the clock and is not included.
    g_ours[program->name] = spent / double(runs);
    loaded.module->Release();
}

// The same with the core library installed as the natives of the run loop.
void BM_BuiltinScript(benchmark::State& state, const Program* program) {
    NativeModuleTable table;
    RegisterBuiltinFunctions(table);
    NativeCallHooks hooks(table);
    // Installed before BM_Script loads and runs the program, because the programs of the second
    // table call these natives.
    InstallScriptRunHooks(&hooks);
    BM_Script(state, program);
    // The hooks are a local object that was installed by address, so they must be taken out before
    // this function returns. BM_Script also comes back here when loading fails.
    InstallScriptRunHooks(nullptr);
}

// Runs the Lua program in lua5.4: it repeats run() for about half a second
// and prints the seconds of one run.
double LuaSecondsPerRun(const Program& program) {
    std::string source = program.lua;
    // The first run() is a warm-up outside the measurement. The loop tests its condition at the
    // end, so n is at least 1 and the division is defined. The result is printed in exponent form
    // to keep its digits even for very short runs, and fscanf reads it back.
    source +=
        "run()\n"
        "local n, t0 = 0, os.clock()\n"
        "repeat run() n = n + 1 until os.clock() - t0 > 0.5\n"
        "io.write(string.format('%.9e', (os.clock() - t0) / n))\n";
    char path[] = "/tmp/script_vm_benchXXXXXX";
    // mkstemp writes the chosen name over the X characters, so path has to be a writable array and
    // not a pointer to a literal.
    const int fd = mkstemp(path);
    if (fd < 0) return 0.0;
    FILE* file = fdopen(fd, "w");
    fputs(source.c_str(), file);
    // Flushes the text and closes fd with it. This must happen before popen, or Lua could read an
    // incomplete file.
    fclose(file);
    // Hides the shell's message when lua5.4 is not installed. The output is then empty, fscanf
    // matches nothing and the function returns 0.0, which BM_Lua takes as not available.
    const std::string command = std::string("lua5.4 ") + path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0.0;
    if (pipe != nullptr) {
        if (fscanf(pipe, "%lf", &seconds) != 1) seconds = 0.0;
        pclose(pipe);
    }
    // Follows pclose, which waits for the process to end; removing the file earlier could take it
    // away before Lua has opened it.
    remove(path);
    return seconds;
}

void BM_Lua(benchmark::State& state, const Program* program) {
    for (auto _ : state) {
        const double seconds = LuaSecondsPerRun(*program);
        if (seconds <= 0.0) {
            state.SkipWithError("lua5.4 is not available");
            return;
        }
        // Reports the time of one run as Lua measured it, in place of the wall time of this
        // iteration, which holds process start-up and the half second of repeats.
        state.SetIterationTime(seconds);
        g_lua[program->name] = seconds;
    }
}

}  // namespace

int main(int argc, char** argv) {
    InstallModuleServices();
    RegisterCoreScriptClasses();
    for (const Program& program : kPrograms) {
        // The benchmark keeps the address of the table entry until it runs, which works because
        // the tables have static storage.
        benchmark::RegisterBenchmark((std::string("Script/") + program.name).c_str(), BM_Script,
                                     &program)
            ->Unit(benchmark::kMicrosecond);
        // One iteration is enough, since the Lua program averages over its own repeats. Left to
        // itself the library would repeat until the reported times add up to its minimum: at 1 ms
        // per run and a minimum of 0.5 s that means 500 processes of over half a second each.
        benchmark::RegisterBenchmark((std::string("Lua/") + program.name).c_str(), BM_Lua, &program)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    // Same registration, but through BM_BuiltinScript, because these programs need the natives
    // installed around the run.
    for (const Program& program : kBuiltinPrograms) {
        benchmark::RegisterBenchmark((std::string("Script/") + program.name).c_str(),
                                     BM_BuiltinScript, &program)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("Lua/") + program.name).c_str(), BM_Lua, &program)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nscript time / Lua 5.4 time (target: at most 3)\n");
    for (const Program& program : kPrograms) {
        const auto ours = g_ours.find(program.name);
        const auto lua = g_lua.find(program.name);
        // Either side may be missing, for example under a benchmark filter, and then there is no
        // ratio to print. The last test keeps the division below from dividing by zero.
        if (ours == g_ours.end() || lua == g_lua.end() || lua->second <= 0.0) continue;
        // 0.0006 seconds for the script against 0.0003 for Lua prints 2.00, so lower is better for
        // the script.
        printf("  %-8s %6.2f\n", program.name, ours->second / lua->second);
    }
    for (const Program& program : kBuiltinPrograms) {
        const auto ours = g_ours.find(program.name);
        const auto lua = g_lua.find(program.name);
        if (ours == g_ours.end() || lua == g_lua.end() || lua->second <= 0.0) continue;
        printf("  %-8s %6.2f\n", program.name, ours->second / lua->second);
    }
    return 0;
}
