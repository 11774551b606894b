// The animation and control tables read onto a package: groups, phase and
// transform alignments, option rows; direction turns, land controls and
// controls with their skews, angles checked against numpy's float32.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "package_table_text.h"
#include "support/line_recorder.h"

using namespace character;
using test_support::Str;

namespace {

// Copies into a vector so that whole arrays can be compared in one check and passed to Bits.
std::vector<float> Floats(const baseArray<float>& array) {
    return std::vector<float>(array.begin(), array.end());
}

// Writes each float as its bit pattern, 1.0f as "3f800000 ", so a comparison is exact to the last
// bit and also tells 0 from -0.
std::string Bits(const std::vector<float>& values) {
    std::string text;
    for (const float value : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        // Eight hex digits, a space and the terminator fill the ten bytes exactly.
        char hex[10];
        std::snprintf(hex, sizeof hex, "%08x ", bits);
        text += hex;
    }
    return text;
}

// numpy.float32(x) * numpy.float32(pi) for each x, as Bits prints them.
std::string NumpyHalfTurns(const std::string& values) {
    // Both factors are rounded to float32 before they are multiplied, as a float product in C++
    // is. Multiplying in double and rounding afterwards could differ in the last bit. The format,
    // trailing space included, must match Bits.
    const std::vector<std::string> texts = test_support::PythonTexts(
        {"''.join('%08x ' % __import__('struct').unpack('<I', __import__('struct').pack('<f', "
         "__import__('numpy').float32(x) * __import__('numpy').float32(__import__('math').pi)))"
         "[0] for x in [" +
         values + "])"});
    return texts.empty() ? std::string() : texts[0];
}

}  // namespace

