/*
 * Copies log lines into entries and, by their flags, formats them for the outline, keeps them in
 * the history array, or both. The outline gathers narrow text in one memory block and appends it
 * to its file on a flush. It starts suspended, so entries collect until SetSuspended(false); after
 * that each Append flushes at once. OpenPath must first have obtained the block with create set,
 * since Append and Flush do nothing without it.
 */
#include "runtime/base/log_history.h"

#include <new>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/log_clock.h"
#include "runtime/base/system_clock.h"
#include "runtime/base/text_convert.h"

namespace runtime {

namespace {

constexpr char kOverflowText[] = "[--overflow--]\r\n";

void AppendToFile(const WString& path, TextRef text) {
    if (path.IsEmpty() || text.length == 0) return;
    platform::FileHandle file =
        platform::CreateFile(platform::FileName(path.Data(), static_cast<size_t>(path.Length())),
                             platform::kGenericWrite, platform::kShareRead | platform::kShareWrite,
                             platform::kOpenAlways, 0);
    // No failure is reported: Flush empties the builder either way.
    if (file == nullptr) return;
    // An existing file opens at offset 0, so without this seek each batch would overwrite the
    // start.
    platform::SetFilePointerEx(file, 0, platform::kFileEnd, nullptr);
    uint32_t written;
    platform::WriteFile(file, text.data, static_cast<uint32_t>(text.length), &written);
    platform::CloseHandle(file);
}

}  // namespace

OutlineText::~OutlineText() {
    if (block_ != nullptr) platform::ReleaseAddressRange(block_, kOutlineBlockSize);
}

bool OutlineText::Open(bool create) {
    char16_t name[kLogPathCapacity];
    const int32_t length =
        ProgramNameWith(WTextRef(), WTextRef(kOutlineExtension), name, kLogPathCapacity);
    return length >= 0 && OpenPath(WTextRef(name, length), create);
}

bool OutlineText::OpenPath(WTextRef path, bool create) {
    path_.AssignRef(path);
    // Without create only the path changes, and the result tells whether an earlier call obtained
    // the block.
    if (!create) return block_ != nullptr;
    platform::FileHandle file = platform::CreateFile(
        platform::FileName(path.data, static_cast<size_t>(path.length)), platform::kGenericWrite,
        platform::kShareRead | platform::kShareWrite, platform::kCreateAlways, 0);
    // The file is opened here just to empty it. A failure is tolerated, as AppendToFile creates a
    // missing file itself.
    if (file != nullptr) platform::CloseHandle(file);
    if (block_ == nullptr) {
        void* block = platform::ReserveAddressRange(nullptr, kOutlineBlockSize);
        if (block == nullptr) return false;
        if (!platform::CommitPages(block, kOutlineBlockSize)) {
            // Leaves block_ null, so a later call can try again.
            platform::ReleaseAddressRange(block, kOutlineBlockSize);
            return false;
        }
        block_ = static_cast<char*>(block);
        // The default-built builder is replaced in place by one that writes into the block. Later
        // calls reuse both.
        builder_.~TextBuilder();
        new (&builder_) TextBuilder(block_, kOutlineBlockSize);
    }
    builder_.SetLength(0);
    return true;
}

void OutlineText::Append(const LogHistoryEntry& entry) {
    if (block_ == nullptr) return;
    // A text of 100 units and a tag of 10 need 1134 free; with a capacity of 65536, a length above
    // 64402 overflows. Everything collected so far is then dropped and the marker takes its place.
    if (builder_.Capacity() - builder_.Length() <
        kOutlineEntryRoom + entry.text.Length() + entry.tag.Length()) {
        builder_.SetLength(0);
        builder_.Append(kOverflowText).Append("\r\n");
    }

    char time[kTextBuilderShort];
    TextBuilder clockText(time, kTextBuilderShort);
    clockText.SetFormat(kLogClockFormat);
    const int64_t unix = FileTimeToUnix(entry.fileTime);
    // The offset is asked for the entry's own moment, in seconds, and scaled to ticks. At 23:30
    // UTC with an offset of 7200 the clock reads 01:30, because LogClockOf drops whole days.
    const LogClock clock =
        LogClockOf(entry.fileTime + platform::LocalTimeOffset(unix) * kFileTimeTicksPerSecond);
    clockText.ArgInt(clock.hours).ArgInt(clock.minutes).ArgFloat(clock.seconds);
    builder_.Append("[").Append(clockText.Text()).Append("]\r\n");

    if (!entry.tag.IsEmpty()) builder_.Append("  id=\"").Append(entry.tag).Append("\"\r\n");
    if (!entry.text.IsEmpty()) {
        char bytes[kOutlineTextLimit];
        const int32_t n =
            entry.text.Length() < kOutlineTextLimit ? entry.text.Length() : kOutlineTextLimit;
        NarrowUnits(bytes, entry.text.Data(), n);
        builder_.Append("  \"").Append(TextRef(bytes, n)).Append("\"\r\n");
    }
    builder_.Append("\r\n");
    if (!suspended_) Flush();
}

void OutlineText::SetSuspended(bool suspended) {
    suspended_ = suspended;
    if (!suspended_) Flush();
}

void OutlineText::Flush() {
    if (block_ == nullptr) return;
    AppendToFile(path_, builder_.Text());
    builder_.SetLength(0);
}

void LogHistory::Add(const LogLineInfo& info, WTextRef text) {
    // Copies: the history may be written from any thread, and counted text
    // is never shared between threads.
    LogHistoryEntry entry{WString::FromRef(WTextRef(text.data, text.length)),
                          String::FromRef(TextRef(info.tag.Data(), info.tag.Length())),
                          info.flags,
                          info.number,
                          info.secondNumber,
                          info.indent,
                          WString::FromRef(WTextRef(info.stamp.data, info.stamp.length)),
                          SystemFileTime()};
    // The outline must read the entry before the history moves its strings away.
    if (info.flags & kLogOutline) outline_.Append(entry);
    if (info.flags & kLogHistory) {
        const int index = entries_.Grow(1);
        // A negative index means the array could not grow, and the entry is dropped from the
        // history.
        if (index >= 0)
            new (&entries_[index]) LogHistoryEntry(static_cast<LogHistoryEntry&&>(entry));
    }
}

}  // namespace runtime
