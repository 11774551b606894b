/*
 * Checks a log that writes UTF-16 lines to a file or a pipe and can pass them on to a kept
 * history, an outline file and an RTF view. The fixture gives each test its own folder, path and
 * log, and reads the file back as bytes, so the opening mark and the line ends are checked too.
 * Flags in a line's record choose its outputs and numbering, and the record returns the number and
 * indent that were used. Histories and views attached to a log live in the test body and are
 * detached before they go. The last group drives the global log through its hooks, which its
 * fixture installs and takes out again.
 */
#include "runtime/base/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/log_clock.h"
#include "runtime/base/log_history.h"
#include "runtime/base/rtf_log.h"
#include "runtime/base/text_builder.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

// The units of a UTF-16LE file; *bom tells whether it started with U+FEFF,
// which is not returned.
std::u16string ReadUtf16(const std::string& bytes, bool* bom) {
    std::u16string units;
    // The low byte comes first, and the casts to uint8_t keep bytes from 0x80 up from spreading
    // their sign into the other half. An odd byte at the end is ignored. FF FE 61 00 gives "a"
    // with *bom set.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                              static_cast<uint8_t>(bytes[i + 1]) << 8));
    *bom = !units.empty() && units[0] == 0xFEFF;
    if (*bom) units.erase(0, 1);
    return units;
}

std::string Ascii(const std::u16string& units) {
    std::string text;
    // One character comes out for each unit, so anything beyond ASCII shows as a question mark
    // without changing the length of a line.
    for (char16_t u : units) text.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    return text;
}

// The file's lines, each of which must end in CR LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // After the loop, start is just past the last line end. Anything still behind it is a line
    // without CR LF, which would otherwise be dropped unnoticed.
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

class DebugLogTest : public ::testing::Test {
protected:
    std::string LogText(bool* bom = nullptr) {
        bool hasBom = false;
        const std::string text = Ascii(ReadUtf16(folder.Read("test.log"), &hasBom));
        if (bom != nullptr) *bom = hasBom;
        return text;
    }
    std::vector<std::string> LogLines() {
        bool bom = false;
        const std::string text = LogText(&bom);
        EXPECT_TRUE(bom);
        return Lines(text);
    }
    bool OpenLog(bool fresh = true) { return log.Open(WTextRef(path.c_str()), false, fresh); }

    // Members are built in this order and destroyed in reverse: path needs folder to exist, and
    // log goes away while the folder is still there.
    TempFolder folder;
    std::u16string path = Wide(folder / "test.log");
    DebugLog log;
};

TEST_F(DebugLogTest, FileStartsWithTheMarkAndEveryLineEndsInCrLf) {
    ASSERT_TRUE(OpenLog());
    log.Write("first line");
    log.WriteError("an error");
    log.WriteWideWithFlags(0, WTextRef(u"wide \u00e9"));
    bool bom = false;
    const std::u16string units = ReadUtf16(folder.Read("test.log"), &bom);
    EXPECT_TRUE(bom);
    EXPECT_EQ(units, u"first line\r\nan error\r\nwide \u00e9\r\n");

    // Kept and appended to unless opened fresh; fresh starts over.
    DebugLog again;
    ASSERT_TRUE(again.Open(WTextRef(path.c_str()), false, false));
    again.Write("appended");
    // The three earlier lines plus "appended" make 4, so a second log on the same path has added
    // to the file and not replaced it.
    EXPECT_EQ(LogLines().size(), 4u);
    ASSERT_TRUE(again.Open(WTextRef(path.c_str()), false, true));
    again.Write("alone");
    EXPECT_EQ(LogLines(), std::vector<std::string>{"alone"});
}

TEST_F(DebugLogTest, PythonReadsTheFileAsUtf16) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    ASSERT_TRUE(OpenLog());
    // The last character lies beyond U+FFFF and takes two units in the file; Python must decode
    // them as one character.
    log.WriteWideWithFlags(0, WTextRef(u"caf\u00e9 \u20ac \U0001F600"));
    log.Write("plain");
    bool ok = false;
    const std::string out = RunPython(
        "import sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data[:2] == b'\\xff\\xfe'\n"
        "sys.stdout.write(data.decode('utf-16').encode('unicode_escape').decode())\n",
        {folder / "test.log"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "caf\\xe9 \\u20ac \\U0001f600\\r\\nplain\\r\\n");
}

