#include "script/vm/pure_run.h"

#include <array>
#include <bit>
#include <memory>
#include <new>

#include "script/vm/instruction_steps.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_operators.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// What a value slot of a frame holds. The first two are plain values, the
// first four may be written over (nothing in them needs a release).
enum Tag : uint32_t {
    kTagEmpty,       // nothing
    kTagNumber,      // a number
    kTagSpent,       // an instance no longer owned (after its call)
    kTagEmptyArray,  // an array without elements (a result let go of)
    kTagProgram,     // a program of the module (opcode 6), not started yet
    kTagInstance,    // the owned instance of a started program: a frame
    kTagResult,      // a call's result: the public variables of a frame
    kTagOpaque,      // anything else the instance held when the run began
};

struct Frame;

struct PureValue {
    float number;
    Tag tag;
    union {
        Frame* frame;     // of an instance or a result
        int32_t program;  // of a program
    };
};

// What a variable slot of a frame holds; a plain node's tag is the tag of
// its value + 1.
enum VarTag : uint8_t {
    kVarNoNode,
    kVarEmpty,
    kVarNumber,
    kVarOpaque,  // a node holding more, or held elsewhere too
};

struct PureVariable {
    float number;
    VarTag tag;
    // Declared again by the run (opcode 18): the instance's slot takes a
    // fresh node at the end.
    bool renewed;
};

enum class FrameState : uint8_t {
    kHeader,    // running its parameters up to the start marker
    kAwaiting,  // at its start marker, awaiting its call
    kRunning,
    kStopped,
};

// One instance of a program, as the run keeps it: the record, its value
// slots and its variable slots in one block.
struct Frame {
    int32_t program = -1;
    FrameState state = FrameState::kHeader;
    // Its call keeps its variables for a result (opcode 40).
    bool keepLocals = false;
    // Its value slots that hold an instance or a result.
    int32_t holds = 0;
    // Where it goes on, its line and where the line began, and the steps
    // counted when it left, while a frame it started or called runs; the
    // steps of those frames.
    const uint32_t* pc = nullptr;
    int32_t line = -1;
    const uint32_t* lineStart = nullptr;
    int32_t leftAt = 0;
    int32_t calleeSteps = 0;
    // The frame that waits for this one to reach its start marker or end.
    Frame* caller = nullptr;
    // The next spare frame of the same program, and the next frame made.
    Frame* nextSpare = nullptr;
    Frame* nextMade = nullptr;
    int32_t valueCount = 0;
    int32_t variableCount = 0;
    PureValue* values = nullptr;
    PureVariable* variables = nullptr;
};
static_assert(sizeof(Frame) % alignof(PureValue) == 0);
static_assert(sizeof(PureValue) % alignof(PureVariable) == 0);

inline bool Overwritable(const PureValue& value) {
    return value.tag <= kTagEmptyArray;
}

inline void PutNumber(PureValue& value, float number) {
    value.number = number;
    value.tag = kTagNumber;
}

// The word after program p's code: the start of the program placed next,
// or the end of the code.
const uint32_t* ProgramEnd(const ScriptImage& image, int32_t p) {
    const uint32_t* const start = image.ProgramCode(p);
    const uint32_t* end = image.Code() + image.CodeCount();
    for (int32_t q = 0; q < image.ProgramCount(); ++q) {
        const uint32_t* const other = image.ProgramCode(q);
        if (other > start && other < end) end = other;
    }
    return end;
}

// The opcodes a pure run carries out, in the order of its handlers; any
// other ends the run.
constexpr int32_t kHandledOpcodes[] = {
    kOpNumber,   kOpLocalRef, kOpProgram,        kOpNewLocal,    kOpSetLocal,
    kOpJump,     kOpIfNot,    kOpLoadProgram,    kOpCall,        kOpResume,
    kOpCallKeep, kOpCollect,  kOpSetInstanceVar, kOpReturn,      kOpRelease,
    kOpUnary,    kOpBinary,   kOpConstIndex,     kOpStartMarker,
};
// With the one that ends the run.
constexpr size_t kHandlerCount = std::size(kHandledOpcodes) + 1;

