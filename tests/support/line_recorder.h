// Lines that code under test reports, kept for assertions: what a message
// sink is told, and what is written to the log-line hook. Each line keeps
// its flags, so a test can check the error bit or ignore it.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/base/log_hook.h"
#include "runtime/base/message_sink.h"
#include "support/text_string.h"

using namespace runtime;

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
        lines.push_back({info.flags, Str(text)});
    }
    std::vector<Line> lines;
};

// Keeps the log lines written while it lives, every line or only the error
// lines (the others then go nowhere, as before the debug log is set up). The
// hook it replaced, often an outer recorder, is back when it goes. Lines may
// come from worker threads, so keeping one takes a lock.
class LogRecorder {
public:
    enum Kept { kAllLines, kErrorLines };

    explicit LogRecorder(Kept kept = kAllLines) : kept_(kept), outer_(Current()) {
        Current() = this;
        previous_ = SetLogLineHook(&Keep);
    }
    ~LogRecorder() {
        SetLogLineHook(previous_);
        Current() = outer_;
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // The texts of the kept lines, without their flags.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const Line& line : lines) texts.push_back(line.text);
        return texts;
    }
    // Every kept line's text followed by a line feed.
    std::string Text() const {
        std::string text;
        for (const Line& line : lines) text += line.text + "\n";
        return text;
    }

    std::vector<Line> lines;

private:
    static LogRecorder*& Current() {
        static LogRecorder* current = nullptr;
        return current;
    }
    static void Keep(uint32_t flags, const char* text) {
        LogRecorder* recorder = Current();
        if (recorder == nullptr) return;
        if (recorder->kept_ == kErrorLines && (flags & kLogError) == 0) return;
        const std::lock_guard<std::mutex> hold(recorder->lock_);
        recorder->lines.push_back({flags, text});
    }

    Kept kept_;
    LogRecorder* outer_;
    LogLineHook previous_ = nullptr;
    std::mutex lock_;
};

}  // namespace test_support