TEST_F(DebugLogTest, FlagsChooseTheOutputs) {
    ASSERT_TRUE(OpenLog());
    LogHistory history;
    struct Case {
        uint32_t flags;
        bool withHistory;
        bool inFile;
        bool inHistory;
    };
    const Case cases[] = {
        {0, false, true, false},
        {kLogStamp, false, true, false},    // none of 1, 2, 4: all three
        {kLogHistory, false, true, false},  // no history: the file instead
        {kLogOutline, false, true, false},
        {0, true, true, true},
        {kLogHistory, true, false, true},
        {kLogFileOnly, true, true, false},
        {kLogOutline, true, false, false},  // the outline only, not the kept lines
        {kLogHistory | kLogError, true, false, true},
    };
    int fileLines = 0;
    for (const Case& c : cases) {
        // The file keeps growing through the cases, so its expected line count is a running total,
        // while the history is compared with its count just before the write. Without a history,
        // lines meant for it or for the outline fall back to the file.
        log.SetHistory(c.withHistory ? &history : nullptr);
        const int32_t kept = history.Count();
        log.WriteWithFlags(c.flags, "line");
        fileLines += c.inFile;
        EXPECT_EQ(static_cast<int>(LogLines().size()), fileLines) << "flags " << c.flags;
        EXPECT_EQ(history.Count() - kept, c.inHistory ? 1 : 0) << "flags " << c.flags;
    }
    // The history is a local that is destroyed before the fixture's log, so the log must not be
    // left pointing to it.
    log.SetHistory(nullptr);
    const LogHistoryEntry& entry = history.Entry(history.Count() - 1);
    EXPECT_EQ(entry.flags, kLogHistory | kLogError);
    EXPECT_TRUE(entry.text.EqualsAscii("line"));
}

// The stamp ends in one space and the deeper line adds two for its indent, hence three spaces in
// the second pattern. Both patterns allow a single digit for the seconds, so the lines must be
// written within ten seconds of the opening.
TEST_F(DebugLogTest, StampsCountFromTheOpening) {
    ASSERT_TRUE(OpenLog());
    log.WriteWithFlags(kLogStamp, "stamped");
    log.WriteWithFlags(kLogStamp | kLogDeeper, "deeper");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(00:00:\d\.\d\d stamped)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(00:00:\d\.\d\d   deeper)"))) << lines[1];
}

TEST(LogClockTest, FieldsAndFormatOfStamps) {
    struct Case {
        int64_t ms;
        const char16_t* stamp;
    };
    // 3725500 ms is 1 hour, 2 minutes and 5.5 seconds. In the fourth row a whole day goes away,
    // and the remaining 61.007 seconds become 1 minute and 1.01 seconds after rounding. Seconds
    // have no leading zero, and a time before the start counts as 0.
    const Case cases[] = {
        {1250, u"00:00:1.25 "},
        {12500, u"00:00:12.50 "},
        {3725500, u"01:02:5.50 "},
        {(24 * 3600 + 61) * 1000 + 7, u"00:01:1.01 "},  // whole days drop out
        {-5000, u"00:00:0.00 "},
    };
    for (const Case& c : cases) {
        const LogClock clock = LogClockOf(c.ms * kFileTimeTicksPerMs);
        char16_t buffer[kLogStampCapacity];
        WTextBuilder builder(buffer, kLogStampCapacity);
        builder.SetFormatNarrow(kLogStampFormat);
        builder.ArgInt(clock.hours).ArgInt(clock.minutes).ArgFloat(clock.seconds);
        EXPECT_EQ(std::u16string(builder.Data(), builder.Length()), c.stamp) << c.ms;
    }
}

// The record is input and output at once. The two counters are separate: "other" gets 0 from the
// second one and keeps -1 as its number, so "two" still gets 1. A deeper line raises the indent in
// its record, here from 1 to 2, and each level is written as two spaces.
TEST_F(DebugLogTest, NumbersAndIndentLandInTheCallersRecord) {
    ASSERT_TRUE(OpenLog());
    LogLineInfo first, second, other;
    first.flags = second.flags = kLogNumbered;
    other.flags = kLogSecondNumber;
    log.WriteNarrow(first, "one");
    log.WriteNarrow(other, "other");
    log.WriteNarrow(second, "two");
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(second.number, 1);
    EXPECT_EQ(other.number, -1);
    EXPECT_EQ(other.secondNumber, 0);

    LogLineInfo nested;
    nested.flags = kLogDeeper;
    nested.indent = 1;
    log.WriteNarrow(nested, "level two");
    EXPECT_EQ(nested.indent, 2);
    // A sub-line is one deeper than its line and takes no number.
    log.WriteSubLine(second, "under two");
    EXPECT_EQ(second.indent, 0);
    EXPECT_EQ(log.LineCounter(), 2);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"one", "other", "two", "    level two", "  under two"}));
}

