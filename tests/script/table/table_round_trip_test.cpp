// Seeded round trips of random table trees (every value type, names that
// need quotes or are empty, deep nesting, long texts with quotes,
// backslashes, control and non-ASCII bytes, numbers at the float edges)
// through the stream and image forms, the line form, JSON and value dumps.
// The stream and image forms keep everything; the text forms keep what
// they can carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/text_convert.h"
#include "runtime/files/block_arena.h"
#include "runtime/files/memory_stream.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"
#include "script/table/table_value_text.h"
#include "script/table/value_dump.h"
#include "script/table/value_dumper.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

using namespace runtime;
using namespace script;

namespace {

// Copies by length rather than up to a terminator, so zero bytes inside a text survive into
// comparisons and messages; a null data pointer is swapped for an empty literal.
std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// One generator feeds every random choice, so the seed fixes the whole tree and a failure can be
// replayed from the seed in its message. The order of draws is part of that: adding, removing or
// moving a call to Int changes everything drawn after it. The standard leaves the algorithm of
// uniform_int_distribution open, so another standard library may build other trees from the same
// seed.
struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Both bounds are included, and lo must not exceed hi.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // The draw covers 0 to 99, so 30 accepts the thirty values 0 to 29, 0 never passes and 100
    // always does.
    bool Chance(int percent) { return Int(0, 99) < percent; }

