// The core library's type tests and text functions: length, substr, find,
// trimSpace, element, str, format, quote, lineBreak, scan and num.
#include <cstring>
#include <iterator>

#include "runtime/base/base_array.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_chars.h"
#include "runtime/base/text_convert.h"
#include "runtime/base/text_parser.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Short forms of the type constants as unsigned integers, so that the records at the end can join
// them with | to each other and to flags such as kArgOptional.
constexpr uint32_t kNum = kScriptNumber;
constexpr uint32_t kStr = kScriptString;
constexpr uint32_t kWStr = kScriptWString;
constexpr uint32_t kVector = kScriptVector;
constexpr uint32_t kArray = kScriptArray;
// str(num) writes one fraction digit at most.
constexpr int32_t kStrPrecision = 1;

// Shared by all the type tests. The types are compared as equal, not as masks, so exactly one type
// passes; the records accept any argument, so an empty value can be tested too.
int32_t TypeIs(NativeCall* call, int32_t type) {
    call->result->SetBool(call->arguments[0].type == type);
    return 0;
}
int32_t IsEmpty(NativeCall* call) {
    return TypeIs(call, kScriptEmpty);
}
int32_t IsNum(NativeCall* call) {
    return TypeIs(call, kScriptNumber);
}
int32_t IsStr(NativeCall* call) {
    return TypeIs(call, kScriptString);
}
int32_t IsWStr(NativeCall* call) {
    return TypeIs(call, kScriptWString);
}
int32_t IsBinary(NativeCall* call) {
    return TypeIs(call, kScriptBinary);
}
int32_t IsVector(NativeCall* call) {
    return TypeIs(call, kScriptVector);
}
int32_t IsFormula(NativeCall* call) {
    return TypeIs(call, kScriptFormula);
}
int32_t IsTable(NativeCall* call) {
    return TypeIs(call, kScriptTable);
}
int32_t IsArray(NativeCall* call) {
    return TypeIs(call, kScriptArray);
}

int32_t LengthOfBytes(NativeCall* call) {
    // Counts bytes, not characters: a letter that takes two bytes in UTF-8 adds 2. Binary values
    // are measured by this function as well.
    call->result->SetNumber(static_cast<float>(call->arguments[0].text.Length()));
    return 0;
}
int32_t LengthOfUnits(NativeCall* call) {
    // The text holds two bytes per unit, so the byte length is halved. A character stored as a
    // surrogate pair counts as 2.
    call->result->SetNumber(static_cast<float>(call->arguments[0].text.Length() / 2));
    return 0;
}

// The range [start, start + count) of a text of length units; count from
// the optional third argument. False (reported) when it does not fit.
bool SubRange(NativeCall* call, int32_t length, int32_t* start, int32_t* count) {
    const int32_t s = TruncateToInt32(call->arguments[1].number);
    // A start equal to length is refused even for a count of 0, so an empty text has no valid
    // start. NaN and numbers out of range arrive as INT32_MIN and fail the first test.
    if (s < 0 || s >= length) {
        ReportCallValueError(call, kInvalidStringIndex, call->arguments[1]);
        return false;
    }
    int32_t n = length - s;
    if (call->argumentCount > 2) {
        n = TruncateToInt32(call->arguments[2].number);
        // Compared with what is left after s, since s + n could overflow. For length 5 and start 1
        // a count of 4 passes and 5 is reported.
        if (n < 0 || n > length - s) {
            ReportCallValueError(call, kParameterOutOfRange, call->arguments[2]);
            return false;
        }
    }
    *start = s;
    *count = n;
    return true;
}

int32_t SubstrBytes(NativeCall* call) {
    const String& text = call->arguments[0].text;
    int32_t start;
    int32_t count;
    // start and count are set only when SubRange returns true, so they must not be read after a
    // failure; it has already reported the reason.
    if (!SubRange(call, text.Length(), &start, &count)) return 0;
    call->result->SetString(TextRef(text.Data() + start, count));
    return 0;
}

