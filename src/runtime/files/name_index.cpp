/*
 * Finds names through their stored hashes: a scan of the hash array picks candidates, and the text
 * at the same index confirms or rejects each.
 */
#include "runtime/files/name_index.h"

#include "runtime/base/hash_word_scan.h"
#include "runtime/base/name_hash.h"

namespace runtime {

int32_t NameIndex::FindHashed(TextRef key, uint32_t hash, int32_t first, int32_t last) const {
    if (first < 0) first = 0;
    if (last >= static_cast<int64_t>(count)) last = static_cast<int32_t>(count) - 1;
    if (last < first) return -1;
    const uint32_t* hashArray = Hashes();
    const StrRef* nameArray = Names();
    // Two names can share a hash, so a text mismatch resumes the scan at k + 1.
    for (int32_t k = FindHashWord(hashArray, first, last, hash); k >= 0;
         k = FindHashWord(hashArray, k + 1, last, hash)) {
        if (nameArray[k].Equals(key)) return k;
    }
    return -1;
}

int32_t NameIndex::Find(TextRef key, int32_t last) const {
    return FindHashed(key, NameHash(key), 0, last);
}

}  // namespace runtime
