#include "runtime/base/rtf_log.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/debug_log.h"

namespace runtime {

namespace {

constexpr char kRtfHeader[] =
    "{\\rtf1\n{\\colortbl ;\\red255\\green0\\blue0; \\red0\\green0\\blue255;}\n";
constexpr char kLineStart[] = "\\cf0 ";
constexpr size_t kColourDigit = 3;  // "\cf" before it
constexpr char kRed = '1';
constexpr char kBlue = '2';
constexpr char kLineEnd[] = "\\par\n";
constexpr char kLineBreak[] = "\\line ";

}  // namespace

RtfLog::~RtfLog() {
    if (buffer_ != nullptr) platform::ReleaseAddressRange(buffer_, reserved_);
}

void RtfLog::FreeSlots() {
    for (PendingLine& slot : pending_) slot = PendingLine{-1, 0};
}

bool RtfLog::Begin() {
    FreeSlots();
    if (buffer_ == nullptr) {
        buffer_ = static_cast<char*>(platform::ReserveAddressRange(nullptr, kRtfReserveSize));
        if (buffer_ == nullptr) return false;
        reserved_ = kRtfReserveSize;
        committed_ = 0;
    }
    length_ = 0;
    return Put(kRtfHeader, sizeof(kRtfHeader) - 1);
}

// Appends what fits in the reservation, committing 64 KB steps as needed.
bool RtfLog::Put(const char* bytes, size_t n) {
    if (buffer_ == nullptr) return false;
    if (n > reserved_ - length_) n = reserved_ - length_;
    while (length_ + n > committed_) {
        if (!platform::CommitPages(buffer_ + committed_, kRtfCommitStep)) {
            n = committed_ - length_;
            break;
        }
        committed_ += kRtfCommitStep;
    }
    for (size_t i = 0; i < n; ++i) buffer_[length_ + i] = bytes[i];
    length_ += n;
    return true;
}

void RtfLog::AddLine(const LogLineInfo& info, WTextRef text) {
    ++lineCount_;
    flags_ |= info.flags;
    if ((info.flags & kLogDeeper) && info.number >= 0) {
        for (PendingLine& slot : pending_) {
            if (slot.number != info.number) continue;
            // A line cut short at the buffer's end may lack its digit.
            if (slot.colourCode < length_) buffer_[slot.colourCode] = kBlue;
            slot = PendingLine{-1, 0};
            break;
        }
        return;
    }
    if (buffer_ == nullptr) return;
    if (reserved_ - length_ < kRtfLowRoom) Begin();
    if (info.flags & kLogNumbered) {
        for (PendingLine& slot : pending_) {
            if (slot.number >= 0) continue;
            slot = PendingLine{info.number, length_ + kColourDigit};
            break;
        }
    }

    char start[sizeof(kLineStart)];
    for (size_t i = 0; i < sizeof(kLineStart); ++i) start[i] = kLineStart[i];
    if (info.flags & kLogError) start[kColourDigit] = kRed;
    Put(start, sizeof(kLineStart) - 1);
    for (int32_t i = 0; i < info.stamp.length; ++i) {
        const char c = static_cast<char>(info.stamp.data[i]);
        Put(&c, 1);
    }
    for (int32_t i = 0; i < 2 * info.indent; ++i) Put(" ", 1);
    for (int32_t i = 0; i < text.length; ++i) {
        const char16_t unit = text.data[i];
        const char c = static_cast<char>(unit);
        char piece[sizeof(kLineBreak)];
        size_t n = 0;
        if (unit == u'\r' || unit == u'\n') {
            // A break inside the text: RTF readers skip raw CR and LF. CR LF
            // is one break.
            if (unit == u'\r' && i + 1 < text.length && text.data[i + 1] == u'\n') ++i;
            for (; n + 1 < sizeof(kLineBreak); ++n) piece[n] = kLineBreak[n];
        } else {
            // Backslashes and braces would be read as control words and
            // groups; a lone closing brace would end the document.
            if (c == '\\' || c == '{' || c == '}') piece[n++] = '\\';
            piece[n++] = c;
        }
        // Keep the paragraph end: a text longer than the room left is cut.
        if (reserved_ - length_ < n + sizeof(kLineEnd) - 1) break;
        Put(piece, n);
    }
    Put(kLineEnd, sizeof(kLineEnd) - 1);
}

}  // namespace runtime
