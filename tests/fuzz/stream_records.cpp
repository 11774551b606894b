// Feeds arbitrary bytes to the record readers of the data streams and to the
// text primitives that parse file and table text.
//
// Byte 0 chooses the reader:
//   even: the rest is a stream of records, each led by one byte naming the
//         record reader to run next (u32, u64, 12 bytes, text, word array,
//         text array, alignment block, seek); whatever a reader accepts
//         must lie inside the bytes, whatever it refuses leaves it empty;
//   odd:  the rest is text: paths (narrow and wide), lines, the parser's
//         cursor routines, the whole-text numbers and UTF-8.
#include <cstdint>
#include <cstring>

#include "runtime/base/text_convert.h"
#include "runtime/base/text_parser.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/line_file.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"

using namespace runtime;

namespace {

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Touches every character, so that a text pointing outside its bytes shows.
template <typename Char>
uint64_t Touch(const Char* text, int32_t n) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(text[i]);
    return sum;
}

void ReadRecords(const uint8_t* data, size_t size) {
    MemoryStream stream(const_cast<uint8_t*>(data), size);
    uint64_t sum = 0;
    uint8_t op = 0;
    // Seeks may go back, so the number of records read is bounded.
    for (int records = 0; records < 4096 && stream.Read(&op, 1) == 1; ++records) {
        const uint64_t before = stream.Tell();
        switch (op % 8) {
            case 0: {
                uint32_t word = 7;
                if (!stream.ReadU32(&word)) Check(word == 7 && stream.Tell() <= size);
                sum += word;
                break;
            }
            case 1: {
                uint64_t word = 7;
                if (!stream.ReadU64(&word)) Check(word == 7);
                sum += word;
                break;
            }
            case 2: {
                uint8_t record[12] = {};
                stream.ReadBytes12(record);
                sum += record[11];
                break;
            }
            case 3: {
                String text;
                if (stream.ReadString(&text)) {
                    Check(static_cast<uint64_t>(text.Length()) + 4 <= stream.Tell() - before);
                    sum += Touch(text.Data(), text.Length());
                } else {
                    Check(text.IsEmpty());
                }
                break;
            }
            case 4: {
                baseArray<uint32_t> words;
                if (stream.ReadU32Array(&words)) {
                    Check(uint64_t{4} * static_cast<uint32_t>(words.count) + 4 <=
                          stream.Tell() - before);
                    sum += Touch(words.data, words.count);
                } else {
                    Check(words.count == 0);
                }
                break;
            }
            case 5: {
                StringArray texts;
                if (stream.ReadStringArray(&texts)) {
                    for (const String& text : texts) sum += Touch(text.Data(), text.Length());
                } else {
                    Check(texts.count == 0);
                }
                break;
            }
            case 6:
                if (stream.SkipAlign()) Check(stream.Tell() <= size && stream.Tell() > before);
                break;
            default: {
                // A seek anywhere, also past the end: later reads must cope.
                uint8_t where = 0;
                stream.Read(&where, 1);
                stream.Seek(where, where % 3);
                break;
            }
        }
    }
    g_sink = sum;
}

void ParseTexts(const uint8_t* data, size_t size) {
    const TextRef text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    uint64_t sum = 0;

    Path path(text);
    Path wide(Utf8ToWide(text).View());
    path.Append(wide);
    path.Normalize();
    sum += Touch(path.ToWide().Data(), path.ToWide().Length());
    sum += Touch(path.ToString().Data(), path.ToString().Length());
    sum += path.GetExtension().Length();
    Path relative;
    relative.RelativeTo(path, wide);
    sum += static_cast<uint64_t>(relative.count) + path.EndsWith(TextRef(".zip"));

    LineFile lines;
    lines.SetText(String(text.data, text.length), (size & 1) != 0);
    for (const String& line : lines.lines) sum += Touch(line.Data(), line.Length());

    TextParser parser(text);
    while (!parser.AtEnd()) {
        const int32_t at = parser.position;
        TextRef view;
        float number = 0;
        int32_t integer = 0;
        parser.SkipBlanks();
        if (parser.ReadNumber(&number, &view)) parser.SeekTo(parser.position + view.length);
        if (parser.ReadInt(&integer, &view)) parser.SeekTo(parser.position + view.length);
        parser.ReadIdentifier(&view);
        parser.Match("::", 2);
        Check(parser.position <= text.length);
        if (parser.position == at) parser.NextLine();
        sum += static_cast<uint64_t>(integer) + static_cast<uint64_t>(view.length);
    }
    parser.SeekTo(0);
    Check(parser.line == 0);

    float f = 0;
    int32_t i = 0;
    int64_t i64 = 0;
    TextRef prefix;
    sum += ParseFloat(text, &f) + ParseInt(text, &i) + ParseInt64(text, &i64) +
           IsIdentifierPrefix(text, &prefix);
    const String utf8 = WideToUtf8(Utf8ToWide(text).View());
    sum += Touch(utf8.Data(), utf8.Length());
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    if (data[0] % 2 == 0) {
        ReadRecords(data + 1, size - 1);
    } else {
        ParseTexts(data + 1, size - 1);
    }
    return 0;
}
