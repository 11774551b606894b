#include "script/table/text_edit_list.h"

#include <cstring>
#include <new>

namespace script {

int32_t TextEditList::AddEmpty() {
    const int32_t index = edits.Grow(1);
    if (index >= 0) new (&edits[index]) TextEdit();
    return index;
}

void TextEditList::RemoveAt(int32_t i) {
    if (i < 0 || i >= edits.count) return;
    edits[i].owned.Release();
    std::memmove(static_cast<void*>(&edits[i]), &edits[i + 1],
                 sizeof(TextEdit) * size_t(edits.count - i - 1));
    --edits.count;
}

void TextEditList::Swap(int32_t i, int32_t j) {
    // Byte swap: a String moves with its buffer and keeps its count.
    alignas(TextEdit) unsigned char temp[sizeof(TextEdit)];
    std::memcpy(temp, static_cast<void*>(&edits[i]), sizeof(TextEdit));
    std::memcpy(static_cast<void*>(&edits[i]), &edits[j], sizeof(TextEdit));
    std::memcpy(static_cast<void*>(&edits[j]), temp, sizeof(TextEdit));
}

void TextEditList::ReleaseStrings(int32_t n) {
    for (int32_t i = 0; i < n && i < edits.count; ++i) edits[i].owned.Release();
}

bool TextEditList::Add(TextRef span, TextRef replacement) {
    const int64_t offset = span.data - sourceStart;
    if (sourceStart == nullptr || span.data == nullptr || offset < 0 || span.length < 0 ||
        offset + span.length > sourceLength) {
        return false;
    }
    const int32_t index = AddEmpty();
    if (index < 0) return false;
    TextEdit& edit = edits[index];
    edit.offset = static_cast<int32_t>(offset);
    edit.replacedLength = span.length;
    edit.insertedLength = replacement.length > 0 ? replacement.length : 0;
    edit.inserted = replacement.data;
    return true;
}

bool TextEditList::AddString(TextRef span, const String& replacement) {
    if (!Add(span, replacement.View())) return false;
    TextEdit& edit = edits[edits.count - 1];
    edit.owned = replacement;
    edit.inserted = edit.owned.Data();
    return true;
}

void TextEditList::Sort() {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int32_t i = 0; i + 1 < edits.count; ++i) {
            if (edits[i + 1].offset < edits[i].offset) {
                Swap(i, i + 1);
                swapped = true;
            }
        }
    }
}

bool TextEditList::Apply(String& out) {
    outputLength = sourceLength;
    Sort();
    int32_t kept = 0;
    for (int32_t i = 1; i < edits.count;) {
        const TextEdit& previous = edits[kept];
        const TextEdit& edit = edits[i];
        // Sorted, so edit starts at or after previous. One that ends within
        // previous is contained; one that starts inside and ends beyond it
        // would copy source bytes backwards: both are dropped.
        const int32_t previousEnd = previous.offset + previous.replacedLength;
        if (edit.offset + edit.replacedLength <= previousEnd || edit.offset < previousEnd) {
            RemoveAt(i);
            continue;
        }
        kept = i;
        ++i;
    }
    for (const TextEdit& edit : edits) outputLength += edit.insertedLength - edit.replacedLength;
    // Written into a text of its own: out may hold the source itself (an
    // in-place edit), whose bytes must outlive the copying.
    String result;
    char* chars = result.Allocate(outputLength, 0);
    if (chars == nullptr && outputLength > 0) return false;
    int32_t position = 0;
    int32_t written = 0;
    for (const TextEdit& edit : edits) {
        // An empty result has no storage, and an empty run copies nothing.
        const int32_t run = edit.offset - position;
        if (run > 0) std::memcpy(chars + written, sourceStart + position, size_t(run));
        written += run;
        if (edit.inserted != nullptr && edit.insertedLength > 0) {
            std::memcpy(chars + written, edit.inserted, size_t(edit.insertedLength));
        }
        written += edit.insertedLength;
        position = edit.offset + edit.replacedLength;
    }
    if (sourceLength > position) {
        std::memcpy(chars + written, sourceStart + position, size_t(sourceLength - position));
    }
    out = result;
    return true;
}

}  // namespace script