TEST_F(DebugLogTest, NarrowTextIsCutAndWidenedByteForByte) {
    ASSERT_TRUE(OpenLog());
    // The text is 100 characters over the limit, and those are dropped while the line end is still
    // written.
    log.Write(std::string(kLogNarrowLimit + 100, 'x').c_str());
    log.Write("caf\xe9");
    bool bom = false;
    const std::u16string units = ReadUtf16(folder.Read("test.log"), &bom);
    EXPECT_EQ(units, std::u16string(kLogNarrowLimit, u'x') + u"\r\ncaf\uffe9\r\n");
}

TEST_F(DebugLogTest, MessageSinkWritesReportsAsLines) {
    ASSERT_TRUE(OpenLog());
    LogHistory history;
    log.SetHistory(&history);
    DebugLog::MessageSink sink(log);
    ::MessageSink& base = sink;
    // The second field of the report becomes the line's indent, so 1 gives two spaces in the file.
    // An error report adds kLogError to the outputs that an ordinary report also gets.
    base.Report(ReportInfo{kReportError, 1}, "bad value");
    base.Report(ReportInfo{0, 0}, "note");
    log.SetHistory(nullptr);
    ASSERT_EQ(history.Count(), 2);
    EXPECT_EQ(history.Entry(0).flags, kLogError | kLogHistory | kLogFileOnly | kLogOutline);
    EXPECT_EQ(history.Entry(0).indent, 1);
    EXPECT_EQ(history.Entry(1).flags, kLogHistory | kLogFileOnly | kLogOutline);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"  bad value", "note"}));
}

TEST_F(DebugLogTest, SessionHeaderIsDashesThenTitleDateAndTime) {
    ASSERT_TRUE(OpenLog());
    log.WriteSessionHeader("game ");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(59, '-'));
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(game (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-)"
                             R"((0[1-9]|[12]\d|3[01])-20\d\d ([01]\d|2[0-3])[0-5]\d)")))
        << lines[1];
}

// The header's date is the system's: it goes on past 2038, where the
// program's own calendar conversion ends.
TEST(DebugLogSessionStamp, DatesOnBothSidesOf2038) {
    struct Case {
        int64_t localTime;
        const char* text;
    };
    // The times are already local, so 0 is midnight whatever the time zone. The rows at 2147483646
    // and 2147483648 lie on either side of the largest signed 32-bit value and fall within the
    // same minute. February 2040 has a 29th day; 2100 is not a leap year.
    const Case cases[] = {
        {0, "Jan-01-1970 0000"},          {946631100, "Dec-31-1999 0905"},
        {1709649127, "Mar-05-2024 1432"}, {2147483646, "Jan-19-2038 0314"},
        {2147483648, "Jan-19-2038 0314"}, {2214172799, "Feb-29-2040 2359"},
        {4107542400, "Mar-01-2100 0000"},
    };
    for (const Case& c : cases) {
        // The zero-filled array has one byte more than the stamp, so the text is terminated for
        // the comparison.
        char text[kSessionStampLength + 1] = {};
        FormatSessionStamp(c.localTime, text);
        EXPECT_STREQ(text, c.text) << c.localTime;
    }
}

