// The per-frame scheduling of program instances checked against a model:
// random programs that log, sleep, wait on globals, events and time-outs,
// signal and discard events, make wait calls, call, fork and goto one
// another and make, execute, clear and drop a slice, in one module or in
// two (the first importing the second), run frame by frame on a clock the
// test moves, with the host setting globals, finishing wait calls and
// starting programs between frames. After every frame the log (which
// instance ran which statement in which frame), the live instances and the
// errors must be those of the model.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/script_report_recorder.h"
#include "wait_test_fixture.h"

namespace {

using wait_test::Str;
using wait_test::WaitTest;

// Programs are numbered 0 to 3 and written as a to d. With two modules they split evenly, because
// ModuleOf divides the number by 2.
constexpr int kProgramCount = 4;

// One statement of a random program. Generator::Source writes it as script text and Model::Run
// carries it out, so a new kind needs a case in both, with the same meaning.
struct Op {
    enum Kind {
        kLog,
        kSet,
        kSleep,
        kWaitGlobal,
        kWaitTimeout,
        kSignal,
        kDiscard,
        kWaitEvent,
        kCall,
        kFork,
        kGoto,
        kMakeSlice,
        kExecute,
        kClear,
        kDrop,
        kHold,
        kKick,
        kHoldLog,    // the model's half of kHold: the log line of its result
        kSleepZero,  // the model's half of kWaitTimeout: the wait's own sleep 0
    };
    Kind kind;
    int a = 0;       // global, event or program
    float d = 0.0f;  // duration, value
    // Text that a log statement appends, made of the program's letter and the statement's index,
    // such as "b3". For kHold it also names the variable that takes the result.
    std::string tag;
};

using Program = std::vector<Op>;

std::string Letter(int program) {
    return std::string(1, char('a' + program));
}

// Default stream formatting gives 1 as "1" and 0.5 as "0.5". The model's log of a Hold result must
// match the script's own number-to-string text, so this format matters beyond writing source.
std::string Number(float d) {
    std::ostringstream out;
    out << d;
    return out.str();
}

// Makes the programs of one case from its seed. Generate must run before Source or the Model's
// constructor reads the programs.
struct Generator {
    Generator(uint32_t seed, bool withSlices, bool withModules)
        : random(seed), slices(withSlices), modules(withModules) {}

    // With two modules, programs a and b are the first's, c and d the
    // second's, which the first imports as m1.
    int ModuleOf(int program) const { return modules ? program / 2 : 0; }
    // A target in another module gets the import prefix: from a (0) to c (2) gives "m1.pc", from a
    // to b just "pb".
    std::string Name(int from, int program) const {
        return (ModuleOf(program) != ModuleOf(from) ? "m1.p" : "p") + Letter(program);
    }

    // Takes the raw output modulo n, so a seed draws the same numbers with any standard library,
    // which its distributions would not promise. n must be above zero.
    int Pick(int n) { return int(random() % uint32_t(n)); }
    // Includes a negative and a zero duration, for sleeps and time-outs that are over as soon as
    // they are reached. Multiples of one half are exact in binary, so comparing them with the
    // clock needs no tolerance.
    float Duration() {
        static const float kDurations[] = {-1.0f, 0.0f, 0.5f, 1.0f, 1.5f, 2.0f};
        return kDurations[Pick(6)];
    }

