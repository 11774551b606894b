/*
 * Checks which resolutions, refresh rates and multisample types the device offers for a given
 * adapter and monitor, and how a requested mode is snapped to them. The fixture installs one mode
 * table before each test; the device then derives its lists from that table and from the screen
 * shape held in record. ChooseMonitor ties this together: it picks the monitor, sets the screen
 * size, and in full screen writes the snapped mode back into setup. The last two tests cover the
 * aspect rule and the sort on their own, without a device.
 */
#include "render/display_modes.h"

#include <gtest/gtest.h>

#include "render/monitor_geometry.h"
#include "render/render_device.h"
#include "render_device_test_support.h"

using namespace render;

namespace {

using namespace render_test;
namespace gpu = platform::gpu;
using render::Resolution;
using render::ResolutionList;

// The 1600x900 entry is the one mode in another format. It is 16:9, yet the expected lists for a
// 16:9 screen leave it out, so a list that ignored the format would fail.
constexpr gpu::Format kX8 = gpu::Format::X8R8G8B8;

// What a 16:9 monitor's adapter offers, in the adapter's order.
const gpu::DisplayMode kModes[] = {
    {640, 480, 60, kX8},
    {800, 600, 60, kX8},
    {1024, 768, 60, kX8},
    {1024, 768, 75, kX8},
    {1024, 768, 85, kX8},
    {1280, 1024, 60, kX8},
    {1280, 720, 60, kX8},
    {1366, 768, 60, kX8},
    {1920, 1080, 60, kX8},
    {1920, 1080, 50, kX8},
    {1600, 900, 60, gpu::Format::R5G6B5},
};

class DisplayModes : public ::testing::Test, public DeviceFixture {
protected:
    // The table has static storage, so the pointer stays valid for the whole run. The count is
    // computed from the array, so a new row needs no second edit here, though it may change
    // expected lists below.
    void SetUp() override {
        gpu::TestFaults().modes = kModes;
        gpu::TestFaults().modeCount = sizeof(kModes) / sizeof(kModes[0]);
    }

    // Fills a fresh list on each call, so a second call after a change to record shows the new
    // selection and not an appended one. The copy to a vector gives a plain value comparison.
    std::vector<Resolution> Listed() {
        ResolutionList list;
        device.ListResolutions(&list);
        return std::vector<Resolution>(list.items.begin(), list.items.end());
    }
};

// 1024x768 appears at three refresh rates but is listed once. 640x480 is dropped because it is
// neither a base size nor near 16:9, which would want a width of about 853 at that height.
TEST_F(DisplayModes, ResolutionsFollowTheScreenAspectButAlwaysKeepTheBaseSizes) {
    Start();  // 1920x1080 monitor
    EXPECT_EQ(record.screenWidth, 1920.0f);
    EXPECT_EQ(record.screenHeight, 1080.0f);
    EXPECT_EQ(Listed(), (std::vector<Resolution>{
                            {800, 600}, {1024, 768}, {1280, 720}, {1366, 768}, {1920, 1080}}));

    // A configured 5:4 screen keeps 1280x1024 and drops the wide modes.
    record.screenWidth = 5.0f;
    record.screenHeight = 4.0f;
    // Only the ratio of the two screen values matters here, as 5 and 4 are no pixel sizes. At 768
    // lines a 5:4 screen wants 960 columns, so 1366x768 falls out while 1024x768 stays as a base
    // size.
    EXPECT_EQ(Listed(), (std::vector<Resolution>{{800, 600}, {1024, 768}, {1280, 1024}}));
}

TEST_F(DisplayModes, RefreshRatesSnapInTheAskedDirection) {
    Start();
    // The table has no 70 Hz entry, so any expected 70 below can come only from this field.
    device.currentMode.frequency = 70;  // the mode in effect counts too
    struct Case {
        int32_t requested;
        int32_t direction;
        int32_t expected;
    };
    // The candidates are 60, 70, 75 and 85. Direction 0 takes the highest rate not above the
    // request, 1 the next higher and -1 the next lower; at either end the value stays put.
    const Case cases[] = {
        {0, 0, 0},  // every offered rate is higher
        {72, 0, 70},  {100, 0, 85}, {60, 0, 60}, {60, 1, 70}, {85, 1, 85},  // the highest stays
        {75, -1, 70}, {60, -1, 60},                                         // nothing lower
    };
    for (const Case& c : cases) {
        int32_t frequency = c.requested;
        device.ListRefreshRates({1024, 768}, &frequency, c.direction);
        EXPECT_EQ(frequency, c.expected) << c.requested << " direction " << c.direction;
    }
}

TEST_F(DisplayModes, FindClosestSnapsAndSteps) {
    ResolutionList list;
    for (Resolution r : {Resolution{800, 600}, Resolution{1024, 768}, Resolution{1280, 720},
                         Resolution{1920, 1080}})
        list.AddUnique(r);
    // Adding a size already present returns its existing index and leaves the count at 4.
    EXPECT_EQ(list.AddUnique({1024, 768}), 1);
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.IndexOf({1280, 720}), 2);
    // The second argument is where the search starts, so the entry at index 2 is missed from 3 on.
    EXPECT_EQ(list.IndexOf({1280, 720}, 3), -1);