TEST_F(DebugLogTest, FirstLineBeforeOpeningCreatesTheFileBesideTheProgram) {
    char16_t name[kLogPathCapacity];
    const int32_t length = ProgramNameWith(WTextRef(), WTextRef(u".log"), name, kLogPathCapacity);
    ASSERT_GT(length, 0);
    char systemPath[4096];
    ASSERT_TRUE(platform::SystemPathOf(platform::FileName(name), systemPath, sizeof(systemPath)));
    EXPECT_TRUE(std::string(systemPath).ends_with("runtime_tests.log")) << systemPath;
    // A file left by an earlier run has to go first, or its lines could come before the one this
    // test expects.
    unlink(systemPath);

    DebugLog beside;
    beside.Write("before opening");
    EXPECT_EQ(std::u16string(beside.Path()), std::u16string(name, length));
    bool bom = false;
    FILE* file = fopen(systemPath, "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    // fgetc's result must stay an int until it has been compared: the file starts with the byte
    // 0xFF, which in a signed char would equal EOF and end the loop at once.
    for (int c; (c = fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
    fclose(file);
    unlink(systemPath);
    EXPECT_EQ(ReadUtf16(bytes, &bom), u"before opening\r\n");
    EXPECT_TRUE(bom);
}

TEST_F(DebugLogTest, SuffixedLogIsKeptAcrossOpenings) {
    DebugLog first, second;
    first.SetNameSuffix(u"-suffix");
    second.SetNameSuffix(u"-suffix");
    ASSERT_TRUE(first.OpenBesideProgram(true));
    char systemPath[4096];
    ASSERT_TRUE(
        platform::SystemPathOf(platform::FileName(first.Path()), systemPath, sizeof(systemPath)));
    EXPECT_TRUE(std::string(systemPath).ends_with("runtime_tests-suffix.log")) << systemPath;
    // The file goes away after the opening, so the next write has to find it missing by its path
    // and create it again with its mark. The second log was never opened: its first line opens the
    // same file and must keep "one".
    unlink(systemPath);
    first.Write("one");
    second.Write("two");
    std::string bytes;
    FILE* file = fopen(systemPath, "rb");
    ASSERT_NE(file, nullptr);
    for (int c; (c = fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
    fclose(file);
    unlink(systemPath);
    bool bom = false;
    EXPECT_EQ(ReadUtf16(bytes, &bom), u"one\r\ntwo\r\n");
}

TEST_F(DebugLogTest, TooLongPathLeavesTheLogAsItWas) {
    ASSERT_TRUE(OpenLog());
    // A path of exactly the capacity leaves no room for its terminating zero, which makes it the
    // shortest one that must be refused.
    const std::u16string longPath(kLogPathCapacity, u'a');
    EXPECT_FALSE(log.Open(WTextRef(longPath.c_str()), false, true));
    log.Write("still here");
    EXPECT_EQ(LogLines(), std::vector<std::string>{"still here"});
}

// The log keeps its path zero-terminated: a path with a zero inside names
// no file, and must not open (and here start afresh) the file before it.
TEST_F(DebugLogTest, PathHoldingAZeroLeavesTheLogAsItWas) {
    ASSERT_TRUE(OpenLog());
    log.Write("kept");
    // Read as a zero-terminated string this is the path of the open log, and opening that afresh
    // would wipe out "kept". The size is passed explicitly below so that the zero and the text
    // after it reach Open.
    const std::u16string other = path + u'\0' + u".old";
    EXPECT_FALSE(log.Open(WTextRef(other.data(), int32_t(other.size())), false, true));
    log.Write("still here");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"kept", "still here"}));
}

// A full disk loses what did not fit, but the lines logged once there is room
// again read as UTF-16 text after the mark: a cut mark is written again and a
// line cut after an odd byte does not shift every later one by half a unit.
TEST_F(DebugLogTest, LinesAfterAFullDiskStillReadAsText) {
    struct Case {
        bool duringOpen;
        int64_t bytes;  // written before the disk is full
        const char16_t* text;
    };
    // With 1 byte, only the low half of "l" reaches the disk. The later line must complete that
    // unit with a zero byte before it starts, so the file reads "lkept". With 3 bytes "o" is the
    // half unit, and with 4 there is nothing to complete. With 0 or 1 byte during the opening, the
    // two-byte mark itself is cut.
    const Case cases[] = {
        {true, 0, u"kept\r\n"},      {true, 1, u"kept\r\n"},    {false, 0, u"kept\r\n"},
        {false, 1, u"lkept\r\n"},    {false, 3, u"lokept\r\n"}, {false, 4, u"lokept\r\n"},
        {false, 7, u"lostkept\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "open " << c.duringOpen << ", bytes " << c.bytes);
        // For these rows the fault has to be in place before the opening, since that is when the
        // mark is written. The opening is still expected to succeed.
        if (c.duringOpen) platform::SetWriteFaultAfter(c.bytes);
        ASSERT_TRUE(OpenLog());
        if (!c.duringOpen) {
            platform::SetWriteFaultAfter(c.bytes);
            log.Write("lost");
        }
        // A value of -1 switches the fault off, so the next line finds room again.
        platform::SetWriteFaultAfter(-1);
        log.Write("kept");
        bool bom = false;
        EXPECT_EQ(ReadUtf16(folder.Read("test.log"), &bom), std::u16string(c.text));
        EXPECT_TRUE(bom);
    }
}

// Runs body with standard output sent into a pipe; returns what reached it.
template <typename Body>
std::string CaptureStandardOutput(Body body) {
    // Text already buffered for standard output has to go out first, or it could end up in the
    // pipe with what the body writes.
    fflush(stdout);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    // Standard output is now the one writing end in this process. Restoring it after the body
    // closes that end, and only then can the read loop reach the end of the data instead of
    // waiting for ever.
    close(ends[1]);
    // Nothing reads the pipe while the body runs, so its output has to fit in the pipe's buffer;
    // more than that would block the write.
    body();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof(buffer))) > 0;) bytes.append(buffer, n);
    close(ends[0]);
    return bytes;
}

