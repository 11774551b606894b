#include "runtime/base/debug_log.h"

#include <cstring>
#include <ctime>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"
#include "platform/kernel/program_image.h"
#include "platform/registry/registry.h"
#include "runtime/base/calendar_time.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/log_clock.h"
#include "runtime/base/log_history.h"
#include "runtime/base/rtf_log.h"
#include "runtime/base/system_clock.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_convert.h"

namespace runtime {

constinit DebugLog g_debugLog;

namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr char16_t kLogExtension[] = u".log";
constexpr int32_t kSessionHeaderDashes = 59;
// A line is put together here and written at once; longer lines go out in
// pieces of this size.
constexpr int32_t kLineBufferUnits = 2048;

// None of history, file and outline means all three; history or outline
// without a history to keep them also go to the file.
uint32_t ResolveOutputs(uint32_t flags, bool hasHistory) {
    if ((flags & (kLogHistory | kLogFileOnly | kLogOutline)) == 0)
        flags |= kLogHistory | kLogFileOnly | kLogOutline;
    if ((flags & (kLogHistory | kLogOutline)) != 0 && !hasHistory) flags |= kLogFileOnly;
    return flags;
}

// Collects the units of one line for the file or the pipe.
class LineWriter {
public:
    LineWriter(platform::FileHandle file) : file_(file) {}
    ~LineWriter() { Flush(); }

    void Put(const char16_t* units, int32_t n) {
        while (n > 0) {
            if (used_ == kLineBufferUnits) Flush();
            const int32_t take = n < kLineBufferUnits - used_ ? n : kLineBufferUnits - used_;
            for (int32_t i = 0; i < take; ++i) buffer_[used_ + i] = units[i];
            used_ += take;
            units += take;
            n -= take;
        }
    }
    void PutRepeated(char16_t unit, int32_t n) {
        for (int32_t i = 0; i < n; ++i) Put(&unit, 1);
    }
    void PutNarrow(TextRef text) {
        char16_t wide[kTextBuilderLong];
        for (int32_t at = 0; at < text.length; at += kTextBuilderLong) {
            const int32_t n =
                text.length - at < kTextBuilderLong ? text.length - at : kTextBuilderLong;
            WidenBytes(wide, text.data + at, n);
            Put(wide, n);
        }
    }
    void EndLine() { Put(u"\r\n", 2); }

    void Flush() {
        if (used_ == 0) return;
        const uint32_t bytes = static_cast<uint32_t>(used_) * sizeof(char16_t);
        // Write results are not checked: a lost line is not worth a report.
        if (file_ != nullptr) {
            uint32_t written;
            platform::WriteFile(file_, buffer_, bytes, &written);
        } else {
            platform::WriteStandardOutput(buffer_, bytes);
        }
        used_ = 0;
    }

private:
    platform::FileHandle file_;  // null: the standard output
    char16_t buffer_[kLineBufferUnits];
    int32_t used_ = 0;
};

// Opens the log file at its end for one line; null when it cannot be opened.
// A write cut short by a full disk can leave the file without its whole mark
// or ending inside a unit: the mark is written again, and the line starts on
// the next unit boundary, so that what is logged later still reads as text.
platform::FileHandle OpenForAppend(const char16_t* path) {
    platform::FileHandle file = platform::CreateFile(
        platform::FileName(path), platform::kGenericWrite,
        platform::kShareRead | platform::kShareWrite, platform::kOpenAlways, 0);
    if (file == nullptr) return nullptr;
    uint64_t end = 0;
    platform::SetFilePointerEx(file, 0, platform::kFileEnd, &end);
    if (end < sizeof(kByteOrderMark)) {
        platform::SetFilePointerEx(file, 0, platform::kFileBegin, nullptr);
        uint32_t written;
        platform::WriteFile(file, &kByteOrderMark, sizeof(kByteOrderMark), &written);
    } else if (end % sizeof(char16_t) != 0) {
        platform::SetFilePointerEx(file, 1, platform::kFileCurrent, nullptr);
    }
    return file;
}

// A line written while the same thread holds the lock (the file layer or
// the heap reporting from inside a write) would spin for ever: it goes to
// standard error instead.
void WriteReentered(WTextRef text) {
    char line[kLogNarrowLimit + 2];
    const int32_t n = text.length < kLogNarrowLimit ? text.length : kLogNarrowLimit;
    NarrowUnits(line, text.data, n);
    line[n] = '\n';
    line[n + 1] = 0;
    platform::WriteStderr(line);
}

}  // namespace

// ---------------------------------------------------------------------------

void DebugLog::MessageSink::Report(const ReportInfo& info, TextRef text) {
    LogLineInfo line;
    line.flags = (info.flags & kReportError) != 0 ? kLogError : 0;
    line.indent = info.indent;
    log_.WriteNarrow(line, text);
}

void DebugLog::Lock() {
    platform::SpinLock(&lock_);
    lockOwner_.store(platform::CurrentThreadId());
}

void DebugLog::Unlock() {
    lockOwner_.store(0);
    platform::SpinUnlock(&lock_);
}

