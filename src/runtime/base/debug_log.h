// The process's one diagnostic log. Every line passes a single spin-locked
// writer that numbers it when asked, stamps it with the time since the log
// was opened and sends it where its flags say: the log file (UTF-16 with a
// byte-order mark, CR LF line ends), or instead the standard output the
// process was started with when "pipe_debug" asks for it, and, when attached,
// an in-memory history with its outline file and an RTF view.
//
// The file is opened, appended to and closed for every line, so whatever was
// logged is on disk when the process dies.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/message_sink.h"

namespace runtime {

class LogHistory;
class RtfLog;

// Line flags (kLogFileOnly and kLogError come with the log hook).
constexpr uint32_t kLogHistory = 0x1;         // keep in the history (and the RTF view)
constexpr uint32_t kLogOutline = 0x4;         // add to the outline text
constexpr uint32_t kLogStamp = 0x8;           // prefix the elapsed-time stamp
constexpr uint32_t kLogNumbered = 0x10;       // take the next line number
constexpr uint32_t kLogDeeper = 0x20;         // one indent level deeper
constexpr uint32_t kLogSecondNumber = 0x100;  // take the next second number
static_assert(kLogFileOnly == 0x2 && kLogError == 0x40);

// The file path the log keeps inline, in units (terminator included).
constexpr int32_t kLogPathCapacity = 1024;
// Narrow lines are cut to this many characters.
constexpr int32_t kLogNarrowLimit = 1024;
// Room of the stamp "hh:mm:s.ss ".
constexpr int32_t kLogStampCapacity = 32;
constexpr char kPipeDebugVariable[] = "pipe_debug";

// One line's request. The writer fills in the numbers it assigns, the indent
// level it raises and the stamp (valid until the write returns).
struct LogLineInfo {
    uint32_t flags = 0;
    String tag;                 // the line's id in the outline
    int32_t number = -1;        // -1: none
    int32_t secondNumber = -1;  // -1: none
    int32_t indent = 0;
    WTextRef stamp;
};

class DebugLog {
public:
    // Reports of the compiler, the table loaders and the like, as log lines.
    class MessageSink : public runtime::MessageSink {
    public:
        explicit MessageSink(DebugLog& log) : log_(log) {}
        void Report(const ReportInfo& info, TextRef text) override;

    private:
        DebugLog& log_;
    };

    constexpr DebugLog() = default;
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Forgets the suffix, the path, the pipe, both sinks and the counters.
    void Reset();
    // Logs to path from now on. fresh (or a missing file) creates the file
    // anew with the byte-order mark; otherwise lines are appended. withPipe
    // sends lines to the standard output instead when "pipe_debug" is set and
    // the process has one. False, changing nothing, for a path too long to
    // keep or holding a zero unit.
    bool Open(WTextRef path, bool withPipe, bool fresh);
    // Opens the program's file name with its extension replaced by the suffix
    // (when set) and ".log". With a suffix the file is kept and no pipe is
    // used; without one the pipe is asked for and fresh is as given.
    bool OpenBesideProgram(bool fresh);
    // Inserted before ".log" by OpenBesideProgram; the text must outlive the
    // log (null for none).
    void SetNameSuffix(const char16_t* suffix) { nameSuffix_ = suffix; }

    // The writer. info is the caller's: numbers and the indent level it is
    // given stay there.
    void WriteLine(LogLineInfo& info, WTextRef text);
    // The first kLogNarrowLimit bytes, each widened with sign extension.
    void WriteNarrow(LogLineInfo& info, TextRef text);
    // The line one level deeper than info and without a number.
    void WriteSubLine(const LogLineInfo& info, TextRef text);
    void Write(TextRef text) { WriteWithFlags(0, text); }
    void WriteWithFlags(uint32_t flags, TextRef text);
    void WriteError(TextRef text) { WriteWithFlags(kLogError, text); }
    void WriteWideWithFlags(uint32_t flags, WTextRef text);
    void WriteWideError(WTextRef text) { WriteWideWithFlags(kLogError, text); }
    // A line of dashes, then the title with the local date and time
    // ("Mar-05-2024 1432"), straight to the file or the pipe.
    void WriteSessionHeader(TextRef title);

    void SetHistory(LogHistory* history) { history_.store(history); }
    void SetRtfView(RtfLog* rtf) { rtf_.store(rtf); }
    LogHistory* History() const { return history_.load(); }
    RtfLog* RtfView() const { return rtf_.load(); }

    // Empty until the log is opened.
    const char16_t* Path() const { return path_; }
    bool UsesPipe() const { return pipe_; }
    int32_t LineCounter() const { return lineCounter_; }

private:
    void Lock();
    void Unlock();
    bool OpenLocked(WTextRef path, bool withPipe, bool fresh);
    bool OpenBesideProgramLocked(bool fresh);
    void FlushToFile(const LogLineInfo& info, WTextRef text);

    const char16_t* nameSuffix_ = nullptr;
    char16_t path_[kLogPathCapacity] = {};
    bool pipe_ = false;  // lines go to the standard output instead
    volatile int32_t lock_ = 0;
    std::atomic<uint32_t> lockOwner_{0};  // thread id while locked
    int64_t sessionStart_ = 0;            // FILETIME
    std::atomic<LogHistory*> history_{nullptr};
    std::atomic<RtfLog*> rtf_{nullptr};
    int32_t lineCounter_ = 0;
    int32_t secondCounter_ = 0;
};

extern constinit DebugLog g_debugLog;

// The program's file name with its extension (if any) replaced by first and
// then second, in out (zero-terminated). The length, or -1 when the name
// cannot be had or does not fit in capacity units.
int32_t ProgramNameWith(WTextRef first, WTextRef second, char16_t* out, int32_t capacity);

// The date and time of a session header, "Mar-05-2024 1432", of a local time
// given as seconds since 1970-01-01 00:00 of the local calendar (Unix time
// plus the zone's offset). Dates past 2038 are written as well (years past
// 9999 with their last four digits).
constexpr int32_t kSessionStampLength = 16;
void FormatSessionStamp(int64_t localTime, char* out);

// Puts g_debugLog behind LogLine, the heaps' error lines (which first detach
// the history, so that they need no memory beyond the line's own),
// debugger breaks and the registry store's complaints, which become error
// lines.
void InstallDebugLogHooks();

}  // namespace runtime