int32_t SubstrUnits(NativeCall* call) {
    // Start and count are in units here, not bytes, so a wide text is never cut in the middle of a
    // unit.
    const WTextRef text = WideView(call->arguments[0]);
    int32_t start;
    int32_t count;
    if (!SubRange(call, text.length, &start, &count)) return 0;
    call->result->SetWString(WTextRef(text.data + start, count));
    return 0;
}

int32_t Find(NativeCall* call) {
    const int32_t at = call->arguments[0].text.Find(call->arguments[1].text.View(), 0);
    // The position is in bytes and fits the indexes that substr and element take. What Find
    // returns for a missing text is passed on unreported.
    call->result->SetNumber(static_cast<float>(at));
    return 0;
}

int32_t TrimBytes(NativeCall* call) {
    call->result->SetString(TrimSpaces(call->arguments[0].text.View()));
    return 0;
}
int32_t TrimUnits(NativeCall* call) {
    call->result->SetWString(TrimSpacesW(WideView(call->arguments[0])));
    return 0;
}

int32_t Element(NativeCall* call) {
    const String& text = call->arguments[0].text;
    const int32_t i = TruncateToInt32(call->arguments[1].number);
    if (i < 0 || i >= text.Length()) {
        ReportCallValueError(call, kInvalidStringIndex, call->arguments[1]);
        return 0;
    }
    // Gives a single byte, so for text beyond ASCII it may be only part of a character; substr
    // with a count can take the whole.
    call->result->SetString(TextRef(text.Data() + i, 1));
    return 0;
}

int32_t StrOfNumber(NativeCall* call) {
    // The builder works on this array, so it has to live as long as out does.
    char buffer[kTextBuilderShort];
    auto out = TextBuilder::OnBuffer80(buffer, TextRef("%f"));
    out.ArgFloat(call->arguments[0].number, -1, kStrPrecision, true);
    // On failure the result is left unset and nothing is reported; the format functions below do
    // the same.
    if (!out.Failed()) call->result->SetString(out.Text());
    return 0;
}

int32_t StrOfFormula(NativeCall* call) {
    call->result->SetString(call->arguments[0].text.View());
    return 0;
}

// A number into the builder's next field: floating-point fields take it as
// it is, integer fields truncated. False for any other field, or none.
bool FillNumber(TextBuilder& out, float x) {
    switch (out.NextArgKind()) {
        case kArgFloat:
            out.ArgFloat(x);
            break;
        case kArgInt:
            // An integer field drops the fraction, so 3.9 is written as 3; NaN and numbers out of
            // range come out as INT32_MIN.
            out.ArgInt(TruncateToInt32(x));
            break;
        default:
            return false;
    }
    return !out.Failed();
}

int32_t FormatNumber(NativeCall* call) {
    char buffer[kTextBuilderShort];
    auto out = TextBuilder::OnBuffer80(buffer, call->arguments[0].text.View());
    // If the next field of the format takes no number, the call gives no result.
    if (!out.Failed() && FillNumber(out, call->arguments[1].number)) {
        call->result->SetString(out.Text());
    }
    return 0;
}

int32_t FormatText(NativeCall* call) {
    char buffer[kTextBuilderShort];
    auto out = TextBuilder::OnBuffer80(buffer, call->arguments[0].text.View());
    // Tested before ArgText, so that a string is never put into a number field.
    if (out.Failed() || out.NextArgKind() != kArgText) return 0;
    out.ArgText(call->arguments[1].text.View());
    if (!out.Failed()) call->result->SetString(out.Text());
    return 0;
}

int32_t FormatVector(NativeCall* call) {
    char buffer[kTextBuilderShort];
    auto out = TextBuilder::OnBuffer80(buffer, call->arguments[0].text.View());
    if (out.Failed()) return 0;
    const ScriptValue& vector = call->arguments[1];
    const int32_t n = vector.VectorCount();
    for (int32_t i = 0; i < n; ++i) {
        // Strict, unlike FormatArray: each component needs a number field of its own. Three
        // components with only two fields in the format give no result at all.
        if (!FillNumber(out, vector.VectorData()[i])) return 0;
    }
    call->result->SetString(out.Text());
    return 0;
}