// Handler of each opcode: 1 + its place above (End takes Return's), 0 for
// the rest.
constexpr std::array<uint8_t, 256> MakeHandlers() {
    std::array<uint8_t, 256> handlers{};
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kHandledOpcodes)); ++i) {
        handlers[kHandledOpcodes[i]] = static_cast<uint8_t>(i + 1);
    }
    handlers[kOpEnd] = handlers[kOpReturn];
    return handlers;
}
constexpr std::array<uint8_t, 256> kHandlers = MakeHandlers();

// Whether program p's own instructions are all ones a pure run carries
// out, with operators numbers have; each program it loads goes to visit.
template <typename Visit>
bool OwnCodeComputes(const ScriptImage& image, int32_t p, const Visit& visit) {
    const uint32_t* const end = ProgramEnd(image, p);
    for (const uint32_t* pc = image.ProgramCode(p); pc < end;) {
        const int32_t opcode = CodeWordOpcode(*pc);
        const int32_t length = InstructionLength(opcode);
        if (kHandlers[opcode] == 0 || end - pc < length) return false;
        if (opcode == kOpProgram) {
            const auto program = static_cast<int32_t>(pc[2]);
            if (program < 0 || program >= image.ProgramCount()) return false;
            visit(program);
        } else if (opcode == kOpUnary) {
            float result;
            if (!NumberUnaryResult(static_cast<int32_t>(pc[2]), 0.0f, &result)) return false;
        } else if (opcode == kOpBinary) {
            float result;
            if (!NumberOperatorResult(static_cast<int32_t>(pc[2]), 0.0f, 0.0f, &result)) {
                return false;
            }
        }
        pc += length;
    }
    return true;
}

// Public variable x of program p that a result read by name finds.
struct NameHit {
    int32_t program;
    int32_t string;
    int32_t x;
};
constexpr int32_t kNameHits = 64;

class PureRun {
public:
    explicit PureRun(ProgramInstance& top) : top_(top), module_(*top.module), image_(*top.image) {}
    ~PureRun();
    PureRun(const PureRun&) = delete;
    PureRun& operator=(const PureRun&) = delete;

    bool Run();

private:
    // The run's side of the steps it shares with the run loop.
    struct FrameRun;

    // A frame for a new instance of program p, with no variable nodes and
    // empty value slots; null when the module could list no more
    // instances or memory ran out. Inline where the run starts a program
    // (a load, and a program value loaded and started at once): a call
    // would cost each start more than the copy does.
    [[gnu::always_inline]] inline Frame* NewFrame(int32_t p);
    void FreeFrame(Frame* frame) {
        frame->nextSpare = spare_[frame->program];
        spare_[frame->program] = frame;
        --live_;
    }
    // In block when it is not null and large enough, else from the heap.
    Frame* MakeFrame(int32_t program, int32_t valueCount, int32_t variableCount,
                     void* block = nullptr, size_t blockSize = 0);
    // Frame of the instance itself, as its slots are when the run begins;
    // null when they are not those of its program or memory ran out.
    Frame* LoadTop();
    // The index of the public variable of program p that string s of the
    // image names, as a read of a result of p finds it; -1 when none.
    int32_t ResultIndex(int32_t program, int32_t s);
    // Writes the outcome into the instance, left at the instruction at pc;
    // false, with nothing written, when its slots hold what only the run
    // loop can leave there.
    bool Commit(const Frame& top, const uint32_t* pc, int32_t line, const uint32_t* lineStart,
                int32_t steps, int32_t topSteps);

    ProgramInstance& top_;
    ScriptModule& module_;
    const ScriptImage& image_;
    // Per program, the first spare frame (freed frames keep their storage),
    // made with the first frame besides the instance's.
    std::unique_ptr<Frame*[]> spare_;
    // Every frame made on the heap, freed with the run.
    Frame* made_ = nullptr;
    // Frames in use besides the instance's: the instances the module
    // would list.
    int32_t live_ = 0;
    // Set up with the first result read.
    bool nameHitsSet_ = false;
    NameHit nameHits_[kNameHits];
    // The instance's frame, when it fits: a run that makes no call then
    // takes nothing from the heap.
    alignas(Frame) unsigned char topBlock_[512];
};

PureRun::~PureRun() {
    while (made_ != nullptr) {
        Frame* const next = made_->nextMade;
        made_->~Frame();
        ::operator delete(static_cast<void*>(made_));
        made_ = next;
    }
}

