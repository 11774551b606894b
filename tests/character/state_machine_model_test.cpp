// The mode-form link rules against a Python model that keeps every set as
// one Python int: random tables compiled from text, random command and
// input sequences, and after every evaluation the states, the fired links
// and the queued commands of both must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "state_machine_rig.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace character;
using test_support::MachineRig;

namespace {

// Every trial runs all its steps, 120 * 30 = 3600 result lines, and the comparison turns a line
// number back into trial and step with kSteps.
constexpr int kTrials = 120;
constexpr int kSteps = 30;

// s0 to s4 must stay the first five: forced states are picked by index 0 to 4. The same names
// serve as link targets and as commands to queue.
const char* const kTargets[] = {"s0", "s1", "s2", "s3", "s4", "c0", "c1", "alt0", "fw", "bk"};
const char* const kRanges[] = {"idle", "idle", "s0", "s1", "s2", "c0", "c1", "alt0"};
const char* const kContinues[] = {"s0", "s1", "s2", "s3", "c0", "c1", "idle", "fw"};

template <size_t N>
const char* Pick(std::mt19937& random, const char* const (&names)[N]) {
    return names[random() % N];
}

// Writes 2 to 6 range blocks of 1 to 3 links, so 2 to 18 links. The names come from short lists,
// so links often share states, ids and switches and compete.
std::vector<std::string> RandomTable(std::mt19937& random) {
    std::vector<std::string> lines = {"[mode]",
                                      "actions: move jump fall turn die",
                                      "[group]",
                                      "s0:",
                                      "s1:",
                                      "s2:",
                                      "s3:",
                                      "s4:",
                                      "c0: {s0 + s1}",
                                      "c1: {s2 + s3}",
                                      "alt0: {s0; s1 + s4}"};
    const int blocks = 2 + int(random() % 5);
    for (int b = 0; b < blocks; ++b) {
        lines.push_back("[link.range]");
        lines.push_back(std::string("range: ") + Pick(random, kRanges));
        const int links = 1 + int(random() % 3);
        for (int l = 0; l < links; ++l) {
            lines.push_back("[link]");
            const char* prefix = random() % 3 == 0 ? "+" : random() % 2 == 0 ? "-" : "";
            lines.push_back(std::string("event: ") + prefix + Pick(random, kTargets));
            // 3 leaves the continue line out. The model takes the links from the compiled package,
            // so it needs no rule of its own for that.
            const int how = int(random() % 4);
            if (how < 3) {
                const char* sign = how == 0 ? "" : how == 1 ? "+" : "-";
                lines.push_back(std::string("continue: ") + sign + Pick(random, kContinues));
            }
            if (random() % 3 == 0) lines.push_back("id: i" + std::to_string(random() % 3));
            if (random() % 4 == 0) lines.push_back("switch: f" + std::to_string(random() % 2));
        }
    }
    return lines;
}

// A set as a Python int literal.
std::string Int(const StateBits& bits) {
    std::string text = "0";
    for (int32_t w = 0; w < kStateWords; ++w)
        if (bits.words[w] != 0)
            text += "|(" + std::to_string(bits.words[w]) + "<<" + std::to_string(32 * w) + ")";
    return "(" + text + ")";
}

// The model looks for a match in a list of sets. A plain group becomes a list of one, a group of
// alternatives lists its sets and not their union, and None matches nothing.
std::string Sets(const StateGroup* group) {
    if (group == nullptr) return "None";
    if (group->alternatives.count == 0) return "[" + Int(group->bits) + "]";
    std::string text = "[";
    for (const StateBits& alternative : group->alternatives) text += Int(alternative) + ",";
    return text + "]";
}

// The union is what the model adds, removes or puts in place. None and an empty set differ: a
// replace of None falls through to add and remove, while (0) would clear the states.
std::string Bits(const StateGroup* group) {
    return group == nullptr ? "None" : Int(group->bits);
}

// Must read like Python's %x: no leading zeros, but lower words padded. words[1] == 1 and words[0]
// == 10 give 10000000a; unpadded it would be 1a. Word 0 is printed even when it is 0, so the empty
// set reads 0.
std::string Hex(const StateBits& bits) {
    std::ostringstream out;
    out << std::hex;
    bool any = false;
    for (int32_t w = kStateWords - 1; w >= 0; --w) {
        if (!any && bits.words[w] == 0 && w > 0) continue;
        if (any) {
            out.width(8);
            out.fill('0');
        }
        out << bits.words[w];
        any = true;
    }
    return out.str();
}

struct Step {
    int kind;  // 0 queue a group, 1 force states, 2 nothing new
    int group;
    uint32_t forced;  // fw, bk in bits 0, 1; s0..s4 in bits 2..6
    uint32_t switches;
};

// An evaluation fires the first link that passes, then starts over. Kind 1 needs its bits queued;
// kind 2 needs them absent from the states and wanted; kind 3 present and no longer wanted. With
// cur 4 and want 2, target 2 passes as kind 2 and target 4 as kind 3. A fired command takes its
// equal entry off the queue, and a used switch is spent for that step. In an id word, 2 skips the
// link and 1 ends the evaluation. A link firing twice, or a 32nd firing, clears states and queue.
constexpr const char* kModel = R"PY(
import sys
trials = eval(open(sys.argv[1]).read())
out = []
for t in trials:
    links, idwords, groups, steps = t['links'], t['ids'], t['groups'], t['steps']
    def idword(i): return idwords[i] if 0 <= i < len(idwords) else 0
    states, queue, forced = 0, [], 0
    def passes(kind, tb, cur, want, cmd):
        if kind == 1: return tb & ~cmd == 0
        if kind == 2: return tb & cur == 0 and tb & ~want == 0
        if kind == 3: return tb & ~cur == 0 and tb & want == 0
        return False
    for st in steps:
        if st['kind'] == 0:
            bits = groups[st['group']]
            for i, q in enumerate(queue):
                if q == bits:
                    queue[i] = queue[-1]; queue.pop(); break
            queue.append(bits)
        elif st['kind'] == 1:
            forced = st['forced']
        sw = st['switches']
        cur, fired, stop = states, [], False
        while True:
            want = forced
            cmd = 0
            for q in queue: cmd |= q
            if cur == want and cmd == 0: break
            found = None
            for i, l in enumerate(links):
                if l['source'] is None or cur not in l['source']: continue
                if l['target'] is None or not any(passes(l['kind'], tb, cur, want, cmd) for tb in l['target']): continue
                if l['switch'] != -1 and not (sw >> l['switch']) & 1: continue
                if l['id'] != -1 and idword(l['id']) & 2: continue
                found = i; break
            if found is None: break
            l = links[found]
            if l['switch'] != -1 and not (sw >> l['switch']) & 1: break
            if l['id'] != -1 and idword(l['id']) & 1: break
            if l['kind'] == 1:
                w = None
                if len(l['target']) == 1 and not l['alts']: w = l['target'][0]
                else:
                    for a in l['target']:
                        if a & ~cmd == 0: w = a; break
                if w is not None:
                    for i, q in enumerate(queue):
                        if q == w:
                            queue[i] = queue[-1]; queue.pop(); break
            if found in fired or len(fired) >= 31:
                stop = True; cur = 0; queue = []
            else:
                fired.append(found)
                if l['replace'] is not None: cur = l['replace']
                else:
                    if l['add'] is not None: cur |= l['add']
                    if l['remove'] is not None: cur &= ~l['remove']
                if l['switch'] != -1: sw &= ~(1 << l['switch'])
            states = cur
            if stop: break
        out.append('%x %s %s' % (states, ','.join(map(str, fired)), ','.join('%x' % q for q in sorted(queue))))
print('\n'.join(out))
)PY";

}  // namespace

