// Random pairs of modules run twice, from a new context each: by the plain
// run loop with its short ways, and with every instance line traced (the
// loop that takes each instruction alone). The importing module's programs
// call, fork and go to programs of their own and of the imported one, with
// results collected and arguments bound; programs recurse deeply enough to
// fill the module's lists of kept records, sleep and wait on globals; and
// host functions stop, rewind, hold, let go and run instances, and end the
// scene, while the instances run, and the release of a counted object
// stops an instance too. After a host stop or a counted object's last
// release the host may also rewind every stopped instance, set a global
// (the one that held the object, maybe), purge a module or end the scene. Both runs must leave the
// same globals, host log, errors, steps, nodes and instances.
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_run_hooks.h"
#include "support/script_report_recorder.h"

using namespace script;

namespace builtin_test {
namespace {

// A counted native object; its last release stops an instance of the
// module the host state names, and may start a program.
constexpr int32_t kProbeType = 0x72000;
struct Probe {
    int32_t references = 0;
    int32_t target = 0;
    int32_t op = 0;
};

struct HostState {
    ScriptContext* context = nullptr;
    ScriptModule* main = nullptr;
    ScriptModule* lib = nullptr;
    std::vector<ProgramInstance*> held;
    std::string log;
    bool traced = false;
    bool ended = false;
    // Rewinds and host runs left: a rewound program may rewind itself
    // again, and a host run may start the program that asked for it.
    int32_t budget = 24;
    Probe probes[4];
};
HostState* g_host = nullptr;

ProgramInstance* Nth(ScriptModule* module, int32_t k) {
    if (module == nullptr || module->instances.count == 0) return nullptr;
    k = (k < 0 ? -k : k) % module->instances.count;
    ProgramInstance* p = module->instances.head;
    while (k-- > 0 && p != nullptr) p = p->moduleLink.next;
    return p;
}

int32_t Arg(NativeCall* call) {
    return call->argumentCount > 0 && call->arguments[0].type == kScriptNumber
               ? static_cast<int32_t>(call->arguments[0].number)
               : 0;
}

// Arguments of hstop and probe carry a further host operation in their
// 64s, run after the stop: op & 3 picks it, op & 4 the module it works on.
constexpr int32_t kOpUnit = 64;

void HostOperation(int32_t op, int32_t k) {
    if (op == 0 || g_host == nullptr || g_host->budget-- <= 0) return;
    ScriptModule* module = (op & 4) != 0 ? g_host->lib : g_host->main;
    if (module == nullptr) return;
    g_host->log += "o" + std::to_string(op);
    switch (op & 3) {
        case 0:
            // Every stopped instance runs again, the one whose stop let go
            // of the probe included.
            for (ProgramInstance* p = module->instances.head; p != nullptr;
                 p = p->moduleLink.next) {
                if (p->IsStopped()) p->Rewind();
            }
            break;
        case 1:
            // The global may hold the probe that asked for this.
            module->SetGlobalNumber(TextRef(module == g_host->lib ? "lg" : "g0"), float(k));
            break;
        case 2:
            module->PurgeStopped();
            break;
        default:
            if (g_host->ended) break;
            g_host->ended = true;
            g_host->context->DropModules();
            g_host->context->CollectNodes();
            break;
    }
}

void ProbeAddRef(void* object) {
    ++static_cast<Probe*>(object)->references;
}
void ProbeRelease(void* object) {
    auto* probe = static_cast<Probe*>(object);
    if (--probe->references != 0 || g_host == nullptr) return;
    g_host->log += "P" + std::to_string(probe->target);
    if (ProgramInstance* p = Nth(g_host->main, probe->target)) p->Stop();
    HostOperation(probe->op, probe->target);
    // Some releases also start a program of either module, which may end
    // the scene while stops, stores and purges are under way.
    if (g_host->budget-- <= 0) return;
    if (probe->target % 3 == 1 && g_host->lib != nullptr) {
        g_host->lib->RunProgram(TextRef(probe->target % 2 != 0 ? "l0" : "l1"));
    } else if (probe->target % 3 == 2 && g_host->main != nullptr) {
        g_host->main->RunProgram(TextRef("p0"));
    }
}
const ScriptObjectClass kProbeClass{kProbeType, "Probe", ProbeAddRef, ProbeRelease, nullptr,
                                    nullptr,    nullptr, nullptr,     nullptr};

// hstop(k): instance k of the caller's module stops.
int32_t HostStop(NativeCall* call) {
    g_host->log += "s";
    const int32_t k = Arg(call) % kOpUnit;
    if (ProgramInstance* p = Nth(call->caller->module, k)) p->Stop();
    HostOperation(Arg(call) / kOpUnit, k);
    return 0;
}
// hrewind(k): instance k of the caller's module, when stopped, is rewound.
int32_t HostRewind(NativeCall* call) {
    ProgramInstance* p = Nth(call->caller->module, Arg(call));
    if (p != nullptr && p->IsStopped() && g_host->budget-- > 0) {
        g_host->log += "w";
        p->Rewind();
    }
    return 0;
}
// hhold(): the host holds the caller.
int32_t HostHold(NativeCall* call) {
    g_host->log += "h";
    ++call->caller->referenceCount;
    g_host->held.push_back(call->caller);
    return 0;
}
// hdrop(): the host lets go of the instance it holds longest.
int32_t HostDrop(NativeCall*) {
    if (g_host->held.empty()) return 0;
    g_host->log += "d";
    ProgramInstance* p = g_host->held.front();
    g_host->held.erase(g_host->held.begin());
    p->Release();
    return 0;
}
// hkeep(k): instance k of the caller's module runs keeping its locals; a
// run that stopped lets them go.
int32_t HostKeep(NativeCall* call) {
    ProgramInstance* p = Nth(call->caller->module, Arg(call));
    if (p == nullptr || g_host->budget-- <= 0) return 0;
    g_host->log += "k";
    ++p->referenceCount;
    p->RunKeepLocals();
    if (p->IsStopped()) p->FinishKeptRun();
    p->Release();
    return 0;
}
// hstart(k): the host runs lib program l<k> (or lr with k < 0).
int32_t HostStart(NativeCall* call) {
    const int32_t k = Arg(call);
    if (g_host->budget-- <= 0) return 0;
    const std::string name = k < 0 ? "lr" : "l" + std::to_string(k % 3);
    g_host->log += "r";
    if (g_host->lib != nullptr && g_host->lib->RunProgram(TextRef(name.c_str()))) {
        g_host->log += "+";
    }
    return 0;
}
// hend(): the scene ends.
int32_t HostEnd(NativeCall*) {
    if (g_host->ended) return 0;
    g_host->ended = true;
    g_host->log += "E";
    g_host->context->DropModules();
    g_host->context->CollectNodes();
    return 0;
}
// probe(k): a counted object whose last release stops instance k of main.
int32_t MakeProbe(NativeCall* call) {
    const int32_t k = Arg(call) % kOpUnit;
    Probe& probe = g_host->probes[(k < 0 ? -k : k) & 3];
    probe.target = k;
    probe.op = Arg(call) / kOpUnit;
    call->result->SetObject(kProbeType, &probe);
    return 0;
}

const NativeFunctionRecord kHostFunctions[] = {
    {HostStop, 0, "hstop", {kScriptNumber}},
    {HostRewind, 0, "hrewind", {kScriptNumber}},
    {HostHold, 0, "hhold", {}},
    {HostDrop, 0, "hdrop", {}},
    {HostKeep, 0, "hkeep", {kScriptNumber}},
    {HostStart, 0, "hstart", {kScriptNumber}},
    {HostEnd, 0, "hend", {}},
    {MakeProbe, 0, "probe", {kScriptNumber}},
};

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed), ops_(seed ^ 0x5bd1e995u) {}