TEST(AnimationTable, GroupsAlignmentsAndOptions) {
    test_support::TestPackage clips({{"walk", 30}, {"run", 20}, {"jump", 10}, {"idle", 40}});
    // Groups are numbered in the order of their headings: walk is 0, run is 1, later is 2. The
    // alignment rows are resolved as they are read, so a group must stand above the row that names
    // it.
    std::vector<std::string> lines = {
        "[align_phase]",  // before any group: names nothing
        "walk run",
        "[walk\\group]",
        "walk",
        "nosuch",
        "[run\\group]",
        "run",
        "[align_phase]",
        "0 0",
        "0.5 0.25",
        "0.75",  // one value: no point
        "1 1",
        "walk run",
        "walk later",  // a group defined only after this row
        "run",         // one name: nothing
        "[later\\group]",
        "jump",
        "[align_transform]",
        "run walk",
        "walk",
        "[\"|0.3| x1.5\"]",
        "jump",
        "[x2|0.3|]",
        "run",
        "[|abc|]",
        "walk",
    };
    // 30 more groups: the 33rd group row sets bit 0 again.
    for (int g = 3; g < 33; ++g) lines.push_back("[g" + std::to_string(g) + "\\group]");
    // Lands under the last heading, g32, so idle belongs to that group alone.
    lines.push_back("idle");
    test_support::TextTable text(lines);
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    CharacterPackage& p = clips.package;
    p.ReadAnimationTable(text.table);

    // Of all the phase rows only the second "walk run" yields an alignment. The others come before
    // the groups, name a group not yet defined, or give a single name.
    ASSERT_EQ(p.phaseAlignments.count, 1);
    const PhaseAlignment& phase = p.phaseAlignments[0];
    // The row with the single value 0.75 adds to neither list, so from and to stay paired: 0.5
    // goes with 0.25.
    EXPECT_EQ(Floats(phase.from), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(Floats(phase.to), (std::vector<float>{0.0f, 0.25f, 1.0f}));
    EXPECT_EQ(phase.firstGroup, 0);
    EXPECT_EQ(phase.secondGroup, 1);
    ASSERT_EQ(p.transformAlignments.count, 1);
    // The order of the names in the row is kept: "run walk" gives 1 then 0, the reverse of the
    // phase row.
    EXPECT_EQ(p.transformAlignments[0].firstGroup, 1);
    EXPECT_EQ(p.transformAlignments[0].secondGroup, 0);

    // Idle shows the defaults, blend time 0.2 and speed 1. For walk the text between the bars is
    // no number and reads as 0, which replaces the default blend time.
    const struct {
        const char* name;
        uint32_t groupMask;
        float blendTime, speed;
    } expected[] = {
        {"walk", 1u, 0.0f, 1.0f},  // |abc|
        {"run", 2u, 0.2f, 2.0f},   // x2 then a blend time the scan never reaches
        {"jump", 4u, 0.3f, 1.5f},
        {"idle", 1u, 0.2f, 1.0f},  // group 32 wraps to bit 0; no option row
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const PackageAnimation& a = p.animations[clips.Find(e.name)];
        EXPECT_EQ(a.groupMask, e.groupMask);
        EXPECT_FLOAT_EQ(a.blendTime, e.blendTime);
        EXPECT_FLOAT_EQ(a.speed, e.speed);
    }
    // Unknown clips, undefined groups and incomplete rows are all skipped without an error line.
    EXPECT_TRUE(log.lines.empty()) << log.Text();
}

TEST(ControlTable, TransformLandControlsAndControls) {
    test_support::TestPackage clips({{"walk", 30},
                                     {"run", 20},
                                     {"turn_l", 10},
                                     {"turn_r", 10},
                                     {"diag", 10},
                                     {"back", 10},
                                     {"fall", 10},
                                     {"odd", 10}});
    // Numbers under a transform heading add up over several rows, and the row of names after them
    // hands the collected list to its clips.
    test_support::TextTable text({
        "[transform]",
        "0 0.25 0.5",
        "0.75 1 -0.75",
        "-0.5 -0.25 0",
        "9",  // after nine: not collected
        "walk run",
        "[land.jump]",
        "fall link = 2 path = 3.7",
        "link = 1",
        "nosuch link = 3",
        "fall link = 3000000000 path = -3000000000",
        "[steer]",
        "turn_l 0.5 turn_r -0.5 skew = 0.1",
        "nosuch 0.25 skew = 0.3 diag 0.25 back 0.75 odd",
        "turn_idle: 0.3",
        "[transform]",
        "1 1 1 1",
        "1 1 1 1 1 1",
        "odd",
    });
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    CharacterPackage& p = clips.package;
    p.ReadControlTable(text.table);

    const std::string nine = NumpyHalfTurns("0, 0.25, 0.5, 0.75, 1, -0.75, -0.5, -0.25, 0");
    // Stops here if Python gave no result, since the checks below would then compare against an
    // empty text.
    ASSERT_FALSE(nine.empty());
    EXPECT_EQ(Bits(Floats(p.animations[clips.Find("walk")].directionTurns)), nine);
    EXPECT_EQ(Bits(Floats(p.animations[clips.Find("run")].directionTurns)), nine);
    // Four and then six numbers never make nine after an entry: the ten
    // and the entry naming odd (a text counts 0) are all kept.
    EXPECT_EQ(p.animations[clips.Find("odd")].directionTurns.count, 11);

    ASSERT_EQ(p.landControls.count, 1);
    const LandControl& land = p.landControls[0];
    EXPECT_EQ(Str(land.name), "jump");
    const int fall = clips.Find("fall");
    // A row without a clip name still makes an entry, with clip -1, but a row naming an unknown
    // clip makes none. Four rows therefore give three entries, and animations and links keep the
    // same length.
    EXPECT_EQ(std::vector<int32_t>(land.animations.begin(), land.animations.end()),
              (std::vector<int32_t>{fall, -1, fall}));
    ASSERT_EQ(land.links.count, 3);
    EXPECT_EQ(land.links[0].link, 2);
    // The path is read as a whole number: 3.7 becomes 3.
    EXPECT_EQ(land.links[0].path, 3.0f);
    EXPECT_EQ(land.links[1].link, 1);
    // The value a path has when the row gives none.
    EXPECT_EQ(land.links[1].path, 2.0e20f);
    // Out-of-range numbers saturate.
    EXPECT_EQ(land.links[2].link, INT32_MAX);
    EXPECT_EQ(land.links[2].path, float(INT32_MIN));

    ASSERT_EQ(p.controls.count, 1);
    const ControlEntry& steer = p.controls[0];
    EXPECT_EQ(Str(steer.name), "steer");
    // Kept as written, unlike the angles and skews, which are multiplied by pi.
    EXPECT_FLOAT_EQ(steer.idleTolerance, 0.3f);
    // The unknown clip is dropped along with its angle and skew, and odd is dropped because no
    // angle follows it. Animations and angles thus stay parallel.
    EXPECT_EQ(std::vector<int32_t>(steer.animations.begin(), steer.animations.end()),
              (std::vector<int32_t>{clips.Find("turn_l"), clips.Find("turn_r"), clips.Find("diag"),
                                    clips.Find("back")}));
    EXPECT_EQ(Bits(Floats(steer.angles)), NumpyHalfTurns("0.5, -0.5, 0.25, 0.75"));
    // turn_l has no skew; the missing one reads as 0.
    EXPECT_EQ(Bits(Floats(steer.skews)), NumpyHalfTurns("0, 0.1"));
    // The value is the row of the control that lists the clip, counted from 0. Clips that no
    // control took keep -1, odd among them.
    const struct {
        const char* name;
        int32_t diagonal;
    } flags[] = {{"turn_l", 0}, {"turn_r", 0}, {"diag", 1}, {"back", 1}, {"odd", -1}, {"walk", -1}};
    for (const auto& f : flags)
        EXPECT_EQ(p.animations[clips.Find(f.name)].diagonal, f.diagonal) << f.name;
    EXPECT_TRUE(log.lines.empty()) << log.Text();
}