    void Generate() {
        programs.assign(kProgramCount, {});
        for (int p = 0; p < kProgramCount; ++p) {
            const int n = 2 + Pick(7);
            for (int i = 0; i < n; ++i) {
                Op op{Op::kLog};
                // Targets are drawn as p + 1 + Pick(later), so a program can only reach later ones
                // and no chain of calls or gotos comes back on itself. For p = 1, later is 2 and
                // the target is 2 or 3. For the last program later is 0, and the limits of 10 and
                // 2 below keep out the kinds that need a target.
                const int later = kProgramCount - 1 - p;
                int kind = Pick(later > 0 ? 13 : 10);
                // With slices on, about a quarter of the statements become slice statements. Their
                // numbers start at 20, clear of the plain kinds.
                if (slices && Pick(4) == 0) kind = 20 + Pick(later > 0 ? 4 : 2);
                switch (kind) {
                    case 0:
                    case 1:
                        op.kind = Op::kLog;
                        break;
                    case 2:
                        op.kind = Op::kSet;
                        op.a = Pick(2);
                        op.d = float(Pick(2));
                        break;
                    case 3:
                        op.kind = Op::kSleep;
                        op.d = Duration();
                        break;
                    case 4:
                        op.kind = Op::kWaitGlobal;
                        op.a = Pick(2);
                        break;
                    case 5:
                        op.kind = Op::kWaitTimeout;
                        op.a = Pick(2);
                        op.d = Duration();
                        break;
                    case 6:
                        // The nested draws give the three kinds equal shares: a third kick, and
                        // half of the remaining two thirds each for hold and signal.
                        op.kind = Pick(3) == 0 ? Op::kKick : Pick(2) == 0 ? Op::kHold : Op::kSignal;
                        op.a = Pick(2);
                        break;
                    case 7:
                        op.kind = Pick(3) == 0 ? Op::kDiscard : Op::kSignal;
                        op.a = Pick(2);
                        break;
                    case 8:
                    case 9:
                        op.kind = Op::kWaitEvent;
                        op.a = Pick(2);
                        break;
                    case 20:
                        op.kind = Op::kExecute;
                        break;
                    case 21:
                        op.kind = Pick(2) == 0 ? Op::kClear : Op::kDrop;
                        break;
                    case 22:
                    case 23:
                        // A slice of a later program of the same module.
                        op.kind = Op::kMakeSlice;
                        op.a = p + 1 + Pick(later);
                        // createSlice is written with an unprefixed program name, so a target in
                        // the other module would not resolve. Such a draw becomes an execute,
                        // which does not read op.a. With two modules, program b always ends here,
                        // as c and d are both in the other one.
                        if (ModuleOf(op.a) != ModuleOf(p)) op.kind = Op::kExecute;
                        break;
                    default: {
                        const int which = Pick(5);
                        // Out of five draws, two make a call, two a fork and one a goto.
                        op.kind = which < 2 ? Op::kCall : which < 4 ? Op::kFork : Op::kGoto;
                        op.a = p + 1 + Pick(later);
                        break;
                    }
                }
                op.tag = Letter(p) + std::to_string(i);
                programs[p].push_back(op);
                // Every other statement is followed by a log line, so that
                // the order shows in the log.
                if (op.kind != Op::kLog && Pick(2) == 0) {
                    Op log{Op::kLog};
                    log.tag = Letter(p) + std::to_string(i) + "+";
                    programs[p].push_back(log);
                }
            }
        }
    }

    // The source of module m.
    std::string Source(int m = 0) const {
        std::ostringstream out;
        // The modules declare the same variable names, and each has its own set. This is why the
        // model keeps globals, events, log and slice per module.
        if (modules && m == 0) out << "import m1 \"m1\"\n";
        out << "var log = \"\"\nvar g0 = 0\nvar g1 = 0\n"
               "var e0 = CreateEvent()\nvar e1 = CreateEvent()\nvar s = 0\n";
        for (int p = 0; p < kProgramCount; ++p) {
            if (ModuleOf(p) != m) continue;
            out << "p" << Letter(p) << ":\n";
            for (const Op& op : programs[p]) {
                out << "  ";
                switch (op.kind) {
                    case Op::kLog:
                        out << "log = log + \"" << op.tag << " \"";
                        break;
                    case Op::kSet:
                        out << "g" << op.a << " = " << Number(op.d);
                        break;
                    case Op::kSleep:
                        out << "sleep " << Number(op.d);
                        break;
                    case Op::kWaitGlobal:
                        out << "wait g" << op.a;
                        break;
                    case Op::kWaitTimeout:
                        // One statement in the script but two in the model, which splits off the
                        // moment the wait was reached.
                        out << "wait g" << op.a << " or sleep " << Number(op.d);
                        break;
                    case Op::kSignal:
                        out << "signal(e" << op.a << ")";
                        break;
                    case Op::kDiscard:
                        out << "discard(e" << op.a << ")";
                        break;
                    case Op::kWaitEvent:
                        out << "wait e" << op.a;
                        break;
                    case Op::kCall:
                        out << "call " << Name(p, op.a);
                        break;
                    case Op::kFork:
                        out << "fork " << Name(p, op.a);
                        break;
                    case Op::kGoto:
                        out << "goto " << Name(p, op.a);
                        break;
                    case Op::kMakeSlice:
                        out << "s = createSlice(program p" << Letter(op.a) << ")";
                        break;
                    case Op::kExecute:
                        out << "execute(s, 0)";
                        break;
                    case Op::kClear:
                        out << "clear(s)";
                        break;
                    case Op::kDrop:
                        out << "s = 0";
                        break;
                    case Op::kKick:
                        out << "Kick()";
                        break;
                    case Op::kHold:
                        // Written as two script statements, the wait call and then a log of its
                        // result, such as "b3=1 ". The model has kHold and kHoldLog for them.
                        out << "var r" << op.tag << " = hook Hold(" << op.a << ")\n  log = log + \""
                            << op.tag << "=\" + r" << op.tag << " + \" \"";
                        break;
                    // These kinds are added in the Model's own copy of the programs, so the
                    // generator's list does not contain them and nothing is written.
                    case Op::kHoldLog:
                    case Op::kSleepZero:
                        break;
                }
                out << "\n";
            }
            out << "  return\n";
        }
        return out.str();
    }

