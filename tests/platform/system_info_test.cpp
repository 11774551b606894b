/*
 * Checks what the platform layer reports about the running system, the texts it gives for error
 * codes, and the use count of the peer link. The language test changes the process's locale
 * variables and the peer link test moves a shared counter, so both act on state that outlives a
 * single call.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/net/net.h"

TEST(SystemInfoTest, OsVersionIsTheKernelRelease) {
    uint32_t major = 0;
    uint32_t minor = 0;
    ASSERT_TRUE(platform::GetOsVersion(&major, &minor));
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    // Searching backwards from position 0 can match only at the start, so the release has to begin
    // with "major.minor".
    EXPECT_EQ(
        std::string(names.release).rfind(std::to_string(major) + "." + std::to_string(minor), 0),
        0u);
}

TEST(SystemInfoTest, InterfaceLanguageFromTheLocaleVariables) {
    struct Case {
        const char* all;
        const char* lang;
        uint16_t expected;
    };
    // LC_ALL wins over LANG, so the second row gives French. The "dex_DE" row guards against
    // taking a three-letter language for German by its first two letters.
    const Case cases[] = {
        {nullptr, "de_DE.UTF-8", 0x0407},
        {"fr_FR", "de_DE.UTF-8", 0x040C},
        {nullptr, "C", platform::kLanguageEnglishUs},
        {nullptr, nullptr, platform::kLanguageEnglishUs},
        {nullptr, "ru", 0x0419},
        {nullptr, "dex_DE", platform::kLanguageEnglishUs},
    };
    unsetenv("LC_MESSAGES");
    for (const Case& c : cases) {
        if (c.all != nullptr)
            setenv("LC_ALL", c.all, 1);
        else
            unsetenv("LC_ALL");
        if (c.lang != nullptr)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(platform::GetUserDefaultUILanguage(), c.expected) << (c.lang ? c.lang : "-");
    }
    unsetenv("LC_ALL");
}

TEST(SystemInfoTest, SystemMessagesEndLikeTheSystemsAndFitTheBuffer) {
    char text[128];
    size_t n = platform::FormatSystemMessage(platform::kErrorModuleNotFound, text, sizeof(text));
    EXPECT_STREQ(text, "The specified module could not be found.\r\n");
    // 40 characters of text plus CR and LF; the terminator is not counted.
    EXPECT_EQ(n, 42u);
    n = platform::FormatSystemMessage(99999, text, sizeof(text));
    EXPECT_STREQ(text, "Error 99999.\r\n");
    char small[8];
    n = platform::FormatSystemMessage(platform::kErrorAccessDenied, small, sizeof(small));
    // Eight bytes hold seven characters and the terminator, and the result counts what was stored,
    // not the full message.
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(small, "Access ");
    // Quoted inside a line: the same text without its line end.
    n = platform::FormatSystemReason(platform::kErrorDiskFull, text, sizeof(text));
    EXPECT_STREQ(text, "There is not enough space on the disk.");
    EXPECT_EQ(n, 38u);
}

TEST(PeerLinkTest, InitialisationsNestAndAnExtraEndDoesNothing) {
    const int32_t before = platform::PeerLinkUsers();
    ASSERT_TRUE(platform::InitializePeerLink());
    ASSERT_TRUE(platform::InitializePeerLink());
    EXPECT_EQ(platform::PeerLinkUsers(), before + 2);
    platform::ShutdownPeerLink();
    platform::ShutdownPeerLink();
    EXPECT_EQ(platform::PeerLinkUsers(), before);
    // With no users before the test, this end has nothing left to close, and the count must stay
    // at 0 instead of reaching -1.
    platform::ShutdownPeerLink();
    EXPECT_EQ(platform::PeerLinkUsers(), 0);
}