Frame* PureRun::MakeFrame(int32_t program, int32_t valueCount, int32_t variableCount, void* block,
                          size_t blockSize) {
    const size_t size = sizeof(Frame) + sizeof(PureValue) * size_t(valueCount) +
                        sizeof(PureVariable) * size_t(variableCount);
    const bool own = block == nullptr || size > blockSize;
    if (own) block = ::operator new(size, std::nothrow);
    if (block == nullptr) return nullptr;
    auto* const frame = new (block) Frame();
    frame->program = program;
    frame->valueCount = valueCount;
    frame->variableCount = variableCount;
    frame->values = reinterpret_cast<PureValue*>(frame + 1);
    frame->variables = reinterpret_cast<PureVariable*>(frame->values + valueCount);
    if (own) {
        frame->nextMade = made_;
        made_ = frame;
    }
    return frame;
}

inline Frame* PureRun::NewFrame(int32_t p) {
    // The limit on listed instances, counting every frame in use (the run
    // loop's count, which the purge before each new instance lowers, is
    // never higher).
    if (module_.instances.count + live_ >= kMaxModuleInstances) return nullptr;
    if (spare_ == nullptr) {
        spare_.reset(new (std::nothrow) Frame*[size_t(image_.ProgramCount())]());
        if (spare_ == nullptr) return nullptr;
    }
    Frame* frame = spare_[p];
    if (frame != nullptr) {
        spare_[p] = frame->nextSpare;
    } else {
        const ScriptProgram& program = image_.Program(p);
        frame = MakeFrame(p, program.bufferSize, static_cast<int32_t>(program.variables.count));
        if (frame == nullptr) return nullptr;
    }
    frame->state = FrameState::kHeader;
    frame->keepLocals = false;
    frame->holds = 0;
    frame->pc = image_.ProgramCode(p);
    // The fields that tell what a slot holds: a variable's number is set
    // with its node, and V[0] is the self value, which a pure run does not
    // read.
    PureValue* const values = frame->values;
    if (frame->valueCount > 0) values[0].tag = kTagOpaque;
    for (int32_t i = 1; i < frame->valueCount; ++i) {
        values[i].number = 0.0f;
        values[i].tag = kTagEmpty;
    }
    PureVariable* const variables = frame->variables;
    for (int32_t x = 0; x < frame->variableCount; ++x) {
        variables[x].tag = kVarNoNode;
        variables[x].renewed = false;
    }
    ++live_;
    return frame;
}

Frame* PureRun::LoadTop() {
    const ScriptProgram& program = image_.Program(top_.programIndex);
    if (top_.valueCount != program.bufferSize ||
        top_.variables.count != static_cast<int32_t>(program.variables.count)) {
        return nullptr;
    }
    Frame* const frame = MakeFrame(top_.programIndex, top_.valueCount, top_.variables.count,
                                   topBlock_, sizeof(topBlock_));
    if (frame == nullptr) return nullptr;
    frame->state = FrameState::kRunning;
    for (int32_t i = 0; i < top_.valueCount; ++i) {
        const ScriptValue& slot = top_.values[i];
        PureValue& value = frame->values[i];
        value = PureValue{};
        value.number = slot.number;
        const bool plain = slot.text.Data() == nullptr && slot.elements.data == nullptr &&
                           slot.object == nullptr && slot.flags == 0;
        if (plain && slot.type == kScriptEmpty) {
            value.tag = kTagEmpty;
        } else if (plain && slot.type == kScriptNumber) {
            value.tag = kTagNumber;
        } else {
            value.tag = kTagOpaque;
        }
    }
    for (int32_t x = 0; x < top_.variables.count; ++x) {
        const ScriptValueNode* const node = top_.variables.data[x].node;
        PureVariable& variable = frame->variables[x];
        variable = PureVariable{};
        if (node == nullptr) continue;
        variable.number = node->number;
        // A node another holder shares would see the run's writes only at
        // its end, and another of the instance's slots through it none.
        const bool plain = node->referenceCount == 1 && node->text.Data() == nullptr &&
                           node->object == nullptr && node->elements.data == nullptr;
        if (plain && node->type == kScriptEmpty) {
            variable.tag = kVarEmpty;
        } else if (plain && node->type == kScriptNumber) {
            variable.tag = kVarNumber;
        } else {
            variable.tag = kVarOpaque;
        }
    }
    return frame;
}

