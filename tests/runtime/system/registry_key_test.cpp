/*
 * Writes, reads and deletes registry keys and values through RegistryKey, against a registry file
 * in a temporary folder. The fixture sets that file before a test and unsets it afterwards, so the
 * keys of one test do not reach the next. The last test adds a second process that writes to the
 * same file while this one reads.
 */
#include "runtime/system/registry_key.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.h"

using namespace runtime;

using platform::kHkeyCurrentUser;
using platform::kHkeyLocalMachine;

namespace {

class RegistryKeyTest : public testing::Test {
protected:
    void SetUp() override { platform::SetRegistryFile((folder_ / "registry").c_str()); }
    void TearDown() override { platform::SetRegistryFile(nullptr); }
    TempFolder folder_;
};

TEST_F(RegistryKeyTest, CreateSaysWhetherTheKeyIsNew) {
    RegistryKey key;
    EXPECT_FALSE(key.Open(kHkeyCurrentUser, "SOFTWARE\\Halvmark\\game"));
    EXPECT_TRUE(key.Create(kHkeyCurrentUser, "SOFTWARE\\Halvmark\\game"));
    EXPECT_EQ(key.created, 1u);
    // False here means that the key already existed, not that the call failed: the key is open,
    // and created tells the two cases apart.
    EXPECT_FALSE(key.Create(kHkeyCurrentUser, "SOFTWARE\\Halvmark\\game"));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(key.created, 0u);
    key.Close();
    EXPECT_FALSE(key.IsOpen());
    // Key names match without regard to case.
    EXPECT_TRUE(key.Open(kHkeyCurrentUser, "software\\halvmark\\GAME"));
}

TEST_F(RegistryKeyTest, StringsDwordsAndTheEmptyText) {
    RegistryKey key;
    key.Create(kHkeyLocalMachine, "SOFTWARE\\Halvmark\\game");
    key.WriteValue(WString::FromCString(u"/home/p/Saved Games"), "profile");
    key.WriteStringA("narrow \xE9", "narrow");
    key.WriteValue(WString(), "empty");
    key.WriteStringA(TextRef(), "emptyA");
    key.WriteDword(0x409, "Language");

    WString wide;
    ASSERT_TRUE(key.ReadString(wide, "profile"));
    EXPECT_TRUE(wide.Equals(u"/home/p/Saved Games"));
    String narrow;
    ASSERT_TRUE(key.ReadStringA(narrow, "narrow"));
    EXPECT_TRUE(narrow.Equals("narrow \xE9"));
    // The narrow text went in byte by byte: its wide form sign-extends.
    ASSERT_TRUE(key.ReadString(wide, "narrow"));
    // "narrow " fills indexes 0 to 6, so index 7 is the byte E9. As a signed char it is -23, which
    // widens to FFE9 instead of 00E9.
    EXPECT_EQ(wide[7], char16_t{0xFFE9});

    // An empty text is a zero-length value and reads back empty.
    uint32_t size = 99, type = 0;
    // The size starts at 99, so the 0 checked below must come from the query.
    ASSERT_EQ(platform::RegQueryValue(key.key, u"empty", &type, nullptr, &size),
              platform::kRegSuccess);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, platform::kRegSz);
    // Filled beforehand, so an empty result proves that the read replaced the old text.
    wide = WString::FromCString(u"x");
    ASSERT_TRUE(key.ReadString(wide, "empty"));
    EXPECT_TRUE(wide.IsEmpty());
    narrow = String::FromCString("x");
    ASSERT_TRUE(key.ReadStringA(narrow, "emptyA"));
    EXPECT_TRUE(narrow.IsEmpty());

    uint32_t language = 0;
    ASSERT_TRUE(key.ReadDword(language, "Language"));
    EXPECT_EQ(language, 0x409u);
    // A text value is not read as a number.
    EXPECT_FALSE(key.ReadDword(language, "profile"));
    EXPECT_FALSE(key.ReadString(wide, "missing"));

    // The default value has no name.
    key.WriteValue(WString::FromCString(u"default"), nullptr);
    ASSERT_TRUE(key.ReadString(wide, nullptr));
    EXPECT_TRUE(wide.Equals(u"default"));

    key.DeleteValue("profile");
    EXPECT_FALSE(key.ReadString(wide, "profile"));
    RegistryKey parent;
    parent.Open(kHkeyLocalMachine, "SOFTWARE\\Halvmark");
    // The key is deleted by its name below an open parent.
    parent.DeleteKey("game");
    EXPECT_FALSE(key.Open(kHkeyLocalMachine, "SOFTWARE\\Halvmark\\game"));
    // The parent made with the key stays.
    EXPECT_TRUE(parent.Open(kHkeyLocalMachine, "SOFTWARE\\Halvmark"));
}

// Another process changes the value's length between a reader's size query
// and its read: the reader still gets one of the whole values written.
TEST_F(RegistryKeyTest, ReadWhileAnotherWriterChangesTheLength) {
    RegistryKey key;
    key.Create(kHkeyCurrentUser, "Software\\Shared");
    const WString shortText = WString::FromCString(u"short");
    const WString longText =
        WString::FromCString(u"a much longer text than the short one, to change the size");
    // Gives the first read a whole value to find, even if the writer has not started yet.
    key.WriteValue(shortText.View(), "profile");

    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The child opens the key for itself and alternates the two texts, starting with the long
        // one at i = 0, so each write changes the length.
        RegistryKey other;
        other.Open(kHkeyCurrentUser, "Software\\Shared");
        for (int i = 0; i < 300; ++i)
            other.WriteValue((i % 2 ? shortText : longText).View(), "profile");
        // Leaves at once, without running the destructors and the rest of the test run that the
        // child inherited from its parent.
        _exit(0);
    }
    int reads = 0, wrong = 0, status = 0;
    // With WNOHANG the call returns 0 while the child still runs, so reading goes on for as long
    // as the writing does. The call that ends the loop also fills in the status.
    while (waitpid(writer, &status, WNOHANG) == 0) {
        WString text;
        ++reads;
        if (!key.ReadString(text, "profile") ||
            !(text.Equals(shortText.View()) || text.Equals(longText.View())))
            ++wrong;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without a single read, zero wrong ones would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
}

}  // namespace
