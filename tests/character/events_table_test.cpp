// Events tables read onto a package's animations: groups and their masks,
// point events with their kinds, spans, sounds, code and extra texts, and
// the error lines with their 1-based lines.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/events_table.h"
#include "package_table_text.h"
#include "runtime/base/log_hook.h"
#include "script/table/resource_manifest.h"
#include "support/line_recorder.h"

using namespace character;
using test_support::Str;

namespace {

// The expected messages further down spell this path out again, so the two have to change
// together.
constexpr const char* kPath = "script\\crew\\events.table";

// The package with the table read as its only events table.
struct ReadEvents {
    // The clips that kTable can name. "nobody" and "nobody_else" are absent, which is what
    // produces its two "missing" messages.
    test_support::TestPackage clips{
        {{"walk", 30}, {"run", 30}, {"sprint", 30}, {"jump", 20}, {"fall", 20}}};
    test_support::TextTable text;
    ResourceManifest sounds;
    // As a member it is already recording when the constructor body reads the table, and it keeps
    // the lines for the test to compare.
    test_support::LogRecorder log{test_support::LogRecorder::kErrorLines};

    explicit ReadEvents(std::vector<std::string> lines) : text(std::move(lines)) {
        CharacterPackage& p = clips.package;
        // Grow adds a slot and the String is then built in place in it; the comma keeps both steps
        // in the loop body. The order matters, as "aim" must land at index 4.
        for (const char* flag : {"a", "b", "c", "d", "aim"})
            p.flagNames.Grow(1),
                new (&p.flagNames[p.flagNames.count - 1]) String(String::FromCString(flag));
        // Built from the same table before the events are read, so the group of "gunshot" exists
        // when its event needs a pointer to it.
        SoundSet::Build(&sounds, text.table);
        p.eventsTables.Grow(1);
        EventsTable* table = new (&p.eventsTables[0]) EventsTable();
        table->path = String::FromCString(kPath);
        table->sounds = &sounds;
        text.table.AddRef();  // the package's use
        table->table = &text.table;
        p.ReadEventsTable(0);
    }
    // Members are destroyed in reverse order, so text goes before clips. Without this reset the
    // package would still point at a destroyed table during its own destruction.
    ~ReadEvents() {
        // The table is the fixture's own.
        clips.package.eventsTables[0].table = nullptr;
    }
    // The result of Find is used unchecked, so the name has to be one of the clips above.
    const PackageAnimation& Animation(const char* name) const {
        return clips.package.animations[clips.Find(name)];
    }
};

// A header that starts with a comma joins the group above it, and the group takes the entries
// under its last header, so the "never" rows must leave no event. The test finds the failing rows
// by their text, so each of those must stay unique in the table.
const std::vector<std::string> kTable = {
    "[walk]",
    "0.9 \"never\"",
    "[,run]",
    "0.8 \"never\"",
    "[,sprint]",
    "0.5 \"step\"",
    "(12, 30) \"fire\"",
    "[+jump]",
    "0.2 \"fire\" \"...\"",
    "0.6 \"...\" \"fire\"",
    "0.3 \"...\" \"land\"",
    "\"text only\" \"step\"",
    "0.1 sound = \"gunshot\"",
    "0.15 \"#aim\"",
    "0.25 \"-#aim\"",
    "0.35 \"#nosuch\"",
    "0.45 \"wave\" code = \"hello()\" \"extra1\"",
    "(1, 0) \"step\"",
    "0.55 \"...\"",
    "[-fall]",
    "0 \"-air1\"",
    "[nobody]",
    "0.5 \"step\"",
    "[,nobody_else]",
};

}  // namespace