    // Six draws in ten pick an edge value; the rest take 32 random bits as a float, which spreads
    // them over the exponents instead of over a numeric range. NaN is replaced by 1.0 because
    // every ordered comparison with it is false, so the tolerance checks could not pass.
    float Float() {
        // Negative zero differs from zero in the sign bit alone, which the bitwise check in Diff
        // notices. 1e-45f rounds to the smallest subnormal. 16777217 is 2^24 + 1, one more than a
        // float's 24-bit significand can hold, so it is stored as 16777216.
        static const float edges[] = {
            0.0f,         -0.0f,         1e-45f,         -1e-45f,     1.17549435e-38f, 3e-39f,
            1e38f,        -1e38f,        3.40282347e38f, 16777217.0f, 16777216.0f,     33554436.0f,
            268435456.0f, 4294967296.0f, 0.5f,           -2.25f,      0.0001f,         123456.789f};
        if (Chance(60)) return edges[Int(0, int(sizeof(edges) / sizeof(edges[0])) - 1)];
        uint32_t bits = rng();
        float f;
        memcpy(&f, &bits, 4);
        if (std::isnan(f)) f = 1.0f;
        return f;
    }
    // Length is 0 to maxLength inclusive. A byte is a letter four times in ten and a special
    // character two in ten; the rest are split between high bytes and digits, or are all digits
    // when anyByte is false. High bytes are drawn one by one, so the result is often not valid
    // UTF-8.
    std::string Bytes(int maxLength, bool anyByte) {
        std::string s;
        const int n = Int(0, maxLength);
        // This is a list of characters and not a string literal, so there is no hidden terminator:
        // the '\0' in it is a real choice, and sizeof minus one is exactly the last index.
        static const char special[] = {'"',    '\\', '\r', '\n', '\t', ' ', '\0', '\x01',
                                       '\x7f', '{',  '}',  '(',  ')',  '[', ']',  '=',
                                       ':',    ',',  '/',  '*',  '#',  '-', '.'};
        for (int i = 0; i < n; ++i) {
            const int k = Int(0, 9);
            if (k < 4) {
                s += char('a' + Int(0, 25));
            } else if (k < 6) {
                s += special[Int(0, int(sizeof(special)) - 1)];
            } else if (k < 8 && anyByte) {
                s += char(Int(0x80, 0xFF));
            } else {
                s += char('0' + Int(0, 9));
            }
        }
        return s;
    }
    // One name in five is empty, one in five is plain like n42, and the rest are random bytes,
    // which may also come out empty. Nothing prevents equal names among siblings, so comparisons
    // have to go by index and not by name.
    std::string Name() {
        switch (Int(0, 4)) {
            case 0:
                return "";
            case 1:
                return "n" + std::to_string(Int(0, 99));
            default:
                return Bytes(12, true);
        }
    }
    // The bytes are drawn before the type is chosen, so they use up random numbers even for leaves
    // that ignore them. One leaf in ten may have up to 400 bytes, which takes it past the 256-byte
    // limit that the dump comparisons apply.
    void Leaf(TableNode& node) {
        const std::string bytes = Bytes(Chance(10) ? 400 : 24, true);
        switch (Int(0, 7)) {
            case 0:
            case 1:
                node.value.SetNumber(Float());
                break;
            case 2:
                node.value.SetString(TextRef(bytes.data(), int32_t(bytes.size())));
                break;
            case 3:
                node.value.SetString(TextRef(bytes.data(), int32_t(bytes.size())));
                // SetString stores the bytes and the type is changed afterwards, so a binary
                // differs from a string by its type alone.
                node.value.type = kScriptBinary;
                break;
            case 4: {
                std::vector<float> v(size_t(Int(0, 5)));
                for (float& f : v) f = Float();
                node.value.Clear();
                node.value.type = kScriptVector;
                // With no elements SetVector is skipped, and the node remains a cleared value
                // marked as a vector, which tests the empty vector as a case of its own.
                if (!v.empty()) node.value.SetVector(int32_t(v.size()), v.data());
                break;
            }
            case 5: {
                std::u16string units;
                // The count is drawn once, when the loop starts. Units cover the full 16-bit
                // range, so zeros and unpaired surrogates occur.
                for (int i = Int(0, 8); i > 0; --i) units += char16_t(Int(0, 0xFFFF));
                node.value.Clear();
                node.value.type = kScriptWString;
                // The text holds the raw bytes of the units and its length counts bytes, so three
                // units give a length of 6.
                node.value.text =
                    String(reinterpret_cast<const char*>(units.data()), int32_t(units.size() * 2));
                break;
            }
            case 6:
                node.value.Clear();
                node.value.type = kScriptFormula;
                node.value.text = String(bytes.data(), int32_t(bytes.size()));
                break;
            default:
                node.value.Clear();
                node.value.type = Chance(50) ? kScriptEvent : kScriptEmpty;
                break;
        }
    }
    // The root is never turned into a leaf. At depths 1 to 3 a node is a leaf 30% of the time,
    // from 4 to 40 it is 70%, and beyond 40 it is certain, which bounds the recursion. Below depth
    // 3 a node branches 30% of the time with one child on average, about 0.3 children per node, so
    // deep branches die out. A branch that draws zero children stays as AppendChild made it.
    void Tree(TableNode& node, int depth) {
        if (depth > 0 && (depth > 40 || Chance(depth > 3 ? 70 : 30))) {
            Leaf(node);
            return;
        }
        const int n = depth > 3 ? Int(0, 2) : Int(0, 5);
        for (int i = 0; i < n; ++i) {
            const std::string name = Name();
            // The returned child is filled completely before the next append to this node, so no
            // child pointer is kept while the parent's list grows.
            Tree(*node.AppendChild(TextRef(name.data(), int32_t(name.size()))), depth + 1);
        }
    }
};

// Exact comparison: every type, the number's bits, the text's bytes.
std::string Diff(const TableNode& a, const TableNode& b, const std::string& path) {
    // Returns an empty string for equal trees, otherwise the first difference found, parents
    // before children. The path is made of child indices, so "stream/2/0: type" points at the
    // first child of the root's third child. The decimals field is not compared.
    if (a.Type() != b.Type()) {
        return path + ": type " + std::to_string(a.Type()) + " vs " + std::to_string(b.Type());
    }
    // Comparing bytes tells 0.0 from -0.0, which == would accept as equal.
    if (a.Type() == kScriptNumber && memcmp(&a.value.number, &b.value.number, 4) != 0) {
        return path + ": number " + std::to_string(a.value.number) + " vs " +
               std::to_string(b.value.number);
    }
    if (TypeCarriesText(a.Type()) && Str(a.value.text) != Str(b.value.text)) {
        return path + ": text [" + Str(a.value.text) + "] vs [" + Str(b.value.text) + "]";
    }
    // Both counts must match before the loop uses one index for names and children in both trees.
    // The message prints child counts only, so two equal figures in it mean that the name counts
    // differ.
    if (a.Count() != b.Count() || a.names.count != b.names.count) {
        return path + ": count " + std::to_string(a.Count()) + " vs " + std::to_string(b.Count());
    }
    for (int i = 0; i < a.Count(); ++i) {
        if (Str(a.NameAt(i)) != Str(b.NameAt(i))) return path + ": name " + std::to_string(i);
        const std::string d = Diff(a.ChildAt(i), b.ChildAt(i), path + "/" + std::to_string(i));
        if (!d.empty()) return d;
    }
    return "";
}