TEST_F(DebugLogTest, PipeDebugSendsLinesToStandardOutputInstead) {
    setenv(kPipeDebugVariable, "1", 1);
    const std::string piped = CaptureStandardOutput([&] {
        ASSERT_TRUE(log.Open(WTextRef(path.c_str()), true, true));
        EXPECT_TRUE(log.UsesPipe());
        log.WriteWithFlags(kLogStamp, "to the parent");
    });
    // The variable belongs to the whole process, so it is removed before the second part, which
    // asks for the pipe again and must get the file.
    unsetenv(kPipeDebugVariable);
    bool bom = false;
    const std::string text = Ascii(ReadUtf16(piped, &bom));
    EXPECT_FALSE(bom);
    EXPECT_TRUE(std::regex_match(text, std::regex("00:00:\\d\\.\\d\\d to the parent\r\n"))) << text;
    // The file is still created with its mark, but the line went to the pipe without one, so the
    // file's text is empty.
    EXPECT_EQ(LogText(&bom), "");
    EXPECT_TRUE(bom);

    // Without the variable, or without asking for the pipe, the file gets them.
    const std::string none = CaptureStandardOutput([&] {
        ASSERT_TRUE(log.Open(WTextRef(path.c_str()), true, true));
        EXPECT_FALSE(log.UsesPipe());
        log.Write("to the file");
    });
    EXPECT_EQ(none, "");
    EXPECT_EQ(LogLines(), std::vector<std::string>{"to the file"});
}

