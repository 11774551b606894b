/*
 * Shows one message box on the headless desktop, which answers without a user, and checks what it
 * leaves behind: the answer, one logged error and the desktop's record.
 */
#include "runtime/system/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/log_hook.h"
#include "support/line_recorder.h"

using namespace runtime;

namespace {

TEST(MessageBoxTest, TheMessageIsLoggedAsAnErrorAndRecorded) {
    ASSERT_TRUE(platform::SelectDesktopBackend(platform::DesktopBackend::Headless));
    // Clears earlier boxes, so that a count of 1 below means this one.
    platform::ResetMessageBoxRecord();
    int32_t answer = 0;
    std::vector<test_support::Line> logged;
    {
        test_support::LogRecorder log;
        answer =
            MessageBoxW(nullptr, u"Cannot initialize video.\nCheck game.log for possible reason",
                        u"Game \u00e9", platform::kMbIconError);
        // The lines are copied out because the recorder ends with this block.
        logged = log.lines;
    }
    EXPECT_EQ(answer, platform::kIdOk);
    // Caption and text are joined by ": " and logged as UTF-8, so U+00E9 becomes the bytes C3 A9.
    EXPECT_EQ(logged, (std::vector<test_support::Line>{
                          {kLogError,
                           "Game \xC3\xA9: Cannot initialize video.\nCheck game.log for possible "
                           "reason"}}));
    const platform::MessageBoxRecord record = platform::LastMessageBox();
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(record.flags, platform::kMbIconError);
    EXPECT_EQ(std::u16string(record.caption), u"Game \u00e9");
}

}  // namespace
