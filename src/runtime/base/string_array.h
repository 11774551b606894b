// Lists of counted texts kept beside blocks: StringArray, a baseArray whose
// clear() releases each text, and HashedStringArray, which adds the NameHash
// of each name so that lookups compare hashes before text.
#pragma once

#include <new>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace runtime {

inline void ReleaseArrayItem(String& s) {
    s.Release();
}

struct StringArray : baseArray<String> {
    // Appends n empty strings; the first new index, -1 when n is 0 (or the
    // storage could not grow).
    int Grow(int n);
    // Appends n shared copies of text; the first new index or -1.
    int GrowWith(int n, const String& text);
    // Appends a shared copy; its index, or -1.
    int Add(const String& text) { return GrowWith(1, text); }
    // The index of an equal string (searched from 0), appended when absent.
    int AddUnique(const String& text);
    // Releases that string, moves the later ones down, shrinks the storage.
    void RemoveAt(int index);
    void Clear() { clear(); }

    // The first equal string at or after start; -1 when start is at or past
    // count or nothing matches.
    int Find(TextRef text, int start = 0) const;
    // The first equal string in [first, last]; -1 when last < first.
    int FindInRange(TextRef text, int first, int last) const;
    int IndexOf(const String& text, int start = 0) const { return Find(text.View(), start); }
};

// Appends a copy of text (sharing its buffer); the new index, or -1.
inline int AddString(StringArray& array, const String& text) {
    return array.Add(text);
}

// Invariant: hashes[i] = NameHash(items[i]) for every i below hashedCount.
// Names appended through the StringArray members are not hashed until
// UpdateHashes or Rehash runs; lookups never trust a lagging hash array.
struct HashedStringArray : StringArray {
    int hashedCount = 0;
    uint32_t* hashes = nullptr;

    HashedStringArray() = default;
    ~HashedStringArray() { Clear(); }
    HashedStringArray(HashedStringArray&&) = delete;

    void RemoveAt(int index);
    void Clear();
    // Hashes the names added since the last update; false when memory runs out.
    bool UpdateHashes();
    // Recomputes every hash (nothing to do when all are hashed and not forced).
    bool Rehash(bool force);

    int FindHashed(TextRef text, uint32_t hash, int first, int last) const;
    // Hashed when every name up to last is hashed, else a linear scan.
    int Find(TextRef text, int first = 0) const { return Find(text, first, count - 1); }
    int Find(TextRef text, int first, int last) const;
};

}  // namespace runtime