// Takes elements of mixed types and skips what does not fit. If the next field takes text and the
// list holds 5 and then "x", the 5 is passed over and "x" fills the field. The format is set on a
// builder without a fixed buffer, as the list may be of any length.
int32_t FormatArray(NativeCall* call) {
    TextBuilder out;
    out.SetFormat(call->arguments[0].text.View());
    ScriptValueArray* list = ArrayElementsOf(call->arguments[1]);
    const int32_t n = list != nullptr ? list->count : 0;
    for (int32_t i = 0; i < n; ++i) {
        const ScriptValueNode* node = (*list)[i].node;
        if (node == nullptr) continue;
        // An element that fits no field leaves it to the next element.
        const ArgKind kind = out.NextArgKind();
        if (node->type == kScriptNumber && (kind == kArgFloat || kind == kArgInt)) {
            // The answer can be ignored, since the kind of field was tested just above.
            FillNumber(out, node->number);
        } else if (node->type == kScriptString && kind == kArgText) {
            out.ArgText(node->text.View());
        }
    }
    String text;
    out.TakeString(text);
    call->result->SetString(text.View());
    return 0;
}

// Joins the elements in two passes. The first checks the types and finds out whether the result
// must be wide; the second appends the texts straight from the nodes and relies on that check. One
// wstr among the elements makes the whole result a wstr, and an empty list gives an empty str.
int32_t Concatenate(NativeCall* call) {
    ScriptValueArray* list = ArrayElementsOf(call->arguments[0]);
    const int32_t n = list != nullptr ? list->count : 0;
    bool wide = false;
    bool valid = true;
    for (int32_t i = 0; i < n; ++i) {
        ScriptValue element;
        LoadElement(element, (*list)[i]);
        if (element.type == kScriptWString) {
            wide = true;
        } else if (element.type != kScriptString) {
            ReportCallValueError(call, kInvalidArgument, element);
            // The loop goes on after a bad element, so that one call reports every one of them.
            valid = false;
        }
    }
    if (!valid) return 0;
    if (!wide) {
        TextBuilder out;
        for (int32_t i = 0; i < n; ++i) out.Append((*list)[i].node->text.View());
        String text;
        out.TakeString(text);
        call->result->SetString(text.View());
        return 0;
    }
    WTextBuilder out;
    for (int32_t i = 0; i < n; ++i) {
        const ScriptValueNode* node = (*list)[i].node;
        if (node->type == kScriptString) {
            // Narrow elements are widened one by one, so strings and wide strings can be mixed in
            // any order.
            out.AppendNarrow(node->text.View());
        } else {
            out.Append(WTextRef(reinterpret_cast<const char16_t*>(node->text.Data()),
                                node->text.Length() / 2));
        }
    }
    WString text;
    out.TakeString(text);
    call->result->SetWString(text.View());
    return 0;
}

int32_t Quote(NativeCall* call) {
    TextBuilder out;
    out.Append(TextRef("\""));
    // The text goes in unchanged: unlike AppendJsonString this escapes nothing.
    out.Append(call->arguments[0].text.View());
    out.Append(TextRef("\""));
    String text;
    out.TakeString(text);
    call->result->SetString(text.View());
    return 0;
}

int32_t LineBreak(NativeCall* call) {
    call->result->SetString(TextRef("\n"));
    return 0;
}