    std::mt19937 random;
    bool slices;
    bool modules;
    std::vector<Program> programs;
};

// The scheduling rules as written: instances in creation order; a frame
// resumes every instance outside a slice once that waits for no called
// program (its condition computed again), then runs ready ones, slice
// members included, pass after pass until a pass runs nothing. "execute"
// with a limit of 0 makes one pass over the slice's members, those that
// join during it included.
class Model {
public:
    // Expands statements that take two steps. kSleepZero stores the clock in wake when a timed
    // wait is reached, and kWaitTimeout can then be computed again and again without moving that
    // start. Reached at clock 2 with a duration of 1.5, the wait holds from clock 3.5 on.
    Model(const std::vector<Program>& programs, bool modules) : modules_(modules) {
        for (const Program& program : programs) {
            Program expanded;
            for (const Op& op : program) {
                if (op.kind == Op::kWaitTimeout) expanded.push_back(Op{Op::kSleepZero});
                expanded.push_back(op);
                if (op.kind == Op::kHold) expanded.push_back(Op{Op::kHoldLog, 0, 0.0f, op.tag});
            }
            programs_.push_back(expanded);
        }
    }

    // The host finishes the wait call of pending[k].
    void Finish(size_t k, float result) {
        // Stores the result and lifts the wait but runs nothing; the instance goes on in the next
        // frame. k must index the same call as in g_pending, so both lists are filled and erased
        // in the same order.
        Instance& x = instances_[pending[k]];
        x.functionWait = false;
        x.result = result;
        pending.erase(pending.begin() + long(k));
    }

    void Start(int program) {
        // Without a creator the instance belongs to no slice. It runs at once, up to its first
        // wait, as RunProgram does in the real module.
        const int i = Create(program);
        Resume(i);
    }

    // The modules in the context's order: each resumes its instances, then
    // each runs its ready ones until none of them runs any.
    void Frame(const std::vector<int>& order) {
        for (int m : order) {
            // The size is read again on each turn because Resume can create instances, and those
            // are visited too. The reference x is not used after Resume, which may have moved the
            // vector's storage.
            for (size_t i = 0; i < instances_.size(); ++i) {
                const Instance& x = instances_[i];
                if (Module(int(i)) == m && !x.stopped && x.slice < 0) Resume(int(i));
            }
        }
        for (bool ran = true; ran;) {
            ran = false;
            // RunReady stands on the left of the "or" so that it is called for each module, even
            // when an earlier one has already run something.
            for (int m : order) ran = RunReady(m) || ran;
        }
    }

    std::vector<int> Live(int m) const {
        std::vector<int> live;
        for (size_t i = 0; i < instances_.size(); ++i) {
            if (!instances_[i].stopped && Module(int(i)) == m)
                live.push_back(instances_[i].program);
        }
        return live;
    }

    // What a host polling the live instances of module m sees: 1 busy, 0 not.
    std::vector<int> Waiting(int m) const {
        // In creation order, to match a walk along the real module's instance list. A sleep whose
        // time has come counts as not busy although its flag is still set.
        std::vector<int> waiting;
        for (size_t i = 0; i < instances_.size(); ++i) {
            const Instance& x = instances_[i];
            if (x.stopped || Module(int(i)) != m) continue;
            waiting.push_back(x.waitsFor >= 0 || x.conditionWait || x.functionWait ||
                              (x.timeWait && clock < x.wake));
        }
        return waiting;
    }

