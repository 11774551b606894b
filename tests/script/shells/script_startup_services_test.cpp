/*
 * Checks start-up from the outside in: settings text is parsed into a SetupRecord, table files are
 * walked entry by entry, unreadable files are reported in the log, and a restart builds the script
 * shell again. The parsing tests hand text straight to ReadSetupText, while the file tests go
 * through the function table that ScriptStartupServices returns. Tests of logging share one
 * recorder across their cases and clear it before each read, so a line found there belongs to that
 * case. The restart test works on process-wide state and puts the previous services back at its
 * end.
 */
#include "script/shells/script_startup_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/module_table.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "script/shells/script_shell2.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/vm/native_function.h"
#include "script/vm/script_object_class.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/app_state.h"
#include "shell/app/setup_record.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;
using namespace script;

// One read covers a row before the first section, two sections and a row with an unknown name. The
// unknown row must not stop the read, because the Sound and RandBase rows after it are still
// expected in the record.
TEST(StartupSettingsTest, SettingsTextGivesLocaleSwitchesAndSeed) {
    SetupRecord record;
    ReadSetupText(String::FromCString("Locale = \"german\"\r\n"
                                      "[performance]\r\n"
                                      "  Perfdata:  1\r\n"
                                      "  Bloom:  0\r\n"
                                      "  Unknown:  1\r\n"
                                      "  Sound:  dsound\r\n"
                                      "[builder]\r\n"
                                      "  RandBase:  12\r\n"
                                      "  Enabled:  1\r\n"),
                  &record);
    EXPECT_TRUE(record.locale.Equals(TextRef("german")));
    EXPECT_EQ(record.performance[kSwitchPerfdata], 1);
    EXPECT_EQ(record.performance[kSwitchBloom], 0);
    EXPECT_EQ(record.performance[kSwitchShadows], 1);  // default kept
    // The single row "Sound: dsound" sets two switches, the general one and the one for that
    // output.
    EXPECT_EQ(record.performance[kSwitchSound], 1);
    EXPECT_EQ(record.performance[kSwitchDsound], 1);
    EXPECT_EQ(record.randBase, 12);
    // A read turns the builder switch off again and keeps the random seed.
    EXPECT_EQ(record.builderEnabled, 0);

    // Empty text leaves the record at its defaults. Perfdata is 0 here, which is why a 1 elsewhere
    // in these tests proves that the row was really read.
    SetupRecord empty;
    ReadSetupText(String(), &empty);
    EXPECT_EQ(empty.randBase, kRandBaseFromClock);
    EXPECT_EQ(empty.performance[kSwitchPerfdata], 0);
}

TEST(StartupSettingsTest, ASyntaxErrorIsLoggedWithItsLine) {
    // What stands before the error is taken; the rest keeps the defaults.
    // The line is the table compiler's for the same text.
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"[performance]\r\n  Perfdata:  1\r\n[display\r\n  Antialiasing:  4\r\n",
         "setup: line 3: Misssing ]"},
        {"[performance]\r\n  Perfdata:  1\r\n  Bloom:  \"off\r\n", "setup: line 3: Unterminated"},
        {"[performance]\r\n  Perfdata:  1\r\n\r\n/* open\r\n", "setup: line 4: Unterminated"},
        {"[performance]\r\n  Perfdata:  1\r\n  Bloom:  0 =\r\n", "setup: line 3: syntax error"},
    };
    test_support::LogRecorder log;
    for (const auto& c : cases) {
        log.lines.clear();
        SetupRecord record;
        // A well-formed section is added behind each error. RandBase keeping its default then
        // shows that reading stops at the error for good and doesn't pick up again at the next
        // section.
        const std::string text = std::string(c.text) + "[builder]\r\n  RandBase:  12\r\n";
        ReadSetupText(String::FromCString(text.c_str()), &record);
        EXPECT_EQ(record.performance[kSwitchPerfdata], 1) << c.text;
        EXPECT_EQ(record.display.antialiasing, 0u) << c.text;
        EXPECT_EQ(record.randBase, kRandBaseFromClock) << c.text;
        // This has to be an ASSERT, since the next line indexes the first log entry.
        ASSERT_EQ(log.lines.size(), 1u) << c.text;
        // rfind with position 0 is a test for a prefix, so the message may go on after the
        // expected part. The prefix itself is compared letter by letter, and a change in the
        // wording or spelling of the messages must be made here too.
        EXPECT_EQ(log.lines[0].text.rfind(c.line, 0), 0u) << log.lines[0].text;
    }
    // Settings without an error read without a line.
    log.lines.clear();
    SetupRecord record;
    ReadSetupText(String::FromCString("[performance]\r\n  Perfdata:  1\r\n"), &record);
    EXPECT_TRUE(log.lines.empty());
}