// Each tree is copied in four independent ways and every copy is compared with the original, so a
// failure names the form at fault through the path prefix. An ASSERT leaves the whole test and
// ends the remaining seeds, while an EXPECT lets them go on.
TEST(TableRoundTrip, StreamAndImageFormsKeepEveryTree) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Gen gen(seed);
        TableNode tree;
        gen.Tree(tree, 0);
        MemoryStream stream;
        ASSERT_TRUE(tree.WriteTo(stream));
        // Writing leaves the position behind the data, so reading has to start from the beginning
        // again.
        stream.SetPosition(0);
        TableNode back;
        ASSERT_TRUE(back.ReadFrom(stream)) << seed;
        // The reader must use exactly the bytes the writer produced; leftover bytes would not show
        // up in Diff.
        EXPECT_EQ(stream.Remaining(), 0u);
        EXPECT_EQ(Diff(tree, back, "stream"), "") << seed;

        int32_t size = 0;
        void* block = WriteTableImageBlock(tree, &size);
        ASSERT_NE(block, nullptr);
        // The check runs on the raw block before LoadImage interprets it, and a failure stops the
        // test there. The root node starts 4 bytes into the block, so the same offset is given
        // here and added to the pointer below.
        ASSERT_TRUE(CheckTableImage(block, uint64_t(size), 4)) << seed;
        TableNode loaded;
        loaded.LoadImage(
            *reinterpret_cast<const TableImageNode*>(static_cast<uint8_t*>(block) + 4));
        // The block belongs to the caller and is freed before the comparison on purpose of order:
        // the loaded tree has to stand on its own, without pointing into the image.
        MemFree(block);
        EXPECT_EQ(Diff(tree, loaded, "image"), "") << seed;

        TableNode copy;
        copy.CopyFrom(tree);
        EXPECT_EQ(Diff(tree, copy, "copy"), "") << seed;
        TableNode construct;
        construct.CopyConstruct(tree);
        EXPECT_EQ(Diff(tree, construct, "construct"), "") << seed;
        EXPECT_TRUE(tree.Equals(back));
    }
}

// Line form: the root holds named values and sections, a section named
// values and rows, a row cells.
void LineLeaf(Gen& gen, TableNode& node) {
    // Draws again until the leaf is one the line form can write. Numbers are accepted and make up
    // a quarter of the draws, so the loop ends quickly in practice.
    for (;;) {
        // Leaf does not call Clear on its number and string paths, so the node is made fresh
        // before every attempt and a refused draw leaves nothing behind.
        node.MakeFresh();
        gen.Leaf(node);
        if (node.Type() == kScriptEmpty || node.Type() == kScriptEvent) continue;
        // A formula is written as it stands between its braces, on one line.
        const std::string text = Str(node.value.text);
        if (node.Type() == kScriptFormula && text.find_first_of("\r{}") != std::string::npos)
            continue;
        return;
    }
}

std::string Quoted(const std::string& s) {
    return Str(QuoteTableString(TextRef(s.data(), int32_t(s.size()))));
}

void WriteValue(std::string& out, const TableNode& node) {
    out += Str(node.ValueText());
}