    // The imported module: globals, a recursive program and programs with
    // zero to four parameters (and so records of different sizes).
    std::string Lib() {
        std::ostringstream out;
        out << "var lg = 0\nvar ls = \"\"\nvar lv = {1, 2}\n";
        out << "lr: { var n = 0\n var acc = 1 }\n  lg = lg + 1\n  ls = ls + \"r\"\n"
               "  if n > 0\n";
        if (Chance(30)) out << "    if n = " << Pick(1, 12) << "\n      sleep 1\n    end\n";
        if (Chance(30))
            out << "    if n = " << Pick(1, 12) << "\n      hstop(" << WithOp(Pick(0, 40))
                << ")\n    end\n";
        out << "    call r = lr { .n = n - 1; .acc = acc + 1 }\n"
               "    acc = r.acc\n  end\n  return\n";
        for (int k = 0; k < 3; ++k) {
            module_ = 1;
            current_ = k;
            libParams_[k] = Pick(0, 4);
            out << "l" << k << ":";
            if (libParams_[k] > 0) {
                out << " {";
                for (int i = 0; i < libParams_[k]; ++i) {
                    out << (i == 0 ? " " : "\n ") << "var " << kParams[i] << " = " << Constant();
                }
                out << " }";
            }
            out << "\n";
            if (Chance(50)) out << "  var z" << k << " = " << Constant() << "\n";
            Scope scope{{"lg"}, {}, "ls", "lv"};
            for (int i = 0; i < libParams_[k]; ++i) scope.names.push_back(kParams[i]);
            Block(out, scope, 1, Pick(1, 5));
            out << "  return\n";
        }
        return out.str();
    }

