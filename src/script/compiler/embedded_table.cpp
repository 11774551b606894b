#include "script/compiler/embedded_table.h"

#include <new>

#include "runtime/base/text_parser.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"

namespace script {

namespace {

// The section and child names that switch the module to slice mode.
constexpr char kModeSection[] = "mode";
constexpr char kSliceEntry[] = "slice";

// Messages of an embedded table go into the module's list with the line
// the table parser last set.
class TableSectionSink : public MessageSink_script {
public:
    explicit TableSectionSink(ProgramBuilder& builder) : builder_(builder) {}
    void Report(const ReportInfo& info, TextRef text) override {
        if (info.flags & kReportError) ++errorCount;
        builder_.Report(source.line, text);
    }

private:
    ProgramBuilder& builder_;
};

}  // namespace

int32_t MergeTable(ProgramBuilder& builder, const TableNode& parsed) {
    if (parsed.Count() == 0) return -1;
    if (builder.table == nullptr) {
        builder.table = new (std::nothrow) TableNode();
        if (builder.table == nullptr) {
            builder.outOfMemory = true;
            return -1;
        }
    }
    TableNode& table = *builder.table;
    const int32_t first = table.Count();
    TableNode* last = nullptr;
    for (int32_t i = 0; i < parsed.Count(); ++i) {
        TableNode* section = table.AppendChild(parsed.NameAt(i));
        if (section == nullptr) {
            builder.outOfMemory = true;
            return -1;
        }
        section->CopyFrom(parsed.ChildAt(i));
        last = section;
        if (parsed.NameAt(i).Equals(kModeSection)) {
            const TableNode& mode = parsed.ChildAt(i);
            for (int32_t c = 0; c < mode.Count(); ++c) {
                if (mode.NameAt(c).Equals(kSliceEntry)) {
                    builder.sliceMode = mode.ChildAt(c).value.number == 1.0f;
                }
            }
        }
    }
    if (last != nullptr) last->SetOwner(nullptr);
    return first;
}

int32_t ParseEmbeddedTable(ProgramBuilder& builder, TextRef text, int32_t bracket, int32_t line,
                           int32_t* lineOut) {
    DataTable parsed;
    TableSectionSink sink(builder);
    const String source = String::FromRef(text);
    HeadTable::Parser reader(source);
    reader.position = bracket;
    reader.line = line;
    reader.root = &parsed.root;
    reader.sink = &sink;
    reader.sinkLine = &sink.source.line;
    const bool ok = reader.ParseBlock() && !reader.failed && sink.errorCount == 0;
    const int32_t end = reader.position;
    if (!ok) {
        parsed.root.Release();
        return -1;
    }
    // The script counts a line at every line feed; the table only at CR LF,
    // and a line feed alone (in a text, a formula, or as a blank) is no line
    // break to it. The script's lines go on by its own count.
    TextParser lines(text);
    lines.position = bracket;
    lines.line = line;
    lines.CountLinesTo(end);
    *lineOut = lines.line;
    const int32_t first = MergeTable(builder, parsed.root);
    if (first >= 0 && !reader.blockIdentifier.IsEmpty()) {
        const int32_t index = builder.AddTableImport(first, reader.blockIdentifier.View());
        if (index >= 0) {
            builder.imports[index].line = line;
            builder.AddImportSymbol(builder.table->NameAt(first).View(), index);
        }
    }
    parsed.root.Release();
    return end;
}

}  // namespace script
