// Parses arbitrary bytes as table text, in the line form (byte 0 even) or
// the block form (byte 0 odd), and checks that whatever tree comes out
// survives both stored forms unchanged and can be written back as text.
#include <cstdint>
#include <cstring>

#include "runtime/base/message_sink.h"
#include "runtime/files/memory_stream.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"

using namespace runtime;
using namespace script;

namespace {

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct CountingSink : MessageSink {
    int32_t line = 0;
    int reports = 0;
    void Report(const ReportInfo& info, TextRef text) override {
        ++reports;
        g_sink = g_sink + uint64_t(text.length) + uint64_t(line);
    }
};

// Numbers that are not equal to themselves cannot be compared after a
// round trip; the parser never makes them from text, but a vector or a
// binary may hold any bits, and those compare as bytes.
void CheckRoundTrips(const TableNode& root) {
    MemoryStream stream;
    Check(root.WriteTo(stream));
    stream.position = 0;
    TableNode fromStream;
    Check(fromStream.ReadFrom(stream));
    Check(fromStream.Equals(root));

    MemoryStream image;
    Check(WriteTableImage(root, image));
    MemoryStream reader(image.data, image.size);
    TableNode fromImage;
    Check(ReadTableImage(fromImage, reader));
    Check(fromImage.Equals(root));
}

void TouchText(const TableNode& node) {
    const String text = node.ValueText();
    g_sink = g_sink + uint64_t(text.Length());
    for (int i = 0; i < node.Count(); ++i) {
        g_sink = g_sink + uint64_t(node.ChildAt(i).SourceLine());
        TouchText(node.ChildAt(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const bool block = (data[0] & 1) != 0;
    DataTable table;
    table.SetSourceText(String(reinterpret_cast<const char*>(data + 1), int32_t(size - 1)));
    CountingSink sink;
    HeadTable::Parser parser(table.sourceText);
    parser.root = &table.root;
    parser.sink = &sink;
    parser.sinkLine = &sink.line;
    if (block) {
        parser.ParseBlock();
    } else {
        // Every call consumes at least one line or ends the parse.
        size_t guard = 0;
        while (parser.ParseLine()) Check(++guard <= size + 1);
    }
    // A parse reports at most one error and then stops.
    Check(sink.reports <= 1);
    CheckRoundTrips(table.root);
    TouchText(table.root);
    return 0;
}
