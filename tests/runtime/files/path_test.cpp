/*
 * Checks paths as lists of components with a rooted flag: text is parsed into them, they are
 * joined, edited, compared and normalized, and the result is turned back into text and held
 * against tables of expected values. Where Python's ntpath or pathlib has a matching rule, a
 * Python run supplies the expected text, and those tests are skipped without Python. A component
 * is held narrow or wide, and the text helpers below treat a wide one differently, so the helper a
 * test picks decides what it can see. The last tests add a temporary folder, for names and rules
 * that depend on the disk, or a heap of their own, for storage that moves while it is read.
 */
#include "runtime/files/path.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/heap_scope.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/message_sink.h"
#include "runtime/files/path_redirect_table.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;

using heap_test::TestHeap;

namespace {

std::string Text(const String& s) {
    // A null data pointer becomes "", because std::string must not be built from null; the length
    // is taken from the string, so embedded zero bytes would be kept.
    return std::string(s.Data() ? s.Data() : "", s.Length());
}

// ToString writes a wide component as "?", whatever its characters. That makes it visible here
// which components are wide; tests that need the characters use ToWide or ToNarrow instead.
std::string Show(const Path& p) {
    return Text(p.ToString());
}

// Gives the component boundaries, which joined text hides: "C:rel\x" reads the same whether its
// first component is "C:rel" or not. ToNarrow is used per component, so wide ones show their
// characters and not "?".
std::vector<std::string> Parts(const Path& p) {
    std::vector<std::string> parts;
    for (int i = 0; i < p.count; ++i) parts.push_back(Text(p[i].ToNarrow()));
    return parts;
}

Path P(const char* text) {
    return Path(text);
}

// The engine's name of a folder of the test machine.
Path SystemFolder(const std::string& path) {
    // A host path starts with "/", so "/tmp/t" becomes "C:/tmp/t", which parses as rooted with the
    // components C:, tmp and t.
    return Path(("C:" + path).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

TEST(Path, Parsing) {
    struct Case {
        const char* text;
        bool rooted;
        std::vector<std::string> parts;
    } cases[] = {
        {"", false, {}},
        {"\\\\", true, {"\\\\"}},
        {"C:", true, {"C:"}},
        {"C:\\", true, {"C:"}},
        {"C:/Data//x.txt", true, {"C:", "Data", "x.txt"}},
        {"\\\\host\\share\\a", true, {"\\\\host\\share", "a"}},
        {"//host/share/a/", true, {"\\\\host\\share", "a"}},
        {"\\\\host", true, {"\\\\host"}},
        {"\\a\\b", false, {"a", "b"}},
        {"\\??\\C:\\a", false, {"C:", "a"}},
        {"a\\.\\..\\b", false, {"a", ".", "..", "b"}},
        {"C:rel\\x", true, {"C:rel", "x"}},
    };
    // The same text goes through the narrow and the wide parser, which must agree on components
    // and flag; the wide one keeps its components wide even for plain ASCII.
    for (const Case& c : cases) {
        const Path narrow(c.text);
        EXPECT_EQ(narrow.rooted, c.rooted) << c.text;
        EXPECT_EQ(Parts(narrow), c.parts) << c.text;
        const WString w = WString::FromNarrow(TextRef(c.text));
        const Path wide(w.View());
        EXPECT_EQ(wide.rooted, c.rooted) << c.text;
        EXPECT_EQ(Parts(wide), c.parts) << c.text;
        for (int i = 0; i < wide.count; ++i) EXPECT_TRUE(wide[i].isWide);
    }
    EXPECT_TRUE(Text(P("C:").ToString()) == "C:");
    // The root is the bare drive: the separator after it is not stored, so "C:\" comes back as
    // "C:".
    const WString w = P("C:\\").ToWide();
    EXPECT_TRUE(w.Equals(u"C:"));

    // Text that the path itself holds (a component's shared buffer) stays
    // readable while it is parsed over the old components.
    Path self(String::FromCString(std::string("abc\\d/e").c_str()));
    self.Parse(self[1].narrow.View());
    EXPECT_EQ(Parts(self), std::vector<std::string>{"d"});
    Path wideSelf(WString::FromNarrow(TextRef(std::string("x\\yz").c_str())).View());
    wideSelf.ParseWide(wideSelf[1].wide.View());
    EXPECT_EQ(Parts(wideSelf), std::vector<std::string>{"yz"});
}

TEST(Path, DrivesAndSharesSplitAsNtpathDoes) {
    // The expected values come from Python, so without it there is nothing to compare with.
    if (!PythonAvailable()) GTEST_SKIP();
    const std::vector<std::string> texts = {"C:\\Data\\x.txt",
                                            "c:/a//b/",
                                            "C:",
                                            "D:\\",
                                            "\\\\host\\share\\a\\b",
                                            "//srv/vol/x",
                                            "\\\\host\\share",
                                            "rel\\x\\y",
                                            "a//b\\\\c",
                                            "\\lead\\x",
                                            "x"};
    bool ok = false;
    // Prints one line per text: the drive, then the parts, joined by "|". With an anchor,
    // pathlib's first part repeats the drive and root and is cut off. "C:\Data\x.txt" gives
    // "C:|Data|x.txt", while "\lead\x" has an anchor but no drive and gives "|lead|x".
    const std::string out = RunPython(
        "import sys\n"
        "from pathlib import PureWindowsPath\n"
        "for t in sys.argv[1:]:\n"
        "    p = PureWindowsPath(t)\n"
        "    parts = p.parts[1:] if p.anchor else p.parts\n"
        "    print('|'.join([p.drive] + list(parts)))\n",
        texts, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (const std::string& t : texts) {
        std::string line;
        // Lines are matched to texts by order alone, so a missing line must stop the test before
        // later texts are compared with the wrong output.
        ASSERT_TRUE(std::getline(lines, line));
        std::vector<std::string> expected;
        std::stringstream fields(line);
        std::string field;
        bool first = true;
        while (std::getline(fields, field, '|')) {
            // The drive, with "/" as "\", is the root; no drive, no root.
            if (first) {
                for (char& c : field) c = c == '/' ? '\\' : c;
                if (!field.empty()) expected.push_back(field);
                first = false;
            } else {
                expected.push_back(field);
            }
        }
        const Path p(t.c_str());
        EXPECT_EQ(Parts(p), expected) << t;
        // A line that begins with "|" has an empty drive. For "\lead\x" that means not rooted,
        // although Windows counts the leading separator as a root.
        EXPECT_EQ(p.rooted, line[0] != '|') << t;
    }
}

// ---------------------------------------------------------------------------
// Combination

TEST(Path, Appending) {
    // Leading ".." components of the second path climb in the first. "C:\a" with "..\..\x" loses a
    // and then the root, and the result is empty but still rooted; a relative base drops the
    // surplus climbs and goes on, so "a\b" with "..\..\..\c" gives "c". A ".." after a name is
    // kept as it stands, and a rooted second path replaces the first.
    struct Case {
        const char* base;
        const char* other;
        const char* joined;
        bool rooted;
    } cases[] = {
        {"C:\\a", "..\\..\\x", "", true},
        {"a\\b", "..\\..\\..\\c", "c", false},
        {"C:\\a\\b", "..\\x", "C:\\a\\x", true},
        {"C:\\a", "D:\\x\\y", "D:\\x\\y", true},
        {"a", "\\\\h\\s\\f", "\\\\h\\s\\f", true},
        {"C:\\a", "b\\..\\c", "C:\\a\\b\\..\\c", true},
        {"", "x\\y", "x\\y", false},
        {"C:\\a", "", "C:\\a", true},
    };
    for (const Case& c : cases) {
        const Path joined = Path::Combine(P(c.base), TextRef(c.other));
        EXPECT_EQ(Show(joined), c.joined) << c.base << " + " << c.other;
        EXPECT_EQ(joined.rooted, c.rooted) << c.base << " + " << c.other;
    }
    // Appending a path to itself reads the components being changed. A rooted path replaces itself
    // and must survive that; a relative one is doubled.
    Path self = P("C:\\a\\b");
    self.Append(self);
    EXPECT_EQ(Show(self), "C:\\a\\b");
    Path relative = P("a\\b");
    relative.Append(relative);
    EXPECT_EQ(Show(relative), "a\\b\\a\\b");
}

TEST(Path, PlainJoinsAgreeWithNtpath) {
    if (!PythonAvailable()) GTEST_SKIP();
    const std::vector<std::string> pairs = {"C:\\a", "b\\c",     "C:\\a\\",  "b",
                                            "x",     "y\\z.txt", "C:\\a",    "D:\\q",
                                            "C:",    "data\\x",  "\\\\h\\s", "f"};
    bool ok = false;
    // ntpath joins "C:" and "data\x" to "C:data\x", relative to the drive's current folder. The
    // path type has no such form, so the script splits off the drive, strips the separators around
    // the rest and puts one between them, giving "C:\data\x".
    const std::string out = RunPython(
        "import sys, ntpath\n"
        "a = sys.argv[1:]\n"
        "for i in range(0, len(a), 2):\n"
        "    j = ntpath.join(a[i], a[i + 1])\n"
        "    d, rest = ntpath.splitdrive(j)\n"
        "    print(d + '\\\\' + rest.strip('\\\\') if d and rest.strip('\\\\') else (d or rest))\n",
        pairs, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (size_t i = 0; i < pairs.size(); i += 2) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        const Path joined = Path::Combine(P(pairs[i].c_str()), TextRef(pairs[i + 1].c_str()));
        EXPECT_EQ(Show(joined), expected) << pairs[i] << " + " << pairs[i + 1];
    }
}

TEST(Path, CombinationForms) {
    // All forms must agree on the same base. The wide ones leave a wide component, which Show
    // prints as "?" even for the plain "x": the stored form decides, not the characters.
    const Path base = P("C:\\game");
    EXPECT_EQ(Show(Path::CombineCStr(base, "data")), "C:\\game\\data");
    EXPECT_EQ(Show(Path::CombineString(base, String("d", 1))), "C:\\game\\d");
    const WString w = WString::FromText(u"w\u00e9");
    const Path wide = Path::CombineWideRef(base, w);
    EXPECT_EQ(Show(wide), "C:\\game\\?");
    EXPECT_TRUE(wide.ToWide().Equals(u"C:\\game\\w\u00e9"));
    EXPECT_EQ(Show(Path::CombineWide(base, WTextRef(u"x"))), "C:\\game\\?");
    EXPECT_EQ(Show(Path::CombinePath(base, P("y"))), "C:\\game\\y");
}

// ---------------------------------------------------------------------------
// Text forms and components

TEST(Path, TextForms) {
    // Builds a mixed path, narrow, wide, narrow, so that each text form below has to handle both
    // kinds in one join.
    Path p = P("C:\\a");
    p.PushComponent(PathComponent(WString::FromText(u"\u00e9t\u00e9")));
    p.PushComponent(PathComponent(String("b.txt", 5)));
    EXPECT_EQ(Show(p), "C:\\a\\?\\b.txt");
    EXPECT_EQ(Text(p.ToForwardSlashText()), "C:/a/?/b.txt");
    // ToNarrow keeps the low byte of a unit, so U+00E9 becomes the byte 0xE9 where ToString gives
    // "?" for the whole component.
    EXPECT_EQ(Text(p.ToNarrow()), "C:\\a\\\xe9t\xe9\\b.txt");
    EXPECT_TRUE(p.ToWide().Equals(u"C:\\a\\\u00e9t\u00e9\\b.txt"));
    WString into;
    p.ToWideInto(into);
    EXPECT_TRUE(into.Equals(p.ToWide().View()));

    // The joins add to what the builder already holds, and both indexes are inclusive: 1 to 3
    // takes three components, 0 to 1 takes two.
    TextBuilder narrow;
    narrow.SetFormat("[");
    p.JoinNarrow(narrow, 1, 3, "/");
    EXPECT_EQ(std::string(narrow.Data(), narrow.Length()), "[a/?/b.txt");
    WTextBuilder wide;
    wide.SetFormat(u"<");
    p.JoinWide(wide, 0, 1, u"|");
    EXPECT_EQ(std::u16string(wide.Data(), wide.Length()), u"<C:|a");

    // Head keeps the root component and with it the rooted flag; Tail starts past the root, so its
    // result is relative.
    EXPECT_EQ(Show(p.Head(2)), "C:\\a");
    EXPECT_TRUE(p.Head(2).rooted);
    EXPECT_EQ(Show(p.Tail(2)), "?\\b.txt");
    EXPECT_FALSE(p.Tail(2).rooted);
}

TEST(Path, ComponentForms) {
    // A component has one form at a time. Narrow text added to a wide component is widened, and
    // wide text added to a narrow one turns the whole component wide and empties its narrow
    // string.
    PathComponent narrow(String("file", 4));
    narrow.AppendText(".s000");
    EXPECT_EQ(Text(narrow.GetNarrow()), "file.s000");
    PathComponent wide(WString::FromText(u"f\u00e9"));
    wide.AppendText(".s000");
    EXPECT_TRUE(wide.isWide);
    EXPECT_TRUE(wide.ToWide().Equals(u"f\u00e9.s000"));
    // GetNarrow does not convert: for a wide component it is empty, so callers that need text from
    // either form must use a converting call.
    EXPECT_TRUE(wide.GetNarrow().IsEmpty());
    narrow.AppendWide(WString::FromText(u"\u20ac"));
    EXPECT_TRUE(narrow.isWide);
    EXPECT_TRUE(narrow.narrow.IsEmpty());
    EXPECT_TRUE(narrow.ToWide().Equals(u"file.s000\u20ac"));

    // A narrow byte and its sign-extended unit are the same character.
    const PathComponent byte(String("\xe9", 1));
    // As a signed char the byte 0xE9 is -23, which widens to the unit 0xFFE9, not to 0x00E9.
    // Comparisons between the two forms follow this widening.
    const PathComponent unit(WString::FromText(u"\uffe9"));
    EXPECT_TRUE(byte.Equals(unit));
    EXPECT_EQ(byte.Compare(unit), 0);
    EXPECT_TRUE(
        PathComponent(String("ABC", 3)).EqualsNoCase(PathComponent(WString::FromText(u"abc"))));
    EXPECT_FALSE(PathComponent(String("ABC", 3)).Equals(PathComponent(WString::FromText(u"abc"))));
    // Ordinal: unsigned bytes, so 0xE9 sorts after every ASCII letter.
    EXPECT_LT(PathComponent(String("z", 1)).Compare(byte), 0);
    // When one text is the start of the other, the shorter sorts first.
    EXPECT_LT(PathComponent(String("ab", 2)).Compare(PathComponent(String("abc", 3))), 0);

    // Narrowing is allowed when widening again gives the same units. 0xFFE9 becomes 0xE9 and
    // widens back to 0xFFE9, so it passes; 0x00E9 also becomes 0xE9 but would come back as 0xFFE9,
    // so that component stays wide.
    PathComponent lossless(WString::FromText(u"a\uffe9"));
    EXPECT_TRUE(lossless.NarrowIfLossless());
    EXPECT_EQ(Text(lossless.narrow), "a\xe9");
    PathComponent lossy(WString::FromText(u"a\u00e9"));
    EXPECT_FALSE(lossy.NarrowIfLossless());
    EXPECT_TRUE(lossy.isWide);
}

TEST(Path, LastComponentEdits) {
    // Suffixes are matched without regard to case and within the last component. One longer than
    // the component fails, and a path with no components fails even for the empty suffix.
    EXPECT_TRUE(P("x\\archive.zip").EndsWith(".ZIP"));
    EXPECT_FALSE(P("x\\archive.zip").EndsWith("archive.zip.zip"));
    EXPECT_FALSE(Path().EndsWith(""));
    // The dot in the folder name does not count, and in "c.tar.gz" the extension starts at the
    // last dot.
    EXPECT_TRUE(P("a.b\\c").GetExtension().IsEmpty());
    EXPECT_EQ(Text(P("a\\c.tar.gz").GetExtension()), ".gz");
    EXPECT_TRUE(Path().GetExtension().IsEmpty());

    Path p = P("d\\name.TGA");
    EXPECT_TRUE(p.RemoveSuffix(".tga"));
    EXPECT_EQ(Show(p), "d\\name");
    // The suffix is already gone, so the second call reports false and leaves the name alone.
    EXPECT_FALSE(p.RemoveSuffix(".tga"));
    p = P("d\\a.b.c");
    p.RemoveExtension();
    EXPECT_EQ(Show(p), "d\\a.b");
    p = P("d.x\\noext");
    p.RemoveExtension();
    EXPECT_EQ(Show(p), "d.x\\noext");

    // A narrow suffix must also match and come off a wide component, again ignoring case.
    Path wide(WTextRef(u"dir\\file.PNG"));
    EXPECT_TRUE(wide.EndsWith(".png"));
    EXPECT_TRUE(wide.RemoveSuffix(".png"));
    EXPECT_TRUE(wide.ToWide().Equals(u"dir\\file"));
}

TEST(Path, EditingComponents) {
    Path p = P("a\\b\\c\\d");
    p.RemoveComponent(1);
    EXPECT_EQ(Show(p), "a\\c\\d");
    // A range reaching past the end is cut there: of a, c and d only the first is left.
    p.RemoveRange(1, 5);
    EXPECT_EQ(Show(p), "a");
    // Growing by SetCount adds empty components. They still get separators in the text, so "a" and
    // two empty ones print as "a" with two backslashes.
    p.SetCount(3);
    EXPECT_EQ(Show(p), "a\\\\");
    // The result is the index of the first component added, here the old count of 3, or -1 when
    // there was nothing to add.
    EXPECT_EQ(p.AppendComponents(P("x\\y")), 3);
    EXPECT_EQ(p.AppendComponents(Path()), -1);
    EXPECT_EQ(p.count, 5);
    p.Clear();
    EXPECT_EQ(p.count, 0);

    Path rooted = P("C:\\x");
    Path other = P("y\\z");
    // AssignComponents copies the components, root included, but leaves the target's own flag. Use
    // Assign when rootedness has to follow.
    other.AssignComponents(rooted);
    EXPECT_FALSE(other.rooted);
    other.Assign(rooted);
    EXPECT_TRUE(other.rooted);
    rooted.Clear();
    EXPECT_TRUE(rooted.rooted);  // Clear keeps the flag

    // Copies share text until one is made writable.
    Path a = P("shared\\text");
    Path b(a);
    b.MakeWritable();
    EXPECT_NE(a[0].narrow.Data(), b[0].narrow.Data());
    EXPECT_TRUE(a.Equals(b));
}

// ---------------------------------------------------------------------------
// Comparison

TEST(Path, Comparisons) {
    // Order is by component, with a path before its own extensions. It is ordinal and respects
    // case, so "B" (0x42) comes before "a" (0x61), and it is strict: a path is not less than
    // itself.
    EXPECT_TRUE(P("a").Less(P("a\\b")));
    EXPECT_FALSE(P("a\\b").Less(P("a")));
    EXPECT_TRUE(P("B").Less(P("a")));
    EXPECT_FALSE(P("a").Less(P("a")));
    EXPECT_TRUE(P("C:\\A\\b").EqualsNoCase(P("c:\\a\\B")));
    EXPECT_FALSE(P("C:\\A\\b").Equals(P("c:\\a\\B")));
    // StartsWith ignores case and compares whole components. The empty path is a prefix of any
    // path, a longer path of none; StartsWithExact also needs the case to match.
    EXPECT_TRUE(P("C:\\a\\b\\c").StartsWith(P("c:\\A")));
    EXPECT_TRUE(P("C:\\a").StartsWith(Path()));
    EXPECT_FALSE(P("C:\\a").StartsWith(P("C:\\a\\b")));
    EXPECT_FALSE(P("C:\\a\\b").StartsWithExact(P("C:\\A")));

    Path p = P("C:\\Data\\x\\y");
    // The two share "C:" but not the next component. A failed strip must leave the path whole, not
    // cut back to the shared part.
    EXPECT_FALSE(p.StripPrefix(P("C:\\other")));
    EXPECT_EQ(Show(p), "C:\\Data\\x\\y");
    // What remains has lost its root, so the rooted flag has to be cleared with it.
    EXPECT_TRUE(p.StripPrefix(P("c:\\data")));
    EXPECT_EQ(Show(p), "x\\y");
    EXPECT_FALSE(p.rooted);

    Path wide(WTextRef(u"C:\\data\\ab\\\u00e9"));
    // The remaining components are narrowed one by one where nothing is lost, so one path can end
    // up with both forms.
    EXPECT_TRUE(wide.StripPrefixToNarrow(P("C:\\data")));
    EXPECT_FALSE(wide[0].isWide);
    EXPECT_TRUE(wide[1].isWide);  // narrowing would lose the character
}

// ---------------------------------------------------------------------------
// Relative forms

TEST(Path, Normalize) {
    // A ".." cancels a name before it, but not the root and not another "..". In
    // "a\b\c\..\..\..\.." three climbs cancel the names and the fourth is left. Append differs
    // here: it drops climbs beyond a relative base, while Normalize keeps them.
    struct Case {
        const char* text;
        const char* normal;
    } cases[] = {
        {"C:\\a\\..\\b", "C:\\b"}, {"C:\\..\\a", "C:\\..\\a"},  // never past the root
        {"a\\b\\..\\..\\c", "c"},  {"a\\..\\..\\b", "..\\b"},         {"..\\..\\a", "..\\..\\a"},
        {"..\\a\\..\\b", "..\\b"}, {"a\\b\\c\\..\\..\\..\\..", ".."},
    };
    for (const Case& c : cases) {
        Path p = P(c.text);
        p.Normalize();
        EXPECT_EQ(Show(p), c.normal) << c.text;
    }
}

TEST(Path, NormalizeAgreesWithNtpathOnRelativeClimbs) {
    if (!PythonAvailable()) GTEST_SKIP();
    // Relative texts only: for a rooted one such as "C:\..\a", ntpath drops the climb, while
    // Normalize keeps it.
    const std::vector<std::string> texts = {"a\\..\\..\\b",        "a\\b\\..\\c",
                                            "..\\..\\x",           "x\\y\\z\\..\\..\\w",
                                            "a\\..\\b\\..\\..\\c", "p\\q\\..\\..\\..\\..\\r"};
    bool ok = false;
    const std::string out = RunPython(
        "import sys, ntpath\nfor t in sys.argv[1:]: print(ntpath.normpath(t))\n", texts, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (const std::string& t : texts) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        Path p(t.c_str());
        p.Normalize();
        EXPECT_EQ(Show(p), expected) << t;
    }
}

TEST(Path, RelativeForms) {
    // Each base component past the shared start becomes one "..", so "C:\x" seen from "C:\x\y\z"
    // is "..\..". Equal paths, compared without case, give ".". If no more than the drive is
    // shared, the target comes back in full, as for "C:\p" from "C:\q".
    struct Case {
        const char* target;
        const char* base;
        const char* relative;
    } cases[] = {
        {"C:\\x\\y", "C:\\x", "y"}, {"C:\\x", "C:\\x\\y\\z", "..\\.."}, {"C:\\p", "C:\\q", "C:\\p"},
        {"C:\\x", "c:\\X", "."},    {"D:\\x", "C:\\x", "D:\\x"},
    };
    for (const Case& c : cases) {
        Path r;
        r.RelativeTo(P(c.target), P(c.base));
        EXPECT_EQ(Show(r), c.relative) << c.target << " from " << c.base;
    }
    // Here the first path is a file, so its last component is not a folder to climb out of: from
    // "C:\x\a\f.txt" just a is left behind, giving "..\g.txt".
    struct FileCase {
        const char* file;
        const char* target;
        const char* relative;
    } fileCases[] = {
        {"C:\\x\\f.txt", "C:\\x\\y\\g.txt", "y\\g.txt"},
        {"C:\\x\\a\\f.txt", "C:\\x\\g.txt", "..\\g.txt"},
        {"C:\\x\\a\\b\\f.txt", "C:\\x\\g.txt", "..\\..\\g.txt"},
        {"C:\\x\\f.txt", "D:\\g.txt", "D:\\g.txt"},
    };
    for (const FileCase& c : fileCases) {
        Path r;
        r.RelativeFromFile(P(c.file), P(c.target));
        EXPECT_EQ(Show(r), c.relative) << c.target << " from " << c.file;
    }
}

TEST(Path, UrlTexts) {
    // A URL is told by "//" directly after the colon. One slash is not enough, which keeps drive
    // paths like "a:/" out, but the part before the colon may be one letter or even empty.
    struct Case {
        const char* text;
        bool url;
    } cases[] = {{"http://x", true}, {"a://", true},      {"a:/", false},
                 {"ab://", true},    {"file:///c", true}, {"C:\\x", false},
                 {"://x", true},     {"x:/y/z", false},   {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsUrlText(String::FromCString(c.text)), c.url) << c.text;
    }
}

// ---------------------------------------------------------------------------
// The disk

TEST(Path, DiskNamesTakeTheRealSpelling) {
    TempFolder folder;
    ASSERT_TRUE(folder.Write("Models/Hero/Hero.MDL", "m"));
    const Path base = SystemFolder(folder.path());

    // Lookup ignores case and puts the disk's spelling in place of the given one. The names found
    // are stored wide, so the check uses ToNarrow; Show would print "?" for them.
    Path relative = P("models\\HERO\\hero.mdl");
    EXPECT_TRUE(ResolveDiskNames(base, relative));
    EXPECT_EQ(Text(relative.ToNarrow()), "Models\\Hero\\Hero.MDL");
    EXPECT_TRUE(relative[0].isWide);

    Path narrow = P("models\\hero\\HERO.MDL");
    EXPECT_TRUE(ResolveDiskNamesNarrow(base, narrow));
    EXPECT_EQ(Show(narrow), "Models\\Hero\\Hero.MDL");
    EXPECT_FALSE(narrow[2].isWide);

    // Names are resolved from the front until one is not found. "MODELS" is corrected, the rest
    // keeps its spelling, and the result is false, so a failed call may still have changed the
    // path.
    Path missing = P("MODELS\\nobody\\x.mdl");
    EXPECT_FALSE(ResolveDiskNamesNarrow(base, missing));
    EXPECT_EQ(Show(missing), "Models\\nobody\\x.mdl");
}

// A path of the array itself may be appended to it: the array's storage
// moves when it grows, and the copy must not be made from the old storage.
TEST(Path, AddPathTakesPathsOfTheArrayItself) {
    TestHeap heap;
    HeapScope scope(heap);
    // Declared after the heap and its scope, so the paths are destroyed first, while the heap
    // their storage came from still exists.
    PathArray paths;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 0) {
            const std::string text = "dir" + std::to_string(i) + "\\file.txt";
            ASSERT_EQ(AddPath(paths, P(text.c_str())), i);
            expected.push_back(text);
        } else {
            // i / 2 is below i for every i that gets here, so the source is already in the array.
            // With i = 5 it is entry 2, itself a copy of entry 1, which copies entry 0.
            ASSERT_EQ(AddPath(paths, paths[i / 2]), i);
            expected.push_back(expected[i / 2]);
        }
        ASSERT_NE(MemResize(nullptr, 16), nullptr);  // the storage cannot grow in place
        // Checks all entries after each append, so damage from a move shows at the step that
        // caused it.
        for (int k = 0; k < paths.count; ++k) ASSERT_EQ(Show(paths[k]), expected[k]) << i;
    }
}

// Components of the path itself may be appended to it: the components move
// when the path grows. Blocks taken from the heap around the path's storage
// keep it from growing in place, and its old block from merging with free
// neighbours, so that the heap reuses the freed block's first words.
TEST(Path, AppendRangeTakesComponentsOfThePathItself) {
    TestHeap heap;
    HeapScope scope(heap);
    const Path source = P("a\\b\\c");
    // Covers every run inside the three components. From 1 with n = 2, for example, the result
    // must be a, b, c, b, c.
    for (int from = 0; from < 3; ++from) {
        for (int n = 1; n <= 3 - from; ++n) {
            ASSERT_NE(MemResize(nullptr, 16), nullptr);  // freed with the heap
            Path p(source);
            ASSERT_NE(MemResize(nullptr, 16), nullptr);
            // The pointer goes into the path's own storage, which the call may free when it grows;
            // 3 is the index of the first component added.
            ASSERT_EQ(p.AppendRange(p.items + from, n), 3);
            std::vector<std::string> expected = Parts(source);
            for (int k = 0; k < n; ++k) expected.push_back(expected[from + k]);
            EXPECT_EQ(Parts(p), expected) << from << " " << n;
        }
    }
}

TEST(Path, RedirectTable) {
    TempFolder folder;
    ASSERT_TRUE(folder.Write("New/Textures/wall.tga", "t"));
    test_support::RecordingSink sink;
    PathRedirectTable table;
    table.base = SystemFolder(folder.path());
    table.log = &sink;
    // from and to are paired by index, so every AddPath to one needs its partner in the other. An
    // empty target means that a matching path is cleared.
    AddPath(table.from, P("old"));
    AddPath(table.to, P("new"));
    AddPath(table.from, P("new\\gone"));
    AddPath(table.to, Path());

    Path path = Path::CombineCStr(table.base, "OLD\\textures\\wall.tga");
    // The prefix matches without regard to case and becomes "new"; the disk then supplies the
    // spelling "New\Textures". Equals respects case, so the next check would fail without that
    // second step.
    EXPECT_TRUE(table.Redirect(path, true));
    EXPECT_TRUE(path.Equals(Path::CombineCStr(table.base, "New\\Textures\\wall.tga")));
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].text,
              "  target fixup: OLD\\textures\\wall.tga <- New\\Textures\\wall.tga");