TEST(StartupSettingsTest, LinesEndingInLineFeedAloneAreLogged) {
    // Lines of the settings end with CR LF, as in all table text; a file
    // saved with LF or CR alone reads as one long line, so the settings in
    // it are not taken. The log says so, as the table compiler does for the
    // same text.
    test_support::LogRecorder log;
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"[builder]\n  RandBase:  12\n", "LF alone"},
        {"[performance]\r\n  Perfdata:  1\r\n[builder]\n  RandBase:  12\n", "LF alone"},
        {"Locale = \"german\"\n", "LF alone"},
        {"[builder]\r  RandBase:  12\r", "CR alone"},
        {"[performance]\r\n  Perfdata:  1\r\n[builder]\r  RandBase:  12", "CR alone"},
    };
    // In the mixed cases the first section ends its lines properly and only the later one doesn't,
    // so the check has to cover the whole text and not just its first line.
    for (const auto& c : cases) {
        log.lines.clear();
        SetupRecord record;
        ReadSetupText(String::FromCString(c.text), &record);
        // Other lines may be logged for the same text, so every recorded line is searched instead
        // of expecting exactly one.
        bool said = false;
        for (const std::string& line : log.Texts())
            said = said || line.find(c.said) != std::string::npos;
        EXPECT_TRUE(said) << c.text;
    }
    // CR LF lines and a last line without its end are no such lines.
    for (const char* text : {"[builder]\r\n  RandBase:  12\r\n", "[builder]\r\n  RandBase:  12"}) {
        log.lines.clear();
        SetupRecord record;
        ReadSetupText(String::FromCString(text), &record);
        EXPECT_TRUE(log.lines.empty()) << text;
        EXPECT_EQ(record.randBase, 12) << text;
    }
}