// The text is built by hand next to the tree, so every AppendChild needs its matching piece of
// text in the same order. Plain values are written before the first section header, because lines
// after a header belong to that section. The parsed table is then compared with the tree.
TEST(TableRoundTrip, LineFormKeepsWhatItCanCarry) {
    int checked = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        Gen gen(seed);
        TableNode tree;
        std::string text;
        const int values = gen.Int(0, 3);
        for (int i = 0; i < values; ++i) {
            const std::string name = gen.Name();
            TableNode* v = tree.AppendChild(TextRef(name.data(), int32_t(name.size())));
            LineLeaf(gen, *v);
            v->decimals = gen.Int(0, 12);
            text += Quoted(name) + " = ";
            WriteValue(text, *v);
            text += "\r\n";
        }
        const int sections = gen.Int(0, 3);
        for (int s = 0; s < sections; ++s) {
            const std::string name = gen.Name();
            TableNode* section = tree.AppendChild(TextRef(name.data(), int32_t(name.size())));
            text += "[" + Quoted(name) + "]\r\n";
            for (int r = gen.Int(0, 4); r > 0; --r) {
                const std::string rowName = gen.Name();
                TableNode* row =
                    section->AppendChild(TextRef(rowName.data(), int32_t(rowName.size())));
                text += Quoted(rowName) + ":";
                for (int c = gen.Int(0, 5); c > 0; --c) {
                    // An empty name means an unnamed cell, written as a bare value with no "name
                    // =" before it. Since Name can return an empty string too, more than half of
                    // the cells are unnamed.
                    const std::string cellName = gen.Chance(50) ? gen.Name() : std::string();
                    TableNode* cell =
                        row->AppendChild(TextRef(cellName.data(), int32_t(cellName.size())));
                    LineLeaf(gen, *cell);
                    cell->decimals = gen.Int(0, 12);
                    text += " ";
                    if (!cellName.empty()) text += Quoted(cellName) + " = ";
                    WriteValue(text, *cell);
                }
                text += "\r\n";
            }
        }
        // The table is reference counted: AddRef here is paired with Release at the end of the
        // pass. The checks in between do not return from the test, so Release is reached; an
        // ASSERT added there would skip it.
        DataTable* table = new DataTable();
        table->AddRef();
        table->ParseText(String(text.data(), int32_t(text.size())));
        // What the form carries: names without '"', CR and LF; strings
        // likewise; binaries of a byte or more; every number's type.
        std::vector<std::pair<const TableNode*, const TableNode*>> pending{{&tree, &table->root}};
        bool ok = true;
        while (!pending.empty() && ok) {
            auto [a, b] = pending.back();
            pending.pop_back();
            // Stops this seed before any child is indexed, since with different counts the pairs
            // would no longer match and an index could run past the shorter list.
            if (a->Count() != b->Count()) {
                ADD_FAILURE() << seed << " count " << a->Count() << " vs " << b->Count() << "\n"
                              << text;
                ok = false;
                break;
            }
            for (int i = 0; i < a->Count(); ++i) {
                const std::string an = Str(a->NameAt(i));
                const std::string bn = Str(b->NameAt(i));
                // A name with one of these characters is left unchecked, but its node is still
                // compared, because the children are paired by position.
                if (an.find_first_of("\"\r\n") == std::string::npos && an != bn) {
                    ADD_FAILURE() << seed << " name [" << an << "] vs [" << bn << "]\n" << text;
                    ok = false;
                }
                pending.push_back({&a->ChildAt(i), &b->ChildAt(i)});
            }
            // Only childless nodes are checked as values and counted below.
            if (a->Count() > 0) continue;
            const int32_t type = a->Type();
            const std::string at = Str(a->value.text);
            const std::string bt = Str(b->value.text);
            ++checked;
            switch (type) {
                case kScriptString:
                    if (at.find_first_of("\"\r\n") == std::string::npos) {
                        EXPECT_EQ(b->Type(), kScriptString) << seed;
                        EXPECT_EQ(at, bt) << seed << "\n" << text;
                    }
                    break;
                case kScriptBinary:
                    if (!at.empty()) {
                        EXPECT_EQ(b->Type(), kScriptBinary) << seed << "\n" << text;
                        EXPECT_EQ(at, bt) << seed;
                    }
                    break;
                // The expected number is the source value after rounding to its own decimals, not
                // the source value itself. For example, -2.25 with one decimal may print as -2.2;
                // the tolerance is then 0.1 plus a tiny relative part, so a reader or writer that
                // gives -2.3 passes as well.
                case kScriptNumber: {
                    EXPECT_EQ(b->Type(), kScriptNumber) << seed << " " << a->value.number << "\n"
                                                        << text;
                    EXPECT_EQ(b->decimals, a->decimals) << seed;
                    // The largest float has 39 digits before the point; with a sign, the point and
                    // at most 12 decimals that is 53 characters, so the buffer suffices.
                    char written[128];
                    snprintf(written, sizeof(written), "%.*f", a->decimals,
                             double(a->value.number));
                    const float expected = float(strtod(written, nullptr));
                    // Halves may round either way; nine fraction digits count.
                    const double unit = std::pow(10.0, -std::min(a->decimals, 9));
                    EXPECT_LE(std::fabs(double(b->value.number) - double(expected)),
                              std::fabs(expected) * 1e-6 + unit)
                        << seed << " " << written << " read " << b->value.number << " text "
                        << Str(a->ValueText());
                    break;
                }
                case kScriptVector:
                    if (b->Type() != kScriptVector) {
                        ADD_FAILURE() << seed << " vector type " << b->Type() << "\n" << text;
                    }
                    break;
                case kScriptFormula:
                    // LineLeaf has already refused such texts, so the condition holds for every
                    // formula here. Just the type is compared, not the text.
                    if (at.find_first_of("\r{}") == std::string::npos) {
                        EXPECT_EQ(b->Type(), kScriptFormula) << seed << "\n" << text;
                    }
                    break;
                default:
                    break;
            }
        }
        table->Release();
    }
    // Guards against a test that passes because the generator or the loop compared next to
    // nothing.
    EXPECT_GT(checked, 100);
}