    std::string Main() {
        std::ostringstream out;
        out << "import lib \"lib\"\nvar g0 = 0\nvar g1 = \"\"\nvar g2 = {1, 2, 3}\n";
        programs_ = Pick(1, 3);
        for (int k = 0; k <= programs_; ++k) {
            module_ = 0;
            current_ = k;
            const bool main = k == programs_;
            if (main) {
                out << "main:\n";
            } else {
                mainParams_[k] = Pick(0, 3);
                out << "p" << k << ":";
                if (mainParams_[k] > 0) {
                    out << " {";
                    for (int i = 0; i < mainParams_[k]; ++i) {
                        out << (i == 0 ? " " : "\n ") << "var " << kParams[i] << " = "
                            << Constant();
                    }
                    out << " }";
                }
                out << "\n";
            }
            Scope scope{{"g0"}, {}, "g1", "g2"};
            if (!main) {
                for (int i = 0; i < mainParams_[k]; ++i) scope.names.push_back(kParams[i]);
            }
            Block(out, scope, 1, Pick(2, main ? 9 : 5));
            out << "  return\n";
        }
        return out.str();
    }

private:
    static constexpr const char* kParams[] = {"a", "b", "c", "d"};

    struct Scope {
        std::vector<std::string> names;  // assignable numbers (mostly)
        std::vector<std::string> reads;  // results
        std::string log;                 // a text
        std::string list;                // an array
    };

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    // k with a host operation added now and then, drawn apart so that the
    // programs stay as they are without them.
    int WithOp(int k) {
        const int op = std::uniform_int_distribution<int>(0, 23)(ops_);
        return op < 8 ? k + kOpUnit * op : k;
    }
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    template <typename T>
    const T& One(const std::vector<T>& v) {
        return v[size_t(Pick(0, int(v.size()) - 1))];
    }
    std::string Constant() {
        static const char* const constants[] = {"0", "1", "2", "3", "-1", "0.5", "\"t\""};
        return constants[Chance(90) ? Pick(0, 5) : 6];
    }
    std::string Atom(const Scope& scope) {
        switch (Pick(0, 5)) {
            case 0:
                return Constant();
            case 1:
                if (!scope.reads.empty()) return One(scope.reads);
                return One(scope.names);
            case 2:
                return scope.list + "[" + std::to_string(Pick(0, 2)) + "]";
            case 3:
                return scope.list + ".count";
            default:
                return One(scope.names);
        }
    }
    std::string Expr(const Scope& scope, int depth) {
        if (depth <= 0 || Chance(40)) return Atom(scope);
        static const char* const ops[] = {"+", "-", "*", "<", "=", "and", "or", "+"};
        return "(" + Expr(scope, depth - 1) + " " + ops[Pick(0, 7)] + " " + Atom(scope) + ")";
    }
    void Indent(std::ostream& out, int depth) {
        for (int i = 0; i < depth; ++i) out << "  ";
    }
    std::string Fresh(const char* prefix) { return prefix + std::to_string(names_++); }
    void Block(std::ostream& out, Scope scope, int depth, int count) {
        for (int i = 0; i < count; ++i) Statement(out, scope, depth);
    }

