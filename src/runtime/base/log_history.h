// The debug log's optional in-memory sinks: the line history and its outline
// text, a narrow file of entries ("[time]", the tag, the text) written in
// batches from a 64 KB block.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"

namespace runtime {

struct LogLineInfo;

struct LogHistoryEntry {
    WString text;
    String tag;
    uint32_t flags;
    int32_t number;
    int32_t secondNumber;
    int32_t indent;
    WString stamp;     // a copy: the writer's stamp lives on its stack
    int64_t fileTime;  // when the line was added (UTC)
};

inline void ReleaseArrayItem(LogHistoryEntry& entry) {
    entry.~LogHistoryEntry();
}

// The outline block's size, and the room kept free for one entry besides its
// text.
constexpr int32_t kOutlineBlockSize = 0x10000;
constexpr int32_t kOutlineEntryRoom = 1024;
// Units of a line's text the outline keeps.
constexpr int32_t kOutlineTextLimit = 1024;
constexpr char16_t kOutlineExtension[] = u".log2";

class OutlineText {
public:
    OutlineText() = default;
    ~OutlineText();
    OutlineText(const OutlineText&) = delete;
    OutlineText& operator=(const OutlineText&) = delete;

    // The program's file name with ".log2" in place of its extension.
    bool Open(bool create);
    // create makes the file anew, empty (no byte-order mark: the text is
    // narrow). False when the block cannot be had.
    bool OpenPath(WTextRef path, bool create);
    void Append(const LogHistoryEntry& entry);
    // Resuming writes out what was collected meanwhile.
    void SetSuspended(bool suspended);

    bool Suspended() const { return suspended_; }
    TextRef Pending() const { return builder_.Text(); }

private:
    void Flush();

    WString path_;
    char* block_ = nullptr;
    TextBuilder builder_;
    bool suspended_ = true;
};

class LogHistory {
public:
    // Keeps the entry (flag 1) and hands it to the outline (flag 4).
    void Add(const LogLineInfo& info, WTextRef text);

    int32_t Count() const { return entries_.count; }
    const LogHistoryEntry& Entry(int32_t i) const { return entries_[i]; }
    OutlineText& Outline() { return outline_; }

private:
    baseArray<LogHistoryEntry> entries_;
    OutlineText outline_;
};

}  // namespace runtime