    double clock = 0.0;
    // Per module.
    float globals[2][2] = {};
    // Bits are added and not cleared, so once an event is signalled later waits for it pass
    // straight through.
    uint32_t events[2][2] = {};
    std::string log[2];
    std::vector<std::string> errors;
    std::vector<int> pending;  // instances in wait calls, oldest first

private:
    // Instances stay in the vector after they stop, since their index is their identity in
    // waitsFor, waitedBy, the slice members and pending. In the link fields -1 stands for none.
    struct Instance {
        int program;
        size_t pc = 0;
        bool stopped = false;
        // Set while Run is on the stack for this instance, so that a nested kick or execute does
        // not enter it a second time.
        bool running = false;
        bool conditionWait = false;
        bool functionWait = false;
        bool timeWait = false;
        float result = 0.0f;  // of its last wait call
        // When a sleep ends; for a wait with a time-out, when the wait was reached.
        double wake = 0.0;
        // The two ends of one link: if a waits for b, then b is waited by a. Both must change
        // together, or Stop would free or stop the wrong instance.
        int waitsFor = -1;
        int waitedBy = -1;
        int slice = -1;
    };
    struct Slice {
        std::vector<int> members;  // oldest first
        // Counts the global s holding the slice as well as an execute or clear at work on it.
        int references = 0;
        bool expired = false;
    };

    // An instance made by a slice member joins the member's slice.
    int Module(int i) const { return modules_ ? instances_[i].program / 2 : 0; }

    bool RunReady(int m) {
        bool any = false;
        // Repeats whole passes until one runs nothing, as an instance may have become ready after
        // its turn had gone by. Instances created during a pass are at the end of the vector and
        // get their turn in the same pass. Failed conditions are not computed again here, which is
        // left to Resume and Pass.
        for (bool ran = true; ran;) {
            ran = false;
            for (size_t i = 0; i < instances_.size(); ++i) {
                Instance& x = instances_[i];
                if (Module(int(i)) != m || x.running || !Ready(x)) continue;
                ran = true;
                x.running = true;
                x.timeWait = false;
                Run(int(i));
                // Indexed afresh, because Run may have added instances and left x dangling.
                instances_[i].running = false;
            }
            any = any || ran;
        }
        return any;
    }

    // Adds an instance without running it. One made by a slice member joins that member's slice,
    // so clearing the slice also stops what its members have started.
    int Create(int program, int creator = -1) {
        instances_.push_back(Instance{program});
        const int i = int(instances_.size()) - 1;
        if (creator >= 0 && instances_[creator].slice >= 0) Join(i, instances_[creator].slice);
        return i;
    }

    void Join(int i, int slice) {
        instances_[i].slice = slice;
        slices_[slice].members.push_back(i);
    }

    void Leave(int i) {
        // Erasing in place keeps the members oldest first, the order in which StopMembers and Pass
        // take them.
        std::vector<int>& members = slices_[instances_[i].slice].members;
        for (size_t k = 0; k < members.size(); ++k) {
            if (members[k] == i) {
                members.erase(members.begin() + long(k));
                break;
            }
        }
        instances_[i].slice = -1;
    }

    // Takes the front member until none is left instead of iterating, because Stop removes the
    // member through Leave and may stop a called program in the same slice along with it.
    void StopMembers(int slice) {
        while (!slices_[slice].members.empty()) Stop(slices_[slice].members.front());
    }

    void ReleaseSlice(int slice) {
        // Losing the last reference stops the members. The count is held at 1 while they stop and
        // falls to 0 afterwards.
        if (--slices_[slice].references > 0) return;
        slices_[slice].references = 1;
        StopMembers(slice);
        --slices_[slice].references;
    }

    // The global s of module m takes a slice (or 0, -1); the old one is let
    // go after.
    void SetSlice(int m, int slice) {
        // The first slice a module makes finds -1 here and releases nothing. A second one releases
        // the first, whose members stop unless an execute still holds it.
        const int old = sliceGlobal_[m];
        sliceGlobal_[m] = slice;
        if (slice >= 0) ++slices_[slice].references;
        if (old >= 0) ReleaseSlice(old);
    }

    // "execute" with a limit of 0: one pass (no member reaches a slice
    // check), the members that joined during it included.
    void RunSlice(int slice) {
        const bool held = slices_[slice].references > 0;
        // Keeps the slice alive if a member lets go of it during the pass. With "s = 0" the count
        // goes from 2 to 1, the pass goes on, and the remaining members stop at the release below.
        if (held) ++slices_[slice].references;
        slices_[slice].expired = false;
        // Setting expired after the first pass ends the loop. The flag also reaches outwards: when
        // a member executes its own slice, the inner call leaves it set and the outer Pass breaks
        // off after that member.
        while (!slices_[slice].members.empty() && !slices_[slice].expired) {
            Pass(slice);
            slices_[slice].expired = true;
        }
        if (held) ReleaseSlice(slice);
    }