TEST(StartupSettingsTest, TextInASwitchRowReadsAsOff) {
    // A value of the wrong kind reads as the number 0; the "Sound" row
    // names its output instead, and a text naming none turns sound off.
    const struct {
        const char* row;
        // Index into the performance array of the switch that the row sets.
        int32_t which;
        uint8_t value;
        uint8_t dsound;
        uint8_t xaudio;
    } cases[] = {
        {"Bloom:  off", kSwitchBloom, 0, 0, 0},    {"Physics:  \"no\"", kSwitchPhysics, 0, 0, 0},
        {"Shadows:  1", kSwitchShadows, 1, 0, 0},  {"Shadows:  0", kSwitchShadows, 0, 0, 0},
        {"Sound:  none", kSwitchSound, 0, 0, 0},   {"Sound:  off", kSwitchSound, 0, 0, 0},
        {"Sound:  0", kSwitchSound, 0, 0, 0},      {"Sound:  1", kSwitchSound, 1, 0, 0},
        {"Sound:  dsound", kSwitchSound, 1, 1, 0}, {"Sound:  xaudio", kSwitchSound, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SetupRecord record;
        ReadSetupText(
            String::FromCString((std::string("[performance]\r\n  ") + c.row + "\r\n").c_str()),
            &record);
        // Shadows is on by default, so its row with 0 shows that an off value is written and not
        // merely left alone.
        EXPECT_EQ(record.performance[c.which], c.value) << c.row;
        // Both output switches are checked for every row. "Sound: 1" turns sound on without
        // choosing an output, so both stay 0 there.
        EXPECT_EQ(record.performance[kSwitchDsound], c.dsound) << c.row;
        EXPECT_EQ(record.performance[kSwitchXaudio], c.xaudio) << c.row;
    }
}

TEST(StartupSettingsTest, DisplaySectionGivesModeAndDetails) {
    SetupRecord record;
    ReadSetupText(String::FromCString("[display]\r\n"
                                      "  Monitor:  1\r\n"
                                      "  Resolution:  1280 720\r\n"
                                      "  ColorBits:  16\r\n"
                                      "  Frequency:  75\r\n"
                                      "  Brightness:  0.7\r\n"
                                      "  Antialiasing:  4\r\n"
                                      "  Details:  1\r\n"
                                      "  TextureDetails:  0.9\r\n"
                                      "  FilmGrain:  0\r\n"),
                  &record);
    // No row asks for full screen by name; the Resolution row brings it about, and its two numbers
    // become width and height.
    EXPECT_EQ(record.display.fullScreen, 1);
    EXPECT_EQ(record.display.width, 1280u);
    EXPECT_EQ(record.display.height, 720u);
    EXPECT_EQ(record.display.colourBits, 16u);
    EXPECT_EQ(record.display.frequency, 75u);
    EXPECT_EQ(record.display.antialiasing, 4u);
    EXPECT_EQ(record.display.monitor, 1);
    EXPECT_EQ(record.details.details, 1);
    // The fraction is cut off and not rounded: 0.9 gives 0, where rounding would give 1. The
    // default is 2, so the 0 also shows that the row was taken.
    EXPECT_EQ(record.details.textureDetails, 0);
    EXPECT_EQ(record.details.filmGrain, 0);

    // A display section without a resolution is windowed, even over a
    // full-screen record; a file without one keeps the defaults.
    ReadSetupText(String::FromCString("[display]\r\n  Antialiasing:  2\r\n"), &record);
    EXPECT_EQ(record.display.fullScreen, 0);
    EXPECT_EQ(record.display.antialiasing, 2u);
    SetupRecord none;
    ReadSetupText(String::FromCString("[performance]\r\n  Bloom:  0\r\n"), &none);
    EXPECT_EQ(none.display.fullScreen, 0);
    EXPECT_EQ(none.display.colourBits, 32u);
    EXPECT_EQ(none.display.monitor, -1);  // the primary monitor
    EXPECT_EQ(none.details.details, 2);
    EXPECT_EQ(none.details.textureDetails, 2);
    EXPECT_EQ(none.details.filmGrain, 1);
}

// An out-of-range seed must not wrap. Cut to 32 bits, 99999999999 would become 1215752191, which
// looks like a real seed; the default is kept instead. The lowest 32-bit value, -2147483648, is
// still in range and is taken.
TEST(StartupSettingsTest, ASeedBeyondThe32BitRangeIsSkipped) {
    const struct {
        const char* seed;
        int32_t randBase;
    } cases[] = {
        {"99999999999", kRandBaseFromClock},
        {"-99999999999", kRandBaseFromClock},
        {"-2147483648", INT32_MIN},
        {"12", 12},
    };
    for (const auto& c : cases) {
        SetupRecord record;
        ReadSetupText(String::FromCString(
                          (std::string("[builder]\r\n  RandBase:  ") + c.seed + "\r\n").c_str()),
                      &record);
        EXPECT_EQ(record.randBase, c.randBase) << c.seed;
    }
}

#ifdef DEMO_DATA_FOLDER
TEST(StartupTableTest, DemoSystemTableGivesItsTopLevelEntries) {
    const StartupServices services = ScriptStartupServices();
    std::vector<std::pair<std::string, std::string>> entries;
    const Path path(("C:" + std::string(DEMO_DATA_FOLDER) + "/script/system.table").c_str());
    ASSERT_TRUE(services.forEachTableEntry(
        path,
        [](void* user, TextRef name, TextRef text) {
            // The vector arrives through the user pointer. Name and text are copied by their
            // lengths, so the test needs neither a closing zero nor views that outlive the
            // callback.
            static_cast<decltype(entries)*>(user)->emplace_back(
                std::string(name.data, size_t(name.length)),
                std::string(text.data, size_t(text.length)));
        },
        &entries));
    // Guards the indexing below, which reaches up to entry 2.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("ShellHandler"), std::string("default")));
    EXPECT_EQ(entries[2].first, "InstallGuid");
    EXPECT_FALSE(entries[2].second.empty());
    // The same file as a sized block, for the language list.
    void* block = services.readSizedBlock(path);
    ASSERT_NE(block, nullptr);
    // The block is handed back through the same services that gave it out.
    services.freeBlock(block);
    EXPECT_FALSE(services.forEachTableEntry(
        Path("C:/no/such/system.table"), [](void*, TextRef, TextRef) {}, nullptr));
}
#endif

// The damaged files are made from a valid image of two entries, so each differs from a readable
// file in a known way.
TEST(StartupTableTest, ADamagedTableIsLoggedAndGivesNoEntries) {
    DataTable table;
    table.ParseText(String::FromCString("ShellHandler = \"default\"\r\nInstallGuid = \"x\"\r\n"));
    MemoryStream stream;
    ASSERT_TRUE(WriteTableImage(table.root, stream));
    // The image is binary and may hold zero bytes, so the string is built with an explicit length.
    const std::string good(reinterpret_cast<const char*>(stream.data), size_t(stream.size));
    // Replaces the size word at the front of the image and claims far more bytes than follow. It
    // is still positive as a signed 32-bit number, so a test for negative sizes alone would not
    // catch it. In the plain text case the letters "Shel" stand where the size word is expected.
    const uint32_t huge = 0x7FFFFFF0u;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"size word alone", good.substr(0, 4)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"size past the end",
         std::string(reinterpret_cast<const char*>(&huge), 4) + good.substr(4)},
        {"text", "ShellHandler = \"default\"\r\n"},
    };
    TempFolder temp;
    const StartupServices services = ScriptStartupServices();
    test_support::LogRecorder log;
    for (const auto& c : cases) {
        ASSERT_TRUE(temp.Write("system.table", c.bytes)) << c.name;
        log.lines.clear();
        int32_t visited = 0;
        EXPECT_FALSE(services.forEachTableEntry(
            Path(("C:" + (temp / "system.table")).c_str()),
            [](void* user, TextRef, TextRef) { ++*static_cast<int32_t*>(user); }, &visited))
            << c.name;
        // No entry may be handed out before the damage is noticed, not even from an image that
        // lacks just its last byte.
        EXPECT_EQ(visited, 0) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_NE(log.lines[0].text.find("bad table image"), std::string::npos) << c.name;
        EXPECT_NE(log.lines[0].text.find("system.table"), std::string::npos) << c.name;
    }
    // The whole image reads as before, without a line in the log.
    ASSERT_TRUE(temp.Write("system.table", good));
    log.lines.clear();
    int32_t visited = 0;
    EXPECT_TRUE(services.forEachTableEntry(
        Path(("C:" + (temp / "system.table")).c_str()),
        [](void* user, TextRef, TextRef) { ++*static_cast<int32_t*>(user); }, &visited));
    EXPECT_EQ(visited, 2);
    EXPECT_TRUE(log.lines.empty());
}

