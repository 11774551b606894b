// Compiles arbitrary text as the script compiler fuzz target does and, when
// it compiles, runs it with the core library: the top level, then each named
// program, then a few updates of the context, then the module and context
// go. Whatever compiles must run without a crash or a leak; errors go
// through the run hooks.
//
// The first byte picks a mode: bit 0 compiles in slice mode (slice checks
// in every loop), bit 1 gives the module a clock, bit 2 turns the loop check
// on, bit 3 gives the context a shell's event list. With bit 4, host calls
// follow: a count byte (at most 32 are taken) and that many call bytes,
// run after the named programs (see HostCalls). The rest is the script.
//
// Every run is bounded by the line trace: each instance is traced, and
// each new line the run loop reaches calls the debugger hook, which counts
// it. A call starts on a new line and every loop crosses one (the loops
// that do not are kept out, below), so the count bounds the work; past the
// budget, or past the memory budget, the hook leaves the instance in a
// function wait, which ends its run at the next check, and the callers'
// runs after it. Native calls count as lines too, and one past the budget
// stops its caller instead of running. Instances made with no caller (a
// slice's members) start untraced: every native call traces the listed
// ones again before it runs. Four natives are kept out: the performance
// counter ones read the wall clock, clearData runs the top level again in
// a new instance that nothing traces, and DumpStack reports every caller
// (a recursion that dumps at each level reports a number of lines that
// grows with the square of its depth); so are format calls whose field
// widths run to millions. A slice runs once over its members: its time
// limit is wall-clock time, so "execute" runs with a limit of 0 (and not at
// all with a limit it cannot see as a plain number).
//
// An input whose traced run ended within both budgets runs once more from
// a new image, context and module with the same seed and mode, traced by
// nothing, so that the plain run loop and its fast paths run it: they must
// leave what the traced loop left. Compared are the errors and notices
// (the debugger positions are the trace's own), the text of every global,
// the context's node count, the module's steps and its listed and stopped
// instances. Addresses printed into texts differ between the two runs and
// are masked.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/base/thread_memory.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/library/builtin_functions.h"
#include "script/table/table_node.h"
#include "script/vm/native_function.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_event.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "script_source.h"

using namespace runtime;
using namespace script;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIPT_RUN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCRIPT_RUN_ASAN 1
#endif

#ifdef SCRIPT_RUN_ASAN
// The sanitizer runtime's own functions (not every compiler ships their
// headers).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __lsan_disable();
extern "C" void __lsan_enable();
#endif

namespace {

// Lines one start may run, and all starts of one input together.
constexpr int32_t kStartLines = 4000;
constexpr int32_t kInputLines = 40000;
// Heap bytes the scripts may hold beyond what was in use at the start.
constexpr size_t kHeapBudget = size_t{64} << 20;

// Bytes of the engine's current heap and, under the sanitizer, of the C
// library's allocator.
size_t HeapInUse() {
    size_t bytes = MspaceFootprint(CurrentHeap());
#ifdef SCRIPT_RUN_ASAN
    bytes += __sanitizer_get_current_allocated_bytes();
#endif
    return bytes;
}

bool SameName(TextRef name, const char* lower) {
    const size_t n = strlen(lower);
    if (name.length != int32_t(n)) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name.data[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A format text with a run of more than five digits (a field width or
// precision that large).
bool LongField(const ScriptValue& format) {
    if (format.type != kScriptString) return false;
    const TextRef text = format.text.View();
    int32_t run = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        run = text.data[i] >= '0' && text.data[i] <= '9' ? run + 1 : 0;
        if (run > 5) return true;
    }
    return false;
}

// Each address in a text becomes one 'X': 8 hexadecimal digits in a row
// (as %08X prints them), and the digits after the places where objects,
// slices, nodes and pointers print theirs, which have no leading zeros and
// so no fixed length.
void MaskAddresses(std::string& text) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    const auto after = [&](size_t i, const char* prefix) {
        const size_t n = strlen(prefix);
        return i >= n && text.compare(i - n, n, prefix) == 0;
    };
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && hex(text[end])) ++end;
        if (end > i && (end - i >= 8 || after(i, "slice ") || after(i, "\" ") || after(i, "0x") ||
                        after(i, "#"))) {
            text.replace(i, end - i, "X");
            end = i + 1;
        }
        i = end > i ? end : i + 1;
    }
}