    void Pass(int slice) {
        // Works on a copy, because members can leave or join while one runs. Each entry is
        // therefore tested again for still being in the slice.
        std::vector<int> pass = slices_[slice].members;
        for (size_t k = 0; k < pass.size(); ++k) {
            const int i = pass[k];
            if (instances_[i].slice == slice && !instances_[i].stopped &&
                instances_[i].waitsFor < 0 && !instances_[i].running) {
                // Makes Run compute the condition again. Sleeps and wait calls are not tested
                // here, since Run returns at once while one of them holds.
                instances_[i].conditionWait = false;
                instances_[i].running = true;
                Run(i);
                instances_[i].running = false;
            }
            if (slices_[slice].expired) break;
            if (k + 1 < pass.size()) continue;
            const std::vector<int>& members = slices_[slice].members;
            // At the end of the list, looks for members that joined meanwhile: those behind the
            // last listed one that is still a member. With pass {4, 5} and members now {4, 5, 7},
            // from becomes 2 and 7 is added. If all the listed ones have left, from stays 0 and
            // all present members are taken.
            size_t from = 0;
            for (size_t j = pass.size(); j-- > 0;) {
                if (instances_[pass[j]].slice != slice) continue;
                for (size_t m = 0; m < members.size(); ++m) {
                    if (members[m] == pass[j]) from = m + 1;
                }
                break;
            }
            for (size_t m = from; m < members.size(); ++m) pass.push_back(members[m]);
        }
    }

    // Does not look at running, which RunReady tests itself. An ended sleep counts as ready before
    // its flag is cleared.
    bool Ready(const Instance& x) const {
        return !x.stopped && x.waitsFor < 0 && !x.conditionWait && !x.functionWait &&
               (!x.timeWait || clock >= x.wake);
    }

    void Resume(int i) {
        Instance& x = instances_[i];
        // A caller is left alone while its called program lives; that one is resumed in its own
        // right.
        if (x.waitsFor >= 0 || x.running) return;
        x.running = true;
        x.conditionWait = false;
        Run(i);
        instances_[i].running = false;
    }

    void Stop(int i) {
        Instance& x = instances_[i];
        x.stopped = true;
        // Frees the caller first, then stops the program this one was waiting for, so stopping a
        // caller takes the whole chain below it along. Links are cut before the recursive call so
        // that the callee does not find its way back here.
        if (x.waitedBy >= 0) {
            instances_[x.waitedBy].waitsFor = -1;
            x.waitedBy = -1;
        }
        if (x.waitsFor >= 0) {
            const int callee = x.waitsFor;
            x.waitsFor = -1;
            instances_[callee].waitedBy = -1;
            Stop(callee);
        }
        if (instances_[i].slice >= 0) Leave(i);
    }

