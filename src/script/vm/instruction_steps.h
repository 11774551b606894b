// What each instruction that both run loops carry out does, written once
// for both: the run loop of ProgramInstance (interpreter.cpp), over
// instances and their values, and the pure run (pure_run.cpp), over frames
// that hold numbers. A step is inlined into its loop's handler and works
// through the loop's Run (ProgramInstance::InstanceRun,
// PureRun::FrameRun), which reads and writes the loop's slots and
// variables and does what takes instances or frames: a start, a call, a
// stop.
//
// A step reads its instruction at pc and, when it goes on, leaves pc at the
// instruction to run next, the instructions it fused (the next ones, on
// the same line) counted through the Run. Where a step finds what only the
// run loop's general way handles (a value that is no plain number, a
// variable another holds), it ends with Step::kGeneral and pc unchanged:
// the run loop then takes its general way, and the pure run is abandoned.
// Dispatch, and the counting of steps and lines between instructions, stay
// with each loop.
//
// A Run offers, all inline:
//   kFuses, Handles(op)  whether it takes fused instructions (the traced
//                        run loop takes none, so that each has its line),
//                        and whether it runs opcode op at all (a fused
//                        instruction must be one it runs)
//   AddSteps(n)          counts fused instructions
//   Writable(v)          whether value slot v may take a number
//   SetNumber(v, x), SetProgram(v, p)
//   Number(v, &x), Numbers(v, w, &x, &y)
//                        whether slot v (and w) holds a number the number
//                        rule of the operators applies to, and which
//   Truth(v, &t)         the truth of slot v as a condition
//   UnaryOperand(v, code, &x)
//                        slot v as the number operand of unary code
//   Local(x, &variable), Load(v, variable), LoadElement(variable, i, v)
//   NewLocal(x), StoreLocal(x, v), StoreNumber(opcode, x, number)
//   DeclareWithConstant(pc)
//                        the three instructions of DeclaresWithLoaded: 3
//                        when all ran, 2 when the variable got no node (the
//                        assignment, which makes one or reports, is left
//                        to the loop), 0 when none did
//   StoreArgument(held, v, s), StoreArgumentNumber(held, s, number)
//                        into public variable s of the instance slot held
//                        holds
//   Start(at), StartLoaded(at, p), Call(held, keep, at, next), Drop(held),
//   Collect(result, held), ReadNamed(v, container, s), Release(v, at),
//   Stop(at), ReachStart(at)
//                        the instance and result work of the steps below
#pragma once

#include <bit>
#include <cstdint>

#include "script/script_namespace.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_module.h"
#include "script/vm/script_operators.h"

