/*
 * Edits and searches lists of counted strings, and for the hashed kind keeps a parallel array of
 * name hashes in step with them. Appending touches only the strings, so the hashes cover a leading
 * part of the list, hashedCount long, until UpdateHashes or Rehash catches up. Removal closes the
 * gap in both arrays, and a search uses the hashes only when its whole range is covered; otherwise
 * it compares text item by item.
 */
#include "runtime/base/string_array.h"

#include <cstring>

#include "runtime/base/hash_word_scan.h"
#include "runtime/base/name_hash.h"

namespace runtime {

int StringArray::Grow(int n) {
    const int first = baseArray<String>::Grow(n);
    if (first < 0) return -1;
    // Builds each new String in its slot without releasing whatever the slot's bytes held before.
    for (int i = first; i < count; ++i) new (&data[i]) String();
    return first;
}

int StringArray::GrowWith(int n, const String& text) {
    // text may be an item of this array: keep a reference across the move.
    const String copy(text);
    const int first = baseArray<String>::Grow(n);
    if (first < 0) return -1;
    for (int i = first; i < count; ++i) new (&data[i]) String(copy);
    return first;
}

int StringArray::AddUnique(const String& text) {
    const int index = Find(text.View(), 0);
    return index >= 0 ? index : Add(text);
}

void StringArray::RemoveAt(int index) {
    if (index < 0 || index >= count) return;
    // The release comes first because the move overwrites this slot. The later Strings move as
    // plain bytes, neither copied nor destroyed, so their references stay balanced; removing index
    // 1 of 4 moves 4 - 1 - 1 = 2 items.
    data[index].Release();
    memmove(static_cast<void*>(&data[index]), &data[index + 1],
            sizeof(String) * static_cast<size_t>(count - index - 1));
    --count;
    if (IsArenaMemory(data)) {
        // An arena block stays where it is, one item longer than needed.
        if (count == 0) data = nullptr;
    } else if (count == 0) {
        MemFree(data);
        data = nullptr;
    } else {
        // Shrinking in place cannot fail in a way that loses the items.
        ResizeBlock(&data, sizeof(String) * static_cast<size_t>(count));
    }
}

int StringArray::Find(TextRef text, int start) const {
    if (start < 0) start = 0;
    if (start >= count) return -1;
    return FindInRange(text, start, count - 1);
}

int StringArray::FindInRange(TextRef text, int first, int last) const {
    if (first < 0) first = 0;
    if (last >= count) last = count - 1;
    for (int i = first; i <= last; ++i) {
        if (data[i].Equals(text)) return i;
    }
    return -1;
}

void HashedStringArray::RemoveAt(int index) {
    if (index < 0 || index >= count) return;
    StringArray::RemoveAt(index);
    // An item behind the hashed part has no hash to remove, and the earlier hashes keep their
    // indices.
    if (hashes == nullptr || index >= hashedCount) return;
    memmove(&hashes[index], &hashes[index + 1],
            sizeof(uint32_t) * static_cast<size_t>(hashedCount - index - 1));
    --hashedCount;
    if (hashedCount == 0) {
        MemFree(hashes);
        hashes = nullptr;
    } else {
        ResizeBlock(&hashes, sizeof(uint32_t) * static_cast<size_t>(hashedCount));
    }
}

void HashedStringArray::Clear() {
    StringArray::Clear();
    MemFree(hashes);
    hashes = nullptr;
    hashedCount = 0;
}

bool HashedStringArray::UpdateHashes() {
    if (hashedCount >= count) return true;
    if (ResizeBlock(&hashes, sizeof(uint32_t) * static_cast<size_t>(count)) == nullptr) {
        return false;
    }
    // Only the tail is computed: with 5 of 8 names hashed, the loop covers indices 5 to 7.
    for (int i = hashedCount; i < count; ++i) hashes[i] = NameHash(data[i]);
    hashedCount = count;
    return true;
}

bool HashedStringArray::Rehash(bool force) {
    if (count == hashedCount && !force) return true;
    if (count == 0) {
        MemFree(hashes);
        hashes = nullptr;
        hashedCount = 0;
        return true;
    }
    if (ResizeBlock(&hashes, sizeof(uint32_t) * static_cast<size_t>(count)) == nullptr) {
        return false;
    }
    hashedCount = count;
    for (int i = 0; i < count; ++i) hashes[i] = NameHash(data[i]);
    return true;
}

int HashedStringArray::FindHashed(TextRef text, uint32_t hash, int first, int last) const {
    if (first < 0) first = 0;
    if (last >= hashedCount) last = hashedCount - 1;
    // Different texts can share a hash, so a hit is confirmed by its text, and after a false one
    // the scan resumes one item further on.
    for (int k = FindHashWord(hashes, first, last, hash); k >= 0;
         k = FindHashWord(hashes, k + 1, last, hash)) {
        if (data[k].Equals(text)) return k;
    }
    return -1;
}

int HashedStringArray::Find(TextRef text, int first, int last) const {
    if (last < hashedCount) return FindHashed(text, NameHash(text), first, last);
    return FindInRange(text, first, last);
}

}  // namespace runtime
