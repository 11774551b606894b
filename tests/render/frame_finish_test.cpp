/*
 * Drives FinishDeviceWork on a device whose event query can be told to answer "not yet": the
 * fixture brings the device up and empties the log, then each test sets eventQueryNotReady and
 * checks the result and the log lines.
 */
#include "render/frame_finish.h"

#include <gtest/gtest.h>

#include "render/render_device_test_support.h"

using namespace render;
using namespace render_test;
using render::dx9::kInitReady;

namespace {

class FrameFinish : public ::testing::Test, public DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        ASSERT_NE(device.eventQuery, nullptr);
        log.lines.clear();
    }
};

TEST_F(FrameFinish, WaitsThroughPollsThatAnswerNotYet) {
    platform::gpu::TestFaults().eventQueryNotReady = 5;
    EXPECT_TRUE(FinishDeviceWork(device));
    // The count of five has run down to 0, so the call kept polling instead of returning at the
    // first "not yet".
    EXPECT_EQ(platform::gpu::TestFaults().eventQueryNotReady, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(FrameFinish, GivesUpOnADeviceThatNeverAnswersWithOneErrorLine) {
    // A negative count does not run out, so only the 20 ms limit can end the wait.
    platform::gpu::TestFaults().eventQueryNotReady = -1;
    EXPECT_FALSE(FinishDeviceWork(device, 20));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].flags & kLogError, kLogError);
    EXPECT_EQ(log.lines[0].text, "render: the device did not finish the frame within 20 ms");
    // The next frame waits again.
    platform::gpu::TestFaults().eventQueryNotReady = 0;
    EXPECT_TRUE(FinishDeviceWork(device));
}

}  // namespace
