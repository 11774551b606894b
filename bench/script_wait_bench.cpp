// The per-frame cost of waiting program instances: 100 and 1000 instances
// of one module, each waiting on a condition (computed again every frame),
// on an event that stays active, or sleeping on the module clock, resumed
// by one context update per iteration. Reported per instance and frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/library/builtin_functions.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/native_function.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_services.h"

using namespace script;

namespace {

// Compiles one small module, starts the requested number of instances at one of its labels, and
// times context updates while none of them ends. World holds the function table, hooks, events,
// context and module of one run, and Load has to succeed before the timed loop reads the module.
// main installs the services and core classes once, ahead of the first World.
const char kWaiters[] =
    "var go = 0\n"
    "var e = CreateEvent()\n"
    "cond:\n"
    "  wait go\n"
    "  return\n"
    "event:\n"
    "  wait e\n"
    "  return\n"
    "nap:\n"
    "  sleep 1000000\n"
    "  return\n";

struct World {
    NativeModuleTable table;
    // Built from table, so table has to stay declared above it.
    NativeCallHooks hooks{table};
    ScriptEventList events;
    ScriptContext context;
    double clock[2] = {0.0, 0.0};
    ScriptModule* module = nullptr;

    World() {
        RegisterEventFunctions(table);
        InstallScriptRunHooks(&hooks);
        context.events = &events;
    }
    // Our own module reference goes first, if Load got far enough to take one, then the context's
    // modules and nodes, then the events. The hooks pointer is cleared last, before the hooks
    // member it points to dies.
    ~World() {
        if (module != nullptr) module->Release();
        context.DropModules();
        context.CollectNodes();
        events.ReleaseAll();
        InstallScriptRunHooks(nullptr);
    }

    bool Load(const char* program, int64_t count) {
        ProgramBuilder builder;
        if (!CompileModule(builder, TextRef(kWaiters))) return false;
        uint32_t size = 0;
        void* block = WriteModuleImage(builder, TextRef("waiters.script"), &size);
        ScriptImage* image = block != nullptr ? ScriptImage::FromBlock(block, size) : nullptr;
        if (image == nullptr) return false;
        module = context.CreateModule(image, kModuleNamed);
        module->AddRef();
        // The module keeps a pointer to this array, so the benchmark moves its time by writing to
        // clock[0].
        module->clock = clock;
        for (int64_t i = 0; i < count; ++i) {
            if (!module->RunProgram(TextRef(program))) return false;
        }
        // Catches programs that started but did not stay, which would leave fewer instances to
        // measure.
        return module->instances.count == count;
    }
};

void BM_WaitingInstances(benchmark::State& state, const char* program) {
    World world;
    if (!world.Load(program, state.range(0))) {
        state.SkipWithError("the waiting programs could not be started");
        return;
    }
    for (auto _ : state) {
        world.context.Update();
        world.clock[0] += 1.0 / 60.0;
    }
    // Checked again after timing: an ended instance costs nothing and would make the average look
    // too cheap.
    if (world.module->instances.count != state.range(0)) {
        state.SkipWithError("an instance stopped waiting");
        return;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items = instance frames");
}

}  // namespace

int main(int argc, char** argv) {
    InstallModuleServices();
    RegisterCoreScriptClasses();
    for (const char* program : {"cond", "event", "nap"}) {
        benchmark::RegisterBenchmark((std::string("WaitingInstances/") + program).c_str(),
                                     BM_WaitingInstances, program)
            ->Arg(100)
            ->Arg(1000)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
