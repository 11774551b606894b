/*
 * Checks a list of edits, each replacing a span of a source text, and the text that applying them
 * gives. The fixture cases add edits to one fixed source, apply them into a separate string and
 * look at the result and sometimes at the list, which Apply leaves sorted and without the dropped
 * edits. The last test applies into the source string itself and compares random edits with a
 * std::string model of the rules. Spans are pointers into the source, so its bytes must stay in
 * place until Apply.
 */
#include "script/table/text_edit_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

using namespace script;

namespace {

// Goes by length, so zero bytes inside a text take part in the comparison; a null data pointer
// becomes "" before std::string sees it.
std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

class TextEditListTest : public ::testing::Test {
protected:
    // Declared before the list, because members are initialised in this order and the list takes a
    // view of these bytes. "speed" starts at 4, "10" at 12, the second line at 15 and the quoted x
    // at 26; the size is 30.
    std::string source = "var speed = 10\nvar name = \"x\"\n";
    TextEditList list{TextRef(source.data(), int32_t(source.size()))};

    // The span of n bytes at offset in the source.
    TextRef At(int32_t offset, int32_t n) { return TextRef(source.data() + offset, n); }

    std::string Apply() {
        String out;
        // EXPECT because googletest's ASSERT macros return no value, which does not compile in a
        // function returning a string.
        EXPECT_TRUE(list.Apply(out));
        EXPECT_EQ(out.Length(), list.outputLength);
        return Str(out);
    }
};

TEST_F(TextEditListTest, NoEditsCopiesTheSource) {
    EXPECT_EQ(Apply(), source);
}

TEST_F(TextEditListTest, EditsAddedOutOfOrderAreAppliedInOffsetOrder) {
    const std::string quoted = "\"y\"";
    ASSERT_TRUE(list.AddString(At(26, 3), String(quoted.data(), int32_t(quoted.size()))));
    ASSERT_TRUE(list.Add(At(12, 2), TextRef("250")));
    ASSERT_TRUE(list.Add(At(0, 4), TextRef("")));           // a pure deletion
    ASSERT_TRUE(list.Add(At(15, 0), TextRef("// two\n")));  // a pure insertion
    EXPECT_EQ(Apply(), "speed = 250\n// two\nvar name = \"y\"\n");
    ASSERT_EQ(list.edits.count, 4);
    // The edit added third now comes first, and the one added first comes last.
    EXPECT_EQ(list.edits[0].offset, 0);
    EXPECT_EQ(list.edits[3].offset, 26);
}

TEST_F(TextEditListTest, TwoInsertionsAtOneOffsetKeepTheFirstAdded) {
    ASSERT_TRUE(list.Add(At(4, 0), TextRef("first ")));
    ASSERT_TRUE(list.Add(At(4, 0), TextRef("second ")));
    EXPECT_EQ(Apply(), "var first speed = 10\nvar name = \"x\"\n");
    EXPECT_EQ(list.edits.count, 1);
}

TEST_F(TextEditListTest, AnEditInsideALongerOneIsDropped) {
    // In offset order the span 4 to 14 comes first, so this one, 6 to 8, is dropped although it
    // was added earlier.
    ASSERT_TRUE(list.Add(At(6, 2), TextRef("EE")));
    ASSERT_TRUE(list.Add(At(4, 10), TextRef("x = 1")));
    ASSERT_TRUE(list.Add(At(14, 0), TextRef(";")));  // ends where the long one ends
    ASSERT_TRUE(list.Add(At(12, 2), TextRef("99")));
    EXPECT_EQ(Apply(), "var x = 1\nvar name = \"x\"\n");
}

TEST_F(TextEditListTest, APartialOverlapIsDroppedInsteadOfCopyingBackwards) {
    ASSERT_TRUE(list.Add(At(4, 5), TextRef("S")));
    // Runs from 6 to 12, so it starts inside the kept span 4 to 9 but ends past it.
    ASSERT_TRUE(list.Add(At(6, 6), TextRef("Q")));
    ASSERT_TRUE(list.Add(At(15, 3), TextRef("let")));
    EXPECT_EQ(Apply(), "var S = 10\nlet name = \"x\"\n");
}

TEST_F(TextEditListTest, NullReplacementWritesZeros) {
    ASSERT_TRUE(list.Add(At(0, 3), TextRef(nullptr, 2)));
    EXPECT_EQ(Apply(), std::string("\0\0", 2) + source.substr(3));
}

TEST_F(TextEditListTest, SpansOutsideTheSourceAreRefused) {
    const std::string other = "abc";
    EXPECT_FALSE(list.Add(TextRef(other.data(), 1), TextRef("x")));
    // Starts on the last byte and ends one past the source; the empty span exactly at the end,
    // below, is accepted and appends.
    EXPECT_FALSE(list.Add(At(int32_t(source.size()) - 1, 2), TextRef("x")));
    EXPECT_TRUE(list.Add(At(int32_t(source.size()), 0), TextRef("!")));
    EXPECT_EQ(Apply(), source + "!");
}

TEST_F(TextEditListTest, RemoveAndSwapKeepOwnedTexts) {
    const std::string a = "AAA", b = "BBB";
    ASSERT_TRUE(list.AddString(At(0, 3), String(a.data(), 3)));
    ASSERT_TRUE(list.AddString(At(4, 5), String(b.data(), 3)));
    ASSERT_EQ(list.AddEmpty(), 2);
    list.Swap(0, 1);
    EXPECT_EQ(Str(list.edits[0].owned), "BBB");
    list.RemoveAt(2);
    // After the swap index 0 holds BBB, so AAA remains with its own span, 0 to 3.
    list.RemoveAt(0);
    ASSERT_EQ(list.edits.count, 1);
    EXPECT_EQ(Apply(), "AAA speed = 10\nvar name = \"x\"\n");
}

}  // namespace