int32_t PureRun::ResultIndex(int32_t program, int32_t s) {
    if (!nameHitsSet_) {
        for (NameHit& hit : nameHits_) hit = NameHit{-1, -1, -1};
        nameHitsSet_ = true;
    }
    NameHit& hit = nameHits_[static_cast<uint32_t>(program * 31 + s) % kNameHits];
    if (hit.program == program && hit.string == s) return hit.x;
    // The result's slots carry the program's shared names.
    const ScriptElementSlot* const names = module_.SharedVariableNames(program);
    const TextRef name = image_.StringAt(s);
    const int32_t n = names != nullptr ? image_.Program(program).publicCount : 0;
    int32_t x = 0;
    while (x < n && !names[x].name.Equals(name)) ++x;
    hit = NameHit{program, s, x < n ? x : -1};
    return hit.x;
}

bool PureRun::Commit(const Frame& top, const uint32_t* pc, int32_t line, const uint32_t* lineStart,
                     int32_t steps, int32_t topSteps) {
    // An instance loaded and never called would run on its own once the
    // stop lets it go.
    for (int32_t i = 0; top.holds != 0 && i < top.valueCount; ++i) {
        if (top.values[i].tag == kTagInstance) return false;
    }
    // Every slot but the ones the run could not read takes what the run
    // left in it (one it did not write, its own value, without a binding
    // to a variable). The stop that follows clears them all, and would
    // let go of a result still held, whose nodes hold numbers: that slot
    // is left empty instead.
    for (int32_t i = 0; i < top.valueCount; ++i) {
        const PureValue& value = top.values[i];
        ScriptValue& slot = top_.values[i];
        switch (value.tag) {
            case kTagEmpty:
            case kTagNumber:
                slot.Clear();
                slot.type = value.tag == kTagNumber ? kScriptNumber : kScriptEmpty;
                slot.number = value.number;
                break;
            case kTagProgram:
                slot.SetProgram(&module_, value.program);
                break;
            case kTagEmptyArray:
                slot.Clear();
                slot.type = kScriptArray;
                break;
            case kTagSpent:
            case kTagResult:
                slot.Clear();
                break;
            default:
                break;
        }
    }
    for (int32_t x = 0; x < top.variableCount; ++x) {
        const PureVariable& variable = top.variables[x];
        if (variable.tag != kVarEmpty && variable.tag != kVarNumber) continue;
        // A plain node (or none) lets go of nothing that could run code.
        if (variable.renewed) top_.NewLocal(x);
        if (x >= top_.variables.count) break;
        ScriptValueNode* const node = top_.Local(x)->node;
        if (node == nullptr) continue;
        node->type = variable.tag == kVarNumber ? kScriptNumber : kScriptEmpty;
        node->number = variable.number;
    }
    top_.code = pc;
    top_.line = line;
    top_.lineStart = lineStart;
    top_.stepCounter += topSteps;
    module_.stepCounter += steps;
    return true;
}

// The pure run's side of the shared steps (instruction_steps.h): the
// current frame's slots, which only ever hold what the run put there, and
// the frames starts and calls enter. What is not a number, or a slot or
// variable the run cannot overwrite, ends the step with Step::kGeneral,
// which abandons the run.
struct PureRun::FrameRun {
    using Variable = PureVariable*;
    static constexpr bool kFuses = true;
    static constexpr bool Handles(int32_t opcode) { return kHandlers[opcode] != 0; }

    PureRun& run;
    Frame* const top;
    Frame*& frame;
    PureValue*& V;
    PureVariable*& L;
    int32_t& steps;
    int32_t& line;
    const uint32_t*& lineStart;
    // The frame a start or call enters (Step::kEnter).
    Frame* entered = nullptr;

    [[gnu::always_inline]] void AddSteps(int32_t n) { steps += n; }

