/*
 * Checks the global counters of the shell: how they link into trees, how timing a counter times
 * its parents, what Reset clears and what is left for Clear, along with the information page
 * names, the switch block and the timing marks sent to the debug log. The counters and switches
 * are globals shared by the tests, so what one test leaves in them is seen by the next one in the
 * same process. That is why the timing mark fixture puts the hook and the switches back when a
 * test ends.
 */
#include "shell/reports/frame_stats.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "runtime/base/debug_log.h"
#include "shell/reports/timing_mark.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;

namespace {

// Walks the intrusive child list and returns the names in link order, so a comparison checks the
// order as well as the members. On the way it checks each child's link back to its parent and that
// the stored count equals the number of nodes walked.
std::vector<std::string> ChildNames(const FloatCounter& counter) {
    std::vector<std::string> names;
    for (const CounterLinkEntry* child = counter.children.first; child != nullptr;
         child = child->next) {
        EXPECT_EQ(child->owner->parent, &counter);
        names.push_back(child->owner->name);
    }
    EXPECT_EQ(static_cast<size_t>(counter.children.count), names.size());
    return names;
}

using Names = std::vector<std::string>;

TEST(FrameStatsTest, FrameAndDynamicsCountersFormTheirTrees) {
    const auto& frame = g_frameStats.frame;
    EXPECT_EQ(frame[kCounterFrame].parent, nullptr);
    EXPECT_EQ(ChildNames(frame[kCounterFrame]), (Names{".world", ".graphics", ".sound", "idle"}));
    EXPECT_EQ(ChildNames(frame[kCounterWorld]),
              (Names{"input", "navmesh", "view", "script", "hud"}));
    EXPECT_EQ(ChildNames(frame[kCounterSound]), (Names{"scene"}));
    EXPECT_EQ(ChildNames(frame[kCounterHud]), (Names{"scene update"}));
    EXPECT_STREQ(frame[kCounterIdle].displayName, "idle");
    // parentWatch is a link of its own, which ChildNames does not cover because it follows only
    // parent.
    EXPECT_EQ(frame[kCounterIdle].parentWatch, &frame[kCounterFrame]);

    EXPECT_EQ(ChildNames(g_dynamicsCounters[0]), (Names{"contact", "lcp", "update"}));
    EXPECT_EQ(ChildNames(g_dynamicsCounters[1]), (Names{"merge", "validate", "geom"}));

    // Every counter of every group hangs in one tree under the group's root.
    auto countTree = [](const FloatCounter& root, auto&& self) -> int {
        // Starting at one counts the root itself, so the sum can be compared with the size of the
        // whole group. A counter that was never linked leaves the sum short.
        int n = 1;
        for (const CounterLinkEntry* c = root.children.first; c != nullptr; c = c->next)
            n += self(*c->owner, self);
        return n;
    };
    EXPECT_EQ(countTree(g_updateCounters[0], countTree), kUpdateCounterCount);
    EXPECT_EQ(countTree(g_renderCounters[0], countTree), kRenderCounterCount);
    EXPECT_EQ(countTree(g_sceneObjectCounters[0], countTree), kSceneObjectCounterCount);
    EXPECT_STREQ(g_sceneObjectCounters[14].name, "button");
    EXPECT_STREQ(g_renderCounters[23].name, "present");
    EXPECT_EQ(g_renderCounters.marker, -1);
}

TEST(FrameStatsTest, NestedBeginsTimeACounterOnceAndBeginItsParents) {
    auto& frame = g_frameStats.frame;
    FloatCounter& update = frame[kCounterSceneUpdate];
    // Begin passes up the chain from scene update through hud and world to frame, so two calls
    // give each of them a depth of 2. The first End only lowers the depth to 1; the second brings
    // it to 0, and only then does the count rise to 1. Graphics lies on another branch and stays
    // at 0.
    update.Begin();
    update.Begin();  // re-entered
    EXPECT_EQ(update.timer.Depth(), 2);
    EXPECT_EQ(frame[kCounterHud].timer.Depth(), 2);
    EXPECT_EQ(frame[kCounterFrame].timer.Depth(), 2);
    update.End();
    EXPECT_EQ(update.timer.Count(), 0);
    update.End();
    EXPECT_EQ(update.timer.Count(), 1);
    EXPECT_EQ(frame[kCounterWorld].timer.Count(), 1);
    EXPECT_EQ(frame[kCounterFrame].timer.Count(), 1);
    EXPECT_EQ(frame[kCounterGraphics].timer.Count(), 0);
}

TEST(FrameStatsTest, ResetLeavesEveryCounterAtZeroAndClearsTheFrameTotals) {
    auto& frame = g_frameStats.frame;
    frame[kCounterScript].Begin();
    frame[kCounterScript].End();
    frame[kCounterIdle].Begin();  // still running at the reset
    g_dynamicsCounters[4].Begin();
    g_dynamicsCounters[4].End();
    g_dynamicsCounters.totals[0] = 12;
    g_renderCounters[5].Begin();
    g_renderCounters[5].End();
    g_renderCounters.byteStats[3][1].Add(4096, 7);
    g_renderCounters.marker = 2;
    g_frameStats.totals[1] = 5;
    g_sceneObjectCounters[1].Begin();
    g_sceneObjectCounters[1].End();

    // The second round resets counters that are already at zero, which must give the same state
    // again.
    for (int round = 0; round < 2; ++round) {
        g_frameStats.Reset();
        for (const FloatCounter& c : frame.counters) {
            EXPECT_EQ(c.timer.Count(), 0) << c.name;
            EXPECT_EQ(c.timer.Ticks(), 0) << c.name;
            EXPECT_EQ(c.timer.Depth(), 0) << c.name;
            EXPECT_EQ(c.timer.StartTicks(), 0) << c.name;
        }
        for (const FloatCounter& c : g_dynamicsCounters.counters) EXPECT_EQ(c.timer.Count(), 0);
        for (const FloatCounter& c : g_renderCounters.counters) EXPECT_EQ(c.timer.Count(), 0);
        EXPECT_EQ(g_dynamicsCounters.totals[0], 0);
        EXPECT_EQ(g_frameStats.totals[1], 0);
        EXPECT_EQ(g_renderCounters.byteStats[3][1].total, 0);
        EXPECT_EQ(g_renderCounters.marker, -1);
    }
    // Live object counts are not per frame; shut-down clears them.
    EXPECT_EQ(g_sceneObjectCounters[1].timer.Count(), 1);
    g_frameStats.Clear();
    EXPECT_EQ(g_sceneObjectCounters[1].timer.Count(), 0);
}

TEST(FrameStatsTest, ByteTotalsAddUp) {
    StatCounter64 bytes;
    // 3 << 32 needs more than 32 bits; a 32-bit total would keep only the 10 of the second call.
    // lastItem is replaced and not summed, so it ends as 9 and not 1 + 9.
    bytes.Add(int64_t{3} << 32, 1);
    bytes.Add(10, 9);
    EXPECT_EQ(bytes.total, (int64_t{3} << 32) + 10);
    EXPECT_EQ(bytes.lastItem, 9);
}

TEST(FrameStatsTest, InformationPagesByIndexAndName) {
    const char* names[] = {"frameInfo",        "renderInfo", "renderDetailsInfo",
                           "sceneObjectsInfo", "scriptInfo", "characterInfo",
                           "frameDetailsInfo", "soundInfo",  "pvsInfo",
                           "dynamicsInfo",     "memoryInfo", "renderSyncInfo",
                           "videoMemoryInfo"};
    for (int32_t i = 0; i < kInfoPageCount; ++i) {
        EXPECT_STREQ(InfoPageName(i), names[i]);
        EXPECT_EQ(InfoPageIndex(names[i]), i);
    }
    EXPECT_EQ(InfoPageName(-1), nullptr);
    EXPECT_EQ(InfoPageName(kInfoPageCount), nullptr);
    // The lookup is exact: another case or one letter too many finds no page.
    EXPECT_EQ(InfoPageIndex("frameinfo"), -1);
    EXPECT_EQ(InfoPageIndex("frameInfoX"), -1);
    EXPECT_EQ(InfoPageIndex(""), -1);
}

TEST(FrameStatsTest, SwitchesAreCopiedFromTheSettingsBlock) {
    // The block holds one byte per switch, indexed by the switch constants.
    uint8_t block[kPerformanceSwitchBlock] = {};
    block[kSwitchShadows] = 1;
    g_frameStats.SetSwitches(block);
    EXPECT_TRUE(g_frameStats.Switch(kSwitchShadows));
    EXPECT_FALSE(g_frameStats.Switch(kSwitchPerfdata));
    EXPECT_STREQ(kPerformanceSwitchNames[kSwitchPerfdata], "Perfdata");
    EXPECT_STREQ(kPerformanceSwitchNames[kSwitchDoF], "DoF");
}

// The hook below captures nothing, so it hands its results to the tests through these globals.
int g_progressReports = 0;
std::string g_progressText;

class TimingMarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_debugLog.Open(WTextRef(path.c_str()), false, true));
        previous = SetLoadProgressHook([](TextRef text, int32_t) {
            ++g_progressReports;
            // Null data is replaced by an empty literal, because std::string::assign must not be
            // given a null pointer.
            g_progressText.assign(text.data != nullptr ? text.data : "", text.length);
        });
        g_progressReports = 0;
    }
    void TearDown() override {
        SetLoadProgressHook(previous);
        g_debugLog.Reset();
        // An all-zero block turns Perfdata off again for whatever test runs next.
        uint8_t off[kPerformanceSwitchBlock] = {};
        g_frameStats.SetSwitches(off);
    }
    // The log's text as ASCII, without the byte-order mark.
    std::string LogText() {
        const std::string bytes = folder.Read("marks.log");
        std::string text;
        // Each character takes two bytes with the low byte first, so the loop starts behind the
        // two-byte mark and keeps every other byte. Testing i + 1 against the size drops an odd
        // last byte and makes a log that is empty or holds only the mark come out as no text.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
        return text;
    }

    // folder must stay declared before path, whose initializer uses it.
    TempFolder folder;
    std::u16string path = Wide(folder / "marks.log");
    LoadProgressHook previous = nullptr;
};

TEST_F(TimingMarkTest, WithPerfdataOffNothingHappens) {
    LogTimingMark("shell init");
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(g_progressReports, 0);
}

TEST_F(TimingMarkTest, WithPerfdataOnTheMarkIsLoggedAndProgressReported) {
    uint8_t on[kPerformanceSwitchBlock] = {};
    on[kSwitchPerfdata] = 1;
    g_frameStats.SetSwitches(on);
    StartupTimer().Start();
    LogTimingMark("shell init");
    StartupTimer().Stop();
    const std::string text = LogText();
    // The elapsed time varies, so only its form is fixed: the number may start with a padding
    // space, as in " 0.012s", or with a digit, as in "12.345s". regex_match covers the whole text,
    // so a second line in the log would fail too.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(  shell init: [ \d]\d*\.\d{3}s\r\n)")))
        << text;
    EXPECT_EQ(g_progressReports, 1);
    EXPECT_EQ(g_progressText, "");
}

}  // namespace