    struct Case {
        Resolution requested;
        int32_t direction;
        Resolution expected;
    };
    // Only the width decides the snap: 1100x700 becomes 1024x768 although that is taller. A listed
    // size moves one entry in the given direction and stops at the ends. The unlisted 2560x1440
    // with -1 lands on 1920x1080, not one entry below it.
    const Case cases[] = {
        {{1280, 720}, 0, {1280, 720}},    {{1100, 700}, 0, {1024, 768}},
        {{700, 500}, 0, {1920, 1080}},  // nothing narrower: the last
        {{800, 600}, -1, {800, 600}},     {{1920, 1080}, 1, {1920, 1080}},
        {{1024, 768}, 1, {1280, 720}},    {{1280, 720}, -1, {1024, 768}},
        {{2560, 1440}, -1, {1920, 1080}},
    };
    for (const Case& c : cases) {
        Resolution r = c.requested;
        ResolutionList::FindClosest(list, &r, c.direction);
        EXPECT_EQ(r, c.expected) << c.requested.width << "x" << c.requested.height << " direction "
                                 << c.direction;
    }
    ResolutionList empty;
    Resolution r = {1234, 567};
    // With no entries to choose from, the request comes back unchanged.
    ResolutionList::FindClosest(empty, &r, 1);
    EXPECT_EQ(r, (Resolution{1234, 567}));
}

TEST_F(DisplayModes, MultisampleTypesAreTheAcceptedOnesAfterNone) {
    // With a limit of 4 the list is 0 for none, then 2, 3 and 4; the value 1 is not offered.
    gpu::TestFaults().multisampleMax = 4;
    Start();
    baseArray<int32_t> types;
    device.ListMultisampleTypes(&types);
    EXPECT_EQ(std::vector<int32_t>(types.begin(), types.end()), (std::vector<int32_t>{0, 2, 3, 4}));
}

TEST_F(DisplayModes, ChooseMonitorTakesTheIndexedMonitorOrThePrimary) {
    platform::MonitorInfo monitors[2];
    monitors[0].monitor = {0, 0, 1920, 1080};
    monitors[0].primary = true;
    monitors[1].monitor = {1920, 0, 3200, 1024};
    platform::SetVirtualMonitors(monitors, 2);
    struct Case {
        int32_t index;
        platform::MonitorHandle monitor;
        uint8_t primary;
        float screenWidth;
    };
    // Indices count from 0 but handles from 1, so index 1 gives handle 2. Index -1 and those past
    // the end fall back to the primary monitor. The second width is the rectangle's extent, 3200 -
    // 1920 = 1280.
    const Case cases[] = {{-1, 1, 1, 1920.0f},
                          {0, 1, 1, 1920.0f},
                          {1, 2, 0, 1280.0f},
                          {2, 1, 1, 1920.0f},
                          {7, 1, 1, 1920.0f}};
    device.window = &record;
    device.Setup();
    for (const Case& c : cases) {
        setup.monitorIndex = c.index;
        device.ChooseMonitor();
        EXPECT_EQ(device.monitor, c.monitor) << c.index;
        EXPECT_EQ(device.monitorIsPrimary, c.primary) << c.index;
        EXPECT_EQ(record.screenWidth, c.screenWidth) << c.index;
    }
    // Configured screen sizes win over the monitor's.
    setup.screenWidth = 16;
    setup.screenHeight = 10;
    device.ChooseMonitor();
    EXPECT_EQ(record.screenWidth, 16.0f);
    EXPECT_EQ(record.screenHeight, 10.0f);
}