// The errors and notices of one run, placed as the shell would show them.
class RecordingSink : public MessageSink {
public:
    void Report(const ReportInfo& info, TextRef text) override {
        if (info.flags == kScriptReportPosition) return;
        std::string line(1, char('0' + info.flags));
        line.append(text.data, size_t(text.length > 0 ? text.length : 0));
        MaskAddresses(line);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> lines;
};

class BoundedHooks : public ScriptErrorHooks {
public:
    BoundedHooks(const NativeModuleTable& table, MessageSink_script* sink)
        : ScriptErrorHooks(table, sink) {}

    // traced false: nothing is traced or bounded.
    void BeginInput(ScriptModule* m, bool traced) {
        module_ = m;
        traced_ = traced;
        bounded_ = false;
        inputLines_ = 0;
        heapAtStart_ = HeapInUse();
        loopChecking = false;
    }
    // Whether the run reached a budget.
    bool Bounded() const { return bounded_; }
    void BeginStart() { startLines_ = 0; }
    void EndInput() { module_ = nullptr; }

    // Traces every listed instance of the module.
    void TraceAll() {
        if (module_ == nullptr || !traced_) return;
        for (ProgramInstance* p = module_->instances.head; p != nullptr; p = p->moduleLink.next) {
            p->flags |= kInstanceLineTrace;
        }
    }

    void DebuggerHook(ProgramInstance& instance) override {
        ScriptErrorHooks::DebuggerHook(instance);
        if (Spend()) {
            // The line's first instruction still runs. A native call would
            // leave a new object that only its result holds until the store
            // after it, which the wait would put off for good: the call
            // counts itself, past the budget too, and stops the instance
            // instead of running.
            const uint32_t* code = instance.code;
            if (code != nullptr && IsNativeCallOpcode(CodeWordOpcode(*code))) return;
            instance.flags |= kInstanceFunctionWait;
        }
    }

    void CallNative(ProgramInstance& instance, NativeCallFrame& frame) override {
        const TextRef name = instance.image->NativeName(frame.native);
        if (SameName(name, "perfcounterget") || SameName(name, "perfcounterdeltams") ||
            SameName(name, "cleardata") || SameName(name, "dumpstack")) {
            return;
        }
        // A field width or precision of millions pads every text it
        // formats to that many characters.
        if (SameName(name, "format") && frame.argumentCount > 0 && LongField(frame.arguments[0])) {
            return;
        }
        if (SameName(name, "execute")) {
            if (frame.argumentCount != 2) return;
            ScriptValue& limit = frame.arguments[1];
            if (limit.type != kScriptNumber || limit.variable != nullptr) return;
            limit.number = 0.0f;
        }
        // A native call counts as a line: a program whose body starts on
        // its label's line runs that line with no new line to trace, and
        // such a program may start the next one, and so on.
        if (Spend()) {
            instance.Stop();
            return;
        }
        TraceAll();
        ScriptErrorHooks::CallNative(instance, frame);
        TraceAll();
    }

private:
    // Counts one line of the run; true, with the run marked bounded, past
    // a budget.
    bool Spend() {
        if (!traced_) return false;
        ++startLines_;
        ++inputLines_;
        if (startLines_ <= kStartLines && inputLines_ <= kInputLines &&
            HeapInUse() <= heapAtStart_ + kHeapBudget) {
            return false;
        }
        bounded_ = true;
        return true;
    }