// JSON: objects of named members, values by the JSON value rules.
std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast.
        const auto u = uint8_t(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fixed notation avoids exponents, at the price of small values: 1e-45 is written as 0.000000000.
// The largest float needs about 50 characters, well within the buffer.
std::string JsonNumber(float x) {
    char buffer[128];
    snprintf(buffer, sizeof(buffer), "%.9f", double(x));
    return buffer;
}

// Any node with children becomes an object, whatever its type. Empty, event, formula and wide
// string leaves have no JSON spelling here and are written as {}. CompareJson repeats this
// condition, so the two must be changed together.
void WriteJson(std::string& out, const TableNode& node) {
    const int32_t type = node.Type();
    if (node.Count() > 0 || type == kScriptEmpty || type == kScriptEvent ||
        type == kScriptFormula || type == kScriptWString) {
        out += "{";
        for (int i = 0; i < node.Count(); ++i) {
            if (i > 0) out += ", ";
            out += JsonString(Str(node.NameAt(i))) + ": ";
            WriteJson(out, node.ChildAt(i));
        }
        out += "}";
        return;
    }
    const std::string text = Str(node.value.text);
    switch (type) {
        case kScriptNumber:
            out += JsonNumber(node.value.number);
            return;
        case kScriptString:
            out += JsonString(text);
            return;
        // Two hex digits per byte; an empty binary gives a bare 0x, whose reading CompareJson
        // leaves unchecked.
        case kScriptBinary: {
            out += "0x";
            for (char c : text) {
                char hex[4];
                // The cast keeps a negative char from being widened: 0xFF would otherwise print as
                // FFFFFFFF and be cut to FFF by the buffer.
                snprintf(hex, sizeof(hex), "%02X", uint8_t(c));
                out += hex;
            }
            return;
        }
        case kScriptVector: {
            out += "(";
            // The text of a vector is its packed 4-byte floats, so 12 bytes are three elements.
            // They are copied out because text data need not be aligned for a float.
            for (int i = 0; i < int(text.size() / 4); ++i) {
                float f;
                memcpy(&f, text.data() + 4 * i, 4);
                if (i > 0) out += ", ";
                out += JsonNumber(f);
            }
            out += ")";
            return;
        }
        default:
            out += "{}";
    }
}

// A failed ASSERT returns from this call alone, so the caller goes on with the next sibling. The
// counts are asserted before children are indexed.
void CompareJson(const TableNode& a, const TableNode& b, uint32_t seed, const std::string& text) {
    const int32_t type = a.Type();
    if (a.Count() > 0 || type == kScriptEmpty || type == kScriptEvent || type == kScriptFormula ||
        type == kScriptWString) {
        ASSERT_EQ(b.Type(), kScriptEmpty) << seed;
        ASSERT_EQ(a.Count(), b.Count()) << seed << "\n" << text;
        for (int i = 0; i < a.Count(); ++i) {
            EXPECT_EQ(Str(a.NameAt(i)), Str(b.NameAt(i))) << seed;
            CompareJson(a.ChildAt(i), b.ChildAt(i), seed, text);
        }
        return;
    }
    const std::string at = Str(a.value.text);
    switch (type) {
        case kScriptNumber: {
            const float x = a.value.number;
            ASSERT_EQ(b.Type(), kScriptNumber) << seed << " " << x;
            // Nine decimals leave an error of up to 5e-10. At 1e-3 that is 5e-7 of the value,
            // inside the relative tolerance of 1e-6, but for smaller values it soon exceeds it, so
            // there the type alone is checked.
            if (std::fabs(x) >= 1e-3f) {
                EXPECT_LE(std::fabs(b.value.number - x), std::fabs(x) * 1e-6f)
                    << seed << " " << x << " " << b.value.number;
            }
            break;
        }
        case kScriptString: {
            bool wide = false;
            // A single byte from 0x80 up makes the whole string come back as a wide string. The
            // expected units come from Utf8ToWide, so its treatment of malformed sequences is the
            // measure.
            for (char c : at) wide = wide || uint8_t(c) >= 0x80;
            if (!wide) {
                EXPECT_EQ(b.Type(), kScriptString) << seed;
                EXPECT_EQ(at, Str(b.value.text)) << seed << "\n" << text;
            } else {
                EXPECT_EQ(b.Type(), kScriptWString) << seed;
                const WString units = Utf8ToWide(TextRef(at.data(), int32_t(at.size())));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(units.Data()),
                                      size_t(units.Length()) * 2),
                          Str(b.value.text))
                    << seed;
            }
            break;
        }
        case kScriptBinary:
            if (!at.empty()) {
                EXPECT_EQ(b.Type(), kScriptBinary) << seed << "\n" << text;
                EXPECT_EQ(at, Str(b.value.text)) << seed;
            }
            break;
        case kScriptVector:
            EXPECT_EQ(b.Type(), kScriptVector) << seed;
            // Equal byte lengths mean equal element counts; the elements themselves are not
            // compared.
            EXPECT_EQ(b.value.text.Length(), int32_t(at.size())) << seed << "\n" << text;
            break;
        default:
            break;
    }
}