    // Runs statements until the instance waits or ends. The caller sets running beforehand and
    // clears it afterwards. The tests at the top are repeated after each statement, because a
    // statement can stop its own instance, as when a slice member clears its slice.
    void Run(int i) {
        for (;;) {
            {
                // The reference lives in a block of its own, as the statements below can grow
                // instances_ and move it.
                Instance& x = instances_[i];
                if (x.stopped || x.conditionWait || x.functionWait || x.waitsFor >= 0) return;
                if (x.timeWait) {
                    if (clock < x.wake) return;
                    x.timeWait = false;
                }
                if (x.pc >= programs_[x.program].size()) {
                    Stop(i);
                    return;
                }
            }
            // This reference stays valid throughout, since programs_ does not change after
            // construction.
            const Op& op = programs_[instances_[i].program][instances_[i].pc];
            switch (op.kind) {
                case Op::kLog:
                    log[Module(i)] += op.tag + " ";
                    ++instances_[i].pc;
                    break;
                case Op::kHoldLog:
                    log[Module(i)] += op.tag + "=" + Number(instances_[i].result) + " ";
                    ++instances_[i].pc;
                    break;
                case Op::kSet:
                    globals[Module(i)][op.a] = op.d;
                    ++instances_[i].pc;
                    break;
                case Op::kSleep:
                case Op::kSleepZero: {
                    Instance& x = instances_[i];
                    x.wake = clock + double(op.d);
                    // A duration of zero or less sets no wait, and the program goes straight on to
                    // its next statement.
                    if (op.d > 0.0f) x.timeWait = true;
                    ++x.pc;
                    break;
                }
                case Op::kWaitGlobal:
                case Op::kWaitTimeout: {
                    Instance& x = instances_[i];
                    bool holds = globals[Module(i)][op.a] != 0.0f;
                    // Holds as soon as the time is reached, not just passed. With a duration of 0
                    // or -1 that is already so on the first try, whatever the global says.
                    if (op.kind == Op::kWaitTimeout && !(x.wake + double(op.d) > clock))
                        holds = true;
                    if (holds) {
                        ++x.pc;
                    } else {
                        // pc stays on the wait, so the next resume computes this same condition
                        // again.
                        x.conditionWait = true;
                    }
                    break;
                }
                case Op::kSignal:
                    events[Module(i)][op.a] |= kEventSignalled;
                    ++instances_[i].pc;
                    break;
                case Op::kDiscard:
                    events[Module(i)][op.a] |= kEventDiscarded;
                    ++instances_[i].pc;
                    break;
                case Op::kWaitEvent:
                    // Tested before the signal, so an event that is both signalled and discarded
                    // stops the waiter.
                    if ((events[Module(i)][op.a] & kEventDiscarded) != 0) {
                        Stop(i);
                    } else if ((events[Module(i)][op.a] & kEventSignalled) != 0) {
                        ++instances_[i].pc;
                    } else {
                        instances_[i].conditionWait = true;
                    }
                    break;
                case Op::kCall: {
                    const int callee = Create(op.a, i);
                    // pc and both links are set before the callee runs, because it may finish
                    // inside Run. Stop then clears waitsFor and the loop goes on with the caller's
                    // next statement at once; otherwise the test at the top returns.
                    ++instances_[i].pc;
                    instances_[i].waitsFor = callee;
                    instances_[callee].waitedBy = i;
                    instances_[callee].running = true;
                    Run(callee);
                    instances_[callee].running = false;
                    break;
                }
                case Op::kFork:
                    // A fork just creates the instance, which gets its first turn in a later step
                    // of a pass.
                    Create(op.a, i);
                    ++instances_[i].pc;
                    break;
                case Op::kGoto: {
                    const int next = Create(op.a, i);
                    ++instances_[i].pc;
                    const int waiter = instances_[i].waitedBy;
                    if (waiter >= 0) {
                        // Hands the waiting caller over before this instance stops, or Stop would
                        // set it free too early. If a called b and b goes to c, a now waits for c.
                        instances_[waiter].waitsFor = next;
                        instances_[next].waitedBy = waiter;
                        instances_[i].waitedBy = -1;
                    }
                    // The target runs up to its first wait while this instance is still live; its
                    // running flag keeps a kick from entering it meanwhile.
                    Resume(next);
                    Stop(i);
                    return;
                }
                case Op::kMakeSlice: {
                    // Created without a creator, so the new member joins its own new slice even
                    // when the maker is in another one. It does not run yet.
                    const int member = Create(op.a);
                    ++instances_[i].pc;
                    slices_.push_back(Slice{});
                    Join(member, int(slices_.size()) - 1);
                    SetSlice(Module(i), int(slices_.size()) - 1);
                    break;
                }
                case Op::kExecute:
                    ++instances_[i].pc;
                    if (sliceGlobal_[Module(i)] < 0) {
                        // With s at 0 the script finds no matching function. The text is compared
                        // with the recorded errors word for word, and the program carries on with
                        // its next statement.
                        errors.push_back("Function not found: execute(num, num)");
                    } else {
                        RunSlice(sliceGlobal_[Module(i)]);
                    }
                    break;
                case Op::kClear:
                    ++instances_[i].pc;
                    if (sliceGlobal_[Module(i)] < 0) {
                        errors.push_back("Function not found: clear(num)");
                    } else {
                        const int slice = sliceGlobal_[Module(i)];
                        // Held while the members stop. The slice itself stays in s, now empty, and
                        // a later execute on it has nothing to run.
                        ++slices_[slice].references;
                        StopMembers(slice);
                        ReleaseSlice(slice);
                    }
                    break;
                case Op::kDrop:
                    ++instances_[i].pc;
                    SetSlice(Module(i), -1);
                    break;
                case Op::kHold:
                    ++instances_[i].pc;
                    instances_[i].functionWait = true;
                    pending.push_back(i);
                    break;
                case Op::kKick:
                    ++instances_[i].pc;
                    // A nested round over the caller's own module. The kicking instance is marked
                    // running and so is passed over.
                    RunReady(Module(i));
                    break;
            }
        }
    }