void DebugLog::Reset() {
    Lock();
    nameSuffix_ = nullptr;
    path_[0] = 0;
    pipe_ = false;
    history_.store(nullptr);
    rtf_.store(nullptr);
    lineCounter_ = 0;
    secondCounter_ = 0;
    Unlock();
}

bool DebugLog::Open(WTextRef path, bool withPipe, bool fresh) {
    Lock();
    const bool opened = OpenLocked(path, withPipe, fresh);
    Unlock();
    return opened;
}

bool DebugLog::OpenBesideProgram(bool fresh) {
    Lock();
    const bool opened = OpenBesideProgramLocked(fresh);
    Unlock();
    return opened;
}

bool DebugLog::OpenLocked(WTextRef path, bool withPipe, bool fresh) {
    // The path is kept zero-terminated: one holding a zero would name the
    // file before the zero.
    if (path.length >= kLogPathCapacity || path.FindChar(0) >= 0) return false;
    sessionStart_ = SystemFileTime();
    for (int32_t i = 0; i < path.length; ++i) path_[i] = path.data[i];
    path_[path.length] = 0;

    platform::FileHandle file = nullptr;
    if (!fresh)
        file = platform::CreateFile(platform::FileName(path_), platform::kGenericRead,
                                    platform::kShareRead | platform::kShareWrite,
                                    platform::kOpenExisting, 0);
    if (file == nullptr) {
        file = platform::CreateFile(platform::FileName(path_), platform::kGenericWrite,
                                    platform::kShareRead | platform::kShareWrite,
                                    platform::kCreateAlways, 0);
        if (file != nullptr) {
            uint32_t written;
            platform::WriteFile(file, &kByteOrderMark, sizeof(kByteOrderMark), &written);
        }
    }
    if (file != nullptr) platform::CloseHandle(file);

    pipe_ = withPipe && platform::HasStandardOutput() &&
            platform::GetEnvironmentVariable(kPipeDebugVariable) != nullptr;
    return true;
}

bool DebugLog::OpenBesideProgramLocked(bool fresh) {
    const WTextRef suffix = nameSuffix_ != nullptr ? WTextRef(nameSuffix_) : WTextRef();
    char16_t name[kLogPathCapacity];
    const int32_t length = ProgramNameWith(suffix, WTextRef(kLogExtension), name, kLogPathCapacity);
    if (length < 0) return false;
    // A log with a suffix belongs to a helper beside the main log: it is
    // kept and never takes the standard output.
    if (nameSuffix_ != nullptr) return OpenLocked(WTextRef(name, length), false, false);
    return OpenLocked(WTextRef(name, length), true, fresh);
}

int32_t ProgramNameWith(WTextRef first, WTextRef second, char16_t* out, int32_t capacity) {
    char systemPath[platform::kMaxSystemPath];
    const size_t systemLength = platform::ProgramFilePath(systemPath, sizeof(systemPath));
    if (systemLength == 0 || systemLength >= sizeof(systemPath) || capacity <= 0) return -1;
    const size_t length =
        platform::NameFromSystemPath(systemPath, out, static_cast<size_t>(capacity));
    if (length >= static_cast<size_t>(capacity)) return -1;
    // Cut the extension of the file name only, never at a dot of a folder.
    int32_t end = static_cast<int32_t>(length);
    for (int32_t i = end - 1; i >= 0 && out[i] != u'\\'; --i) {
        if (out[i] == u'.') {
            end = i;
            break;
        }
    }
    if (int64_t{end} + first.length + second.length >= capacity) return -1;
    for (int32_t i = 0; i < first.length; ++i) out[end++] = first.data[i];
    for (int32_t i = 0; i < second.length; ++i) out[end++] = second.data[i];
    out[end] = 0;
    return end;
}

void DebugLog::WriteLine(LogLineInfo& info, WTextRef text) {
    if (lockOwner_.load() == platform::CurrentThreadId()) {
        WriteReentered(text);
        return;
    }
    Lock();
    if (info.flags & kLogDeeper) ++info.indent;
    if (info.flags & kLogNumbered) info.number = lineCounter_++;
    if (info.flags & kLogSecondNumber) info.secondNumber = secondCounter_++;

    LogHistory* history = history_.load();
    RtfLog* rtf = rtf_.load();
    LogLineInfo line = info;
    line.flags = ResolveOutputs(info.flags, history != nullptr);

    // The first line to the file opens the default one, before its stamp is
    // taken, so that the stamp counts from the opening.
    if ((line.flags & kLogFileOnly) && path_[0] == 0) OpenBesideProgramLocked(true);

    char16_t stamp[kLogStampCapacity];
    if (line.flags & kLogStamp) {
        WTextBuilder builder(stamp, kLogStampCapacity);
        builder.SetFormatNarrow(kLogStampFormat);
        const LogClock clock = LogClockOf(SystemFileTime() - sessionStart_);
        builder.ArgInt(clock.hours).ArgInt(clock.minutes).ArgFloat(clock.seconds);
        line.stamp = builder.Text();
    }

    if (history != nullptr && (line.flags & (kLogHistory | kLogOutline))) history->Add(line, text);
    if (rtf != nullptr && (line.flags & (kLogHistory | kLogFileOnly))) rtf->AddLine(line, text);
    if (line.flags & kLogFileOnly) FlushToFile(line, text);
    Unlock();
}

