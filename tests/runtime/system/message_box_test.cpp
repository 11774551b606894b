#include "runtime/system/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/log_hook.h"

namespace {

std::vector<std::pair<uint32_t, std::string>> g_logged;

void Catch(uint32_t flags, const char* text) {
    g_logged.emplace_back(flags, text);
}

TEST(MessageBoxTest, TheMessageIsLoggedAsAnErrorAndRecorded) {
    ASSERT_TRUE(platform::SelectDesktopBackend(platform::DesktopBackend::Headless));
    platform::ResetMessageBoxRecord();
    g_logged.clear();
    LogLineHook previous = SetLogLineHook(&Catch);
    const int32_t answer =
        MessageBoxW(nullptr, u"Cannot initialize video.\nCheck game.log for possible reason",
                    u"Game \u00e9", platform::kMbIconError);
    SetLogLineHook(previous);
    EXPECT_EQ(answer, platform::kIdOk);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].first, kLogError);
    EXPECT_EQ(g_logged[0].second,
              "Game \xC3\xA9: Cannot initialize video.\nCheck game.log for possible reason");
    const platform::MessageBoxRecord record = platform::LastMessageBox();
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(record.flags, platform::kMbIconError);
    EXPECT_EQ(std::u16string(record.caption), u"Game \u00e9");
}

}  // namespace