    std::vector<Program> programs_;
    std::vector<Instance> instances_;
    std::vector<Slice> slices_;
    bool modules_;
    int sliceGlobal_[2] = {-1, -1};
};

// Instances in a wait call of Hold, each held until the host finishes it.
std::vector<ProgramInstance*> g_pending;

int32_t Hold(NativeCall* call) {
    // The flag makes the instance wait once this function returns. The added reference keeps it
    // alive until the host finishes the call, even if the instance is stopped before then, and is
    // paired with a Release in Check or ReleasePending.
    call->caller->flags |= kInstanceFunctionWait;
    ++call->caller->referenceCount;
    g_pending.push_back(call->caller);
    return 0;
}

// Host code that runs the ready programs of its caller's module, as hosts
// do after starting scripts.
int32_t Kick(NativeCall* call) {
    call->caller->module->RunReady();
    return 0;
}

const NativeFunctionRecord kHoldFunctions[] = {
    {Hold, 'h', "Hold", {kScriptNumber}},
    {Kick, 0, "Kick", {}},
};

class ScriptScheduleModelTest : public WaitTest {
protected:
    void SetUp() override {
        WaitTest::SetUp();
        // The count must match the number of records in the table.
        table_.RegisterFunctions(TextRef(), kHoldFunctions, 2);
        // Script imports name modules of the test's context.
        hooks_.importContext = &context_;
    }
    void TearDown() override {
        // The references taken by Hold go before the fixture takes its context down. This also
        // covers a case that returned early on a failed assertion.
        ReleasePending();
        WaitTest::TearDown();
    }
    static void ReleasePending() {
        for (ProgramInstance* instance : g_pending) instance->Release();
        g_pending.clear();
    }
    std::vector<std::string>& errors_ = hooks_.errors;

    std::string Log(ScriptModule* module) {
        ScriptValueNode* node = module->FindVariable(TextRef("log"))->node;
        // A log that is not a string gives "?", which no model log contains, so it shows up as a
        // plain mismatch.
        return node != nullptr && node->type == kScriptString ? Str(node->text.View()) : "?";
    }
    void Check(bool slices, bool modules);