void DebugLog::FlushToFile(const LogLineInfo& info, WTextRef text) {
    if (path_[0] == 0 && !OpenBesideProgramLocked(true)) return;
    platform::FileHandle file = nullptr;
    if (!pipe_) {
        file = OpenForAppend(path_);
        if (file == nullptr) return;
    }
    {
        LineWriter writer(file);
        writer.Put(info.stamp.data, info.stamp.length);
        writer.PutRepeated(u' ', 2 * (info.indent > 0 ? info.indent : 0));
        writer.Put(text.data, text.length);
        writer.EndLine();
    }
    if (file != nullptr) platform::CloseHandle(file);
}

void DebugLog::WriteNarrow(LogLineInfo& info, TextRef text) {
    char16_t wide[kLogNarrowLimit];
    const int32_t n = text.length < kLogNarrowLimit ? text.length : kLogNarrowLimit;
    WidenBytes(wide, text.data, n);
    WriteLine(info, WTextRef(wide, n));
}

void DebugLog::WriteSubLine(const LogLineInfo& info, TextRef text) {
    LogLineInfo line = info;
    line.flags = (line.flags & ~kLogNumbered) | kLogDeeper;
    WriteNarrow(line, text);
}

void DebugLog::WriteWithFlags(uint32_t flags, TextRef text) {
    LogLineInfo info;
    info.flags = flags;
    WriteNarrow(info, text);
}

void DebugLog::WriteWideWithFlags(uint32_t flags, WTextRef text) {
    LogLineInfo info;
    info.flags = flags;
    WriteLine(info, text);
}

void DebugLog::WriteSessionHeader(TextRef title) {
    if (lockOwner_.load() == platform::CurrentThreadId()) return;

    char stampText[kSessionStampLength];
    const int64_t now = UnixTimeNow();
    FormatSessionStamp(now + platform::LocalTimeOffset(now), stampText);

    Lock();
    if (path_[0] == 0) OpenBesideProgramLocked(true);
    platform::FileHandle file = nullptr;
    if (pipe_ || (file = OpenForAppend(path_)) != nullptr) {
        {
            LineWriter writer(file);
            writer.PutRepeated(u'-', kSessionHeaderDashes);
            writer.EndLine();
            writer.PutNarrow(title);
            writer.PutNarrow(TextRef(stampText, sizeof(stampText)));
            writer.EndLine();
        }
        if (file != nullptr) platform::CloseHandle(file);
    }
    Unlock();
}

void FormatSessionStamp(int64_t localTime, char* out) {
    // The calendar fields come from the C library's 64-bit conversion: the
    // program's own stops in 2038, which would leave later headers dateless.
    const time_t seconds = static_cast<time_t>(localTime);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr) tm = std::tm{};
    // "Mar-05-2024" and " 1432" out of "Tue Mar 05 14:32:07 2024".
    const CalendarTime fields{tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                              tm.tm_year, tm.tm_wday, tm.tm_yday, 0};
    char asc[kAscTimeSize];
    FormatAscTime(fields, asc);
    const char text[kSessionStampLength] = {asc[4],  asc[5],  asc[6],  '-',     asc[8],  asc[9],
                                            '-',     asc[20], asc[21], asc[22], asc[23], ' ',
                                            asc[11], asc[12], asc[14], asc[15]};
    memcpy(out, text, sizeof(text));
}

// ---------------------------------------------------------------------------
// Hooks

namespace {

void LogLineToDebugLog(uint32_t flags, const char* utf8Text) {
    // Bytes that are not UTF-8 (engine text, file names) become the units
    // of raw bytes, as a narrow line widens them.
    char16_t units[kLogNarrowLimit + 1];
    const size_t needed =
        platform::OsToUtf16(utf8Text, strlen(utf8Text), units, kLogNarrowLimit + 1);
    int32_t n = needed < kLogNarrowLimit ? static_cast<int32_t>(needed) : kLogNarrowLimit;
    // A pair cut at the limit leaves no half behind.
    if (needed > kLogNarrowLimit && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
    LogLineInfo info;
    info.flags = flags;
    g_debugLog.WriteLine(info, WTextRef(units, n));
}

void HeapLineToDebugLog(const char* line) {
    g_debugLog.SetHistory(nullptr);
    g_debugLog.WriteError(TextRef(line));
}

void BreakToDebugLog(const char* text) {
    g_debugLog.WriteError(TextRef(text != nullptr ? text : "debugger break"));
}

// A registry store that cannot be read or holds lines it skips.
void RegistryLineToDebugLog(const char* text) {
    LogLineToDebugLog(kLogError, text);
}

}  // namespace

void InstallDebugLogHooks() {
    SetLogLineHook(LogLineToDebugLog);
    SetHeapLogHook(HeapLineToDebugLog);
    platform::SetBreakHook(BreakToDebugLog);
    platform::SetRegistryMessageHook(RegistryLineToDebugLog);
}

}  // namespace runtime