    // The arguments of a call of a program with params parameters.
    std::string Arguments(const Scope& scope, int params) {
        std::string text;
        for (int i = 0; i < params; ++i) {
            if (!Chance(60)) continue;
            text += (text.empty() ? " " : "; ") + std::string(".") + kParams[i] + " = " +
                    (Chance(50) ? Constant() : Expr(scope, 1));
        }
        return text.empty() ? "" : " {" + text + " }";
    }

    // A program this one may start: its text and parameter count; false
    // when there is none.
    bool Target(int* params, std::string* name, bool crossOnly) {
        const bool cross = module_ == 0 && (crossOnly || Chance(50));
        if (cross || module_ == 1) {
            const int limit = module_ == 1 ? current_ - 1 : 2;
            if (Chance(15)) {
                *name = (cross ? "lib.lr" : "lr");
                *params = -1;
                return true;
            }
            if (limit < 0) return false;
            const int k = Pick(0, limit);
            *name = (cross ? "lib.l" : "l") + std::to_string(k);
            *params = libParams_[k];
            return true;
        }
        if (current_ == 0) return false;
        const int k = Pick(0, current_ - 1);
        *name = "p" + std::to_string(k);
        *params = mainParams_[k];
        return true;
    }

    void Start(std::ostream& out, Scope& scope, int depth, const char* how) {
        int params = 0;
        std::string name;
        if (!Target(&params, &name, false)) {
            out << scope.log << " = " << scope.log << " + \"-\"\n";
            return;
        }
        const std::string args =
            params < 0 ? " { .n = " + std::to_string(Chance(10) ? Pick(20, 40) : Pick(0, 8)) + " }"
                       : Arguments(scope, params);
        const bool named = std::string(how) == "call" && params != 0 && Chance(60);
        const std::string result = named ? Fresh("r") : "";
        out << how << " ";
        if (named) out << result << " = ";
        out << name << args << "\n";
        if (named) {
            const char* field = params < 0 ? "n" : kParams[Pick(0, params - 1)];
            scope.reads.push_back(result + "." + field);
            if (Chance(50)) {
                Indent(out, depth);
                out << One(scope.names) << " = " << result << "." << field << " + 1\n";
            }
        }
    }