    [[gnu::always_inline]] bool Writable(uint32_t v) const { return Overwritable(V[v]); }
    [[gnu::always_inline]] void SetNumber(uint32_t v, float x) { PutNumber(V[v], x); }
    [[gnu::always_inline]] void SetProgram(uint32_t v, int32_t program) {
        V[v].tag = kTagProgram;
        V[v].program = program;
    }
    [[gnu::always_inline]] bool Number(uint32_t v, float* x) const {
        if (V[v].tag != kTagNumber) return false;
        *x = V[v].number;
        return true;
    }
    [[gnu::always_inline]] bool Numbers(uint32_t v, uint32_t w, float* x, float* y) const {
        if (V[v].tag != kTagNumber || V[w].tag != kTagNumber) return false;
        *x = V[v].number;
        *y = V[w].number;
        return true;
    }
    // Nothing is false.
    [[gnu::always_inline]] bool Truth(uint32_t v, float* truth) const {
        const PureValue& condition = V[v];
        if (condition.tag > kTagNumber) return false;
        *truth = condition.tag == kTagEmpty ? 0.0f : condition.number;
        return true;
    }
    // Of a number, and "not" of nothing too.
    [[gnu::always_inline]] bool UnaryOperand(uint32_t v, int32_t code, float* x) const {
        const PureValue& operand = V[v];
        if (operand.tag == kTagNumber) {
            *x = operand.number;
            return true;
        }
        if (operand.tag == kTagEmpty && code == kOperatorNot) {
            *x = 0.0f;
            return true;
        }
        return false;
    }

    [[gnu::always_inline]] bool Local(uint32_t x, PureVariable** variable) {
        PureVariable& local = L[x];
        if (local.tag != kVarNumber) {
            if (local.tag == kVarOpaque) return false;
            // A read makes the node, empty.
            if (local.tag == kVarNoNode) {
                local.tag = kVarEmpty;
                local.number = 0.0f;
            }
        }
        *variable = &local;
        return true;
    }
    [[gnu::always_inline]] bool Load(uint32_t v, const PureVariable* variable) {
        PureValue& dest = V[v];
        if (!Overwritable(dest)) return false;
        dest.number = variable->number;
        dest.tag = static_cast<Tag>(variable->tag - 1);
        return true;
    }
    [[gnu::always_inline]] bool NewLocal(uint32_t x) {
        PureVariable& variable = L[x];
        if (variable.tag == kVarOpaque) return false;
        variable.tag = kVarEmpty;
        variable.number = 0.0f;
        variable.renewed = true;
        return true;
    }
    [[gnu::always_inline]] bool StoreLocal(uint32_t x, uint32_t v) {
        PureVariable& variable = L[x];
        const PureValue& value = V[v];
        if (variable.tag == kVarOpaque || value.tag > kTagNumber) return false;
        variable.number = value.number;
        variable.tag = static_cast<VarTag>(value.tag + 1);
        return true;
    }
    // Into a local (the only variables a pure run writes).
    [[gnu::always_inline]] bool StoreNumber(int32_t, uint32_t x, float number) {
        PureVariable& variable = L[x];
        if (variable.tag == kVarOpaque) return false;
        variable.number = number;
        variable.tag = kVarNumber;
        return true;
    }
    [[gnu::always_inline]] int32_t DeclareWithConstant(const uint32_t* pc) {
        PureVariable& variable = L[DeclaredVariable(pc)];
        if (variable.tag == kVarOpaque) return 0;
        const float constant = DeclaredConstant(pc);
        PutNumber(V[pc[1]], constant);
        variable.number = constant;
        variable.tag = kVarNumber;
        variable.renewed = true;
        return 3;
    }

    // Public variable s, with its node, of the instance slot held holds,
    // awaiting its call; null when none.
    [[gnu::always_inline]] PureVariable* HeldVariable(uint32_t held, int32_t s) {
        const PureValue& value = V[held];
        if (value.tag != kTagInstance || value.frame->state != FrameState::kAwaiting) {
            return nullptr;
        }
        Frame& callee = *value.frame;
        // As the run loop finds it.
        const int32_t x = run.module_.LookupVariable(run.module_, callee.program, s);
        if (x < 0 || x >= run.image_.Program(callee.program).publicCount ||
            x >= callee.variableCount || callee.variables[x].tag == kVarNoNode) {
            return nullptr;
        }
        return &callee.variables[x];
    }
    [[gnu::always_inline]] bool StoreArgument(uint32_t held, uint32_t v, int32_t s) {
        const PureValue& value = V[v];
        if (value.tag > kTagNumber) return false;
        PureVariable* const variable = HeldVariable(held, s);
        if (variable == nullptr) return false;
        variable->number = value.number;
        variable->tag = static_cast<VarTag>(value.tag + 1);
        return true;
    }
    [[gnu::always_inline]] bool StoreArgumentNumber(uint32_t held, int32_t s, float number) {
        PureVariable* const variable = HeldVariable(held, s);
        if (variable == nullptr) return false;
        variable->number = number;
        variable->tag = kVarNumber;
        return true;
    }