TEST_F(DebugLogTest, ConcurrentWritersKeepWholeLinesAndDistinctNumbers) {
    ASSERT_TRUE(OpenLog());
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> writers;
    // There is one list per thread, made before the threads start, so each writer appends to its
    // own list without a lock. The thread index is captured by value because the loop variable
    // goes on changing.
    std::vector<std::vector<int32_t>> numbers(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                LogLineInfo info;
                info.flags = kLogNumbered | kLogStamp;
                const std::string text =
                    "writer " + std::to_string(t) + " line " + std::to_string(i);
                log.WriteNarrow(info, TextRef(text.c_str()));
                numbers[t].push_back(info.number);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::set<int32_t> all;
    for (const auto& list : numbers) all.insert(list.begin(), list.end());
    // Four writers with 150 lines each need 600 different numbers. Counting from 0 with 599 as the
    // largest, none was given twice and none left out.
    EXPECT_EQ(all.size(), size_t{kThreads * kLines});
    EXPECT_EQ(*all.rbegin(), kThreads * kLines - 1);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    const std::regex whole(R"(\d\d:\d\d:\d+\.\d\d writer \d line \d+)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(DebugLogTest, OutlineCollectsEntriesWhileSuspended) {
    ASSERT_TRUE(OpenLog());
    LogHistory history;
    OutlineText& outline = history.Outline();
    const std::u16string outlinePath = Wide(folder / "test.log2");
    // An outline is suspended after opening: the entry logged next does not reach the file until
    // the suspension is lifted. By the time the second entry has been logged, both must be there
    // in order.
    ASSERT_TRUE(outline.OpenPath(WTextRef(outlinePath.c_str()), true));
    EXPECT_TRUE(outline.Suspended());
    log.SetHistory(&history);

    LogLineInfo info;
    info.flags = kLogOutline;
    info.tag = String("step", 4);
    log.WriteNarrow(info, "a \"quoted\" 100% text");
    EXPECT_EQ(folder.Read("test.log2"), "");
    outline.SetSuspended(false);
    log.WriteWithFlags(kLogOutline, "second");
    log.SetHistory(nullptr);

    const std::string text = folder.Read("test.log2");
    // The tag is written as the id line, and an entry without a tag has none. Quotes and the
    // percent sign in the text come through unchanged, so the text is neither escaped nor taken as
    // a format.
    const std::regex entries(
        "\\[\\d\\d:\\d\\d:\\d+\\.\\d\\d\\]\r\n  id=\"step\"\r\n  \"a \"quoted\" 100% text\"\r\n\r\n"
        "\\[\\d\\d:\\d\\d:\\d+\\.\\d\\d\\]\r\n  \"second\"\r\n\r\n");
    EXPECT_TRUE(std::regex_match(text, entries)) << text;
    EXPECT_EQ(history.Count(), 0);  // outline lines are not kept
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(DebugLogTest, OutlineStartsOverWhenItsBlockFills) {
    LogHistory history;
    OutlineText& outline = history.Outline();
    const std::u16string outlinePath = Wide(folder / "test.log2");
    ASSERT_TRUE(outline.OpenPath(WTextRef(outlinePath.c_str()), true));
    log.SetHistory(&history);
    ASSERT_TRUE(OpenLog());
    const std::string text(900, 'y');
    // The outline stays suspended, so nothing drains the block while 80 lines of 900 characters,
    // 72000 in all, go into it. When the block fills it starts again with the overflow line, whose
    // 16 characters are compared below.
    for (int i = 0; i < 80; ++i) log.WriteWithFlags(kLogOutline, TextRef(text.c_str()));
    log.SetHistory(nullptr);
    const TextRef pending = outline.Pending();
    EXPECT_LT(pending.length, kOutlineBlockSize);
    EXPECT_EQ(std::string(pending.data, 16), "[--overflow--]\r\n");
}

TEST_F(DebugLogTest, RtfViewColoursErrorsAndConfirmedLines) {
    RtfLog rtf;
    ASSERT_TRUE(rtf.Begin());
    ASSERT_TRUE(OpenLog());
    log.SetRtfView(&rtf);
    LogLineInfo pending;
    pending.flags = kLogNumbered;
    log.WriteNarrow(pending, "loading");
    log.WriteError("path c:\\x failed");
    LogLineInfo confirm;
    // This line is deeper and carries the number of an earlier line without asking for one of its
    // own. The view takes that as confirming "loading" and turns that line to colour 2, blue,
    // without adding the new text.
    confirm.flags = kLogDeeper;
    confirm.number = pending.number;
    log.WriteNarrow(confirm, "ignored");
    log.WriteWithFlags(kLogOutline, "outline only");
    log.SetRtfView(nullptr);

    const std::string header =
        "{\\rtf1\n{\\colortbl ;\\red255\\green0\\blue0; \\red0\\green0\\blue255;}\n";
    EXPECT_EQ(
        std::string(rtf.Text().data, rtf.Text().length),
        header + "\\cf2 loading\\par\n\\cf1 path c:\\\\x failed\\par\n\\cf0 outline only\\par\n");
    // The confirming line counts even though its text is not in the view, so there are 4 lines and
    // three paragraphs. The flags collect over the lines: the error still shows after later lines
    // without it.
    EXPECT_EQ(rtf.LineCount(), 4);
    EXPECT_EQ(rtf.Flags() & kLogError, kLogError);
    // The confirmation went nowhere else.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"loading", "path c:\\x failed", "  ignored",
                                                    "outline only"}));
}

// Reads the RTF text given in hex as a reader does: groups, control words
// and symbols, \'hh bytes, \par and \line. Prints each paragraph as a line
// of hex (latin-1 bytes, a line break inside as 0a), then the group depth at
// the end, or "ended early" when a brace closes the document before its end.
constexpr const char* kRtfReaderScript = R"PY(
import re, sys
data = bytes.fromhex(sys.argv[1])
i, depth, skip, text = 0, 0, None, bytearray()
paragraphs = []
while i < len(data):
    c = data[i]
    if c == 0x7B:
        depth += 1
        i += 1
    elif c == 0x7D:
        depth -= 1
        i += 1
        if skip is not None and depth < skip:
            skip = None
        if depth == 0 and i < len(data):
            print("ended early")
            sys.exit(0)
    elif c == 0x5C:
        m = re.match(rb"\\([a-z]+)(-?[0-9]+)? ?", data[i:])
        if m:
            i += m.end()
            word = m.group(1)
            if word == b"colortbl":
                skip = depth
            elif skip is None and word == b"par":
                paragraphs.append(bytes(text))
                text = bytearray()
            elif skip is None and word == b"line":
                text.append(0x0A)
        elif data[i + 1] == 0x27:
            text.append(int(data[i + 2:i + 4], 16))
            i += 4
        else:
            if data[i + 1] in b"\\{}":
                text.append(data[i + 1])
            i += 2
    elif c in (0x0A, 0x0D):
        i += 1
    else:
        if skip is None:
            text.append(c)
        i += 1