    // Compiles source as the module named name, runs its top level; the
    // module keeps the test's clock.
    ScriptModule* Load(const std::string& source, const char* name) {
        ScriptModule* module = test_support::LoadTestModule(context_, source, name);
        if (module == nullptr) return nullptr;
        module->AddRef();
        held_.push_back(module);
        // Set before the top level runs; from then on the test moves time by writing to clock_.
        module->clock = clock_;
        module->RunTopLevel();
        return module;
    }
};

// Compares script and model over 500 seeds of 16 frames each. The sources, seed and frame are
// traced, so a failure names the case that repeats it.
void ScriptScheduleModelTest::Check(bool slices, bool modules) {
    constexpr int kCases = 500;
    constexpr int kFrames = 16;
    const int moduleCount = modules ? 2 : 1;
    for (uint32_t seed = 1; seed <= kCases; ++seed) {
        Generator generator(seed, slices, modules);
        generator.Generate();
        std::string sources;
        for (int m = 0; m < moduleCount; ++m) sources += generator.Source(m) + "----\n";
        SCOPED_TRACE(sources);
        SCOPED_TRACE(seed);
        clock_[0] = 0.0;
        clock_[1] = 0.0;
        errors_.clear();
        // The imported module first: the importer's top level finds it.
        ScriptModule* module[2] = {};
        for (int m = moduleCount; m-- > 0;) {
            module[m] = Load(generator.Source(m), m == 0 ? "m0" : "m1");
            ASSERT_NE(module[m], nullptr);
        }
        // The context's own order of modules, which the model must follow because modules share a
        // frame: what the first one does can change what the second finds.
        std::vector<int> order;
        for (ScriptModule* listed : context_.modules) order.push_back(listed == module[0] ? 0 : 1);
        int programIndex[kProgramCount];
        for (int p = 0; p < kProgramCount; ++p) {
            const std::string name = "p" + Letter(p);
            // Indexes count within one module's image, so programs of different modules may share
            // one. The lookup in expectModel compares the module as well for that reason.
            programIndex[p] =
                module[generator.ModuleOf(p)]->image->FindProgram(TextRef(name.c_str()));
            ASSERT_GE(programIndex[p], 0);
        }
        Model model(generator.programs, modules);
        std::mt19937 host(seed * 7919u);
        // Results count up from 1, so the log shows which wait call received which.
        int finished = 0;
        const auto expectModel = [&](bool started) {
            for (int m = 0; m < moduleCount; ++m) {
                ASSERT_EQ(Log(module[m]), model.log[m])
                    << (started ? "start" : "frame") << " module " << m;
                std::vector<int> live;
                for (ProgramInstance* x = module[m]->instances.head; x != nullptr;
                     x = x->moduleLink.next) {
                    int p = 0;
                    while (p < kProgramCount &&
                           (generator.ModuleOf(p) != m || programIndex[p] != x->programIndex)) {
                        ++p;
                    }
                    // Stopped ones are purged by the frame's end.
                    if (!x->IsStopped() || !started) live.push_back(x->IsStopped() ? -1 : p);
                }
                ASSERT_EQ(live, model.Live(m)) << (started ? "start" : "frame") << " module " << m;
            }
            ASSERT_EQ(errors_, model.errors);
        };
        for (int frame = 0; frame < kFrames; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            // The host's moves between frames.
            if (!g_pending.empty() && host() % 2 == 0) {
                const size_t k = host() % g_pending.size();
                ProgramInstance* instance = g_pending[k];
                NativeCall call;
                ASSERT_TRUE(PendingWaitCall(*instance, call));
                EXPECT_EQ(Str(call.name), "Hold");
                ASSERT_NE(call.result, nullptr);
                // The result is written while the reference from Hold still keeps the instance
                // alive; the Release comes after that. The model finishes the call at the same
                // position k.
                const float result = float(++finished);
                call.result->SetNumber(result);
                g_pending.erase(g_pending.begin() + long(k));
                instance->Release();
                model.Finish(k, result);
            }
            if (host() % 3 == 0) {
                const int m = int(host() % uint32_t(moduleCount));
                const int g = int(host() % 2);
                const float value = float(host() % 2);
                module[m]->SetGlobalNumber(TextRef(g == 0 ? "g0" : "g1"), value);
                model.globals[m][g] = value;
            }
            // The first frame always gets two programs, so that there is something to schedule;
            // later ones get none, one or two.
            for (int starts = frame == 0 ? 2 : int(host() % 3); starts > 0; --starts) {
                const int p = int(host() % kProgramCount);
                const std::string name = "p" + Letter(p);
                ASSERT_TRUE(module[generator.ModuleOf(p)]->RunProgram(TextRef(name.c_str())));
                model.Start(p);
                // Compared after each start, since a start runs the program at once and a
                // difference would be harder to place after the frame.
                expectModel(true);
            }
            static const double kSteps[] = {0.0, 0.5, 0.5, 1.0};
            const double step = kSteps[host() % 4];
            // The first element is the total time and the second the step. A step of 0 occurs too,
            // giving a frame in which no time passes.
            clock_[0] += step;
            clock_[1] = step;
            model.clock = clock_[0];
            // Polling may itself end a sleep, so it is done in about half of the frames to cover
            // both courses.
            if (host() % 2 == 0) {
                // A host polls; an ended sleep ends here.
                for (int m = 0; m < moduleCount; ++m) {
                    std::vector<int> waiting;
                    for (ProgramInstance* x = module[m]->instances.head; x != nullptr;
                         x = x->moduleLink.next) {
                        if (!x->IsStopped()) waiting.push_back(x->IsWaiting());
                    }
                    ASSERT_EQ(waiting, model.Waiting(m));
                }
            }
            context_.Update();
            model.Frame(order);
            expectModel(false);
        }
        // Leaves the context empty for the next seed. A module left over would enter the order
        // above as a second 1.
        ReleasePending();
        for (ScriptModule* held : held_) held->Release();
        held_.clear();
        context_.DropModules();
        context_.CollectNodes();
        events_.ReleaseAll();
        // A failed assertion in expectModel returns from the lambda alone, so the failure is
        // picked up here before another seed begins.
        if (HasFatalFailure()) return;
    }
}

TEST_F(ScriptScheduleModelTest, RandomSchedulesMatchTheModel) {
    Check(false, false);
}

TEST_F(ScriptScheduleModelTest, RandomSchedulesWithSlicesMatchTheModel) {
    Check(true, false);
}

// Slices are on as well. Here a can make slices of b, and c of d, while b and d just execute,
// clear or drop the one their module holds.
TEST_F(ScriptScheduleModelTest, RandomSchedulesOverTwoModulesMatchTheModel) {
    Check(true, true);
}

}  // namespace
