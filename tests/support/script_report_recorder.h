// What scripts report, kept for tests: a sink that records each line with
// its flags, and error hooks that count debugger positions.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/message_sink.h"
#include "script/script_error_hooks.h"

namespace test_support {

struct Line {
    uint32_t flags;
    std::string text;
    bool operator==(const Line&) const = default;
};

inline void PrintTo(const Line& line, std::ostream* os) {
    *os << line.flags << " " << line.text;
}

class RecordingSink : public MessageSink {
public:
    void Report(const ReportInfo& info, TextRef text) override {
        lines.push_back({info.flags, std::string(text.data, size_t(text.length))});
    }
    std::vector<Line> lines;
};

class DebuggerHooks : public ScriptErrorHooks {
public:
    using ScriptErrorHooks::ScriptErrorHooks;
    void OnDebuggerPosition(ProgramInstance&) override { ++positions; }
    int positions = 0;
};

}  // namespace test_support