TEST(TableRoundTrip, JsonKeepsWhatItCanCarry) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Gen gen(seed);
        TableNode tree;
        gen.Tree(tree, 0);
        std::string text;
        WriteJson(text, tree);
        DataTable* table = new DataTable();
        table->AddRef();
        table->ParseJson(String(text.data(), int32_t(text.size())));
        // A fatal failure inside the comparison returns to this point, so the Release below still
        // runs.
        CompareJson(tree, table->root, seed, text);
        table->Release();
    }
}

// Value dumps of nested arrays read back.
struct DumpTree {
    ScriptNodeList nodes;
    // Lists every node made, parents and children alike, so that the destructor can reach them
    // without walking the tree.
    std::vector<ScriptValueNode*> made;
    // All links are cut in a first pass, before any node is released, so that no release goes on
    // to a child that the list holds too. The count is then set to 1, which makes the single
    // Release the last one whatever references were taken in between.
    ~DumpTree() {
        for (ScriptValueNode* node : made) node->elements.clear();
        for (ScriptValueNode* node : made) {
            node->referenceCount = 1;
            node->Release();
        }
    }
    // The root is always an array, nodes at depths 1 to 5 are arrays 30% of the time, and depth 6
    // holds leaves only, which bounds the recursion.
    ScriptValueNode* Make(Gen& gen, int depth) {
        ScriptValueNode* node = nodes.NewNode();
        node->referenceCount = 1;
        made.push_back(node);
        if (depth < 6 && gen.Chance(depth == 0 ? 100 : 30)) {
            node->type = kScriptArray;
            // The counter runs down, so with three elements the possible names are e3, e2, e1 in
            // that order. Names are unique within an array, and about half of the elements have
            // none.
            for (int i = gen.Int(0, 5); i > 0; --i) {
                const int slot = node->elements.AddSlot();
                if (gen.Chance(50))
                    node->elements[slot].name =
                        String::FromCString(("e" + std::to_string(i)).c_str());
                node->elements[slot].node = Make(gen, depth + 1);
            }
            return node;
        }
        TableNode leaf;
        gen.Leaf(leaf);
        // Formulas and events are turned into empty values, so neither type reaches the dumper
        // from this tree.
        node->type = leaf.Type() == kScriptFormula || leaf.Type() == kScriptEvent ? kScriptEmpty
                                                                                  : leaf.Type();
        node->number = leaf.value.number;
        if (TypeCarriesText(node->type)) node->text = leaf.value.text;
        // The dump writes texts between double quotes as they stand.
        if (node->type == kScriptString || node->type == kScriptWString) {
            std::string bytes = Str(node->text);
            // Works on bytes, also for wide strings, where a 0x22 byte may be half of a unit: on a
            // little-endian machine U+2241 becomes U+2741. The length stays the same, and the
            // comparison uses the changed text. Binaries keep their quotes.
            for (char& c : bytes) c = c == '"' ? '\'' : c;
            node->text = String(bytes.data(), int32_t(bytes.size()));
        }
        return node;
    }
};