for p in paragraphs:
    print(p.hex())
print("depth", depth)
)PY";

// Braces, backslashes, line breaks and bytes beyond ASCII in log lines come
// back from an RTF reader as the lines that were written, one paragraph each.
TEST_F(DebugLogTest, RtfViewLinesReadBackThroughAnRtfReader) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const std::u16string lines[] = {
        u"table {door, n: 2}", u"} closes early",  u"{ opens", u"c:\\dir\\{x}",
        u"caf\u00e9 \u00ff",   u"first\r\nsecond", u"a\nb\rc", u"plain",
    };
    RtfLog rtf;
    ASSERT_TRUE(rtf.Begin());
    LogLineInfo info;
    info.flags = kLogFileOnly;
    for (const std::u16string& line : lines)
        rtf.AddLine(info, WTextRef(line.data(), static_cast<int32_t>(line.size())));

    const TextRef text = rtf.Text();
    bool ok = false;
    // The RTF text travels as hex, so its quotes, backslashes and line breaks pass through the
    // argument unchanged.
    const std::string output =
        RunPython(kRtfReaderScript, {HexBytes(std::string(text.data, text.length))}, &ok);
    ASSERT_TRUE(ok);

    std::string expected;
    for (const std::u16string& line : lines) {
        std::string bytes;
        for (size_t i = 0; i < line.size(); ++i) {
            // A line break, CR LF as one, is a break inside the paragraph.
            if (line[i] == u'\r' || line[i] == u'\n') {
                // Skips the LF of a CR LF pair, so "first", CR LF, "second" expects a single 0a
                // byte between the words, while a lone CR or LF gives one each.
                if (line[i] == u'\r' && i + 1 < line.size() && line[i + 1] == u'\n') ++i;
                bytes += '\n';
            } else {
                bytes += static_cast<char>(line[i]);
            }
        }
        expected += HexBytes(bytes) + "\n";
    }
    // The depth is 1 because the view's text leaves the document's outer brace open so that more
    // lines can follow. An unescaped brace from a line would change this number or end the
    // document early.
    EXPECT_EQ(output, expected + "depth 1\n");
}

// A view that has not begun takes lines without keeping them, confirming
// lines included: no slot is pending before Begin.
TEST_F(DebugLogTest, RtfViewBeforeItsBeginKeepsNothing) {
    RtfLog rtf;
    const uint32_t flags[] = {kLogFileOnly, kLogDeeper, kLogNumbered, kLogNumbered | kLogDeeper};
    for (const uint32_t f : flags) {
        LogLineInfo info;
        info.flags = f;
        // With number 0 the deeper lines name the first slot, which a view that has not begun does
        // not have. Lines are still counted, so the count reaches 4 while the text stays empty.
        info.number = 0;
        rtf.AddLine(info, WTextRef(u"line", 4));
    }
    EXPECT_EQ(rtf.Text().length, 0);
    EXPECT_EQ(rtf.LineCount(), 4);
}

TEST_F(DebugLogTest, RtfViewStartsOverBeforeItsReservationRunsOut) {
    RtfLog rtf;
    ASSERT_TRUE(rtf.Begin());
    LogLineInfo info;
    info.flags = kLogFileOnly;
    const std::u16string longText(300000, u'z');
    // These lines come to 2.4 million characters before any markup. When the view starts over it
    // has to write its header again, and the text must still end with a complete paragraph.
    for (int i = 0; i < 8; ++i) rtf.AddLine(info, WTextRef(longText.c_str(), longText.size()));
    const TextRef text = rtf.Text();
    EXPECT_LE(static_cast<size_t>(text.length), kRtfReserveSize);
    EXPECT_EQ(std::string(text.data, 6), "{\\rtf1");
    EXPECT_EQ(std::string(text.data + text.length - 5, 5), "\\par\n");
}

