// A link definition's instructions fill one template that every link of
// the definition receives at its end, so their order does not matter but
// for the order of the actions and of the link heads. Python writes random
// valid definitions of both forms, each as written and shuffled with only
// those two orders kept; both tables must compile to the same records.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "state_records.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/script_compile.h"

using namespace character;
using test_support::CompileStateText;
using test_support::RecordsText;

namespace {

// Prints, for each form, "= <form> written", the table's lines, then
// "= <form> shuffled" and the same definitions shuffled.
constexpr const char* kGenerator = R"(
import random, sys
rng = random.Random(int(sys.argv[1]))
FLAGS = ['f%d' % i for i in range(6)]

def state_value(mode_form):
    names = ['a', 'b', 'c', 'fw', 'bk', 'lt']
    one = lambda: rng.choice(names)
    return rng.choice([one(), str(rng.choice([1, 2, 65, 96])), '{%s + %s}' % (one(), one()),
                       '+' + one(), '-' + one()])

def definition(mode_form):
    heads, actions, others = [], [], []
    for _ in range(rng.randint(1, 3)):
        if mode_form:
            heads.append('event: ' + rng.choice(['a', 'b', 'c', '+a', '-b', '+c', '{a + b}']))
        elif rng.random() < 0.5:
            heads.append('link: ' + state_value(False))
        else:
            heads.append('link: {%s; %s}' % (rng.choice('abc'), rng.choice('abc')))
    names = ['pose', 'move', 'move3', 'shoot', 'control', 'pose_control', 'land_control',
             'notify'] + ([] if mode_form else ['mode'])
    for _ in range(rng.randint(0, 5)):
        kind = rng.random()
        if kind < 0.6:
            actions.append('%s: x%d' % (rng.choice(names), rng.randint(0, 9)))
        elif kind < 0.7:
            # The mode form's "event" is the link's head.
            actions.append(rng.choice(['align_none: 1', 'align_ground: 0'] +
                                      ([] if mode_form else ['event: air1', 'event: -air1'])))
        else:
            actions.append('code: wave n = %d who = "w%d" %d' % (rng.randint(0, 9),
                                                                 rng.randint(0, 9), 7))
    if not mode_form and rng.random() < 0.5:
        others.append(rng.choice(['filter: ' + rng.choice('abc'), 'filter: {fw; bk}']))
    # A mode-form command link must say where it goes.
    if mode_form or rng.random() < 0.7:
        others.append('continue: ' + rng.choice(['b', '+a', '-b', '{+a; -b}', '{a + c}', '65']))
    if rng.random() < 0.4:
        others.append('state: ' + rng.choice(['65', '{a + b}', 'c', '3']))
    for _ in range(rng.randint(0, 2)):
        others.append('hold: %d' % rng.randint(-2, 9))
    for _ in range(rng.randint(0, 2)):
        others.append('reject: ' + rng.choice(FLAGS))
    for line, chance in [('switch: ' + rng.choice(FLAGS), 0.3), ('id: door%d' % rng.randint(0, 3), 0.3),
                         ('debug:', 0.3), ('reject:', 0 if mode_form else 0.3),
                         ('accept: %s %g' % (rng.choice('abc'), rng.choice([0, 0.5, 2])),
                          0 if mode_form else 0.3)]:
        if rng.random() < chance:
            others.append(line)
    written = heads + actions + others
    rng.shuffle(others)
    shuffled = heads + actions + others
    rng.shuffle(shuffled)
    # Back into their own order: actions among actions, heads among heads.
    ordered = iter(heads), iter(actions)
    shuffled = [next(ordered[0]) if line in heads else next(ordered[1]) if line in actions
                else line for line in shuffled]
    return written, shuffled

for form, mode_form in [('state', False), ('mode', True)]:
    setup = (['[mode]', '[group]'] if mode_form else ['[walk.mode]', '[walk.group]'])
    setup += ['a:', 'b:', 'c:']
    # The flags are declared first, so that their bits do not depend on
    # the order they are met in.
    if mode_form:
        setup += ['[link.range]', 'range: a', '[attr]']
    else:
        setup += ['[walk.attr]', 'src: a']
    setup += ['reject: ' + f for f in FLAGS]
    tables = [list(setup), list(setup)]
    for _ in range(40):
        written, shuffled = definition(mode_form)
        for table, lines in zip(tables, [written, shuffled]):
            table.append('[link]' if mode_form else '[walk.link]')
            table.extend(lines)
    for name, table in zip(['written', 'shuffled'], tables):
        print('= %s %s' % (form, name))
        print('\n'.join(table))
)";

}  // namespace

