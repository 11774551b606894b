// Replacements collected for one source text (a span replaced by new bytes),
// applied in one pass. Edits are kept in offset order; an edit lying wholly
// inside an earlier kept one (ending at or before its end) is dropped, and so
// is one that overlaps a kept edit only in part (it could not be written
// without copying source bytes backwards).
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

struct TextEdit {
    int32_t offset = 0;
    int32_t replacedLength = 0;
    int32_t insertedLength = 0;
    const char* inserted = nullptr;  // null inserts zero bytes
    String owned;                    // owns inserted when added from a String
};

inline void ReleaseArrayItem(TextEdit& edit) {
    edit.owned.Release();
}

struct TextEditList {
    const char* sourceStart = nullptr;
    int32_t sourceLength = 0;
    int32_t outputLength = 0;
    baseArray<TextEdit> edits;

    TextEditList() = default;
    TextEditList(TextRef source) : sourceStart(source.data), sourceLength(source.length) {}
    ~TextEditList() { edits.clear(); }
    TextEditList(const TextEditList&) = delete;
    TextEditList& operator=(const TextEditList&) = delete;

    // span points into the source; the caller keeps replacement's bytes alive.
    // False for a span outside the source or when memory runs out.
    bool Add(TextRef span, TextRef replacement);
    // The same with the replacement copied into the edit.
    bool AddString(TextRef span, const String& replacement);
    // Sorts, drops contained edits and writes the edited text into out.
    // out may be the text that holds the source (and the replacements);
    // when memory runs out it is left as it was.
    bool Apply(String& out);

    // Appends an empty edit; its index or -1.
    int32_t AddEmpty();
    void RemoveAt(int32_t i);
    void Swap(int32_t i, int32_t j);
    void ReleaseStrings(int32_t n);

private:
    void Sort();
};

}  // namespace script
