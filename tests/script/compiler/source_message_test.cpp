#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/source_message.h"

namespace {

struct Recorder : MessageSink {
    std::vector<std::string> lines;
    std::vector<uint32_t> flags;
    void Report(const ReportInfo& info, TextRef text) override {
        lines.emplace_back(text.data, size_t(text.length));
        flags.push_back(info.flags);
    }
};

std::string Formatted(const char* name, int32_t line, const std::string& text) {
    SourceMessage place{String::FromCString(name), line};
    char buffer[kTextBuilderLong];
    TextBuilder builder = TextBuilder::OnEmptyBuffer1024(buffer);
    place.Format(builder, TextRef(text.data(), int32_t(text.size())));
    EXPECT_FALSE(builder.Failed());
    return std::string(builder.Text().data, size_t(builder.Text().length));
}

TEST(SourceMessage, FormatsPlaceAndCutsLongTexts) {
    EXPECT_EQ(Formatted("x", 4, "bad"), "x 005: bad");
    EXPECT_EQ(Formatted("", 0, "bad"), " 001: bad");
    EXPECT_EQ(Formatted("a.script", 1233, "bad"), "a.script 1234: bad");
    EXPECT_EQ(Formatted("a.script", -1, "bad"), "a.script: bad");
    EXPECT_EQ(Formatted("", -1, "bad %s"), "bad %s");
    const std::string sixty(60, 'm');
    EXPECT_EQ(Formatted("", -1, sixty), sixty);
    EXPECT_EQ(Formatted("", -1, sixty + "n"), sixty + "...");
    EXPECT_EQ(Formatted("f", 0, sixty + "nnnn"), "f 001: " + sixty + "...");
}

TEST(SourceMessage, OverlongSourceNameStillLeavesTheMessage) {
    const std::string name(3000, 'p');
    const std::string out = Formatted(name.c_str(), 2, "bad");
    EXPECT_LT(out.size(), size_t(kTextBuilderLong));
    EXPECT_EQ(out.substr(out.size() - 9), " 003: bad");
}

TEST(MessageSinkScript, CountsErrorsAndForwardsPlacedMessages) {
    Recorder recorder;
    MessageSink_script sink(&recorder);
    sink.source.sourceName = String::FromCString("m.script");
    sink.source.line = 9;
    sink.Report(ReportInfo{kReportError, 0}, "Bad syntax");
    sink.source.line = -1;
    sink.Report(ReportInfo{0, 0}, "note");
    EXPECT_EQ(sink.errorCount, 1);
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.lines[0], "m.script 010: Bad syntax");
    EXPECT_EQ(recorder.lines[1], "m.script: note");
    EXPECT_EQ(recorder.flags[0], kReportError);
    EXPECT_EQ(recorder.flags[1], 0u);

    MessageSink_script alone;
    alone.Report(ReportInfo{kReportError, 0}, "x");
    alone.Report(ReportInfo{3, 0}, "y");
    EXPECT_EQ(alone.errorCount, 2);
}

}  // namespace