void CompareDump(const ScriptValueNode* a, const DumpValue* b, uint32_t seed,
                 const std::string& text) {
    if (a->type == kScriptArray) {
        ASSERT_EQ(b->type, kScriptArray) << seed << "\n" << text;
        // Must hold before the loop, which uses one index for elements, names and children.
        ASSERT_EQ(b->children.count, a->elements.count) << seed << "\n" << text;
        for (int i = 0; i < a->elements.count; ++i) {
            EXPECT_EQ(Str(a->elements[i].name), Str(b->names[i])) << seed << "\n" << text;
            CompareDump(a->elements[i].node, b->children[i], seed, text);
        }
        return;
    }
    const std::string at = Str(a->text);
    switch (a->type) {
        case kScriptString:
            // Texts of more than 256 bytes are not required to come back whole. Make has already
            // replaced the double quotes, so here the length alone decides.
            if (at.size() <= 256 && at.find('"') == std::string::npos) {
                EXPECT_EQ(b->type, kScriptString) << seed << "\n" << text;
                EXPECT_EQ(at, Str(b->text)) << seed << "\n" << text;
            }
            break;
        case kScriptBinary:
        case kScriptWString:
            if (at.size() <= 256 &&
                (a->type == kScriptBinary || at.find('"') == std::string::npos)) {
                EXPECT_EQ(b->type, a->type) << seed << "\n" << text;
                EXPECT_EQ(at, Str(b->text)) << seed << "\n" << text;
            }
            break;
        // Just the type is compared, since the digits in a dump need not restore the float
        // exactly.
        case kScriptNumber:
            EXPECT_EQ(b->type, kScriptNumber) << seed << " " << a->number << "\n" << text;
            break;
        case kScriptVector:
            EXPECT_EQ(b->type, kScriptVector) << seed << "\n" << text;
            EXPECT_EQ(b->text.Length(), a->text.Length()) << seed << "\n" << text;
            break;
        default:
            break;
    }
}

// Each tree is dumped, the output is wrapped as the value of one variable in one module, and the
// text is read back. That is why exactly one value is expected.
TEST(TableRoundTrip, ValueDumpsReadBack) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Gen gen(seed);
        DumpTree tree;
        ScriptValueNode* root = tree.Make(gen, 0);
        ScriptElementSlot slot{String(), root};
        ScriptValue value;
        value.BindVariable(&slot);
        BlockArena arena;
        ValueDumper dumper(arena);
        dumper.level = 1;
        dumper.Dump(value);
        // Cleared while the bound slot and the tree still exist.
        value.Clear();
        // The string is sized to the arena first because CopyTo writes into existing storage. The
        // text is handed on with its length, so zero bytes in dumped strings are kept.
        std::string body(arena.Size(), '\0');
        arena.CopyTo(body.data());
        const std::string text = "main.script 1\r\n  v = " + body + "\r\n";
        ValueDump dump(String(text.data(), int32_t(text.size())));
        dump.Read();
        DumpModule* module = dump.FindModule(TextRef("main.script"));
        ASSERT_NE(module, nullptr) << seed;
        ASSERT_EQ(module->values.count, 1) << seed << "\n" << text;
        CompareDump(root, module->values[0], seed, text);
    }
}