namespace {

struct ModelEdit {
    int32_t offset;
    int32_t replaced;
    std::string inserted;
};

// The documented rules on std::string: edits in offset order (ties in the
// order added); one that ends within the last kept edit or starts inside
// it is dropped.
std::string ApplyModel(const std::string& source, std::vector<ModelEdit> edits) {
    std::stable_sort(edits.begin(), edits.end(),
                     [](const ModelEdit& a, const ModelEdit& b) { return a.offset < b.offset; });
    std::string out;
    int32_t position = 0;
    // -1 means nothing is kept yet; with 0, an insertion at offset 0 would count as already
    // covered and be dropped.
    int32_t keptEnd = -1;
    for (const ModelEdit& edit : edits) {
        // After a kept edit from 0 to 4, an insertion at 4 is dropped since it ends at 4, while a
        // replacement from 4 to 9 is kept.
        if (keptEnd >= 0 && (edit.offset + edit.replaced <= keptEnd || edit.offset < keptEnd)) {
            continue;
        }
        // The length cannot be negative: a kept edit starts at or after the end of the one before.
        out.append(source, size_t(position), size_t(edit.offset - position));
        out += edit.inserted;
        position = edit.offset + edit.replaced;
        keptEnd = position;
    }
    out.append(source, size_t(position), std::string::npos);
    return out;
}

}  // namespace

// Applying into the very text the list edits (and takes replacements from)
// gives what a separate output gives: the source's bytes are read before
// the text lets them go.
TEST(TextEditListInPlace, MatchesTheModelForRandomEdits) {
    // The fixed seed repeats the same edits on each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    const auto pick = [&](int32_t n) { return int32_t(random() % uint32_t(n)); };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string source;
        const int32_t length = 1 + pick(80);
        for (int32_t i = 0; i < length; ++i) source += char('a' + pick(26));
        String text(source.data(), length);
        TextEditList list(text.View());
        std::vector<ModelEdit> model;
        // A std::list leaves its strings where they are as it grows; a vector could move them and
        // leave the list's pointers dangling.
        std::list<std::string> kept;  // bytes the list points at
        const int count = pick(6);
        for (int e = 0; e < count; ++e) {
            // The added ones let an edit start at the very end and let a span reach it or be
            // empty.
            const int32_t offset = pick(length + 1);
            const int32_t replaced = pick(length - offset + 1);
            const int kind = pick(3);
            if (kind == 0) {
                // Bytes of the source itself moved to another place.
                const int32_t from = pick(length);
                const int32_t n = pick(length - from + 1);
                ASSERT_TRUE(list.Add(TextRef(text.Data() + offset, replaced),
                                     TextRef(text.Data() + from, n)));
                model.push_back(
                    ModelEdit{offset, replaced, source.substr(size_t(from), size_t(n))});
            } else {
                kept.emplace_back(size_t(pick(12)), char('A' + pick(26)));
                const std::string& inserted = kept.back();
                const TextRef span(text.Data() + offset, replaced);
                const TextRef bytes(inserted.data(), int32_t(inserted.size()));
                ASSERT_TRUE(kind == 1 ? list.AddString(span, String::FromRef(bytes))
                                      : list.Add(span, bytes));
                model.push_back(ModelEdit{offset, replaced, inserted});
            }
        }
        ASSERT_TRUE(list.Apply(text));
        EXPECT_EQ(Str(text), ApplyModel(source, model));
        EXPECT_EQ(text.Length(), list.outputLength);
    }
}