// Each seed gives four tables in the order the generator prints them: state written, state
// shuffled, mode written, mode shuffled. The indices below stand for that order, and the headings'
// words are not read.
TEST(StateLinkOrder, ShuffledDefinitionsCompileAlike) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // The definitions' code lines name the label wave, so they need a script image. The test keeps
    // one for all the packages: each list of images is emptied before its package goes, and the
    // image is released once at the end.
    ScriptImage* image = test_support::CompileTestImage("wave:\n  return\n", "crew.script");
    ASSERT_NE(image, nullptr);
    // The seeds are fixed so that a failing table can be made again from the number in the
    // message.
    for (const char* seed : {"1", "2", "3"}) {
        bool ok = false;
        const std::string printed = RunPython(kGenerator, {seed}, &ok);
        ASSERT_TRUE(ok) << printed;
        // Four tables: each form written, then shuffled.
        std::vector<std::vector<std::string>> tables;
        // Takes the text up to each newline; print ends its lines with one, so nothing is left
        // over after the last.
        size_t start = 0;
        for (size_t end = printed.find('\n'); end != std::string::npos;
             start = end + 1, end = printed.find('\n', start)) {
            const std::string line = printed.substr(start, end - start);
            // A call of rfind at position 0 asks whether the line starts with the mark. Table
            // lines start with a bracket or a key, so none is taken for a heading.
            if (line.rfind("= ", 0) == 0) {
                // A heading opens a new table; lines before the first one belong to none and are
                // dropped.
                tables.emplace_back();
            } else if (!tables.empty()) {
                tables.back().push_back(line);
            }
        }
        ASSERT_EQ(tables.size(), 4u);
        // A shuffle that left a whole table as it was would make the comparison of its records
        // prove nothing.
        EXPECT_NE(tables[0], tables[1]);
        EXPECT_NE(tables[2], tables[3]);
        std::vector<std::string> records;
        // t % 4 takes the fifth round back to table 0. That compile follows the other four, so a
        // difference from the first would betray something carried over from one package to the
        // next.
        for (int t = 0; t < 5; ++t) {
            // The last compiles the first table again.
            const std::vector<std::string>& lines = tables[size_t(t % 4)];
            // A new package for each round: groups and flags met in one table must not be there
            // for the next, or the records could differ for that reason alone.
            CharacterPackage package;
            package.scriptImages.Add(image);
            // Made before the compile so that it can catch the lines logged there. A definition
            // refused in both tables could leave equal records, so an error line counts as a
            // failure.
            test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
            CompileStateText(package, lines);
            EXPECT_TRUE(log.lines.empty()) << "seed " << seed << "\n" << log.Text();
            // The state form's groups are mode 1's.
            records.push_back(RecordsText(package, t % 4 < 2 ? 1 : 0));
            // Each table has 40 definitions with one to three heads, so at least one link apiece.
            // Without this check two tables that compile to nothing would pass as equal.
            EXPECT_GE(package.stateLinks.count, 40);
            package.scriptImages.clear();
        }
        // Compares within one form; the two forms are drawn separately, so records 0 and 2 have no
        // reason to agree.
        EXPECT_EQ(records[0], records[1]) << "seed " << seed;
        EXPECT_EQ(records[2], records[3]) << "seed " << seed;
        EXPECT_EQ(records[0], records[4]) << "seed " << seed;
    }
    image->Release();
}