    [[gnu::always_inline]] Step Start(const uint32_t* at) {
        PureValue& slot = V[at[1]];
        if (slot.tag != kTagProgram) return Step::kGeneral;
        Frame* const started = run.NewFrame(slot.program);
        if (started == nullptr) return Step::kGeneral;
        slot.tag = kTagInstance;
        slot.frame = started;
        ++frame->holds;
        // A plain header runs here, with no frame entered; its steps are
        // the new instance's.
        const ProgramStartInfo& info = run.module_.programStarts.data[started->program];
        if (info.plainDeclarations >= 0) {
            const uint32_t* const marker =
                RunPlainDeclarations(info, [started](int32_t x, float constant) {
                    started->variables[x].number = constant;
                    started->variables[x].tag = kVarNumber;
                });
            if (info.plainDeclarations > 0) {
                PutNumber(started->values[info.headerValueSlot], LastDeclaredConstant(marker));
            }
            steps += info.headerSteps;
            frame->calleeSteps += info.headerSteps;
            started->state = FrameState::kAwaiting;
            started->pc = marker + 1;
            return NextWay(0);
        }
        // Else it runs its parameters up to its start marker before the
        // load is done.
        entered = started;
        return Step::kEnter;
    }
    [[gnu::always_inline]] Step StartLoaded(const uint32_t* at, int32_t program) {
        SetProgram(at[1], program);
        return Start(at);
    }
    [[gnu::always_inline]] Step Call(uint32_t held, bool keep, const uint32_t*, const uint32_t*) {
        const PureValue& value = V[held];
        if (value.tag != kTagInstance || value.frame->state != FrameState::kAwaiting) {
            return Step::kGeneral;
        }
        Frame* const callee = value.frame;
        callee->state = FrameState::kRunning;
        callee->keepLocals = keep;
        entered = callee;
        return Step::kEnter;
    }
    [[gnu::always_inline]] Step Drop(uint32_t v) {
        PureValue& held = V[v];
        if (held.tag == kTagInstance) {
            if (held.frame->state != FrameState::kStopped) return Step::kGeneral;
            run.FreeFrame(held.frame);
            --frame->holds;
            held.tag = kTagSpent;
        }
        return NextWay(0);
    }
    [[gnu::always_inline]] bool Collect(uint32_t r, uint32_t h) {
        PureValue& result = V[r];
        PureValue& held = V[h];
        if (r == h || held.tag != kTagInstance) return false;
        Frame* const callee = held.frame;
        if (callee->state != FrameState::kStopped || !callee->keepLocals) return false;
        if (result.tag == kTagResult) {
            run.FreeFrame(result.frame);
            --frame->holds;
        } else if (!Overwritable(result)) {
            return false;
        }
        // The result is the public variables; one never declared would give
        // an unnamed slot, which the run leaves to the loop.
        int32_t n = run.image_.Program(callee->program).publicCount;
        if (n > callee->variableCount) n = callee->variableCount;
        for (int32_t x = 0; x < n; ++x) {
            if (callee->variables[x].tag == kVarNoNode) return false;
        }
        // The held instance's count goes to the result, or goes.
        if (n > 0) {
            result.tag = kTagResult;
            result.frame = callee;
        } else {
            result.tag = kTagEmptyArray;
            run.FreeFrame(callee);
            --frame->holds;
        }
        held.tag = kTagSpent;
        return true;
    }
    [[gnu::always_inline]] bool ReadNamed(uint32_t v, uint32_t c, int32_t s) {
        const PureValue& container = V[c];
        PureValue& dest = V[v];
        if (v == c || container.tag != kTagResult || !Overwritable(dest)) return false;
        const Frame& callee = *container.frame;
        const int32_t x = run.ResultIndex(callee.program, s);
        if (x < 0) return false;
        dest.number = callee.variables[x].number;
        dest.tag = static_cast<Tag>(callee.variables[x].tag - 1);
        return true;
    }
    [[gnu::always_inline]] Step Release(uint32_t v, const uint32_t*) {
        PureValue& value = V[v];
        if (value.tag == kTagResult) {
            run.FreeFrame(value.frame);
            --frame->holds;
            value.tag = kTagEmptyArray;
        } else if (value.tag == kTagInstance || value.tag == kTagOpaque) {
            return Step::kGeneral;
        }
        return NextWay(0);
    }
    [[gnu::always_inline]] Step Stop(const uint32_t* at) {
        if (frame == top) {
            // The run loop takes the stop itself, and counts its step.
            return run.Commit(*top, at, line, lineStart, steps - 1, steps - top->calleeSteps - 1)
                       ? Step::kEnd
                       : Step::kGeneral;
        }
        if (frame->state != FrameState::kRunning) return Step::kGeneral;
        // The stop empties the value slots: results held there go, and an
        // instance held there would go on without its starter.
        if (frame->holds != 0) {
            for (int32_t i = 0; i < frame->valueCount; ++i) {
                if (V[i].tag == kTagInstance) return Step::kGeneral;
                if (V[i].tag == kTagResult) run.FreeFrame(V[i].frame);
            }
        }
        frame->state = FrameState::kStopped;
        frame->pc = at;
        return Step::kLeave;
    }
    [[gnu::always_inline]] Step ReachStart(const uint32_t* at) {
        if (frame->state != FrameState::kHeader) return NextWay(0);
        frame->state = FrameState::kAwaiting;
        frame->pc = at + 1;
        return Step::kLeave;
    }
};