    ScriptModule* module_ = nullptr;
    bool traced_ = true;
    bool bounded_ = false;
    int32_t startLines_ = 0;
    int32_t inputLines_ = 0;
    size_t heapAtStart_ = 0;
};

struct Setup {
    NativeModuleTable table;
    RecordingSink messages;
    MessageSink_script sink{&messages};
    std::unique_ptr<BoundedHooks> hooks;
    Setup() {
        // The services a shell installs.
        InstallModuleServices();
        InstallTableValueServices();
        RegisterCoreScriptClasses();
        RegisterBuiltinFunctions(table);
        hooks = std::make_unique<BoundedHooks>(table, &sink);
        InstallScriptRunHooks(hooks.get());
    }
};

// Code the run cannot bound, which is kept out:
// - a loop whose jump back reaches only instructions of its own line (a
//   loop written on one line, a "while 1" with an empty body) never reaches
//   a new line;
// - a number constant above kLargestNumber: one instruction may take
//   memory in proportion to a number (an array's count makes a node for
//   each of up to 100,000,000 elements) before the hook can look at the
//   heap. Sizes computed at run time are not kept out;
// - with createSlice, a parameter block that loops or calls: createSlice
//   runs it before anything can trace the new instance.
constexpr float kLargestNumber = 100000.0f;

bool HeaderMayNotEnd(const ScriptImage& image) {
    bool slices = false;
    for (int32_t i = 0; i < image.NativeCount(); ++i) {
        slices = slices || SameName(image.NativeName(i), "createslice");
    }
    if (!slices) return false;
    const uint32_t* code = image.Code();
    const int32_t count = image.CodeCount();
    // Program 0, the top level, has no parameters and no program value.
    for (int32_t p = 1; p < image.ProgramCount(); ++p) {
        for (int32_t i = image.ProgramStart(p); i >= 0 && i < count;) {
            const int32_t opcode = CodeWordOpcode(code[i]);
            if (opcode == kOpStartMarker || opcode == kOpEnd || opcode == kOpReturn) break;
            if (opcode == kOpCall || opcode == kOpCallKeep || opcode == kOpGoto ||
                opcode == kOpFork) {
                return true;
            }
            if ((opcode == kOpJump || opcode == kOpIfNot) && i + 1 < count &&
                static_cast<int32_t>(code[i + 1]) < 0) {
                return true;
            }
            const int32_t length = InstructionLength(opcode);
            i += length > 0 ? length : 1;
        }
    }
    return false;
}

bool KeptOut(const ScriptImage& image) {
    if (HeaderMayNotEnd(image)) return true;
    const uint32_t* code = image.Code();
    const int32_t count = image.CodeCount();
    for (int32_t i = 0; i < count;) {
        const int32_t opcode = CodeWordOpcode(code[i]);
        const int32_t length = InstructionLength(opcode) > 0 ? InstructionLength(opcode) : 1;
        if (opcode == kOpNumber && i + 2 < count) {
            float x;
            memcpy(&x, &code[i + 2], sizeof(x));
            if (!(x >= -kLargestNumber && x <= kLargestNumber)) return true;
        }
        if ((opcode == kOpJump || opcode == kOpIfNot) && i + 1 < count) {
            const int64_t target = int64_t{i} + 1 + static_cast<int32_t>(code[i + 1]);
            if (target >= 0 && target <= i) {
                bool sameLine = true;
                int32_t k = int32_t(target);
                while (k < i && sameLine) {
                    sameLine = CodeWordLine(code[k]) == CodeWordLine(code[i]);
                    const int32_t n = InstructionLength(CodeWordOpcode(code[k]));
                    k += n > 0 ? n : 1;
                }
                if (sameLine) return true;
            }
        }
        i += length;
    }
    return false;
}

ScriptImage* Compile(const uint8_t* data, size_t size, bool sliceMode) {
    const TextRef source(reinterpret_cast<const char*>(data), int32_t(size));
    const String text = PreprocessFuzzScript(source);
    ProgramBuilder builder;
    builder.sliceMode = sliceMode;
    if (!CompileModule(builder, text.View())) return nullptr;
    uint32_t imageSize = 0;
    void* block = WriteModuleImage(builder, TextRef("fuzz\\run.script"), &imageSize);
    if (block == nullptr) return nullptr;
    ScriptImage* image = ScriptImage::FromBlock(block, imageSize);
    if (image == nullptr) {
        MemFree(block);
        __builtin_trap();  // the compiler made an image the loader refuses
    }
    return image;
}

// The table's names are held from the engine's heap, where the leak check
// does not look: they are kept out of it.
Setup& TheSetup() {
#ifdef SCRIPT_RUN_ASAN
    __lsan_disable();
#endif
    static Setup setup;
#ifdef SCRIPT_RUN_ASAN
    __lsan_enable();
#endif
    return setup;
}

// What a run leaves that tracing does not change.
struct Outcome {
    std::vector<std::string> messages;
    std::vector<std::string> globals;
    int32_t nodes = 0;
    int32_t steps = 0;
    int32_t instances = 0;
    int32_t stopped = 0;
    bool operator==(const Outcome&) const = default;
};

// The host's calls on instances it holds, one per byte: the low three bits
// pick the call, the rest (k) the program or the held instance (the k-th,
// counted round). 0 starts program k and holds the instance, run to its
// start marker; 1 resumes a held instance, 2 stops it, 3 rewinds it when
// stopped, 4 runs it keeping its locals, 5 finishes such a run, 6 lets it
// go. 7 is, by k modulo 4, a frame of the context (0, 1), a handler call
// (2, see CallHandler, with n = k / 4) or the scene's end (3: the context
// drops its modules and collects its nodes), which ends the calls. What is
// still held is let go at the end.
struct HostCalls {
    const uint8_t* calls = nullptr;
    size_t count = 0;
};

// ScriptModule::CallHandler's steps for a handler of named program n (counted
// round) with one argument, the number n, named as the program's first
// variable, or with a name it lacks when n is odd. The instance is traced
// from its first line (the module's own call would run its header untraced).
void CallHandler(ScriptModule* module, ScriptContext& context, int32_t n, uint32_t trace) {
    const ScriptImage& image = *module->image;
    const int32_t programs = image.ProgramCount();
    if (programs < 2) return;
    const int32_t program = 1 + n % (programs - 1);
    ScriptHandlerRef handler;
    handler.Set(module, program);
    const int32_t slot = handler.arguments.AddSlot();
    if (slot < 0) return;
    ScriptElementSlot& argument = handler.arguments[slot];
    const bool named = n % 2 == 0 && image.Program(program).variables.count > 0;
    argument.name = String::FromRef(named ? image.VariableName(program, 0) : TextRef("zz"));
    ScriptValueNode::NewNumberNode(&argument, &context.nodes, float(n));
    module->RunTopLevel();
    ProgramInstance* instance = module->CreateProgramInstance(program, nullptr);
    if (instance == nullptr) return;
    instance->SetSelf(module->ownValue);
    instance->clock = module->clock;
    instance->flags |= trace;
    instance->Execute(true);
    instance->BindArguments(handler.arguments);
    instance->Execute(true);
    instance->Resume();
}

void RunHostCalls(BoundedHooks& hooks, ScriptModule* module, ScriptContext& context,
                  const HostCalls& host, uint32_t trace) {
    std::vector<ProgramInstance*> held;
    const int32_t programs = module->image->ProgramCount();
    bool sceneEnded = false;
    for (size_t i = 0; i < host.count && !sceneEnded; ++i) {
        hooks.BeginStart();
        hooks.TraceAll();
        const uint8_t call = host.calls[i];
        const size_t k = call >> 3;
        ProgramInstance* instance = held.empty() ? nullptr : held[k % held.size()];
        switch (call & 7) {
            case 0: {
                if (programs < 2) break;
                ProgramInstance* started =
                    module->CreateProgramInstance(1 + int32_t(k % size_t(programs - 1)), nullptr);
                if (started == nullptr) break;
                ++started->referenceCount;
                held.push_back(started);
                started->SetSelf(module->ownValue);
                started->clock = module->clock;
                started->flags |= trace;
                started->Execute(true);
                break;
            }
            case 1:
                if (instance == nullptr) break;
                instance->flags |= trace;
                instance->Resume();
                break;
            case 2:
                if (instance != nullptr) instance->Stop();
                break;
            case 3:
                if (instance != nullptr && instance->IsStopped()) instance->Rewind();
                break;
            case 4:
                if (instance == nullptr) break;
                instance->flags |= trace;
                instance->RunKeepLocals();
                break;
            case 5:
                if (instance != nullptr) instance->FinishKeptRun();
                break;
            case 6:
                if (instance == nullptr) break;
                held.erase(held.begin() + ptrdiff_t(k % held.size()));
                instance->Release();
                break;
            default:
                if (k % 4 == 3) {
                    context.DropModules();
                    context.CollectNodes();
                    sceneEnded = true;
                } else if (k % 4 == 2) {
                    CallHandler(module, context, int32_t(k / 4), trace);
                } else {
                    context.Update();
                }
                break;
        }
    }
    for (ProgramInstance* instance : held) instance->Release();
}

// Runs the image (which the module takes) in a new context; traced, every
// instance is traced and bounded. False when a budget ended the run.
bool Run(Setup& setup, ScriptImage* image, uint8_t mode, const HostCalls& host, bool traced,
         Outcome* outcome) {
    const uint32_t trace = traced ? kInstanceLineTrace : 0;
    setup.messages.lines.clear();
    g_random.Seed(MtRandom::kDefaultSeed);
    BoundedHooks& hooks = *setup.hooks;
    // A shell's clock: the time, then the last step.
    double clock[2] = {0.0, 0.0};
    {
        // Destroyed after the context, as a shell's list is.
        ScriptEventList events;
        auto context = std::make_unique<ScriptContext>();
        if ((mode & 8) != 0) context->events = &events;
        ScriptModule* module = context->CreateModule(image, kModuleNamed);
        module->AddRef();
        if ((mode & 2) != 0) module->clock = clock;
        hooks.BeginInput(module, traced);
        if ((mode & 4) != 0) hooks.EnableLoopCheck();

        hooks.BeginStart();
        if (ProgramInstance* top = module->StartTopLevel()) {
            top->flags |= trace;
            top->Execute(false);
        }
        // Each named program as RunProgram starts it, traced from its
        // first line.
        const int32_t programs = module->image->ProgramCount();
        for (int32_t p = 1; p < programs; ++p) {
            hooks.BeginStart();
            ProgramInstance* instance = module->CreateProgramInstance(p, nullptr);
            if (instance == nullptr) break;
            instance->SetSelf(module->ownValue);
            instance->clock = module->clock;
            instance->flags |= trace;
            instance->Execute(true);
            instance->Resume();
        }
        RunHostCalls(hooks, module, *context, host, trace);
        // Sleeping and waiting instances get a few frames.
        for (int32_t frame = 0; frame < 3; ++frame) {
            hooks.BeginStart();
            clock[1] = 1.0;
            clock[0] += clock[1];
            hooks.TraceAll();
            context->Update();
            events.FreeUnreferenced();
        }
        if (!hooks.Bounded()) {
            for (ScriptElementSlot& global : module->globals) {
                ScriptValue value;
                value.BindVariable(&global);
                const String dump = ScriptValue::DumpText(value);
                value.Clear();
                std::string text(dump.Data(), size_t(dump.Length()));
                MaskAddresses(text);
                outcome->globals.push_back(std::move(text));
            }
            outcome->nodes = context->NodeCount();
            outcome->steps = module->stepCounter;
            for (ProgramInstance* p = module->instances.head; p != nullptr;
                 p = p->moduleLink.next) {
                ++outcome->instances;
                if (p->IsStopped()) ++outcome->stopped;
            }
        }
        hooks.EndInput();
        module->Release();
        context.reset();
    }
    outcome->messages = std::move(setup.messages.lines);
    setup.messages.lines.clear();
    return !hooks.Bounded();
}

void PrintOutcome(const char* name, const Outcome& outcome) {
    fprintf(stderr, "%s run: %d nodes, %d steps, %d instances, %d stopped\n", name, outcome.nodes,
            outcome.steps, outcome.instances, outcome.stopped);
    for (const std::string& global : outcome.globals) {
        fprintf(stderr, "  global %s\n", global.c_str());
    }
    for (const std::string& message : outcome.messages) {
        fprintf(stderr, "  message %s\n", message.c_str());
    }
}

}  // namespace

// Made before the first input, so that its allocations are not counted as
// an input's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    Setup& setup = TheSetup();
    const uint8_t mode = data[0];
    ++data;
    --size;
    HostCalls host;
    if ((mode & 16) != 0) {
        if (size < 1) return 0;
        const size_t count = data[0];
        if (size < 1 + count) return 0;
        host.calls = data + 1;
        host.count = count < 32 ? count : 32;
        data += 1 + count;
        size -= 1 + count;
    }
    ScriptImage* image = Compile(data, size, (mode & 1) != 0);
    if (image == nullptr) return 0;
    if (KeptOut(*image)) {
        image->AddRef();
        image->Release();
        return 0;
    }

    Outcome traced;
    if (!Run(setup, image, mode, host, true, &traced)) return 0;
    image = Compile(data, size, (mode & 1) != 0);
    if (image == nullptr) __builtin_trap();  // compiled once, not twice
    Outcome plain;
    Run(setup, image, mode, host, false, &plain);
    if (!(plain == traced)) {
        // The plain run loop left other results.
        PrintOutcome("traced", traced);
        PrintOutcome("plain", plain);
        __builtin_trap();
    }
    return 0;
}
