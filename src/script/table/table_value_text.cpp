/*
 * Writes typed script values, colors, and whole rows or sections as table text. Values held in
 * different containers meet in TypedValueText, which picks the formatter by type, while formulas
 * and wide strings are handled earlier, by the callers that know them. Numbers inside values and
 * vectors go through TableNumberText, so both drop trailing zeros the same way. RowText and
 * SectionText build one line each, without a line break, and pad every cell to a tab stop. Nothing
 * is kept between calls.
 */
#include "script/table/table_value_text.h"

#include <cmath>
#include <cstring>

#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_convert.h"
#include "runtime/base/text_parser.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Precision of TableNumberText.
constexpr int32_t kTableNumberPrecision = 4;
// Cells of row and section text start at multiples of this.
constexpr int32_t kRowTabWidth = 4;

String FloatText(float x, int32_t precision) {
    // The builder formats finite numbers only (it leaves the "%f" in the
    // text for others): these get the words the value dumps use.
    if (std::isnan(x)) return String("nan", 3);
    if (std::isinf(x)) return x < 0 ? String("-inf", 4) : String("inf", 3);
    TextBuilder out;
    out.SetFormat(TextRef("%f"));
    out.ArgFloat(double(x), -1, precision);
    String text;
    out.TakeString(text);
    return text;
}

// Types without a case, formulas and wide strings among them, give an empty text, so a caller that
// can meet those must handle them first.
String TypedValueText(int32_t type, float number, const String& text) {
    switch (type) {
        case kScriptNumber:
            return TableNumberText(number);
        case kScriptString:
            return QuoteTableString(text.View());
        case kScriptBinary:
            return HexText(text.Data(), text.Length());
        case kScriptVector:
            // The text holds raw float bytes; the division drops an incomplete last float, so 13
            // bytes give 3 floats.
            return VectorText(text.Length() / 4, reinterpret_cast<const float*>(text.Data()));
        default:
            return String();
    }
}

// At least two blanks part neighboring cells, even when the line already ends on a stop: length 6
// becomes 8, but 7 becomes 9 and then 12.
void PadToTab(String& line) {
    line.AppendText(TextRef("  ", 2));
    while (line.Length() % kRowTabWidth != 0) line.AppendChar(' ');
}

}  // namespace

String QuoteTableString(TextRef text) {
    // An identifier stays bare, without quotes. The length test sends an empty text on to be
    // written as a pair of quotes.
    TextRef prefix;
    if (text.length > 0 && IsIdentifierPrefix(text, &prefix)) return String::FromRef(text);
    String quoted;
    quoted.AppendChar('"');
    const int32_t start = quoted.Length();
    quoted.AppendText(text);
    // The reader knows no escapes: a double quote inside would end the
    // text, and a line break the line.
    bool replaced = false;
    bool broken = false;
    for (int32_t i = 0; i < text.length; ++i) {
        // Each replacement is one byte for one byte, so start + i keeps matching text[i].
        if (text[i] == '"') {
            *quoted.MutableAt(start + i) = '\'';
            replaced = true;
        } else if (text[i] == '\r' || text[i] == '\n') {
            *quoted.MutableAt(start + i) = ' ';
            broken = true;
        }
    }
    // Logged after the loop, so a text gives at most one line of each kind however many characters
    // changed.
    if (replaced) LogLine(0, kMessageQuoteInText);
    if (broken) LogLine(0, kMessageLineBreakInText);
    quoted.AppendChar('"');
    return quoted;
}

String TableNumberText(float x) {
    String text = FloatText(x, kTableNumberPrecision);
    // Only zeros after a point may go; "nan" and "inf" have no point and pass unchanged. 2.5 goes
    // from "2.5000" to "2.5", and 3 from "3.0000" through "3." to "3".
    if (text.FindChar('.') >= 0) {
        int32_t n = text.Length();
        while (n > 0 && text[n - 1] == '0') --n;
        if (n > 0 && text[n - 1] == '.') --n;
        text.Resize(n);
    }
    return text;
}

