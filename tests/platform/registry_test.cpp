/*
 * Tests a registry kept in a text file: the calls' results, the text they write, and how hand
 * edits, failed writes and other processes affect it. The fixture points the registry at a file in
 * a temporary folder, so a test can write the store by hand, call the API and read the text back.
 * Because a change rewrites the whole file, several tests make an unrelated change just to see
 * what a rewrite keeps. The last test runs random calls against an in-memory model.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "support/temp_folder.h"

using namespace platform;

namespace {

// The store's path is process-wide, so SetUp and TearDown bracket each test: the path is reset
// before folder_ is destroyed and its files go.
class Registry : public testing::Test {
protected:
    // Only names the file; neither it nor its folders exist yet. A missing store reads as empty,
    // and the first change creates the folders and the file.
    void SetUp() override { SetRegistryFile((folder_ / "config/game/registry").c_str()); }
    void TearDown() override { SetRegistryFile(nullptr); }

    std::string StoreText() const { return folder_.Read("config/game/registry"); }

    TempFolder folder_;
};

// Reads a string value, or gives "?" when the value is absent, of another type or longer than the
// buffer. Tests should therefore not store "?" itself.
std::u16string ReadSz(RegistryHandle key, const char16_t* name) {
    char16_t buffer[256];
    uint32_t size = sizeof(buffer);
    uint32_t type = 0;
    if (RegQueryValue(key, name, &type, buffer, &size) != kRegSuccess || type != kRegSz)
        return u"?";
    // The size is in bytes and counts the terminator: "abc" takes 8 bytes, and 8 / 2 - 1 is 3. A
    // value of no bytes gives an empty string instead of going below zero.
    return std::u16string(buffer, size / 2 > 0 ? size / 2 - 1 : 0);
}

TEST_F(Registry, KeysAndValuesRoundTripThroughTheFile) {
    RegistryHandle key = 0;
    // Opening does not create a key, so this must fail before the create below.
    EXPECT_EQ(RegOpenKey(kHkeyLocalMachine, u"SOFTWARE\\Game", &key), kRegFileNotFound);
    bool created = false;
    ASSERT_EQ(RegCreateKey(kHkeyLocalMachine, u"SOFTWARE\\Game\\Shell", &key, &created),
              kRegSuccess);
    EXPECT_TRUE(created);
    const char16_t path[] = u"/opt/my editor/\"edit\"";
    // A null name means the key's default value, which the file writes as @. The size is in bytes
    // and includes the terminator.
    ASSERT_EQ(RegSetValue(key, nullptr, kRegSz, path, sizeof(path)), kRegSuccess);
    const uint32_t language = 0x409;
    ASSERT_EQ(RegSetValue(key, u"Language", kRegDword, &language, 4), kRegSuccess);
    const unsigned char blob[] = {1, 2, 0xFF};
    ASSERT_EQ(RegSetValue(key, u"blob", kRegBinary, blob, 3), kRegSuccess);
    RegCloseKey(key);

    // A parent that only exists through its child opens; names ignore case.
    ASSERT_EQ(RegOpenKey(kHkeyLocalMachine, u"software\\GAME", &key), kRegSuccess);
    RegistryHandle child = 0;
    ASSERT_EQ(RegOpenKey(key, u"shell", &child), kRegSuccess);
    // An empty name reaches the default value just as the null it was written with does.
    EXPECT_EQ(ReadSz(child, u""), path);
    uint32_t value = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValue(child, u"LANGUAGE", &type, &value, &size), kRegSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(value, 0x409u);
    unsigned char small[2];
    // The size goes in as the buffer's capacity and comes out as the length needed: 2 in, 3 out,
    // so a caller can retry with enough room.
    size = sizeof(small);
    EXPECT_EQ(RegQueryValue(child, u"blob", &type, small, &size), kRegMoreData);
    EXPECT_EQ(size, 3u);
    // The other root is separate.
    EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"SOFTWARE\\Game", &key), kRegFileNotFound);

    const std::string text = StoreText();
    // The file's exact text is checked because people edit it by hand: one section per key, quotes
    // and backslashes escaped in strings, a dword as eight hex digits, and other data as hex with
    // its type number.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Game\\Shell]\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("@=sz:\"/opt/my editor/\\\"edit\\\"\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Language\"=dword:00000409\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"blob\"=hex(3):01,02,ff\n"), std::string::npos) << text;
}

TEST_F(Registry, AHandWrittenStoreIsReadAndKeptByRewrites) {
    // Mixes lines the reader accepts with lines it passes over, using CRLF line ends, a root it
    // does not serve and a section that appears twice in different case.
    ASSERT_TRUE(folder_.Write("config/game/registry",
                              "; registered programs\r\n"
                              "[HKEY_CURRENT_USER\\Software\\Halvmark]\r\n"
                              "\"profile\"=sz:\"/home/p/Saved Games\"\r\n"
                              "# the folder command\r\n"
                              "\"compare\"=sz:\"/usr/bin/meld\" \"%1\" \"%2\"\r\n"
                              "\"broken\"=dword:xyz\r\n"
                              "\"Language\"=dword:0x409\r\n"
                              "\"wide\"=dword:100000409\r\n"
                              "\"widetype\"=hex(100000003):01\r\n"
                              "\"Editor\"=\"kate\"\r\n"
                              "[HKEY_CLASSES_ROOT\\ignored]\r\n"
                              "@=sz:\"never\"\r\n"
                              // The same key again, as added by hand below.
                              "[hkey_current_user\\SOFTWARE\\halvmark\\]\r\n"
                              "\"later\"=sz:\"added\"\r\n"
                              "\"profile\"=sz:\"not the first\"\r\n"));
    RegistryHandle key = 0;
    ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software\\Halvmark", &key), kRegSuccess);
    EXPECT_EQ(ReadSz(key, u"profile"), u"/home/p/Saved Games");
    // A command line of quoted parts comes as written.
    EXPECT_EQ(ReadSz(key, u"compare"), u"\"/usr/bin/meld\" \"%1\" \"%2\"");
    // This value stands only in the repeated section, so finding it shows that sections of the
    // same key are read as one.
    EXPECT_EQ(ReadSz(key, u"later"), u"added");
    // These lines look like values but do not parse: not hex digits, a 0x prefix, more than 32
    // bits in the number or in the type, and a string without sz:. They count as absent and are
    // not read as something close.
    for (const char16_t* unread : {u"broken", u"Language", u"wide", u"widetype", u"Editor"}) {
        uint32_t size = 0;
        EXPECT_EQ(RegQueryValue(key, unread, nullptr, nullptr, &size), kRegFileNotFound);
    }

    // A change rewrites the store; what no call reads stays, as written.
    const uint32_t one = 1;
    ASSERT_EQ(RegSetValue(key, u"new", kRegDword, &one, 4), kRegSuccess);
    const std::string text = StoreText();
    for (const char* line :
         {"; registered programs\n", "# the folder command\n", "\"broken\"=dword:xyz\n",
          "\"Language\"=dword:0x409\n", "\"wide\"=dword:100000409\n",
          "\"widetype\"=hex(100000003):01\n", "\"Editor\"=\"kate\"\n",
          "[HKEY_CLASSES_ROOT\\ignored]\n@=sz:\"never\"\n", "\"new\"=dword:00000001\n"}) {
        // The lines come back with plain line feeds, although the file was written with CRLF.
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_EQ(ReadSz(key, u"profile"), u"/home/p/Saved Games");
    EXPECT_EQ(ReadSz(key, u"compare"), u"\"/usr/bin/meld\" \"%1\" \"%2\"");
    EXPECT_EQ(ReadSz(key, u"later"), u"added");
    // The repeated value is shadowed by the first one but stays in the file, since a rewrite does
    // not drop what it did not change.
    EXPECT_NE(text.find("\"profile\"=sz:\"not the first\"\n"), std::string::npos) << text;
    EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"ignored", &key), kRegFileNotFound);
}

// Blanks a hand edit leaves around a line do not move its values to the
// key before it.
TEST_F(Registry, BlanksAroundHandWrittenLinesAreSkipped) {
    ASSERT_TRUE(folder_.Write("config/game/registry",
                              "[HKEY_CURRENT_USER\\Before]\n"
                              "\"x\"=dword:00000001\n"
                              "[HKEY_CURRENT_USER\\Editor] \t\r\n"
                              "  @=sz:\"/usr/bin/gedit\" \n"
                              "\t\"x\"=dword:00000002\t\n"
                              "  ; indented comment\n"));
    // The first pass reads the text as typed and the second reads it after the rewrites that the
    // first one caused.
    for (int pass = 0; pass < 2; ++pass) {
        RegistryHandle key = 0;
        ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Editor", &key), kRegSuccess) << pass;
        EXPECT_EQ(ReadSz(key, nullptr), u"/usr/bin/gedit") << pass;
        uint32_t x = 0, size = 4;
        EXPECT_EQ(RegQueryValue(key, u"x", nullptr, &x, &size), kRegSuccess) << pass;
        EXPECT_EQ(x, 2u) << pass;
        RegCloseKey(key);
        ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Before", &key), kRegSuccess) << pass;
        // "Before" has no default value. If the blanks after the next header hid that section, its
        // @ line would land here.
        EXPECT_EQ(ReadSz(key, nullptr), u"?") << pass;
        EXPECT_EQ(RegQueryValue(key, u"x", nullptr, &x, &size), kRegSuccess) << pass;
        EXPECT_EQ(x, 1u) << pass;
        // A change rewrites the store; the next pass reads the rewrite.
        ASSERT_EQ(RegSetValue(key, u"y", kRegDword, &x, 4), kRegSuccess);
        RegCloseKey(key);
    }
    // The leading blanks of the comment are kept too, so a rewrite does not tidy lines it has no
    // reason to touch.
    EXPECT_NE(StoreText().find("\n  ; indented comment\n"), std::string::npos) << StoreText();
}

// An editor may save the store with a UTF-8 byte-order mark: it is no part
// of the first line, whether that line opens a section or is a comment.
TEST_F(Registry, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    // The mark is followed in turn by the section itself, by a comment and by an empty line.
    for (const char* first : {"", "; registered programs\r\n", "\r\n"}) {
        ASSERT_TRUE(
            folder_.Write("config/game/registry", std::string("\xEF\xBB\xBF") + first +
                                                      "[HKEY_CURRENT_USER\\Software\\Halvmark]\r\n"
                                                      "\"profile\"=sz:\"/home/p\"\r\n"));
        // The first pass reads the file with the mark and the second reads the rewritten file
        // without it.
        for (int pass = 0; pass < 2; ++pass) {
            RegistryHandle key = 0;
            ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software\\Halvmark", &key), kRegSuccess)
                << first << pass;
            EXPECT_EQ(ReadSz(key, u"profile"), u"/home/p") << first << pass;
            // A change rewrites the store; the next pass reads the rewrite.
            const uint32_t one = 1;
            ASSERT_EQ(RegSetValue(key, u"new", kRegDword, &one, 4), kRegSuccess);
            RegCloseKey(key);
        }
        const std::string text = StoreText();
        EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos) << text;
        // The first and last match are the same, so the header occurs once. A mark taken as part
        // of the header would have made the key look absent and added a second section.
        EXPECT_EQ(text.find("[HKEY_CURRENT_USER\\Software\\Halvmark]"),
                  text.rfind("[HKEY_CURRENT_USER\\Software\\Halvmark]"))
            << text;
        if (first[0] == ';') {
            EXPECT_NE(text.find("; registered programs\n"), std::string::npos) << text;
        }
    }
}

// A store that is there but cannot be read is never taken for an empty one:
// no call reads it, and no change is written over it.
TEST_F(Registry, AStoreThatCannotBeReadIsLeftAlone) {
    ASSERT_TRUE(folder_.MakeFolder("config/game"));
    // A symbolic link serves as the store, so the path exists and can be opened while reading from
    // it fails.
    const std::string store = folder_ / "config/game/registry";
    // Reading the process's memory at address 0 fails, for every user.
    ASSERT_EQ(symlink("/proc/self/mem", store.c_str()), 0);
    RegistryHandle key = 0;
    // Access denied, not file not found: a caller must be able to tell an unreadable store from an
    // empty one, or it would go on to replace the user's data.
    EXPECT_EQ(RegCreateKey(kHkeyCurrentUser, u"Software\\Game", &key, nullptr), kRegAccessDenied);
    // Four bytes are one letter and the terminator in UTF-16.
    EXPECT_EQ(RegSetValue(kHkeyCurrentUser, u"v", kRegSz, u"x", 4), kRegAccessDenied);
    EXPECT_EQ(RegDeleteValue(kHkeyCurrentUser, u"v"), kRegAccessDenied);
    EXPECT_EQ(RegDeleteKey(kHkeyCurrentUser, u"Software"), kRegAccessDenied);
    EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software", &key), kRegAccessDenied);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValue(kHkeyCurrentUser, u"v", nullptr, nullptr, &size), kRegAccessDenied);
    // A rewrite that renamed a new file into place would have replaced the link, so the link must
    // still be there with its old target.
    char target[64] = {};
    ASSERT_GT(readlink(store.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/proc/self/mem");
}

// Neither XDG_CONFIG_HOME nor HOME names a folder: there is no store, so
// reads find nothing and changes fail; nothing is written at the file
// system's root ("/.config") or beside the working folder.
TEST(RegistryWithoutHome, ThereIsNoStoreAndChangesFail) {
    // Uses a plain TEST because the fixture would name a store file, and the point here is that
    // none can be found.
    TempFolder work;
    // The environment and working folder are changed in a child, so the rest of the test program
    // keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        // Each step runs only if the ones before it held, and the result travels to the parent as
        // the exit code, since a failed expectation in the child would not reach it.
        bool ok = chdir(work.path().c_str()) == 0;
        RegistryHandle key = 0;
        // A read without a store reports not found, like an empty registry, while the changes
        // below report a write fault because they cannot be kept.
        ok = ok && RegOpenKey(kHkeyCurrentUser, u"Software", &key) == kRegFileNotFound;
        ok = ok &&
             RegCreateKey(kHkeyCurrentUser, u"Software\\Game", &key, nullptr) == kRegWriteFault;
        ok = ok && RegSetValue(kHkeyCurrentUser, u"v", kRegDword, "\1\0\0\0", 4) == kRegWriteFault;
        // _exit leaves at once, without running the destructor of the child's copy of the folder,
        // which the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access("/.config/game/registry", F_OK), 0);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// Changes of two processes at once each keep the other's.
TEST_F(Registry, ChangesOfTwoProcessesAreAllKept) {
    RegistryHandle key = 0;
    // The key is made before the fork, so both children hold the handle and race only on the
    // values.
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"Both", &key, nullptr), kRegSuccess);
    constexpr int kValues = 20;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            bool ok = true;
            for (uint32_t i = 0; i < kValues; ++i) {
                // Child c writes names of its own, from p0_a to p0_t or from p1_a to p1_t. No name
                // is shared, so a value that is gone was lost to the other process's rewrite.
                const std::u16string name = u"p" + std::u16string(1, u'0' + c) + u"_" +
                                            std::u16string(1, static_cast<char16_t>(u'a' + i));
                // The call stands before "&& ok", so the remaining values are still written after
                // one has failed.
                ok = RegSetValue(key, name.c_str(), kRegDword, &i, 4) == kRegSuccess && ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    // Both children must have ended before the values are counted.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < kValues; ++i) {
            const std::u16string name = u"p" + std::u16string(1, u'0' + c) + u"_" +
                                        std::u16string(1, static_cast<char16_t>(u'a' + i));
            // 99 is outside the 0 to 19 that were written, so a read that stores nothing cannot
            // pass as a match.
            uint32_t value = 99, size = 4;
            EXPECT_EQ(RegQueryValue(key, name.c_str(), nullptr, &value, &size), kRegSuccess);
            EXPECT_EQ(value, i);
        }
    }
}

TEST_F(Registry, StringsUtf8CannotCarrySurviveARewrite) {
    // String values written in the hex form whose units have no UTF-8 form
    // of their own: a lone high and a lone low surrogate, and the raw-byte
    // units of 0xC3 0xA9, which as bytes would read back as one letter.
    ASSERT_TRUE(folder_.Write("config/game/registry",
                              "[HKEY_CURRENT_USER\\Text]\n"
                              "\"high\"=hex(1):00,d8,41,00,00,00\n"
                              "\"low\"=hex(1):41,00,00,dc,00,00\n"
                              "\"raw\"=hex(1):c3,ff,a9,ff,00,00\n"));
    // The expected bytes are UTF-16 units with the low byte first: 00 d8 is 0xD800, 41 00 is "A"
    // and 00 00 is the terminator. The lengths are given because the data contains zero bytes.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"high", std::string("\x00\xd8\x41\x00\x00\x00", 6)},
        {"low", std::string("\x41\x00\x00\xdc\x00\x00", 6)},
        {"raw", std::string("\xc3\xff\xa9\xff\x00\x00", 6)},
    };
    RegistryHandle key = 0;
    ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Text", &key), kRegSuccess);
    // Any change writes the whole store back.
    const uint32_t one = 1;
    ASSERT_EQ(RegSetValue(key, u"other", kRegDword, &one, 4), kRegSuccess);
    for (const auto& c : cases) {
        char buffer[16];
        uint32_t size = sizeof(buffer);
        uint32_t type = 0;
        // Read after the rewrite, so these values have gone through parsing, writing and parsing
        // again.
        ASSERT_EQ(RegQueryValue(key, Wide(c.name).c_str(), &type, buffer, &size), kRegSuccess)
            << c.name;
        EXPECT_EQ(type, kRegSz) << c.name;
        // Compares the raw bytes with their length, as a text comparison would stop at a zero
        // byte.
        EXPECT_EQ(std::string(buffer, size), c.bytes) << c.name;
    }
    RegCloseKey(key);
}

// Every key and value name that is taken is found again under that name;
// a name the file cannot carry is refused and the store is left as it was.
TEST_F(Registry, NamesTheFileCannotCarryAreRefused) {
    RegistryHandle key = 0;
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"Keep", &key, nullptr), kRegSuccess);
    const uint32_t one = 1;
    ASSERT_EQ(RegSetValue(key, u"v", kRegDword, &one, 4), kRegSuccess);
    // Key names and value names are judged apart: a line break is accepted in a value name but not
    // in a key name. Units that would not come back unchanged from UTF-8 are refused in both.
    const struct {
        std::u16string name;
        bool keyName;    // taken as a key name
        bool valueName;  // taken as a value name
    } cases[] = {
        {u" a \"b\" = [c] d\te\r; \u00e9 \U0001F600 ", true, true},
        {u"line\nbreak", false, true},
        {std::u16string(1, u'\xD800') + u"x", false, false},  // lone surrogates
        {u"x" + std::u16string(1, u'\xDC00'), false, false},
        {u"a\xFFC3\xFFA9", false, false},  // raw-byte units that spell a UTF-8 letter
    };
    for (const auto& c : cases) {
        const std::string before = StoreText();
        // The name becomes one component below "Keep". None of the cases holds a slash or
        // backslash, which would split it into several keys.
        const std::u16string path = u"Keep\\" + c.name;
        RegistryHandle made = 0;
        if (c.keyName) {
            ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, path.c_str(), &made, nullptr), kRegSuccess);
            RegCloseKey(made);
            // Creating is not enough: the key must also be found again by the same spelling in
            // what was written to the file.
            EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, path.c_str(), &made), kRegSuccess);
            RegCloseKey(made);
        } else {
            EXPECT_EQ(RegCreateKey(kHkeyCurrentUser, path.c_str(), &made, nullptr),
                      kRegInvalidParameter);
            // The whole text is compared, so a refused name may not leave even a parent section or
            // a changed line behind.
            EXPECT_EQ(StoreText(), before);
        }
        const uint32_t value = 7;
        uint32_t read = 0, size = 4;
        if (c.valueName) {
            ASSERT_EQ(RegSetValue(key, c.name.c_str(), kRegDword, &value, 4), kRegSuccess);
            EXPECT_EQ(RegQueryValue(key, c.name.c_str(), nullptr, &read, &size), kRegSuccess);
            EXPECT_EQ(read, value);
        } else {
            // Taken again here because a case may have changed the store with its key name before
            // its value name is tried.
            const std::string beforeValue = StoreText();
            EXPECT_EQ(RegSetValue(key, c.name.c_str(), kRegDword, &value, 4), kRegInvalidParameter);
            EXPECT_EQ(StoreText(), beforeValue);
        }
    }
    // The value written at the start must have survived all the accepted and refused names.
    uint32_t read = 0, size = 4;
    EXPECT_EQ(RegQueryValue(key, u"v", nullptr, &read, &size), kRegSuccess);
    EXPECT_EQ(read, 1u);
    RegCloseKey(key);
}

TEST_F(Registry, DeletingKeysAndValues) {
    RegistryHandle key = 0;
    // One call makes the whole chain A, A\B and A\B\C, and the parents matter for the deletes
    // below.
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"A\\B\\C", &key, nullptr), kRegSuccess);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"A", &key, nullptr), kRegSuccess);
    const uint32_t one = 1;
    RegSetValue(key, u"x", kRegDword, &one, 4);
    // A key with subkeys stays.
    EXPECT_EQ(RegDeleteKey(key, u"B"), kRegAccessDenied);
    // The parents made with a key stay when it goes, named as they were made.
    EXPECT_EQ(RegDeleteKey(key, u"b\\c"), kRegSuccess);
    // B existed only as part of C's path until now. It gets a section of its own, spelt "B" as it
    // was created and not "b" as in the delete.
    EXPECT_NE(StoreText().find("[HKEY_CURRENT_USER\\A\\B]\n"), std::string::npos) << StoreText();
    EXPECT_EQ(RegDeleteKey(key, u"B"), kRegSuccess);
    // The second delete shows that the first one removed the key, and that a missing key has its
    // own error, apart from one that still has subkeys.
    EXPECT_EQ(RegDeleteKey(key, u"B"), kRegFileNotFound);
    EXPECT_EQ(RegDeleteValue(key, u"x"), kRegSuccess);
    EXPECT_EQ(RegDeleteValue(key, u"x"), kRegFileNotFound);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
    // A closed handle is no longer valid, so a second close and the read below fail instead of
    // reaching another key.
    EXPECT_EQ(RegCloseKey(key), kRegInvalidHandle);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValue(key, u"x", nullptr, nullptr, &size), kRegInvalidHandle);
}

// A value a hand edit gives twice (again in its section, or in the key's
// section repeated) reads as its first, and a delete takes every one.
TEST_F(Registry, ADeletedValueGivenTwiceStaysDeleted) {
    // The value stands three times: twice in one section under names that differ in case, and once
    // more in a repeated section after an unrelated key.
    ASSERT_TRUE(folder_.Write("config/game/registry",
                              "[HKEY_CURRENT_USER\\Twice]\n"
                              "\"x\"=dword:00000001\n"
                              "\"X\"=dword:00000002\n"
                              "[HKEY_CURRENT_USER\\Other]\n"
                              "[HKEY_CURRENT_USER\\twice]\n"
                              "\"x\"=dword:00000003\n"));
    RegistryHandle key = 0;
    ASSERT_EQ(RegOpenKey(kHkeyCurrentUser, u"Twice", &key), kRegSuccess);
    uint32_t x = 0, size = 4;
    ASSERT_EQ(RegQueryValue(key, u"x", nullptr, &x, &size), kRegSuccess);
    EXPECT_EQ(x, 1u);
    // Removing only the first line would bring the 2 to light, and then the 3. The read after this
    // must find nothing.
    EXPECT_EQ(RegDeleteValue(key, u"x"), kRegSuccess);
    EXPECT_EQ(RegQueryValue(key, u"x", nullptr, &x, &size), kRegFileNotFound);
    EXPECT_EQ(RegDeleteValue(key, u"x"), kRegFileNotFound);
    RegCloseKey(key);
}

TEST_F(Registry, FailedWriteLeavesTheOldStore) {
    RegistryHandle key = 0;
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"Keep", &key, nullptr), kRegSuccess);
    // The text from before the failing call is kept, so the comparison covers the whole file and
    // not just the one key.
    const std::string before = StoreText();
    // The disk fills after a few bytes of the rewrite.
    SetWriteFaultAfter(4);
    const uint32_t one = 1;
    // The failure has to reach the caller, who would otherwise believe the value was stored.
    EXPECT_EQ(RegSetValue(key, u"v", kRegDword, &one, 4), kRegWriteFault);
    // Turns the fault off again before anything else writes, since it is not tied to this one
    // call.
    SetWriteFaultAfter(-1);
    EXPECT_EQ(StoreText(), before);
    // Nothing but the store and its lock file is left in the folder.
    const std::set<std::string> expected = {"registry", "registry.lock"};
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "config/game"))
        names.insert(entry.path().filename().string());
    // A leftover temporary file would show up as a third name.
    EXPECT_EQ(names, expected);
}

// A rewrite keeps the mode the store was given; a new store is the user's
// alone.
TEST_F(Registry, ARewriteKeepsTheStoresMode) {
    RegistryHandle key = 0;
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"Mode", &key, nullptr), kRegSuccess);
    const std::string store = folder_ / "config/game/registry";
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so they can be compared
    // with 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Group read is added after creation, so a rewrite that made a fresh file with the default
    // mode would lose it.
    ASSERT_EQ(chmod(store.c_str(), 0640), 0);
    const uint32_t one = 1;
    ASSERT_EQ(RegSetValue(key, u"v", kRegDword, &one, 4), kRegSuccess);
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The temporary of a rewrite has a name of its own, made anew: what stands
// at a fixed name beside the store (here a link to someone else's file)
// is neither written through nor taken for the store.
TEST_F(Registry, NamesBesideTheStoreAreNotTakenAsItsTemporary) {
    RegistryHandle key = 0;
    ASSERT_EQ(RegCreateKey(kHkeyCurrentUser, u"Beside", &key, nullptr), kRegSuccess);
    ASSERT_TRUE(folder_.Write("victim", "untouched"));
    const std::string victim = folder_ / "victim";
    // A name built from the process id can be predicted, so the link can be put there before the
    // rewrite.
    const std::string fixed = folder_ / ("config/game/registry.tmp" + std::to_string(getpid()));
    ASSERT_EQ(symlink(victim.c_str(), fixed.c_str()), 0);
    const uint32_t one = 1;
    EXPECT_EQ(RegSetValue(key, u"v", kRegDword, &one, 4), kRegSuccess);
    EXPECT_NE(StoreText().find("\"v\"=dword:00000001"), std::string::npos);
    // A rewrite that opened the fixed name would have followed the link and replaced this text.
    EXPECT_EQ(folder_.Read("victim"), "untouched");
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a regular file even if
    // the link had become the store.
    ASSERT_EQ(lstat((folder_ / "config/game/registry").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The hook is a function pointer, so its lambda cannot capture a local list and reaches this
// static one instead. It outlives a test, so a test clears it before use.
std::vector<std::string>& RegistryMessages() {
    static std::vector<std::string> messages;
    return messages;
}

// What is wrong with the store is said with its path, once however many
// calls read it, and again once it has changed.
TEST_F(Registry, AStoreItCannotUseIsSaidOnceWithItsPath) {
    RegistryMessages().clear();
    const RegistryMessageHook previous =
        SetRegistryMessageHook([](const char* text) { RegistryMessages().push_back(text); });
    const std::string store = folder_ / "config/game/registry";
    RegistryHandle key = 0;

    // A folder in the store's place exists but cannot be read as a file.
    ASSERT_TRUE(folder_.MakeFolder("config/game/registry"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software", &key), kRegAccessDenied);
    // Three failed opens give one message, so a program that polls the registry does not flood its
    // log.
    ASSERT_EQ(RegistryMessages().size(), 1u);
    EXPECT_EQ(RegistryMessages()[0], "registry: cannot read \"" + store + "\": Access is denied.");

    // The folder has to go before a file can be written under the same name.
    std::filesystem::remove(store);
    ASSERT_TRUE(folder_.Write("config/game/registry",
                              "; fine\n[HKEY_CURRENT_USER\\Software]\n\x7f\x45LF\x02\x01\n"
                              "\"ok\"=dword:00000001\ngarbage\n"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software", &key), kRegSuccess);
    // The count covers both states of the store: one message for the folder and one for the three
    // opens of this file.
    ASSERT_EQ(RegistryMessages().size(), 2u);
    EXPECT_EQ(RegistryMessages()[1],
              "registry: \"" + store +
                  "\": 2 lines of no section, value or comment skipped (the first: line 3)");
    uint32_t value = 0, size = 4;
    // A bad line does not end its section, so the value after it still belongs to the key.
    EXPECT_EQ(RegQueryValue(key, u"ok", nullptr, &value, &size), kRegSuccess);

    // A clean store says nothing; the same fault coming back is said again.
    ASSERT_TRUE(folder_.Write("config/game/registry", "[HKEY_CURRENT_USER\\Software]\n"));
    EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software", &key), kRegSuccess);
    std::filesystem::remove(store);
    ASSERT_TRUE(folder_.MakeFolder("config/game/registry"));
    EXPECT_EQ(RegOpenKey(kHkeyCurrentUser, u"Software", &key), kRegAccessDenied);
    // Only the folder's return adds a message to the earlier two; the open of the store without
    // faults adds none.
    EXPECT_EQ(RegistryMessages().size(), 3u);
    // The hook is process-wide, so the earlier one is put back for the tests that follow.
    SetRegistryMessageHook(previous);
}

// Random creations, opens, value writes, reads, deletes of values and keys
// through handles and both roots, with names spelt in any case and paths
// with "/" or "\" (doubled or trailing), against a model keyed by the
// lower-case, "\"-separated path.
TEST_F(Registry, AgreesWithAModelOfKeysAndValues) {
    struct Stored {
        uint32_t type;
        std::string bytes;
    };
    using KeyName = std::pair<RegistryHandle, std::u16string>;
    // A key has an entry here only if it has a section of its own. A key that exists just as part
    // of a deeper path has none, and exists() finds it by prefix.
    std::map<KeyName, std::map<std::u16string, Stored>> model;  // keys with a section
    // Only the letters A to Z are folded, which is enough for the names used here.
    const auto fold = [](std::u16string text) {
        for (char16_t& c : text)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        return text;
    };
    const auto exists = [&](RegistryHandle root, const std::u16string& path) {
        // The empty path is the root itself, which exists without an entry.
        if (path.empty()) return true;
        for (const auto& [key, values] : model) {
            if (key.first != root || key.second.size() < path.size()) continue;
            // The prefix must end at a separator or at the end of the name. An entry "alpha\beta"
            // makes "alpha" exist, while "alphabet" would not.
            if (key.second.compare(0, path.size(), path) == 0 &&
                (key.second.size() == path.size() || key.second[path.size()] == u'\\'))
                return true;
        }
        return false;
    };
    // Like exists(), but only for entries strictly deeper than the path, which are what stops a
    // key from being deleted.
    const auto below = [&](RegistryHandle root, const std::u16string& path) {
        for (const auto& [key, values] : model) {
            if (key.first == root && key.second.size() > path.size() &&
                key.second.compare(0, path.size(), path) == 0 && key.second[path.size()] == u'\\')
                return true;
        }
        return false;
    };

    // A fixed seed gives the same calls in each run, so a failing step can be reproduced.
    std::mt19937 random(11);
    const char16_t* const components[] = {u"alpha", u"Beta", u"gamma d"};
    const char16_t* const valueNames[] = {u"", u"v", u"Vx", u"a b"};
    // Flips the case of about half the letters, so nearly every call spells its names differently
    // from the one that created them.
    const auto spell = [&](const char16_t* text) {
        std::u16string out(text);
        for (char16_t& c : out) {
            if (c >= u'a' && c <= u'z' && random() % 2)
                c = static_cast<char16_t>(c - 32);
            else if (c >= u'A' && c <= u'Z' && random() % 2)
                c = static_cast<char16_t>(c + 32);
        }
        return out;
    };
    // A relative path of 1 to 3 components: its spelling and its model form.
    const auto path = [&](std::u16string* model_path) {
        std::u16string written;
        model_path->clear();
        const int depth = 1 + static_cast<int>(random() % 3);
        for (int d = 0; d < depth; ++d) {
            const char16_t* c = components[random() % 3];
            if (d > 0) {
                // The spelling and the model part ways here: "aLpha/\BETA/" in the call is
                // "alpha\beta" in the model, which keeps one backslash between components and none
                // at the end.
                written += random() % 2 ? u"/" : u"\\";
                if (random() % 8 == 0) written += u"\\";
                *model_path += u"\\";
            }
            written += spell(c);
            *model_path += fold(c);
        }
        if (random() % 8 == 0) written += u"/";
        return written;
    };
    // Joins a parent's path and a relative one without a stray separator when either is empty, as
    // the path of a root is.
    const auto join = [](const std::u16string& a, const std::u16string& b) {
        return a.empty() ? b : b.empty() ? a : a + u"\\" + b;
    };

    // A handle together with the place the model gives it. The path is folded and counts from the
    // root, so it can be looked up in the model directly.
    struct Open {
        RegistryHandle handle;
        RegistryHandle root;
        std::u16string path;
    };
    // Handles stay in this list after their key is deleted, so later steps also use handles whose
    // key is gone.
    std::vector<Open> handles;
    // A parent: a root or an open handle.
    const auto parent = [&]() -> Open {
        // Picks a root about one time in three, and whenever no handle is open, since the random
        // index below needs a list that is not empty.
        if (handles.empty() || random() % 3 == 0) {
            const RegistryHandle root = random() % 2 ? kHkeyCurrentUser : kHkeyLocalMachine;
            return Open{root, root, u""};
        }
        return handles[random() % handles.size()];
    };

    for (int step = 0; step < 1000; ++step) {
        // Adds the step number to a failure message, which would otherwise not tell the 1000
        // rounds apart.
        SCOPED_TRACE(step);
        // Cases 0 and 1 share a branch, which makes creating and opening twice as likely as the
        // other actions. A draw of 6 changes nothing and goes straight to the check after the
        // switch.
        switch (random() % 7) {
            case 0:
            case 1: {  // create or open
                const Open at = parent();
                std::u16string relative;
                const std::u16string written = path(&relative);
                const std::u16string full = join(at.path, relative);
                // Asked before the call, because afterwards the key exists either way and
                // "created" could not be judged.
                const bool was = exists(at.root, full);
                RegistryHandle key = 0;
                if (random() % 2) {
                    bool created = false;
                    ASSERT_EQ(RegCreateKey(at.handle, written.c_str(), &key, &created),
                              kRegSuccess);
                    EXPECT_EQ(created, !was);
                    // The bare index inserts an empty section. A key that already exists through a
                    // child gets none here, as creating it again changes nothing.
                    if (!was) model[{at.root, full}];
                } else {
                    ASSERT_EQ(RegOpenKey(at.handle, written.c_str(), &key),
                              was ? kRegSuccess : kRegFileNotFound);
                    // The open failed, so there is no handle to keep or close.
                    if (!was) break;
                }
                // At most six handles stay open. Beyond that the new one is closed at once, so
                // that none is left over at the end.
                if (handles.size() < 6) {
                    handles.push_back(Open{key, at.root, full});
                } else {
                    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
                }
                break;
            }
            case 2: {  // close
                if (handles.empty()) break;
                const size_t i = random() % handles.size();
                EXPECT_EQ(RegCloseKey(handles[i].handle), kRegSuccess);
                handles.erase(handles.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
            case 3: {  // set
                const Open at = parent();
                const char16_t* name = valueNames[random() % 4];
                Stored value;
                const uint32_t kind = random() % 3;
                if (kind == 0) {
                    value.type = kRegDword;
                    const uint32_t word = random();
                    value.bytes.assign(reinterpret_cast<const char*>(&word), 4);
                } else if (kind == 1) {
                    value.type = kRegBinary;
                    // Gives 0 to 5 random bytes, so empty values and bytes that are not text are
                    // covered too.
                    for (uint32_t n = random() % 6; n > 0; --n)
                        value.bytes.push_back(static_cast<char>(random()));
                } else {
                    value.type = kRegSz;
                    std::u16string text = spell(components[random() % 3]);
                    // The terminator is part of a stored string, so it has to be in the bytes that
                    // are compared later.
                    text.push_back(0);
                    value.bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
                }
                const std::u16string spelt = spell(name);
                // The key behind an open handle may have been deleted. Writing through such a
                // handle must fail and not bring the key back.
                const bool can = exists(at.root, at.path);
                ASSERT_EQ(RegSetValue(at.handle, spelt.c_str(), value.type, value.bytes.data(),
                                      static_cast<uint32_t>(value.bytes.size())),
                          can ? kRegSuccess : kRegFileNotFound);
                // Indexing also creates the section when the key existed only through a child,
                // just as storing a value gives the key a section in the file.
                if (can) model[{at.root, at.path}][fold(name)] = value;
                break;
            }
            case 4: {  // delete a value
                const Open at = parent();
                const char16_t* name = valueNames[random() % 4];
                const auto key = model.find({at.root, at.path});
                // The key may have no entry at all, because it was deleted or exists only through
                // a child. Neither has values, so the delete must report not found.
                const bool there = key != model.end() && key->second.count(fold(name)) != 0;
                ASSERT_EQ(RegDeleteValue(at.handle, spell(name).c_str()),
                          there ? kRegSuccess : kRegFileNotFound);
                // Only the value goes. The section stays in the model even when it is empty,
                // because the key still exists.
                if (there) key->second.erase(fold(name));
                break;
            }
            case 5: {  // delete a key
                const Open at = parent();
                std::u16string relative;
                const std::u16string written = path(&relative);
                const std::u16string full = join(at.path, relative);
                int32_t expected = kRegSuccess;
                // A missing key is checked first, and then one with subkeys, because each has its
                // own error code.
                if (!exists(at.root, full)) {
                    expected = kRegFileNotFound;
                } else if (below(at.root, full)) {
                    expected = kRegAccessDenied;
                }
                ASSERT_EQ(RegDeleteKey(at.handle, written.c_str()), expected);
                // A refused delete must leave the store as it was, so the model is not touched
                // either.
                if (expected != kRegSuccess) break;
                model.erase({at.root, full});
                const size_t slash = full.rfind(u'\\');
                // The parent may have existed only through the deleted key and must stay, so it
                // gets an empty section. This has to follow the erase, or exists() would still
                // find the deleted key. The parent's own parents are then kept by its entry, and a
                // path of one component has only the root above it.
                if (slash != std::u16string::npos && !exists(at.root, full.substr(0, slash)))
                    model[{at.root, full.substr(0, slash)}];
                break;
            }
            default:
                break;
        }
        // Every value of the model reads back, and names it lacks do not.
        const Open at = parent();
        // Looked up after the step, from a parent drawn anew, so the check also covers keys the
        // step did not touch.
        const auto key = model.find({at.root, at.path});
        for (const char16_t* name : valueNames) {
            // The longest value is "gamma d" with its terminator, 16 bytes, so a full buffer
            // cannot be the reason for a failed read.
            char buffer[64];
            uint32_t size = sizeof(buffer);
            uint32_t type = 0;
            const int32_t got = RegQueryValue(at.handle, spell(name).c_str(), &type, buffer, &size);
            const bool there = key != model.end() && key->second.count(fold(name)) != 0;
            // This also covers a handle whose key is gone: reading through it reports not found,
            // not an invalid handle.
            ASSERT_EQ(got, there ? kRegSuccess : kRegFileNotFound);
            if (!there) continue;
            const Stored& want = key->second.at(fold(name));
            EXPECT_EQ(type, want.type);
            EXPECT_EQ(std::string(buffer, size), want.bytes);
        }
    }
    // Closing must succeed for the handles of deleted keys too, as a handle stays valid until it
    // is closed.
    for (const Open& open : handles) EXPECT_EQ(RegCloseKey(open.handle), kRegSuccess);
}

}  // namespace