TEST(EventsTable, EventNamesKindsSignsAndFlags) {
    baseArray<String> flags;
    for (const char* flag : {"a", "b", "c", "d", "aim"})
        flags.Grow(1), new (&flags[flags.count - 1]) String(String::FromCString(flag));
    // Index is the flag's place, or -1 without one. The sign of a flag runs opposite to the
    // others: "-fire" gives -1, but "-#aim" gives 1 and "#aim" gives -1. "Fire" has kind 0 because
    // case counts.
    const struct {
        const char* text;
        int32_t kind, sign, index;
    } cases[] = {
        {"fire", 8, 1, -1},   {"-fire", 8, -1, -1},   {"melee", 1, 1, -1},    {"-melee", 1, -1, -1},
        {"ground", 4, 1, -1}, {"-ground", 4, -1, -1}, {"air", 5, 1, -1},      {"-air", 5, -1, -1},
        {"air1", 9, 1, -1},   {"-air1", 9, -1, -1},   {"step", 2, 99, -1},    {"jump0", 3, 99, -1},
        {"#aim", 7, -1, 4},   {"-#aim", 7, 1, 4},     {"#nosuch", 0, 99, -1}, {"-#", 0, 99, -1},
        {"wave", 0, 99, -1},  {"Fire", 0, 99, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EventName name;
        // No parsed sign is 99, so finding it afterwards shows that the parser left the sign
        // alone, as it does for "step", "jump0" and unknown names.
        name.sign = 99;  // the caller's starting sign
        ParseEventName(name, TextRef(c.text), flags);
        EXPECT_EQ(name.kind, c.kind);
        EXPECT_EQ(name.sign, c.sign);
        EXPECT_EQ(name.index, c.index);
    }
    // Looking names up never adds one.
    EXPECT_EQ(flags.count, 5);
}

TEST(EventsTable, GroupsPointsSpansSoundsAndMessages) {
    ReadEvents r(kTable);
    const CharacterPackage& p = r.clips.package;
    // walk, run and sprint share the entries of the group's last row.
    for (const char* name : {"walk", "run", "sprint"}) {
        SCOPED_TRACE(name);
        const PackageAnimation& a = r.Animation(name);
        // ASSERT, because the lines below index both events. They keep the table's order, not the
        // order of phase: "step" at 0.5 stands before "fire" at 12 / 30 = 0.4.
        ASSERT_EQ(a.events.count, 2);
        // A group without a sign gets all three bits; the masks 3 for "+" and 5 for "-" each lack
        // one of them.
        EXPECT_EQ(a.events[0].mask, 7u);
        EXPECT_EQ(a.events[0].phase, 0.5f);
        EXPECT_EQ(Str(a.events[0].text), "step");
        EXPECT_EQ(p.timedEvents[a.events[0].timedEvent].kind, kEventStep);
        EXPECT_EQ(Str(a.events[1].text), "fire");
        const TimedEvent& fire = p.timedEvents[a.events[1].timedEvent];
        EXPECT_EQ(fire.kind, kEventFire);
        EXPECT_EQ(fire.sign, 1);
        // The index that ReadEvents passed to ReadEventsTable, linking the event back to its
        // table.
        EXPECT_EQ(fire.eventsTable, 0);
        EXPECT_EQ(fire.modelEvent, -1);
        EXPECT_NE(fire.entry, nullptr);
    }
    // Frame 12 of 30, divided in floats as numpy does.
    const std::vector<std::string> phase = test_support::PythonTexts(
        {"'%08x' % __import__('struct').unpack('<I', __import__('struct').pack('<f', "
         "__import__('numpy').float32(12) / __import__('numpy').float32(30)))[0]"});
    ASSERT_EQ(phase.size(), 1u);
    uint32_t bits = 0;
    // Compares the bits rather than a rounded value, so a quotient that is off by the last bit
    // fails. memcpy reads them without breaking the aliasing rules.
    std::memcpy(&bits, &r.Animation("walk").events[1].phase, 4);
    // Eight hex digits and the terminating null.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", bits);
    EXPECT_EQ(hex, phase[0]);

    // "+jump": mask 3 on every event of the group.
    const PackageAnimation& jump = r.Animation("jump");
    std::vector<std::string> texts;
    // Only the point events are left, in table order: the rows with "..." went into spans or
    // failed, and the other malformed rows added nothing.
    for (const AnimationEventSlot& slot : jump.events) {
        EXPECT_EQ(slot.mask, 3u);
        texts.push_back(Str(slot.text));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"gunshot", "#aim", "-#aim", "#nosuch", "wave"}));
    const TimedEvent& sound = p.timedEvents[jump.events[0].timedEvent];
    EXPECT_EQ(sound.kind, kEventSound);
    ASSERT_EQ(r.sounds.soundNames.count, 1);
    // The event points into the sound set itself and holds no copy; the set's only name leads to
    // the group through its index.
    EXPECT_EQ(sound.sound, &r.sounds.groups[r.sounds.soundGroups[0]]);
    const TimedEvent& clear = p.timedEvents[jump.events[1].timedEvent];
    EXPECT_EQ(clear.kind, kEventFlag);
    EXPECT_EQ(clear.sign, -1);
    EXPECT_EQ(clear.index, 4);
    EXPECT_EQ(p.timedEvents[jump.events[2].timedEvent].sign, 1);
    // An unknown flag is no error: the event stays with its text, kind 0 and index -1, and no
    // message is expected for it below.
    const TimedEvent& unknown = p.timedEvents[jump.events[3].timedEvent];
    EXPECT_EQ(unknown.kind, 0);
    EXPECT_EQ(unknown.index, -1);
    // A name of no known kind is kept too. The text after "code =" and the plain text behind it
    // end up in separate lists.
    const TimedEvent& wave = p.timedEvents[jump.events[4].timedEvent];
    EXPECT_EQ(wave.kind, 0);
    ASSERT_EQ(wave.codeTexts.count, 1);
    EXPECT_EQ(Str(wave.codeTexts[0]), "hello()");
    ASSERT_EQ(wave.extraTexts.count, 1);
    EXPECT_EQ(Str(wave.extraTexts[0]), "extra1");

    // Spans: fire opened at 0.2 and closed at 0.6; land closed without an
    // opening starts at 0.
    ASSERT_EQ(jump.rangeEvents.count, 2);
    // The clip holds only indices; the spans themselves are in the package's list. Times are
    // stored as an opening followed by its closing.
    const RangeEvent& fireSpan = p.rangeEvents[jump.rangeEvents[0]];
    EXPECT_EQ(Str(fireSpan.text), "fire");
    EXPECT_EQ(fireSpan.kind, kEventFire);
    ASSERT_EQ(fireSpan.times.count, 2);
    EXPECT_EQ(fireSpan.times[0], 0.2f);
    EXPECT_EQ(fireSpan.times[1], 0.6f);
    const RangeEvent& landSpan = p.rangeEvents[jump.rangeEvents[1]];
    EXPECT_EQ(Str(landSpan.text), "land");
    ASSERT_EQ(landSpan.times.count, 2);
    EXPECT_EQ(landSpan.times[0], 0.0f);
    EXPECT_EQ(landSpan.times[1], 0.3f);

    // "-fall": mask 5.
    ASSERT_EQ(r.Animation("fall").events.count, 1);
    EXPECT_EQ(r.Animation("fall").events[0].mask, 5u);

    // Lines count from 1; the name is printed without its comma.
    const auto& t = r.text;
    const std::string path = "r'script\\crew\\events.table'";
    // In table order. The three format errors are a row without a time, a fraction with a zero
    // divisor, and "..." with no event name beside it.
    const std::vector<std::string> expected = test_support::PythonTexts({
        "'%s %03d: format error' % (" + path + ", " +
            std::to_string(t.LineOf("\"text only\" \"step\"")) + ")",
        "'%s %03d: format error' % (" + path + ", " + std::to_string(t.LineOf("(1, 0) \"step\"")) +
            ")",
        "'%s %03d: format error' % (" + path + ", " + std::to_string(t.LineOf("0.55 \"...\"")) +
            ")",
        "'%s %03d: missing: %s' % (" + path + ", " + std::to_string(t.LineOf("[nobody]")) +
            ", 'nobody')",
        "'%s %03d: missing: %s' % (" + path + ", " + std::to_string(t.LineOf("[,nobody_else]")) +
            ", 'nobody_else')",
    });
    EXPECT_EQ(r.log.Texts(), expected);
    // The first group gives 2, jump 5 and fall 1. Spans, failed rows, the "never" rows and the
    // "step" under "nobody" add none.
    EXPECT_EQ(p.timedEvents.count, 2 + 5 + 1);  // one per entry, shared by the group
}
