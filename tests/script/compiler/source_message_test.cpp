/*
 * Checks how a source name, a line and a text become one message, and how MessageSink_script puts
 * that place before the messages it forwards while it counts errors. Formatted runs
 * SourceMessage::Format on a fresh buffer; the sink test reads the outcome from a recording sink.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/source_message.h"
#include "support/line_recorder.h"

using namespace script;

namespace {

using test_support::Line;

std::string Formatted(const char* name, int32_t line, const std::string& text) {
    SourceMessage place{String::FromCString(name), line};
    char buffer[kTextBuilderLong];
    TextBuilder builder = TextBuilder::OnEmptyBuffer1024(buffer);
    place.Format(builder, TextRef(text.data(), int32_t(text.size())));
    EXPECT_FALSE(builder.Failed());
    return std::string(builder.Text().data, size_t(builder.Text().length));
}

TEST(SourceMessage, FormatsPlaceAndCutsLongTexts) {
    // The line counts from 0 and prints one higher, padded to three digits: 4 gives 005, 1233
    // gives 1234. At -1 the number is left out, and without a name too the text stands alone, its
    // %s copied as it is.
    EXPECT_EQ(Formatted("x", 4, "bad"), "x 005: bad");
    EXPECT_EQ(Formatted("", 0, "bad"), " 001: bad");
    EXPECT_EQ(Formatted("a.script", 1233, "bad"), "a.script 1234: bad");
    EXPECT_EQ(Formatted("a.script", -1, "bad"), "a.script: bad");
    EXPECT_EQ(Formatted("", -1, "bad %s"), "bad %s");
    const std::string sixty(60, 'm');
    EXPECT_EQ(Formatted("", -1, sixty), sixty);
    // Sixty characters pass whole and the 61st brings the cut. The prefix does not count towards
    // the limit, as the case with f shows.
    EXPECT_EQ(Formatted("", -1, sixty + "n"), sixty + "...");
    EXPECT_EQ(Formatted("f", 0, sixty + "nnnn"), "f 001: " + sixty + "...");
}

TEST(SourceMessage, OverlongSourceNameStillLeavesTheMessage) {
    const std::string name(3000, 'p');
    const std::string out = Formatted(name.c_str(), 2, "bad");
    EXPECT_LT(out.size(), size_t(kTextBuilderLong));
    // The overlong name is what gives way: the last nine characters, line number and text, are
    // intact.
    EXPECT_EQ(out.substr(out.size() - 9), " 003: bad");
}

TEST(MessageSinkScript, CountsErrorsAndForwardsPlacedMessages) {
    test_support::RecordingSink recorder;
    MessageSink_script sink(&recorder);
    sink.source.sourceName = String::FromCString("m.script");
    sink.source.line = 9;
    sink.Report(ReportInfo{kReportError, 0}, "Bad syntax");
    // The place is read at each Report, so this changes only the messages that follow.
    sink.source.line = -1;
    sink.Report(ReportInfo{0, 0}, "note");
    EXPECT_EQ(sink.errorCount, 1);
    EXPECT_EQ(recorder.lines, (std::vector<Line>{{kReportError, "m.script 010: Bad syntax"},
                                                 {0, "m.script: note"}}));

    MessageSink_script alone;
    alone.Report(ReportInfo{kReportError, 0}, "x");
    // Reports count even with no sink to forward to, and kind 3 counts as an error, unlike kind 0
    // above.
    alone.Report(ReportInfo{3, 0}, "y");
    EXPECT_EQ(alone.errorCount, 2);
}

}  // namespace
