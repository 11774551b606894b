// The debug log's RTF view for an external viewer: every line as a
// paragraph, error lines red; a numbered line stays pending until a later
// line confirms its number, which turns it blue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

struct LogLineInfo;

constexpr size_t kRtfReserveSize = size_t{1} << 20;
constexpr size_t kRtfCommitStep = 64 * 1024;
// Room below which the buffer starts over.
constexpr size_t kRtfLowRoom = 1024;
constexpr int32_t kRtfPendingSlots = 8;

class RtfLog {
public:
    RtfLog() { FreeSlots(); }
    ~RtfLog();
    RtfLog(const RtfLog&) = delete;
    RtfLog& operator=(const RtfLog&) = delete;

    // Frees the pending slots and starts the text with the header. False
    // when the buffer cannot be reserved.
    bool Begin();
    void AddLine(const LogLineInfo& info, WTextRef text);

    TextRef Text() const { return TextRef(buffer_, static_cast<int32_t>(length_)); }
    int32_t LineCount() const { return lineCount_; }
    uint32_t Flags() const { return flags_; }

private:
    struct PendingLine {
        int32_t number;     // -1: free
        size_t colourCode;  // where the line's colour digit is
    };

    bool Put(const char* bytes, size_t n);
    void FreeSlots();

    char* buffer_ = nullptr;
    size_t reserved_ = 0;
    size_t committed_ = 0;
    size_t length_ = 0;
    PendingLine pending_[kRtfPendingSlots];
    int32_t lineCount_ = 0;
    uint32_t flags_ = 0;
};

}  // namespace runtime
