/*
 * Checks reference-counted narrow and wide strings that alias program constants, share copied
 * buffers, and take a private copy before an edit. Small helpers turn a string into its standard
 * library counterpart, read its count, and build text that is certain to be copied. The tests
 * mostly compare buffer addresses and counts to see whether text was shared, and contents to see
 * whether it is right. A long run of seeded random edits then compares the string with std::string
 * after every step.
 */
#include "runtime/base/counted_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace runtime;

namespace {

// An empty string has a null Data, which std::string must not be given. The length is passed
// explicitly because aliased text can end before its terminating zero: "constant text" with length
// 8 must come back as "constant".
std::string Std(const String& s) {
    return std::string(s.Data() ? s.Data() : "", s.Length());
}
std::u16string Std(const WString& s) {
    return std::u16string(s.Data() ? s.Data() : u"", s.Length());
}

// A result of 0 means there is no counted block, as for a literal; a counted string reports the
// number of strings that hold its buffer.
uint32_t CountOf(const String& s) {
    return s.CountedBlock() ? *s.CountedBlock() : 0;
}

// A counted string with the given text (copied from a writable buffer).
String Counted(const char* text) {
    // The stack buffer lies outside the range of program constants, so FromCString has to copy
    // even when the caller passes a literal. The text may be at most 255 characters long.
    char buffer[256];
    strcpy(buffer, text);
    return String::FromCString(buffer);
}

TEST(CountedStringTest, ProgramConstantsAreAliasedAndOtherTextCopied) {
    static const char kConstant[] = "constant text";
    const String literal(kConstant, 8);
    EXPECT_TRUE(literal.IsLiteral());
    EXPECT_EQ(literal.Data(), kConstant);
    EXPECT_EQ(literal.Length(), 8);
    EXPECT_EQ(literal.CountedBlock(), nullptr);

    char onStack[] = "stack text";
    const String copied(onStack, 5);
    EXPECT_FALSE(copied.IsLiteral());
    EXPECT_NE(copied.Data(), onStack);
    EXPECT_EQ(Std(copied), "stack");
    EXPECT_EQ(copied.Data()[5], '\0');
    EXPECT_EQ(CountOf(copied), 1u);

    // Empty input gives exactly the empty string, whatever its source.
    const String none("abc", 0);
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_FALSE(none.IsLiteral());
    EXPECT_EQ(String::FromCString(nullptr).Data(), nullptr);
}

TEST(CountedStringTest, WithoutLiteralRangeEverythingIsCopied) {
    const uintptr_t start = g_literalStart;
    const uintptr_t end = g_literalEnd;
    ASSERT_NE(end, 0u);
    // An empty range makes no address count as a constant. The range is global, so
    // InitLiteralRange has to bring it back before later tests that expect aliasing; the saved
    // bounds show that it finds the same ones again.
    SetLiteralRange(0, 0);
    const char* constant = "constant";
    const String s = String::FromCString(constant);
    EXPECT_FALSE(s.IsLiteral());
    EXPECT_NE(s.Data(), constant);
    InitLiteralRange();
    EXPECT_EQ(g_literalStart, start);
    EXPECT_EQ(g_literalEnd, end);
    EXPECT_TRUE(String::FromCString(constant).IsLiteral());
}

// The count goes 1, 2, 3 as b and c join a, then back to 2 and 1 as they let go. The second
// Release of b must not take away a count that now belongs to the others. Moving hands the buffer
// over with its count unchanged and leaves the source empty.
TEST(CountedStringTest, CopiesShareOneBufferUntilTheLastRelease) {
    String a = Counted("shared");
    String b = a;
    String c(b);
    EXPECT_EQ(a.Data(), c.Data());
    EXPECT_EQ(CountOf(a), 3u);
    b.Release();
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(CountOf(a), 2u);
    b.Release();  // releasing an empty string does nothing
    EXPECT_EQ(CountOf(a), 2u);
    c.Clear();
    EXPECT_EQ(CountOf(a), 1u);
    EXPECT_EQ(Std(a), "shared");

    String literal("literal", 7);
    String literalCopy = literal;
    literal.Release();
    EXPECT_EQ(Std(literalCopy), "literal");

    String moved = static_cast<String&&>(a);
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(CountOf(moved), 1u);
}

TEST(CountedStringTest, AssignSharesAndSkipsTheSameText) {
    String a = Counted("one");
    String b = Counted("two");
    b = a;
    EXPECT_EQ(b.Data(), a.Data());
    EXPECT_EQ(CountOf(a), 2u);
    // Self-assignment must neither add a holder nor release the buffer, so the count stays at 2
    // for a and b.
    b = b;
    EXPECT_EQ(CountOf(a), 2u);

    // The same literal pointer with another length is another text.
    String whole("abcdef", 6);
    whole.Assign(String("abcdef", 2));
    EXPECT_EQ(Std(whole), "ab");
}

TEST(CountedStringTest, FromRefSharesCountedTextAndCopiesTheRest) {
    const String counted = Counted("counted");
    const String shared = String::FromRef(TextRef(counted));
    EXPECT_EQ(shared.Data(), counted.Data());
    EXPECT_EQ(CountOf(counted), 2u);

    const String literal("literal", 7);
    // A literal has no counted block to share, so its view is marked as not shared and FromRef
    // makes a copy. For counted text the view leads back to the block, and the count rises to 2
    // instead.
    EXPECT_EQ(TextRef(literal).shared, 0);
    const String fromLiteral = String::FromRef(TextRef(literal));
    EXPECT_FALSE(fromLiteral.IsLiteral());
    EXPECT_NE(fromLiteral.Data(), literal.Data());
    EXPECT_EQ(Std(fromLiteral), "literal");

    EXPECT_EQ(String::FromRef(TextRef()).Data(), nullptr);

    String target = Counted("old");
    // The view covers "ld" inside the buffer being replaced. With a single holder, releasing that
    // buffer before the new text is copied would read freed memory.
    target.AssignRef(TextRef(target.Data() + 1, 2));  // a view into the old value
    EXPECT_EQ(Std(target), "ld");
}

TEST(CountedStringTest, EditsNeverShowThroughOtherHolders) {
    String original = Counted("hello");
    String other = original;
    // Two strings hold the buffer here, so MutableAt first moves this one to a private copy and
    // returns a pointer into that. The other string is left as the only holder, with a count of 1.
    char* p = original.MutableAt(1);
    *p = 'a';
    EXPECT_EQ(Std(original), "hallo");
    EXPECT_EQ(Std(other), "hello");
    EXPECT_EQ(CountOf(other), 1u);

    // A private buffer is kept; a literal is copied before writing.
    const char* before = original.Data();
    original.MakeWritable();
    EXPECT_EQ(original.Data(), before);
    String literal("constant", 8);
    literal.MutableAt(0)[0] = 'C';
    EXPECT_EQ(Std(literal), "Constant");
    EXPECT_FALSE(literal.IsLiteral());
    EXPECT_EQ(String().MakeWritable(), nullptr);

    String shared = Counted("abc");
    String keeper = shared;
    shared.Append(String("def", 3));
    EXPECT_EQ(Std(shared), "abcdef");
    EXPECT_EQ(Std(keeper), "abc");
}

TEST(CountedStringTest, EditOperations) {
    struct Case {
        const char* name;
        void (*edit)(String&);
        const char* expected;
    };
    const Case cases[] = {
        {"insert middle", [](String& s) { s.Insert(2, "XY"); }, "abXYcdef"},
        {"insert end", [](String& s) { s.Insert(6, "!"); }, "abcdef!"},
        {"insert past end clamps", [](String& s) { s.Insert(99, "!"); }, "abcdef!"},
        {"insert empty", [](String& s) { s.Insert(1, ""); }, "abcdef"},
        {"erase", [](String& s) { s.Erase(1, 2); }, "adef"},
        {"erase past end clamps", [](String& s) { s.Erase(4, 10); }, "abcd"},
        {"erase from", [](String& s) { s.EraseFrom(3); }, "abc"},
        {"replace", [](String& s) { s.Replace(1, 3, "Z"); }, "aZef"},
        {"replace grows", [](String& s) { s.Replace(0, 1, "123"); }, "123bcdef"},
        {"resize shorter", [](String& s) { s.Resize(2); }, "ab"},
        {"append char", [](String& s) { s.AppendChar('g'); }, "abcdefg"},
        {"append self", [](String& s) { s.Append(s); }, "abcdefabcdef"},
        {"insert own text", [](String& s) { s.Insert(0, TextRef(s.Data() + 3, 3)); }, "defabcdef"},
    };
    for (const Case& c : cases) {
        String s = Counted("abcdef");
        // The witness shares the buffer, so each edit starts from a count of 2 and has to leave
        // the old text alone. In the "replace" row, three characters from index 1 go away and "Z"
        // takes their place, turning "abcdef" into "aZef".
        String witness = s;
        c.edit(s);
        EXPECT_EQ(Std(s), c.expected) << c.name;
        EXPECT_EQ(s.Data()[s.Length()], '\0') << c.name;
        EXPECT_EQ(Std(witness), "abcdef") << c.name;
    }

    String grown = Counted("ab");
    grown.Resize(4);
    ASSERT_EQ(grown.Length(), 4);
    EXPECT_EQ(grown[2], '\0');

    // Erasing the whole text must end in the same state as a string that never had any, with a
    // null Data instead of a buffer of length 0.
    String all = Counted("abc");
    all.Erase(0, 3);
    EXPECT_EQ(all.Data(), nullptr);
    String empty;
    empty.Append(String());
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(ConcatStrings(String(), String()).Data(), nullptr);
    EXPECT_EQ(Std(ConcatRefString("ab", Counted("cd"))), "abcd");
}

TEST(CountedStringTest, AllocateAndAdopt) {
    String s = Counted("old");
    char* chars = s.Allocate(3, 'x');
    ASSERT_NE(chars, nullptr);
    EXPECT_EQ(Std(s), "xxx");
    EXPECT_EQ(CountOf(s), 1u);
    EXPECT_EQ(s.Allocate(0), nullptr);
    EXPECT_EQ(s.Data(), nullptr);

    // The block is filled directly and handed over: after Adopt the string is its one holder, with
    // a count of 1, so the test must not free it.
    auto* block = static_cast<char*>(AllocCountedBlock(5));
    memcpy(block, "adopt", 5);
    String adopted;
    adopted.Adopt(block, 5);
    EXPECT_EQ(Std(adopted), "adopt");
    EXPECT_EQ(CountOf(adopted), 1u);
}

// Unlike Erase, which clamps, Substring gives nothing when the range does not fit: 3 + 3 passes
// the length 5, while 3 + 2 just reaches it. A negative start is refused in the same way. A piece
// of a literal is a copy, not another alias.
TEST(CountedStringTest, SubstringsAreEmptyWhenTheRangePassesTheEnd) {
    const String s("abcde", 5);
    EXPECT_EQ(s.Substring(3, 3).Data(), nullptr);
    EXPECT_EQ(Std(s.Substring(3, 2)), "de");
    EXPECT_FALSE(s.Substring(0, 2).IsLiteral());
    EXPECT_EQ(s.Substring(-1, 2).Data(), nullptr);
    EXPECT_EQ(Std(s.SubstringFrom(1)), "bcde");
    EXPECT_EQ(s.SubstringFrom(5).Data(), nullptr);
}

TEST(CountedStringTest, Searches) {
    const String s = Counted("abcabc");
    EXPECT_EQ(s.FindChar('c'), 2);
    EXPECT_EQ(s.FindChar('c', 3), 5);
    EXPECT_EQ(s.FindChar('z'), -1);
    EXPECT_EQ(String().FindChar('a'), -1);
    EXPECT_EQ(s.FindLastChar('a'), 3);
    EXPECT_EQ(s.Find("ca"), 2);
    EXPECT_EQ(s.Find("abc", 1), 3);
    EXPECT_EQ(s.Find("abcd"), -1);
    // Only one character is left from index 5, too few for "bc", so the search must stop there
    // without reading on.
    EXPECT_EQ(s.Find("bc", 5), -1);
    EXPECT_EQ(String().Find("a"), -1);
    EXPECT_EQ(TextRef("x=y").FindChar('='), 1);

    // Aliased constant text ends at the string's length, not at its zero.
    const String prefix("abcabc", 3);
    EXPECT_EQ(prefix.FindLastChar('c'), 2);
    EXPECT_EQ(prefix.FindLastChar('b'), 1);
}

// Bytes are ordered as unsigned values, so 0xE9 comes after 'z' (0x7A); as a signed char it would
// be negative and come first. When one text is the start of the other, the shorter one is less.
TEST(CountedStringTest, Comparisons) {
    struct LessCase {
        const char* a;
        const char* b;
        bool less;
    };
    const LessCase cases[] = {
        {"", "a", true},      {"a", "", false},    {"", "", false},     {"ab", "abc", true},
        {"abc", "ab", false}, {"ab", "ab", false}, {"b", "abc", false}, {"a\xE9", "az", false},
    };
    for (const LessCase& c : cases) {
        EXPECT_EQ(Counted(c.a).Less(Counted(c.b)), c.less) << c.a << " < " << c.b;
    }
    // Aliased constant text compares by its own length.
    EXPECT_TRUE(String("abcdef", 2).Less(String("abc", 3)));

    const String s = Counted("Hello");
    EXPECT_TRUE(s.Equals("Hello"));
    EXPECT_FALSE(s.Equals("Hell"));
    EXPECT_TRUE(s.Differs("hello"));
    EXPECT_TRUE(s.EqualsNoCase("hELLO"));
    EXPECT_TRUE(s.EqualsNoCase("hELLO world"));  // over the string's length only
    EXPECT_FALSE(s.EqualsNoCase("hELL"));
    // These two characters differ by 0x20, just as upper and lower case letters do, so folding by
    // that bit without checking for a letter would make them equal.
    EXPECT_FALSE(Counted("[").EqualsNoCase("{"));  // only letters fold
    EXPECT_TRUE(StringEqualsNoCase(s, Counted("HELLO")));
    EXPECT_FALSE(StringEqualsNoCase(s, Counted("HELLO!")));
    EXPECT_TRUE(String().Equals(""));
}

TEST(CountedStringTest, Hash64) {
    EXPECT_EQ(String::Hash64(""), 0u);
    EXPECT_EQ(String::Hash64("a"), 0x61u);
    // The second character enters shifted left by 6: 0x62 becomes 0x1880, and combined with 0x61
    // that gives 0x18E1.
    EXPECT_EQ(String::Hash64("ab"), 0x18E1u);
    // Bytes are sign-extended, units are not.
    EXPECT_EQ(String::Hash64("\xE9"), 0xFFFFFFFFFFFFFFE9u);
    EXPECT_EQ(WString::Hash64(u"\u00E9"), 0xE9u);
    // The rotation repeats every eight characters: the first and the ninth
    // character cancel.
    EXPECT_EQ(String::Hash64("xbcdefghx"), String::Hash64(TextRef("\0bcdefgh", 8)));
    EXPECT_EQ(Counted("ab").Hash64(), 0x18E1u);
    // The low bit moves to 0x10, and the top bit wraps round to 0x08, which makes 0x18.
    EXPECT_EQ(RotateLeft64(0x8000000000000001u, 4), 0x18u);
}

// Narrow characters widen with their sign, so 0xE9 becomes U+FFE9. Narrowing keeps the low byte,
// so U+0142 becomes 0x42, the letter B.
TEST(CountedStringTest, NarrowAndWide) {
    const WString wide = WString::FromNarrow("a\xE9");
    EXPECT_EQ(Std(wide), std::u16string(u"a\uFFE9"));
    EXPECT_EQ(Std(String::FromWString(WString::FromText(u"A\u0142\u00FF"))), "AB\xFF");
    EXPECT_TRUE(wide.EqualsAscii("a\xE9"));
    EXPECT_FALSE(wide.EqualsAscii("ab"));

    // Byte views of a wide buffer share it, and back.
    const WString units = WString::FromNarrow("wxyz");
    String bytes;
    bytes.ShareWideBytes(units);
    EXPECT_EQ(bytes.Length(), 8);
    EXPECT_EQ(static_cast<const void*>(bytes.Data()), static_cast<const void*>(units.Data()));
    EXPECT_EQ(*units.CountedBlock(), 2u);
    WString again;
    again.ShareNarrowBytes(bytes);
    EXPECT_EQ(Std(again), Std(units));
    EXPECT_EQ(*units.CountedBlock(), 3u);
    EXPECT_EQ(again.Data()[again.Length()], 0);

    // Three bytes hold one whole unit; the byte left over is not counted in the wide length.
    String odd = Counted("abc");
    WString half;
    half.ShareNarrowBytes(odd);
    EXPECT_EQ(half.Length(), 1);

    const WString literal(u"wide constant", 4);
    EXPECT_TRUE(literal.IsLiteral());
    EXPECT_EQ(Std(WString::Concat(literal, u"!")), std::u16string(u"wide!"));
}

// Random edits checked step by step against std::string. The edit text is
// often a piece of the string itself (or all of it), and a copy taken before
// each edit must keep the old value.
TEST(CountedStringTest, EditsAgreeWithStdStringAlsoWithTheirOwnText) {
    // The fixed seed makes every run repeat the same edits, so the step number in a failure
    // message is enough to find it again.
    std::mt19937 random(77);
    String s;
    std::string model;
    for (int step = 0; step < 4000; ++step) {
        const int32_t length = s.Length();
        // Gives a value from 0 to limit inclusive. The limit must not be negative: -1 would make
        // the divisor 0, which is why the length is tested before a piece is picked from the
        // string.
        const auto pick = [&](int32_t limit) {
            return static_cast<int32_t>(random() % static_cast<uint32_t>(limit + 1));
        };
        // A piece of the string itself, or fresh text.
        String fresh;
        std::string piece;
        TextRef text;
        if (length > 0 && random() % 2 == 0) {
            const int32_t from = pick(length - 1);
            const int32_t n = pick(length - from);
            text = TextRef(s.Data() + from, n);
            piece = model.substr(from, n);
        } else {
            piece = std::string(random() % 6, static_cast<char>('a' + step % 26));
            fresh = Counted(piece.c_str());
            text = fresh.View();
        }
        const String before = s;
        const std::string beforeModel = model;
        const int32_t pos = pick(length);
        const int32_t count = pick(length - pos);
        switch (random() % 8) {
            case 0:
                s.AppendText(text);
                model += piece;
                break;
            case 1:
                s.Insert(pos, text);
                model.insert(pos, piece);
                break;
            case 2:
                s.Replace(pos, count, text);
                model.replace(pos, count, piece);
                break;
            case 3:
                // Both values are in range, but at the end of the text or with a count of 0 there
                // is nothing to erase, and both sides must stay as they are.
                if (pos < length && count > 0) model.erase(pos, count);
                s.Erase(pos, count);
                break;
            case 4:
                s.AssignRef(text);
                model = piece;
                break;
            case 5:
                s.Append(s);
                model += model;
                break;
            case 6: {
                const int32_t n = pick(length + 3);
                s.Resize(n);
                model.resize(n, '\0');
                break;
            }
            default:
                if (length > 0) {
                    // The position and count never pass the end here, so a count of 0 is the one
                    // way to get an empty result from a non-empty string.
                    s = s.Substring(pos, count);
                    model = count > 0 ? model.substr(pos, count) : std::string();
                }
                break;
        }
        // Appending the string to itself doubles it, so without this cut the text would soon grow
        // beyond any useful size.
        if (model.size() > 3000) {
            s.Resize(100);
            model.resize(100);
        }
        ASSERT_EQ(Std(s), model) << "step " << step;
        if (s.Length() > 0) {
            ASSERT_EQ(s.Data()[s.Length()], '\0');
        }
        ASSERT_EQ(Std(before), beforeModel) << "step " << step;
        if (!model.empty() && !piece.empty()) {
            // The edit may have moved or removed the piece, so the first match in the model
            // decides the expected position, or -1 when there is none.
            const size_t found = model.find(piece);
            ASSERT_EQ(s.Find(TextRef(piece.data(), static_cast<int32_t>(piece.size()))),
                      found == std::string::npos ? -1 : static_cast<int32_t>(found));
        }
    }
}

}  // namespace