bool PureRun::Run() {
    Frame* const top = LoadTop();
    if (top == nullptr) return false;

    // The handlers, in the order of kHandledOpcodes after the one that
    // ends the run.
    static const void* const kTargets[] = {
        &&op_end,      &&op_Number,   &&op_LocalRef, &&op_Program,        &&op_NewLocal,
        &&op_SetLocal, &&op_Jump,     &&op_IfNot,    &&op_LoadProgram,    &&op_Call,
        &&op_Resume,   &&op_CallKeep, &&op_Collect,  &&op_SetInstanceVar, &&op_Return,
        &&op_Release,  &&op_Unary,    &&op_Binary,   &&op_ConstIndex,     &&op_StartMarker,
    };
    static_assert(std::size(kTargets) == kHandlerCount);

    Frame* frame = top;
    PureValue* V = frame->values;
    PureVariable* L = frame->variables;
    const uint32_t* pc = top_.code;
    int32_t line = top_.line;
    const uint32_t* lineStart = top_.lineStart;
    uint32_t word = 0;
    // Steps of all frames; the instance's own are the rest once the
    // callees' (counted from where the instance left) are taken off.
    int32_t steps = 0;
    FrameRun run{*this, top, frame, V, L, steps, line, lineStart};

// The instruction at pc, counted, its line noted (as the run loop notes
// it; only the instance's own frame keeps what is noted).
#define DISPATCH()                                       \
    do {                                                 \
        word = *pc;                                      \
        ++steps;                                         \
        if (CodeWordLine(word) != line) {                \
            line = CodeWordLine(word);                   \
            lineStart = pc;                              \
        }                                                \
        goto* kTargets[kHandlers[CodeWordOpcode(word)]]; \
    } while (false)
// On in frame next, the current one going on at resume once next is done.
// Each frame keeps its line and where it left off in the count of steps:
// only the instance's own line and steps matter, but keeping every frame's
// costs less than telling them apart.
#define ENTER(next, resume)            \
    do {                               \
        Frame* const entered = (next); \
        frame->pc = (resume);          \
        frame->line = line;            \
        frame->lineStart = lineStart;  \
        frame->leftAt = steps;         \
        entered->caller = frame;       \
        frame = entered;               \
        V = frame->values;             \
        L = frame->variables;          \
        pc = frame->pc;                \
        DISPATCH();                    \
    } while (false)
// Back in the frame that waits for this one.
#define LEAVE()                                      \
    do {                                             \
        frame = frame->caller;                       \
        frame->calleeSteps += steps - frame->leftAt; \
        line = frame->line;                          \
        lineStart = frame->lineStart;                \
        V = frame->values;                           \
        L = frame->variables;                        \
        pc = frame->pc;                              \
        DISPATCH();                                  \
    } while (false)
// On as a shared step ended (instruction_steps.h), each way on through its
// own dispatch; anything else a step leaves to the run loop ends the run.
#define STEP(step)                                   \
    do {                                             \
        static_assert(kNextWays == 12);              \
        switch (static_cast<int32_t>(step)) {        \
            case static_cast<int32_t>(Step::kEnter): \
                ENTER(run.entered, pc);              \
            case static_cast<int32_t>(Step::kLeave): \
                LEAVE();                             \
            case static_cast<int32_t>(Step::kEnd):   \
                return true;                         \
            case static_cast<int32_t>(NextWay(0)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(1)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(2)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(3)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(4)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(5)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(6)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(7)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(8)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(9)):   \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(10)):  \
                DISPATCH();                          \
            case static_cast<int32_t>(NextWay(11)):  \
                DISPATCH();                          \
            default:                                 \
                return false;                        \
        }                                            \
    } while (false)

    DISPATCH();