// Tables in value dumps, read back and made into table trees.
void IdentifierNames(Gen& gen, TableNode& node) {
    // Changes the tree in place before it is dumped, so the later comparison expects the new names
    // and texts. Empty names stay empty, and others become k0 to k999, possibly repeated among
    // siblings. The root's own value is not touched; Tree never gives it a leaf value.
    for (int i = 0; i < node.Count(); ++i) {
        if (!node.NameAt(i).IsEmpty()) {
            const std::string name = "k" + std::to_string(gen.Int(0, 999));
            node.names[i] = String(name.data(), int32_t(name.size()));
        }
        TableNode& child = node.ChildAt(i);
        if (child.Type() == kScriptString || child.Type() == kScriptWString) {
            std::string bytes = Str(child.value.text);
            for (char& c : bytes) c = c == '"' ? '\'' : c;
            child.value.text = String(bytes.data(), int32_t(bytes.size()));
        }
        if (child.Type() == kScriptFormula || child.Type() == kScriptEvent) child.value.Clear();
        IdentifierNames(gen, child);
    }
}

void CompareDumpTable(const TableNode& a, const TableNode& b, uint32_t seed,
                      const std::string& text) {
    // Children decide: a node that has any is compared by count, names and subtrees, and its own
    // value is ignored.
    if (a.Count() > 0) {
        ASSERT_EQ(b.Count(), a.Count()) << seed << "\n" << text;
        for (int i = 0; i < a.Count(); ++i) {
            EXPECT_EQ(Str(a.NameAt(i)), Str(b.NameAt(i))) << seed << "\n" << text;
            CompareDumpTable(a.ChildAt(i), b.ChildAt(i), seed, text);
        }
        return;
    }
    const std::string at = Str(a.value.text);
    // This comes before the type switch but affects strings and binaries only: a vector here has
    // at most five floats, 20 bytes, and a wide string at most eight units, 16 bytes.
    if (at.size() > 256) return;
    switch (a.Type()) {
        case kScriptString:
        case kScriptBinary:
        case kScriptWString:
            EXPECT_EQ(b.Type(), a.Type()) << seed << "\n" << text;
            EXPECT_EQ(at, Str(b.value.text)) << seed << "\n" << text;
            break;
        case kScriptNumber:
            EXPECT_EQ(b.Type(), kScriptNumber) << seed << "\n" << text;
            break;
        case kScriptVector:
            EXPECT_EQ(b.Type(), kScriptVector) << seed << "\n" << text;
            EXPECT_EQ(b.value.text.Length(), a.value.text.Length()) << seed << "\n" << text;
            break;
        default:
            break;
    }
}

TEST(TableRoundTrip, TablesInValueDumpsReadBack) {
    // Installed once before the first table value is dumped and reset after the last seed.
    InstallTableValueServices();
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Gen gen(seed);
        TableNode tree;
        gen.Tree(tree, 0);
        IdentifierNames(gen, tree);
        ScriptValue value;
        // The fields are set by hand and no reference is taken, because the tree is a local object
        // and not a counted table.
        value.type = kScriptTable;
        value.object = &tree;
        BlockArena arena;
        ValueDumper dumper(arena);
        dumper.level = 1;
        dumper.Dump(value);
        // Detaches the local tree again, so that the destructor of value finds no table to give
        // up.
        value.type = kScriptEmpty;
        value.object = nullptr;
        std::string body(arena.Size(), '\0');
        arena.CopyTo(body.data());
        const std::string text = "main.script 1\r\n  v = " + body + "\r\n";
        ValueDump dump(String(text.data(), int32_t(text.size())));
        dump.Read();
        DumpModule* module = dump.FindModule(TextRef("main.script"));
        ASSERT_NE(module, nullptr) << seed;
        ASSERT_EQ(module->values.count, 1) << seed << "\n" << text;
        TableNode back;
        // Turns the dumped value into table nodes, so the comparison runs between two trees of the
        // same kind.
        module->values[0]->ToTableNode(back);
        CompareDumpTable(tree, back, seed, text);
    }
    ResetScriptValueServices();
}

}  // namespace