// C++ runs all trials first, writing its results to ours and the same input to trials; Python then
// runs once over the lot.
TEST(StateMachineModelTest, LinkRulesAgreeWithThePythonModel) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::mt19937 random(20261217u);
    std::string trials = "[";
    std::vector<std::string> ours;
    for (int trial = 0; trial < kTrials; ++trial) {
        MachineRig rig(RandomTable(random));
        Character& c = *rig.character;
        const CharacterPackage& package = rig.package;
        for (uint32_t& word : c.state.linkIdWords) word = uint32_t(random() % 4);
        // The switch flags the table may name: f0 and f1, whichever index
        // each was given.
        const int32_t flags[2] = {rig.package.FlagIndex(TextRef("f0")),
                                  rig.package.FlagIndex(TextRef("f1"))};
        // The groups commands are queued from.
        std::vector<const StateGroup*> groups;
        // A name the rig does not find is skipped, so step.group indexes this list; the model gets
        // the sets in the same order.
        for (const char* name : kTargets)
            if (const StateGroup* group = rig.Group(name)) groups.push_back(group);
        std::string text = "{'links':[";
        // Kept in package order, because a fired link is later named by its place in stateLinks.
        for (const StateLink& link : package.stateLinks) {
            text += "{'kind':" + std::to_string(link.kind) + ",'source':" + Sets(link.source) +
                    ",'target':" + Sets(link.target) + ",'alts':" +
                    std::string(link.target != nullptr && link.target->alternatives.count > 0
                                    ? "True"
                                    : "False") +
                    ",'add':" + Bits(link.addGroup) + ",'remove':" + Bits(link.removeGroup) +
                    ",'replace':" + Bits(link.replaceGroup) +
                    ",'switch':" + std::to_string(link.switchFlag) +
                    ",'id':" + std::to_string(link.id) + "},";
        }
        text += "],'ids':[";
        for (const uint32_t word : c.state.linkIdWords) text += std::to_string(word) + ",";
        text += "],'groups':[";
        for (const StateGroup* group : groups) text += Int(group->bits) + ",";
        text += "],'steps':[";
        for (int s = 0; s < kSteps; ++s) {
            // A braced list is evaluated left to right, so the four draws keep a fixed order and
            // the seed gives the same steps.
            Step step{int(random() % 3), int(random() % groups.size()), uint32_t(random() % 128),
                      uint32_t(random() % 4)};
            if (step.kind == 0) {
                c.EnqueueCommand(groups[size_t(step.group)], nullptr, nullptr, nullptr);
            } else if (step.kind == 1) {
                // A draw of 5 gives bit 0 and, through 4 << 0, the set of s0. The new set replaces
                // the old one and stays until another is drawn.
                StateBits forced;
                if (step.forced & 1) forced.Set(0);
                if (step.forced & 2) forced.Set(1);
                for (int k = 0; k < 5; ++k)
                    if (step.forced & (4u << k)) forced.Union(rig.Group(kTargets[k])->bits);
                c.state.forcedStates = forced;
            }
            // New for each step: the switches and the fired links belong to one evaluation, while
            // states, queue and forced states live on in the character.
            TransitionContext context;
            uint32_t switches = 0;
            // The draw's bits stand for f0 and f1, but the links hold compiled flag numbers. If f0
            // was given 1 and f1 was given 0, a draw of 1 sets flag 1 and sends the model 2.
            for (int f = 0; f < 2; ++f) {
                if (((step.switches >> f) & 1) == 0) continue;
                context.switchFlags.Set(flags[f]);
                switches |= 1u << flags[f];
            }
            c.RunLinks(context);
            std::string fired;
            // The firing order is compared too. Subtracting the start of the array turns each
            // pointer into the index the model prints.
            for (int32_t i = 0; i < context.firedCount; ++i)
                fired += (i > 0 ? "," : "") +
                         std::to_string(context.firedLinks[i] - package.stateLinks.data);
            std::vector<std::string> queue;
            for (int32_t i = 0; i < c.state.commands.count; ++i)
                queue.push_back(Hex(c.state.commands[i].group->bits));
            // Without leading zeros, shorter hex is the smaller number, so length before text
            // gives the order of Python's sorted. By text alone 100 would come before ff.
            std::sort(queue.begin(), queue.end(), [](const std::string& a, const std::string& b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
            std::string queued;
            for (size_t i = 0; i < queue.size(); ++i) queued += (i > 0 ? "," : "") + queue[i];
            ours.push_back(Hex(c.state.currentStates) + " " + fired + " " + queued);
            text += "{'kind':" + std::to_string(step.kind) +
                    ",'group':" + std::to_string(step.group) +
                    ",'forced':" + Int(c.state.forcedStates) +
                    ",'switches':" + std::to_string(switches) + "},";
        }
        text += "]}";
        trials += text + ",";
    }
    trials += "]";
    TempFolder temp;
    ASSERT_TRUE(temp.Write("trials.py", trials));
    bool ok = false;
    const std::string printed = RunPython(kModel, {temp / "trials.py"}, &ok);
    ASSERT_TRUE(ok) << printed.substr(0, 2000);
    std::istringstream lines(printed);
    std::string line;
    size_t i = 0;
    int fires = 0;
    for (; std::getline(lines, line) && i < ours.size(); ++i) {
        ASSERT_EQ(line, ours[i]) << "step " << i % kSteps << " of trial " << i / kSteps;
        // Counts steps with at least one fired link. With none the two spaces stand together, at 1
        // and 2 for states 0, and 2 < 2 fails; in "4 2 3" they are at 1 and 3.
        fires += ours[i].find(' ') + 1 < ours[i].rfind(' ') ? 1 : 0;
    }
    // Catches a model that printed fewer lines and so ended the loop early.
    EXPECT_EQ(i, ours.size());
    // The tables and sequences make links fire: more than once a trial.
    EXPECT_GT(fires, kTrials);
}
