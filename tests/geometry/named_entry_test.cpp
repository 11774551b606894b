/*
 * Checks an entry that holds its name as either narrow or wide text, with isWide telling which,
 * and the wide strings it relies on. A reset to one form must empty the other. The tests also read
 * the reference counts, since a reset shares an already counted buffer instead of copying it.
 */
#include "geometry/named_entry.h"

#include <gtest/gtest.h>

using namespace geometry;

namespace {

TEST(NamedEntryTest, ResetDropsTheOtherForm) {
    NamedEntry entry;
    EXPECT_EQ(entry.ResetWide(WTextRef(u"Saves")), 0);
    EXPECT_EQ(entry.isWide, 1);
    EXPECT_TRUE(entry.wideName.Equals(WTextRef(u"Saves")));

    EXPECT_EQ(entry.Reset(TextRef("profile")), 0);
    EXPECT_EQ(entry.isWide, 0);
    EXPECT_TRUE(entry.name.Equals(TextRef("profile")));
    EXPECT_EQ(entry.wideName.Length(), 0);
    EXPECT_EQ(entry.wideName.Data(), nullptr);
    EXPECT_FALSE(entry.wideName.IsLiteral());

    entry.ResetWide(WTextRef(u"x"));
    EXPECT_EQ(entry.name.Length(), 0);
    EXPECT_EQ(entry.name.Data(), nullptr);
    EXPECT_EQ(entry.isWide, 1);
}

TEST(NamedEntryTest, ResetSharesCountedTextAndSurvivesItsOwnName) {
    char buffer[] = "levels";  // not program text: copied into a counted buffer
    const String counted(buffer, 6);
    NamedEntry entry;
    entry.Reset(counted.View());
    EXPECT_EQ(entry.name.Data(), counted.Data());
    // One reference belongs to counted and the other to the entry.
    EXPECT_EQ(*counted.CountedBlock(), 2u);

    // Taking a view of the entry's own (last) reference keeps the text.
    NamedEntry alone;
    alone.Reset(TextRef(buffer, 6));
    // The view points into a buffer whose only reference is the name being replaced, so releasing
    // the old text before taking hold of the new would leave the view dangling. The count of 1
    // below shows that no extra reference stays behind.
    alone.Reset(alone.name.View());
    EXPECT_TRUE(alone.name.Equals(TextRef("levels")));
    EXPECT_EQ(*alone.name.CountedBlock(), 1u);

    char16_t wide[] = u"map";
    alone.ResetWide(WTextRef(wide, 3));
    alone.ResetWide(alone.wideName.View());
    EXPECT_TRUE(alone.wideName.Equals(WTextRef(u"map")));
}

// The wide-text operations the file and profile code relies on.
TEST(WideTextTest, EqualityAndNarrowing) {
    EXPECT_TRUE(WString().Equals(WString()));
    const WString name = WString::FromText(u"save01");
    EXPECT_EQ(name.Length(), 6);
    EXPECT_FALSE(name.Equals(WTextRef(u"save0")));
    EXPECT_FALSE(WString::FromText(u"save0").Equals(name));
    EXPECT_FALSE(name.Equals(WTextRef(u"Save01")));  // no case folding
    EXPECT_TRUE(name.Equals(WTextRef(u"save01")));

    // Narrowing keeps the low eight bits of each unit: 0x0141 becomes 0x41 and 0xFFE9 becomes
    // 0xE9. The checks cast to unsigned char because plain char may be signed.
    const char16_t units[] = {0x0141, u'a', 0xFFE9, 0};
    const String narrow = String::FromWString(WString::FromText(units));
    ASSERT_EQ(narrow.Length(), 3);
    EXPECT_EQ(static_cast<unsigned char>(narrow[0]), 0x41);
    EXPECT_EQ(narrow[1], 'a');
    EXPECT_EQ(static_cast<unsigned char>(narrow[2]), 0xE9);
    EXPECT_FALSE(narrow.IsLiteral());
}

}  // namespace