    void Statement(std::ostream& out, Scope& scope, int depth) {
        Indent(out, depth);
        switch (depth >= 3 ? Pick(0, 3) : Pick(0, 24)) {
            case 0:
                out << One(scope.names) << " = " << Expr(scope, 2) << "\n";
                break;
            case 1:
                out << scope.log << " = " << scope.log << " + \"" << char('a' + names_ % 26)
                    << "\"\n";
                ++names_;
                break;
            case 2:
            case 3:
            case 4:
                Start(out, scope, depth, "call");
                break;
            case 5:
                Start(out, scope, depth, "fork");
                break;
            case 6:
                if (Chance(50)) {
                    // Control goes elsewhere: the rest of the block is dead.
                    Start(out, scope, depth, "goto");
                } else {
                    Start(out, scope, depth, "call");
                }
                break;
            case 7:
                out << "sleep " << Pick(0, 1) << "\n";
                break;
            case 8:
                out << "wait " << (module_ == 0 && Chance(50) ? "lib.lg" : One(scope.names))
                    << " > " << Pick(0, 3) << " or sleep " << Pick(1, 2) << "\n";
                break;
            case 9:
                out << "hstop(" << WithOp(Pick(0, 12)) << ")\n";
                break;
            case 10:
                out << "hrewind(" << Pick(0, 12) << ")\n";
                break;
            case 11:
                out << (Chance(50) ? "hhold()" : "hdrop()") << "\n";
                break;
            case 12:
                out << "hkeep(" << Pick(0, 12) << ")\n";
                break;
            case 13:
                out << "hstart(" << Pick(-1, 2) << ")\n";
                break;
            case 14:
                if (Chance(25)) {
                    out << "hend()\n";
                } else {
                    out << "clearState(program " << (module_ == 0 ? "lib.l" : "l") << Pick(0, 2)
                        << ")\n";
                }
                break;
            case 15: {
                const std::string name = Fresh("o");
                out << "var " << name << " = probe(" << WithOp(Pick(0, 8)) << ")\n";
                break;
            }
            case 16:
            case 17: {
                out << "if " << Expr(scope, 1) << "\n";
                Block(out, scope, depth + 1, Pick(1, 3));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 18: {
                const std::string name = Fresh("i");
                out << "for " << name << " = 0 to " << Pick(0, 3) << "\n";
                Scope inner = scope;
                inner.reads.push_back(name);
                Block(out, inner, depth + 1, Pick(1, 3));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 22: {
                // A list of probes cut short, or an element of it replaced.
                const std::string name = Fresh("m");
                out << "var " << name << " = {probe(" << WithOp(Pick(0, 8)) << "), probe("
                    << WithOp(Pick(0, 8)) << ")}\n";
                Indent(out, depth);
                if (Chance(50)) {
                    out << name << ".count = " << Pick(0, 1) << "\n";
                } else {
                    out << name << "[" << Pick(0, 1) << "] = " << Constant() << "\n";
                }
                break;
            }
            case 23:
                // A variable that holds a probe shares another's node.
                out << One(scope.names) << " = probe(" << WithOp(Pick(0, 8)) << ")\n";
                Indent(out, depth);
                out << One(scope.names) << " = &" << One(scope.names) << "\n";
                break;
            case 24:
                out << One(scope.names) << " = probe(" << WithOp(Pick(0, 8)) << ")\n";
                Indent(out, depth);
                out << One(scope.names) << " = " << Constant() << "\n";
                break;
            case 19: {
                const std::string name = Fresh("v");
                out << "var " << name << " = " << Expr(scope, 1) << "\n";
                scope.names.push_back(name);
                break;
            }
            default: {
                // A program value with bound arguments kept in a variable,
                // and the instances of its program stopped.
                int params = 0;
                std::string target;
                if (!Target(&params, &target, module_ == 0)) {
                    out << One(scope.names) << " = 1\n";
                    break;
                }
                const std::string name = Fresh("q");
                out << "var " << name << " = program " << target
                    << (params < 0 ? " { .n = 2 }" : Arguments(scope, params > 0 ? params : 0))
                    << "\n";
                Indent(out, depth);
                out << "clearState(" << name << ")\n";
                break;
            }
        }
    }

    std::mt19937 random_;
    std::mt19937 ops_;
    int module_ = 0;
    int current_ = 0;
    int programs_ = 0;
    int names_ = 0;
    int libParams_[3] = {};
    int mainParams_[4] = {};
};

// Errors with their module and line, module errors too; script imports
// bind to the run's modules by name.
class DiffHooks : public test_support::RecordingHooks<> {
public:
    explicit DiffHooks(const NativeModuleTable& table) : RecordingHooks(table) {
        errorForm = kSourceLineMessage;
        keepModuleErrors = true;
    }
    void CallNative(ProgramInstance& instance, NativeCallFrame& frame) override {
        TraceAll();
        NativeCallHooks::CallNative(instance, frame);
        TraceAll();
    }
    // In a traced run, every listed instance of both modules is traced.
    void TraceAll() {
        if (g_host == nullptr || !g_host->traced) return;
        for (ScriptModule* m : {g_host->main, g_host->lib}) {
            if (m == nullptr) continue;
            for (ProgramInstance* p = m->instances.head; p != nullptr; p = p->moduleLink.next) {
                p->flags |= kInstanceLineTrace;
            }
        }
    }
};

struct Outcome {
    std::vector<std::string> globals;
    std::vector<std::string> errors;
    std::string log;
    int32_t mainSteps = 0;
    int32_t libSteps = 0;
    int32_t nodes = 0;
    int32_t mainInstances = 0;
    int32_t libInstances = 0;
    bool operator==(const Outcome&) const = default;
};

std::string Text(const Outcome& o) {
    std::ostringstream out;
    for (const std::string& g : o.globals) out << "  global " << g << "\n";
    for (const std::string& e : o.errors) out << "  error " << e << "\n";
    out << "  log " << o.log << "\n  steps " << o.mainSteps << " / " << o.libSteps << " nodes "
        << o.nodes << " instances " << o.mainInstances << " / " << o.libInstances << "\n";
    return out.str();
}

class ScriptModuleDifferentialTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        RegisterScriptObjectClass(&kProbeClass);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(), kHostFunctions,
                                             int32_t(std::size(kHostFunctions))));
        InstallScriptRunHooks(&run_);
    }
    void TearDown() override {
        g_host = nullptr;
        BuiltinScriptTest::TearDown();
    }

    static void Globals(ScriptModule* module, std::vector<std::string>* out) {
        for (ScriptElementSlot& global : module->globals) {
            ScriptValue value;
            value.BindVariable(&global);
            const String dump = ScriptValue::DumpText(value);
            value.Clear();
            out->push_back(Str(global.name.View()) + " = " +
                           std::string(dump.Data(), size_t(dump.Length())));
        }
    }

    // False when a source did not compile.
    bool RunOnce(const std::string& libSource, const std::string& mainSource, bool traced,
                 Outcome* outcome) {
        ScriptImage* libImage = test_support::CompileScriptModuleImage(libSource, "lib");
        ScriptImage* mainImage = test_support::CompileScriptModuleImage(mainSource, "main");
        if (libImage == nullptr || mainImage == nullptr) {
            if (libImage != nullptr) libImage->Release();
            if (mainImage != nullptr) mainImage->Release();
            return false;
        }
        context_ = std::make_unique<ScriptContext>();
        HostState host;
        host.context = context_.get();
        host.traced = traced;
        g_host = &host;
        run_.importContext = context_.get();
        run_.errors.clear();
        now_ = 100.0;
        ScriptModule* lib = context_->CreateModule(libImage, kModuleNamed);
        ScriptModule* main = context_->CreateModule(mainImage, kModuleNamed);
        host.lib = lib;
        host.main = main;
        lib->AddRef();
        main->AddRef();
        lib->clock = &now_;
        main->clock = &now_;
        if (ProgramInstance* top = main->StartTopLevel()) {
            if (traced) top->flags |= kInstanceLineTrace;
            top->Execute(false);
        }
        const int32_t program = mainImage->FindProgram(TextRef("main"));
        if (ProgramInstance* first = main->CreateProgramInstance(program, nullptr)) {
            ++first->referenceCount;
            first->SetSelf(main->ownValue);
            first->clock = main->clock;
            if (traced) first->flags |= kInstanceLineTrace;
            first->Execute(true);
            first->Resume();
            first->Release();
        }
        for (int update = 0; update < 6; ++update) {
            now_ += 1.0;
            run_.TraceAll();
            context_->Update();
        }
        Globals(main, &outcome->globals);
        Globals(lib, &outcome->globals);
        outcome->errors = run_.errors;
        outcome->log = host.log;
        outcome->mainSteps = main->stepCounter;
        outcome->libSteps = lib->stepCounter;
        outcome->nodes = context_->NodeCount();
        main->PurgeStopped();
        lib->PurgeStopped();
        outcome->mainInstances = main->instances.count;
        outcome->libInstances = lib->instances.count;
        while (!host.held.empty()) {
            ProgramInstance* p = host.held.back();
            host.held.pop_back();
            p->Release();
        }
        main->Release();
        lib->Release();
        // The modules' end releases the probes: they stop nothing then.
        host.main = nullptr;
        host.lib = nullptr;
        context_.reset();
        g_host = nullptr;
        return true;
    }

    DiffHooks run_{table_};
};