// Matches the text against a pattern and collects the numbers: # reads a number, ? takes any
// character, * accepts the rest, and anything else must match itself. For "a12,7" and "a#,#" the a
// matches, # reads 12 and moves p to 3, the comma matches, and the last # reads 7, giving the
// vector (12, 7). A mismatch gives no result and no report.
int32_t Scan(NativeCall* call) {
    const TextRef text = call->arguments[0].text.View();
    const TextRef pattern = call->arguments[1].text.View();
    baseArray<float> numbers;
    int32_t p = 0;
    int32_t i = 0;
    // An empty pattern matches any text and gives a vector without components.
    bool done = pattern.length == 0;
    while (!done && p < text.length) {
        const char c = pattern[i++];
        // Tested before the special characters, so a #, * or ? that stands in the text at this
        // very place is matched as itself.
        if (c == text[p]) {
            ++p;
        } else if (c == '#') {
            TextParser parser(text);
            // The parser sees the whole text but starts at p; read tells how much the number took
            // up.
            parser.position = p;
            float number;
            TextRef read;
            if (!parser.ReadNumber(&number, &read)) return 0;
            if (numbers.Add(number) < 0) return 0;
            // A run of # stands for one number whatever its length: "##" on "12" gives 12, not 1
            // and 2.
            p += read.length;
            while (i < pattern.length && pattern[i] == '#') ++i;
        } else if (c == '*') {
            done = true;
            break;
        } else if (c == '?') {
            ++p;
        } else {
            return 0;
        }
        // Only the pattern has to be used up. Text left over is accepted, so "#" on "5abc" gives
        // 5.
        done = i >= pattern.length;
    }
    // The text ended before the pattern did.
    if (!done) return 0;
    call->result->SetVector(numbers.count, numbers.data);
    return 0;
}

int32_t NumOfText(NativeCall* call) {
    float value;
    // Text that is no number leaves the result as it was, so a script can tell it from a 0.
    if (ParseFloat(call->arguments[0].text.View(), &value)) call->result->SetNumber(value);
    return 0;
}

int32_t NumOfWide(NativeCall* call) {
    const WTextRef wide = WideView(call->arguments[0]);
    String narrow;
    // Narrowing makes one byte of each unit, so the buffer needs as many bytes as there are units.
    char* bytes = narrow.Allocate(wide.length);
    if (bytes != nullptr) NarrowUnits(bytes, wide.data, wide.length);
    float value;
    if (ParseFloat(narrow.View(), &value)) call->result->SetNumber(value);
    return 0;
}

}  // namespace

// The argument types choose among records of one name, such as the narrow and wide forms of length
// and substr, so two records of a name must not accept the same arguments. The optional third
// argument of substr is the one SubRange looks for through argumentCount.
const NativeFunctionRecord kTextFunctionRecords[] = {
    {IsEmpty, 0, "is_empty", {kArgAny}},
    {IsNum, 0, "is_num", {kArgAny}},
    {IsStr, 0, "is_str", {kArgAny}},
    {IsWStr, 0, "is_wstr", {kArgAny}},
    {IsBinary, 0, "is_binary", {kArgAny}},
    {IsVector, 0, "is_vector", {kArgAny}},
    {IsFormula, 0, "is_formula", {kArgAny}},
    {IsTable, 0, "is_table", {kArgAny}},
    {IsArray, 0, "is_array", {kArgAny}},
    {LengthOfBytes, 0, "length", {kStr | kScriptBinary}},
    {LengthOfUnits, 0, "length", {kWStr}},
    {SubstrBytes, 0, "substr", {kStr, kNum, kNum | kArgOptional}},
    {SubstrUnits, 0, "substr", {kWStr, kNum, kNum | kArgOptional}},
    {Find, 0, "find", {kStr, kStr}},
    {TrimBytes, 0, "trimSpace", {kStr}},
    {TrimUnits, 0, "trimSpace", {kWStr}},
    {Element, 0, "element", {kStr, kNum}},
    {StrOfNumber, 0, "str", {kNum}},
    {StrOfFormula, 0, "str", {kScriptFormula}},
    {FormatNumber, 0, "format", {kStr, kNum}},
    {FormatText, 0, "format", {kStr, kStr}},
    {FormatVector, 0, "format", {kStr, kVector}},
    {FormatArray, 0, "format", {kStr, kArray}},
    {Concatenate, 0, "format", {kArray}},
    {Quote, 0, "quote", {kStr}},
    {LineBreak, 0, "lineBreak", {}},
    {Scan, 0, "scan", {kStr, kStr}},
    {NumOfText, 0, "num", {kStr}},
    {NumOfWide, 0, "num", {kWStr}},
};
// Counted here because the header declares the array without a size, so std::size cannot be used
// on it elsewhere.
const int32_t kTextFunctionCount = static_cast<int32_t>(std::size(kTextFunctionRecords));

}  // namespace script