// Keeps trailing zeros, unlike TableNumberText: 2.5 with 2 decimals gives "2.50". Negative
// decimals count as 0.
String NumberTextDecimals(float x, int32_t decimals) {
    return FloatText(x, decimals < 0 ? 0 : decimals);
}

String HexText(const void* bytes, int32_t n) {
    String text("0x", 2);
    // With no bytes the result is the bare "0x".
    if (n > 0) text.AppendHex(bytes, n);
    return text;
}

String VectorText(int32_t count, const float* floats) {
    String text("(", 1);
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) text.AppendText(TextRef(", ", 2));
        float f;
        // Copied bytewise because the floats may lie in a string's buffer, which need not be
        // aligned for float.
        memcpy(&f, floats + i, 4);
        text.Append(TableNumberText(f));
    }
    text.AppendChar(')');
    return text;
}

String ColorText(int32_t rgb) {
    // Shifts fix the order as high byte first on any machine, and bits above the low 24 are
    // dropped: 0x112233 gives "0x112233".
    const uint8_t bytes[3] = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
    return HexText(bytes, 3);
}

String ColorTextFromFloats(const float rgb[3]) {
    uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
        // Clamping comes before the conversion so that the product stays within 0 to 255. The
        // fraction is cut, not rounded: 0.5 gives 127.5 and then 127.
        const float c = rgb[i] < 0.0f ? 0.0f : (rgb[i] > 1.0f ? 1.0f : rgb[i]);
        bytes[i] = uint8_t(int(c * 255.0f));
    }
    return HexText(bytes, 3);
}

String ValueText(const ScriptValue& value) {
    return TypedValueText(value.type, value.number, value.text);
}

String TableNode::ValueText() const {
    // A node's number uses the node's own decimals, so it can differ from what the free ValueText
    // gives for the same value.
    if (value.type == kScriptNumber) return NumberTextDecimals(value.number, decimals);
    // A text with characters past ASCII (SetText keeps it wide) is written
    // as UTF-8, as the reader takes it.
    if (value.type == kScriptWString) {
        const WTextRef units(reinterpret_cast<const char16_t*>(value.text.Data()),
                             value.text.Length() / 2);
        return QuoteTableString(WideToUtf8(units).View());
    }
    if (value.type == kScriptFormula) {
        // The stored formula has no braces; they are put back here.
        String text("{", 1);
        text.Append(value.text);
        text.AppendChar('}');
        return text;
    }
    // The qualifier is needed, as the plain name would find this member, which takes no argument.
    return script::ValueText(value);
}

String ImageNodeValueText(const TableImageNode& node) {
    const String text = String::FromRef(node.Payload());
    if (node.type == uint32_t(kScriptFormula)) {
        String formula("{", 1);
        formula.Append(text);
        formula.AppendChar('}');
        return formula;
    }
    return TypedValueText(int32_t(node.type), node.number, text);
}

String RowText(TextRef name, const ScriptValueArray& values) {
    String line("  ", 2);
    line.AppendText(name);
    line.AppendChar(':');
    for (int i = 0; i < values.count; ++i) {
        PadToTab(line);
        // A null node adds only the padding.
        const ScriptValueNode* node = values.data[i].node;
        if (node != nullptr) line.Append(TypedValueText(node->type, node->number, node->text));
    }
    return line;
}

String TableNode::SectionText(TextRef name) const {
    String line("  ", 2);
    line.AppendText(name);
    line.AppendChar(':');
    for (int i = 0; i < children.count; ++i) {
        PadToTab(line);
        // names may be shorter than children; a child past its end, or with an empty name, is
        // written as a bare value.
        if (i < names.count && names[i].Length() > 0) {
            line.Append(names[i]);
            line.AppendText(TextRef(" = ", 3));
        }
        line.Append(script::ValueText(children[i].value));
    }
    return line;
}

}  // namespace script