TEST_F(DisplayModes, FullScreenStartSnapsTheResolutionAndFrequency) {
    struct Case {
        Resolution requested;
        int32_t frequency;
        Resolution expected;
        int32_t expectedFrequency;
    };
    const Case cases[] = {
        {{1366, 768}, 60, {1366, 768}, 60},
        {{1600, 900}, 100, {1366, 768}, 60},  // last listed entry not wider
        {{1024, 768}, 80, {1024, 768}, 75},
        {{1024, 768}, 0, {1024, 768}, 0},    // every rate is higher than 0
        {{640, 480}, 60, {1920, 1080}, 60},  // nothing narrower: the last entry
    };
    for (const Case& c : cases) {
        render::dx9::Device d;
        // The snapped mode is written back into the shared setup, so each round starts from the
        // defaults and a new device; otherwise one case's result would feed the next.
        setup = render::DisplaySetup::Defaults();
        setup.width = c.requested.width;
        setup.height = c.requested.height;
        setup.frequency = c.frequency;
        d.window = &record;
        d.Setup();
        d.ChooseMonitor();
        EXPECT_EQ(setup.fullscreen, 1);
        EXPECT_EQ((Resolution{setup.width, setup.height}), c.expected) << c.requested.width;
        EXPECT_EQ(setup.frequency, c.expectedFrequency) << c.requested.width;
    }
}

TEST(MonitorGeometry, AspectsAndTheMatchRule) {
    render::MonitorGeometry g;
    g.InitAspects();
    ASSERT_EQ(g.aspects.count, 4);
    EXPECT_EQ(g.aspects[2].width, 16);
    EXPECT_EQ(g.aspects[2].height, 9);
    EXPECT_EQ(g.aspectWidth, 4);
    EXPECT_EQ(g.aspectHeight, 3);
    EXPECT_TRUE(g.MatchAspect(1024, 768));
    EXPECT_FALSE(g.MatchAspect(1280, 1024));
    // At 768 lines the wanted width is 1365.33, and the fraction counts: cut to 1365, both 1381
    // and 1349 would be 16 away and get the same answer, but the first matches and the second does
    // not.
    g.SetAspect(1920, 1080);
    EXPECT_TRUE(g.MatchAspect(1280, 720));
    EXPECT_TRUE(g.MatchAspect(1366, 768));   // 1365.33 wanted: within 16
    EXPECT_TRUE(g.MatchAspect(1380, 768));   // 14.67 away
    EXPECT_TRUE(g.MatchAspect(1381, 768));   // 15.67 away
    EXPECT_FALSE(g.MatchAspect(1382, 768));  // 16.67 away
    EXPECT_TRUE(g.MatchAspect(1350, 768));   // 15.33 below
    EXPECT_FALSE(g.MatchAspect(1349, 768));  // 16.33 below
    g.SetAspect(3, 2);
    EXPECT_TRUE(g.MatchAspect(1295, 853));  // 1279.5 wanted: 15.5 away
    EXPECT_FALSE(g.MatchAspect(1296, 853));
}

TEST(DisplayModeLists, BubbleSortReportsWhetherAnythingMoved) {
    baseArray<int32_t> list;
    for (int32_t v : {75, 60, 85, 60}) list.Add(v);
    EXPECT_TRUE(render::SortAscending(&list));
    EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()),
              (std::vector<int32_t>{60, 60, 75, 85}));
    // Equal neighbours must not be swapped: the two 60s would otherwise report a move in an
    // already sorted list.
    EXPECT_FALSE(render::SortAscending(&list));
}

}  // namespace