// The global log behind LogLine, the heaps' error lines and breaks.
class DebugLogHooksTest : public DebugLogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_debugLog.Open(WTextRef(path.c_str()), false, true));
        InstallDebugLogHooks();
    }
    // The hooks are global to the process, so each one is removed here; otherwise later tests
    // would send their lines and breaks to this test's log.
    void TearDown() override {
        SetLogLineHook(nullptr);
        SetHeapLogHook(nullptr);
        platform::SetBreakHook(nullptr);
        platform::SetRegistryMessageHook(nullptr);
        platform::SetRaiseHook(nullptr);
        SetAddressReserveHook(nullptr);
        g_debugLog.Reset();
    }
};

TEST_F(DebugLogHooksTest, LogLinesBreaksAndHeapErrorsBecomeLogLines) {
    LogHistory history;
    g_debugLog.SetHistory(&history);
    LogLine(kLogFileOnly, "plain \xc3\xa9");
    LogLine(kLogError, "error line");
    platform::BreakOrReport("misuse");

    // Address space running out: the line is written without the history.
    platform::SetRaiseHook([](uint32_t, const char*) {});
    SetAddressReserveHook([](size_t) -> void* { return nullptr; });
    EXPECT_EQ(ReserveAddressSpace(0x10000), nullptr);
    // Reporting the failure detaches the history, so that line reaches the file without being
    // kept. This is why the count below is 2.
    EXPECT_EQ(g_debugLog.History(), nullptr);

    bool bom = false;
    const std::u16string units = ReadUtf16(folder.Read("test.log"), &bom);
    EXPECT_EQ(
        units,
        u"plain \u00e9\r\nerror line\r\nmisuse\r\nout of virtual memory: alloc size 00010000\r\n");
    EXPECT_EQ(history.Count(), 2);  // the error and the break
}

// A registry store that cannot be read is an error line naming the store.
TEST_F(DebugLogHooksTest, RegistryComplaintsBecomeErrorLines) {
    LogHistory history;
    g_debugLog.SetHistory(&history);
    ASSERT_TRUE(folder.MakeFolder("registry"));
    const std::string store = folder / "registry";
    // The store's path names a folder, which can be opened but not read as a file, so opening the
    // key has to fail with access denied and log one error line.
    platform::SetRegistryFile(store.c_str());
    platform::RegistryHandle key = 0;
    EXPECT_EQ(platform::RegOpenKey(platform::kHkeyCurrentUser, u"Software", &key),
              platform::kRegAccessDenied);
    platform::SetRegistryFile(nullptr);
    bool bom = false;
    const std::u16string units = ReadUtf16(folder.Read("test.log"), &bom);
    const std::string line = "registry: cannot read \"" + store + "\": Access is denied.\r\n";
    EXPECT_EQ(units, std::u16string(line.begin(), line.end()));
    EXPECT_EQ(history.Count(), 1);
}

// Lines of the layers below come as UTF-8, but may carry bytes of engine
// text or of file names that are not: those stay single units, as a narrow
// line widens them, and take no byte after them along.
TEST_F(DebugLogHooksTest, LogLinesKeepBytesThatAreNotUtf8) {
    // 0xE9 and 0xC3 announce further bytes, but a space or a bracket follows, so each stays a
    // single widened unit and the next character is kept. The third row ends in the middle of a
    // character. C0 AF would be a two-byte form of the slash, which UTF-8 does not allow. The last
    // row is valid: E2 82 AC gives U+20AC.
    struct Case {
        const char* line;
        const char16_t* units;
    } cases[] = {
        {"caf\xe9 menu", u"caf\uffe9 menu"},   {"bad \xc3(", u"bad \uffc3("},
        {"cut \xe2\x82", u"cut \uffe2\uff82"}, {"overlong \xc0\xaf.", u"overlong \uffc0\uffaf."},
        {"euro \xe2\x82\xac", u"euro \u20ac"},
    };
    std::u16string expected;
    for (const Case& c : cases) {
        LogLine(kLogFileOnly, c.line);
        expected += std::u16string(c.units) + u"\r\n";
    }
    bool bom = false;
    EXPECT_EQ(ReadUtf16(folder.Read("test.log"), &bom), expected);
}

}  // namespace