op_end:
    return false;
op_Number:
    STEP(NumberStep(run, pc, word));
op_LocalRef:
    STEP(LocalRefStep(run, pc));
op_NewLocal:
    STEP(NewLocalStep(run, pc));
op_SetLocal:
    STEP(SetLocalStep(run, pc));
op_Binary:
    STEP(BinaryStep(run, pc, word));
op_Unary:
    STEP(UnaryStep(run, pc, word));
op_Jump:
    STEP(JumpStep(pc));
op_IfNot:
    STEP(IfNotStep(run, pc));
op_Program:
    STEP(ProgramStep(run, pc));
op_LoadProgram:
    STEP(LoadProgramStep(run, pc));
op_StartMarker:
    STEP(StartMarkerStep(run, pc));
op_SetInstanceVar:
    STEP(SetInstanceVarStep(run, pc));
op_Call:
    STEP(CallStep<false>(run, pc));
op_CallKeep:
    STEP(CallStep<true>(run, pc));
op_Return:
    STEP(ReturnStep(run, pc));
op_Collect:
    STEP(CollectStep(run, pc));
op_Resume:
    STEP(ResumeStep(run, pc));
op_ConstIndex:
    STEP(ConstIndexStep(run, pc));
op_Release:
    STEP(ReleaseStep(run, pc));
#undef DISPATCH
#undef ENTER
#undef LEAVE
#undef STEP
}

}  // namespace

bool TakesPureRuns(ScriptModule& m, int32_t p) {
    ProgramStartInfo* const info = m.StartInfo(p);
    if (info == nullptr) return false;
    if (info->pureRuns != 0) return info->pureRuns > 0;
    // Every program the code may load, each looked at once: pending holds
    // the ones seen and not looked at yet.
    const int32_t programs = m.image->ProgramCount();
    std::unique_ptr<bool[]> seen(new (std::nothrow) bool[size_t(programs)]());
    std::unique_ptr<int32_t[]> pending(new (std::nothrow) int32_t[size_t(programs)]);
    if (seen == nullptr || pending == nullptr) return false;
    int32_t count = 0;
    pending[count++] = p;
    seen[p] = true;
    // A program that calls none would only pay for a pure run.
    bool calls = false;
    bool computes = true;
    while (computes && count > 0) {
        const int32_t q = pending[--count];
        computes = OwnCodeComputes(*m.image, q, [&](int32_t next) {
            calls |= q == p;
            if (!seen[next]) {
                seen[next] = true;
                pending[count++] = next;
            }
        });
    }
    info->pureRuns = computes && calls ? 1 : -1;
    return info->pureRuns > 0;
}

bool RunPure(ProgramInstance& instance) {
    ScriptModule* const m = instance.module;
    if (m == nullptr || instance.image != m->image || instance.programIndex < 0 ||
        instance.slice != nullptr || (instance.flags & kInstanceDirectiveBits) != 0 ||
        RunHooks().watching || !TakesPureRuns(*m, instance.programIndex)) {
        return false;
    }
    PureRun run(instance);
    if (run.Run()) return true;
    // What abandoned the run would most likely do so again.
    m->programStarts[instance.programIndex].pureRuns = -1;
    return false;
}

}  // namespace script