namespace script {

// How a step ends; each loop sees only some of these.
enum class Step : uint8_t {
    kGeneral,  // not taken, pc unchanged: the run loop's general way, the pure run abandoned
    kChecked,  // the run loop called out and set the instance's code: on there once its
               // checks pass
    kEnter,    // the pure run goes on in another frame (Run::entered); this one goes on at pc
               // once that is done
    kLeave,    // back to the starter or caller: the pure run's frame that waits, the run
               // loop's end of run
    kEnd,      // the run ends: the run loop's instance stopped, the pure run's outcome written
    kNext,     // on at pc (NextWay)
};

// On at pc, by a step's way-th way on (0 to kNextWays - 1). A loop gives
// each way its own dispatch, so that each has its own branch history: the
// branch predictor serves one jump shared by every way of a step worse.
constexpr int32_t kNextWays = 12;
constexpr Step NextWay(int32_t way) {
    return static_cast<Step>(static_cast<int32_t>(Step::kNext) + way);
}
constexpr bool GoesOn(Step end) {
    return end >= Step::kNext;
}

// A plain header (ProgramStartInfo::plainDeclarations): the declarations
// of variables with constants a program's code opens with
// (DeclaresWithLoaded, each a constant loaded into a value slot, the
// variable declared and set from that slot) and the start marker after
// them. A start runs it without a loop: each variable takes its constant,
// the one value slot the declarations load into (headerValueSlot) holds the
// last, and the new instance goes on past the marker with the line and
// steps the loop would leave there (headerLine, headerSteps).
constexpr int32_t kDeclarationWords = 3 + 2 + 3;
inline int32_t DeclaredVariable(const uint32_t* declaration) {
    return static_cast<int32_t>(declaration[4]);
}
inline float DeclaredConstant(const uint32_t* declaration) {
    return std::bit_cast<float>(declaration[2]);
}
// The constant the value slot holds after the declarations that end at
// marker (at least one).
inline float LastDeclaredConstant(const uint32_t* marker) {
    return DeclaredConstant(marker - kDeclarationWords);
}
// Gives each variable of info's plain header its constant through
// declare(variable, constant), in order; returns the start marker.
template <class Declare>
[[gnu::always_inline]] inline const uint32_t* RunPlainDeclarations(const ProgramStartInfo& info,
                                                                   const Declare& declare) {
    const uint32_t* declaration = info.code;
    for (int32_t i = 0; i < info.plainDeclarations; ++i, declaration += kDeclarationWords) {
        declare(DeclaredVariable(declaration), DeclaredConstant(declaration));
    }
    return declaration;
}

// Opcode 33.
[[gnu::always_inline]] inline Step JumpStep(const uint32_t*& pc, int32_t way = 0) {
    pc += 1 + JumpOffset(pc);
    return NextWay(way);
}

// The test of opcode 34 at pc on truth: past the jump when it holds. The
// jump goes on by way, the other way by way + 1.
[[gnu::always_inline]] inline Step TestStep(const uint32_t*& pc, float truth, int32_t way = 0) {
    if (truth == 0.0f) return JumpStep(pc, way);
    pc += 3;
    return NextWay(way + 1);
}

// Opcode 34.
template <class Run>
[[gnu::always_inline]] inline Step IfNotStep(Run& run, const uint32_t*& pc) {
    float truth;
    if (!run.Truth(pc[2], &truth)) return Step::kGeneral;
    return TestStep(pc, truth);
}

// The ways on of TakeResultUse, from its first.
constexpr int32_t kResultUseWays = 5;

// After the instruction of the given words at pc (code word word) made its
// destination slot pc[1] the number result (as a plain number: nothing
// else in the slot): the next instruction, when it is on the same line and
// only tests that slot or stores it into a variable (with kArgument, also
// into a variable of a held instance: a call's argument), is taken at once
// as one more step, leaving what it would leave (the line cannot change).
// It goes on by the ways from way on.
template <bool kArgument, class Run>
[[gnu::always_inline]] inline Step TakeResultUse(Run& run, const uint32_t*& pc, uint32_t word,
                                                 int32_t words, float result, int32_t way) {
    const uint32_t* const q = pc + words;
    if constexpr (Run::kFuses) {
        const int32_t next = CodeWordOpcode(q[0]);
        // q[2] is the value slot of each of them.
        if (((q[0] ^ word) >> kCodeLineShift) == 0) {
            if (next == kOpIfNot && q[2] == pc[1]) {
                run.AddSteps(1);
                pc = q;
                return TestStep(pc, result, way + 1);
            }
            if ((next == kOpSetLocal || (Run::Handles(kOpSetGlobal) && next == kOpSetGlobal)) &&
                q[2] == pc[1] && run.StoreNumber(next, q[1], result)) {
                run.AddSteps(1);
                pc = q + 3;
                return NextWay(way + 3);
            }
            if (kArgument && next == kOpSetInstanceVar && q[2] == pc[1] &&
                run.StoreArgumentNumber(q[1], q[3], result)) {
                run.AddSteps(1);
                pc = q + 4;
                return NextWay(way + 4);
            }
        }
    }
    pc = q;
    return NextWay(way);
}

// Opcode 1: a constant into a value slot.
template <class Run>
[[gnu::always_inline]] inline Step NumberStep(Run& run, const uint32_t*& pc, uint32_t word) {
    if (!run.Writable(pc[1])) return Step::kGeneral;
    const float constant = std::bit_cast<float>(pc[2]);
    if constexpr (Run::kFuses) {
        // The right operand of the next instruction, an operator on the
        // same line that writes its result over it.
        float left;
        float result;
        if (FoldsIntoBinary(pc, word) && run.Number(pc[6], &left) &&
            NumberOperatorResult(static_cast<int32_t>(pc[5]), left, constant, &result)) {
            run.AddSteps(1);
            run.SetNumber(pc[1], result);
            return TakeResultUse<true>(run, pc, word, 3 + 5, result, kResultUseWays);
        }
        // The first value of a variable declared on the same line.
        if (DeclaresWithLoaded(pc)) {
            const int32_t done = run.DeclareWithConstant(pc);
            if (done == 3) {
                run.AddSteps(2);
                pc += kDeclarationWords;
                return NextWay(2 * kResultUseWays);
            }
            if (done == 2) {
                run.AddSteps(1);
                pc += 3 + 2;
                return NextWay(2 * kResultUseWays + 1);
            }
        }
    }
    run.SetNumber(pc[1], constant);
    // A constant stored into a variable (a call's argument among them).
    return TakeResultUse<true>(run, pc, word, 3, constant, 0);
}
static_assert(2 * kResultUseWays + 2 <= kNextWays);

// Opcode 132.
template <class Run>
[[gnu::always_inline]] inline Step BinaryStep(Run& run, const uint32_t*& pc, uint32_t word) {
    float left;
    float right;
    float result;
    if (!run.Numbers(pc[3], pc[4], &left, &right) ||
        !NumberOperatorResult(static_cast<int32_t>(pc[2]), left, right, &result) ||
        !run.Writable(pc[1])) {
        return Step::kGeneral;
    }
    run.SetNumber(pc[1], result);
    // No argument test: counting loops, which take this way most, would
    // pay more for it than calls save.
    return TakeResultUse<false>(run, pc, word, 5, result, 0);
}

// Opcode 131.
template <class Run>
[[gnu::always_inline]] inline Step UnaryStep(Run& run, const uint32_t*& pc, uint32_t word) {
    const auto code = static_cast<int32_t>(pc[2]);
    float operand;
    float result;
    if (!run.UnaryOperand(pc[3], code, &operand) || !NumberUnaryResult(code, operand, &result) ||
        !run.Writable(pc[1])) {
        return Step::kGeneral;
    }
    run.SetNumber(pc[1], result);
    pc += 4;
    if constexpr (Run::kFuses) {
        // A counting loop's step: the jump back to its test follows on the
        // same line and is taken at once.
        const uint32_t next = pc[0];
        if (CodeWordOpcode(next) == kOpJump && ((next ^ word) >> kCodeLineShift) == 0) {
            run.AddSteps(1);
            return JumpStep(pc, 1);
        }
    }
    return NextWay(0);
}

// Opcode 5: a variable read into a value slot.
template <class Run>
[[gnu::always_inline]] inline Step LocalRefStep(Run& run, const uint32_t*& pc) {
    typename Run::Variable variable;
    if (!run.Local(pc[2], &variable)) return Step::kGeneral;
    if constexpr (Run::kFuses && Run::Handles(kOpElement)) {
        // An array variable indexed at once by the next instruction, which
        // overwrites the loaded array with the element.
        if (ElementOfLoaded(pc) && run.LoadElement(variable, pc[6], pc[1])) {
            run.AddSteps(1);
            pc += 3 + 4;
            return NextWay(1);
        }
    }
    if (!run.Load(pc[1], variable)) return Step::kGeneral;
    pc += 3;
    return NextWay(0);
}

// Opcode 18: a variable declared again takes a fresh node.
template <class Run>
[[gnu::always_inline]] inline Step NewLocalStep(Run& run, const uint32_t*& pc) {
    if (!run.NewLocal(pc[1])) return Step::kGeneral;
    pc += 2;
    return Step::kNext;
}

// Opcode 19.
template <class Run>
[[gnu::always_inline]] inline Step SetLocalStep(Run& run, const uint32_t*& pc) {
    if (!run.StoreLocal(pc[1], pc[2])) return Step::kGeneral;
    pc += 3;
    return Step::kNext;
}

// Opcode 35 at pc: the program (or instance) the slot holds starts and
// runs its parameters up to its start marker before the load is done.
template <class Run>
[[gnu::always_inline]] inline Step LoadProgramStep(Run& run, const uint32_t*& pc) {
    const Step end = run.Start(pc);
    if (GoesOn(end) || end == Step::kEnter) pc += 2;
    return end;
}

// Opcode 6: a program of the module into a value slot, started at once when
// the next instruction, on the same line, loads it (a call's first two
// steps, with no dispatch between).
template <class Run>
[[gnu::always_inline]] inline Step ProgramStep(Run& run, const uint32_t*& pc) {
    if (!run.Writable(pc[1])) return Step::kGeneral;
    const auto program = static_cast<int32_t>(pc[2]);
    if constexpr (Run::kFuses) {
        if (StartsLoaded(pc)) {
            run.AddSteps(1);
            pc += 3;
            const Step end = run.StartLoaded(pc, program);
            if (GoesOn(end) || end == Step::kEnter) pc += 2;
            return end;
        }
    }
    run.SetProgram(pc[1], program);
    pc += 3;
    return NextWay(1);
}

// Opcode 245: the parameters end here, and a start that awaits them takes
// the new instance back.
template <class Run>
[[gnu::always_inline]] inline Step StartMarkerStep(Run& run, const uint32_t*& pc) {
    const Step end = run.ReachStart(pc);
    if (GoesOn(end)) ++pc;
    return end;
}

// Opcode 43: a value into a public variable of a held instance (a call's
// argument).
template <class Run>
[[gnu::always_inline]] inline Step SetInstanceVarStep(Run& run, const uint32_t*& pc) {
    if (!run.StoreArgument(pc[1], pc[2], static_cast<int32_t>(pc[3]))) return Step::kGeneral;
    pc += 4;
    return Step::kNext;
}

// Opcodes 37 and 40: the held instance, past its start marker, runs to its
// end; kKeep (40) keeps its variables for the result that Collect takes.
// The caller goes on after the call (at its Resume or Collect).
template <bool kKeep, class Run>
[[gnu::always_inline]] inline Step CallStep(Run& run, const uint32_t*& pc) {
    // 37: V instance; 40: V result, V instance.
    const uint32_t held = kKeep ? pc[2] : pc[1];
    const uint32_t* const next = pc + (kKeep ? 3 : 2);
    const Step end = run.Call(held, kKeep, pc, next);
    if (end == Step::kEnter) pc = next;
    return end;
}

// Opcode 38, the word after a call, whose operand it shares: the caller
// lets go of the instance it called.
template <class Run>
[[gnu::always_inline]] inline Step ResumeStep(Run& run, const uint32_t*& pc) {
    const Step end = run.Drop(pc[-1]);
    if (GoesOn(end)) pc += 1;
    return end;
}

// Opcode 41, the word after a call that kept the callee's variables, whose
// operands it shares: the result slot takes the callee's public variables
// and the held instance goes.
template <class Run>
[[gnu::always_inline]] inline Step CollectStep(Run& run, const uint32_t*& pc) {
    if (!run.Collect(pc[-2], pc[-1])) return Step::kGeneral;
    pc += 1;
    return Step::kNext;
}

// Opcode 11 on a result: the element named by string pc[4] (a variable of
// the callee read after the call).
template <class Run>
[[gnu::always_inline]] inline Step ConstIndexStep(Run& run, const uint32_t*& pc) {
    if (!run.ReadNamed(pc[1], pc[2], static_cast<int32_t>(pc[4]))) return Step::kGeneral;
    pc += 5;
    return Step::kNext;
}

// Opcode 129: a result array the statement is done with goes.
template <class Run>
[[gnu::always_inline]] inline Step ReleaseStep(Run& run, const uint32_t*& pc) {
    const Step end = run.Release(pc[1], pc);
    if (GoesOn(end)) pc += 2;
    return end;
}

// Opcodes 51 and 52: the program ends.
template <class Run>
[[gnu::always_inline]] inline Step ReturnStep(Run& run, const uint32_t*& pc) {
    return run.Stop(pc);
}

}  // namespace script