// The system table and the settings are optional: a missing file says
// nothing, but one that is there and cannot be read is said with its path
// and the reason, and leaves the defaults.
TEST(StartupFilesTest, AFileThatCannotBeReadIsLoggedWithItsPath) {
    TempFolder temp;
    ASSERT_TRUE(temp.MakeFolder("folder"));
    // Perfdata is 1 in this file and 0 by default, so a 0 after the failed read shows that nothing
    // from it was taken.
    ASSERT_TRUE(temp.Write("file", "[performance]\r\n  Perfdata:  1\r\n"));
    const struct {
        const char* name;
        bool table;         // read as the system table, else as the settings
        int64_t readFault;  // bytes read before the device fails, -1 none
        const char* line;   // after the quoted path; null: nothing logged
    } cases[] = {
        {"missing", true, -1, nullptr},
        {"missing", false, -1, nullptr},
        {"folder", true, -1, "Access is denied."},
        {"folder", false, -1, "Access is denied."},
        {"file", false, 0, "The system cannot read from the specified device."},
    };
    const StartupServices services = ScriptStartupServices();
    test_support::LogRecorder log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.table ? " as table" : " as settings"));
        log.lines.clear();
        const Path path(("C:" + (temp / c.name)).c_str());
        // With 0 the very first read fails, although the file itself is there.
        platform::SetReadFaultAfter(c.readFault);
        SetupRecord record;
        const bool read = c.table ? services.forEachTableEntry(
                                        path, [](void*, TextRef, TextRef) {}, nullptr)
                                  : services.readSetup(path, &record);
        // The fault is switched off before any check, because a failing ASSERT leaves the test at
        // once and would carry the fault into later tests.
        platform::SetReadFaultAfter(-1);
        EXPECT_FALSE(read);
        EXPECT_EQ(record.performance[kSwitchPerfdata], 0);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        std::string shown = "C:" + (temp / c.name);
        // The log shows the path with backslashes, so the expected text is converted before the
        // comparison.
        std::replace(shown.begin(), shown.end(), '/', '\\');
        EXPECT_EQ(log.lines[0].text, "cannot read \"" + shown + "\": " + c.line);
        EXPECT_NE(log.lines[0].flags & kLogError, 0u);
    }
}

