/*
 * Tests a growable string array and its hashed variant. The hashed array keeps a parallel list of
 * name hashes that may lag behind the strings: adding does not hash, UpdateHashes catches up, and
 * removal keeps both lists in step. Lookups must give the right index in either state.
 */
#include "runtime/string_array.h"

#include <gtest/gtest.h>

#include "runtime/name_hash.h"

namespace {
String S(const char* text) {
    return String::FromCString(text);
}
}  // namespace

TEST(StringArray, AddFindAndRemove) {
    StringArray array;
    // Growing returns the index of the first new element, so growing by nothing has no index to
    // return and gives -1.
    EXPECT_EQ(array.Grow(0), -1);
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.Add(S("a")), 0);
    EXPECT_EQ(array.Add(S("b")), 1);
    EXPECT_EQ(array.AddUnique(S("a")), 0);
    EXPECT_EQ(array.AddUnique(S("c")), 2);
    EXPECT_EQ(array.Grow(2), 3);
    EXPECT_TRUE(array[4].IsEmpty());
    // The fill value is an element of the array being grown, so its text must survive a move of
    // the storage.
    EXPECT_EQ(array.GrowWith(2, array[1]), 5);
    EXPECT_EQ(array.count, 7);
    EXPECT_TRUE(array[6].Equals(TextRef("b")));

    EXPECT_EQ(array.Find(TextRef("b")), 1);
    // The array now holds a, b, c, two empty strings, b, b. Searching from index 2 skips the first
    // b and finds the one at 5.
    EXPECT_EQ(array.Find(TextRef("b"), 2), 5);
    EXPECT_EQ(array.Find(TextRef("b"), 7), -1);
    EXPECT_EQ(array.FindInRange(TextRef("c"), 0, 1), -1);
    EXPECT_EQ(array.FindInRange(TextRef("c"), 3, 2), -1);
    EXPECT_EQ(array.IndexOf(S("")), 3);

    array.RemoveAt(0);
    EXPECT_EQ(array.count, 6);
    EXPECT_TRUE(array[0].Equals(TextRef("b")));
    EXPECT_TRUE(array[1].Equals(TextRef("c")));
    array.Clear();
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.data, nullptr);
}

TEST(HashedStringArray, LaggingHashesFallBackToLinearSearch) {
    HashedStringArray names;
    names.Add(S("alpha"));
    names.Add(S("beta"));
    names.UpdateHashes();
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.hashes[1], NameHash(TextRef("beta")));

    names.Add(S("gamma"));  // not hashed yet
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.Find(TextRef("gamma")), 2);
    EXPECT_EQ(names.Find(TextRef("alpha")), 0);
    // The end of the range is included: 0 to 1 covers both hashed names.
    EXPECT_EQ(names.Find(TextRef("beta"), 0, 1), 1);  // hashed range
    EXPECT_EQ(names.Find(TextRef("delta")), -1);

    names.UpdateHashes();
    EXPECT_EQ(names.hashedCount, 3);
    EXPECT_EQ(names.Find(TextRef("gamma")), 2);

    names.RemoveAt(0);
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.hashes[0], NameHash(TextRef("beta")));
    EXPECT_EQ(names.Find(TextRef("gamma")), 1);

    // A stale hash is repaired by a forced rehash.
    names.hashes[1] = 0;
    EXPECT_EQ(names.Find(TextRef("gamma")), -1);
    // The count of hashes already matches the count of names, so an unforced rehash leaves the
    // wrong value alone.
    names.Rehash(false);
    EXPECT_EQ(names.Find(TextRef("gamma")), -1);
    names.Rehash(true);
    EXPECT_EQ(names.Find(TextRef("gamma")), 1);

    names.Clear();
    EXPECT_EQ(names.hashes, nullptr);
    EXPECT_EQ(names.hashedCount, 0);
}

TEST(HashedStringArray, CollidingHashesCompareText) {
    HashedStringArray names;
    names.Add(S("abcde"));
    names.Add(S("ebcda"));
    names.UpdateHashes();
    ASSERT_EQ(names.hashes[0], names.hashes[1]);
    const uint32_t hash = NameHash(TextRef("ebcda"));
    EXPECT_EQ(names.FindHashed(TextRef("ebcda"), hash, 0, 1), 1);
    EXPECT_EQ(names.FindHashed(TextRef("abcde"), hash, 0, 1), 0);
    // The hash matches at index 1, but the text there is "ebcda", and "abcde" at index 0 lies
    // outside the range.
    EXPECT_EQ(names.FindHashed(TextRef("abcde"), hash, 1, 1), -1);
}