TEST_F(ScriptModuleDifferentialTest, TracedRunsLeaveWhatPlainRunsLeave) {
    constexpr int kPairs = 3000;
    int compiled = 0;
    for (uint32_t seed = 1; seed <= kPairs; ++seed) {
        Generator generator(seed);
        const std::string lib = generator.Lib();
        const std::string main = generator.Main();
        Outcome plain;
        Outcome traced;
        if (!RunOnce(lib, main, false, &plain)) {
            if (seed < 5) {
                std::vector<std::string> messages;
                test_support::CompileScriptModuleImage(lib, "lib", &messages);
                test_support::CompileScriptModuleImage(main, "main", &messages);
                std::string all;
                for (const std::string& m : messages) all += m + "\n";
                ADD_FAILURE() << lib << "----\n" << main << "----\n" << all;
            }
            continue;
        }
        ASSERT_TRUE(RunOnce(lib, main, true, &traced));
        ++compiled;
        EXPECT_TRUE(plain == traced) << "seed " << seed << "\n"
                                     << lib << "----\n"
                                     << main << "plain:\n"
                                     << Text(plain) << "traced:\n"
                                     << Text(traced);
        if (HasFailure()) break;
    }
    EXPECT_GT(compiled, kPairs * 8 / 10);
}

}  // namespace
}  // namespace builtin_test