TEST(StartupRestartTest, RestartRegistersTheModulesOnANewShell) {
    // The components start-up checks, as the program makes them known.
    platform::RegisterModule("dsound.dll", nullptr, 0);
    platform::RegisterModule("d3d9.dll", nullptr, 0);
    platform::RegisterModule("wmvcore.dll", nullptr, 0);
    // The call returns the services that were set before; they are kept for the last line of the
    // test.
    const StartupServices previous = SetStartupServices(ScriptStartupServices());
    ASSERT_TRUE(AppStartup());
    // Counts from the first start are the measure for the second one.
    const int32_t modules = GlobalScriptShell().Natives().Count();
    const int32_t records = GlobalScriptShell().Natives().Entry(0)->records.count;
    EXPECT_GT(records, 0);
    EXPECT_GE(GlobalScriptShell().FindNativeModule(TextRef("random")), 1);
    EXPECT_TRUE(GlobalScriptShell().HooksInstalled());

    // The flag is set before the shutdown, so that AppShutdown already runs as part of a restart.
    g_appState.restart = 1;
    AppShutdown(0);
    EXPECT_EQ(ScriptObjectClass::Get(0x10000), nullptr);  // classes cleared
    ASSERT_TRUE(AppStartup());
    // Not appended a second time: the shell was made anew.
    EXPECT_EQ(GlobalScriptShell().Natives().Count(), modules);
    // The module count alone would miss records added again to an existing module; that would
    // leave the modules equal but raise this count.
    EXPECT_EQ(GlobalScriptShell().Natives().Entry(0)->records.count, records);
    // The same class id gave null after the shutdown, so finding it now shows that the second
    // start registered the classes again.
    EXPECT_NE(ScriptObjectClass::Get(0x10000), nullptr);
    AppShutdown(1);
    SetStartupServices(previous);
}