    // Rules work on the result of earlier ones: "old\gone\x" becomes "new\gone\x" by the first,
    // which the second then clears. The result is true although the path is empty, and the log
    // shows the text as it was passed in.
    path = Path::CombineCStr(table.base, "old\\gone\\x");
    EXPECT_TRUE(table.Redirect(path, true));
    EXPECT_EQ(path.count, 0);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1].text, "  target fixup: clear old\\gone\\x");

    // Not under the base: nothing changes.
    path = P("D:\\elsewhere\\x");
    EXPECT_FALSE(table.Redirect(path, true));
    EXPECT_EQ(Show(path), "D:\\elsewhere\\x");
    // Rewritten but missing on the disk: false, rewritten all the same.
    path = Path::CombineCStr(table.base, "old\\none.tga");
    EXPECT_FALSE(table.Redirect(path, false));
    // The existing folder still gets its real spelling; the missing file name stays as given.
    EXPECT_TRUE(path.Equals(Path::CombineCStr(table.base, "New\\none.tga")));
    EXPECT_EQ(sink.lines.size(), 2u);

    table.Reset();
    EXPECT_EQ(table.from.count, 0);
}

TEST(Path, FixupTableReadsItsRules) {
    TempFolder folder;
    ASSERT_TRUE(folder.Write("data/Sounds/step.wav", "w"));
    ASSERT_TRUE(folder.Write("data/kept.txt", "k"));
    // Column 17 holds the kind, the path starts at 19.
    const std::string pad(17, ' ');
    // A "C" line names the old path and the line after it, with a blank kind, the new one. An "R"
    // line stands alone and clears its path. The "C" line with no target after it and the line too
    // short to hold a path give no rule, which is why two rules are expected below.
    ASSERT_TRUE(folder.Write("rules.txt", pad + "C audio\r\n" + pad + "  sounds\r\n" + pad +
                                              "R junk\r\n" + pad + "C dangling\r\nshort\r\n"));
    test_support::RecordingSink sink;
    PathFixupTable table;
    table.ruleFile = SystemFolder(folder / "rules.txt");
    table.base = SystemFolder(folder / "data");
    table.log = &sink;

    Path existing = Path::CombineCStr(table.base, "kept.txt");
    // False here means that nothing had to be changed, not that the file is missing.
    EXPECT_FALSE(table.Fixup(existing));
    EXPECT_FALSE(table.loaded);  // an existing file needs no rules

    Path path = Path::CombineCStr(table.base, "audio\\step.wav");
    // The first path not found on the disk makes the table read its rule file.
    EXPECT_TRUE(table.Fixup(path));
    EXPECT_TRUE(table.loaded);
    ASSERT_EQ(table.from.count, 2);
    EXPECT_TRUE(path.Equals(Path::CombineCStr(table.base, "Sounds\\step.wav")));
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].text, "  fixup: Sounds\\step.wav <- audio\\step.wav");

    path = Path::CombineCStr(table.base, "junk\\a");
    EXPECT_TRUE(table.Fixup(path));
    EXPECT_EQ(path.count, 0);
    EXPECT_EQ(sink.lines.back().text, "  fixup: clear junk\\a");

    path = Path::CombineCStr(table.base, "audio\\none.wav");
    // A rule matches, but "Sounds" holds no such file, so the result is false.
    EXPECT_FALSE(table.Fixup(path));
    // Reset drops the rules and the loaded flag together; a flag left set would claim rules that
    // are gone.
    table.Reset();
    EXPECT_FALSE(table.loaded);
    EXPECT_EQ(table.to.count, 0);
}
