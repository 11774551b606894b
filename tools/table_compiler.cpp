// Compiles ".table" text into the compiled image files the table cache
// reads ({u32 size; image}).
//
//   table_compiler [--make-folders] SOURCE.table OUTPUT
//                      one file
//   table_compiler [--make-folders] --dir SOURCE_DIR OUTPUT_DIR
//                      every *.table below the folder, to the same relative
//                      paths; OUTPUT_DIR is made when missing, and so are
//                      the folders below it
//
// A missing folder above the output fails the run unless --make-folders.
// A parse error is printed as "file(line): message" and fails the run; no
// output is written for that file. Every written image is read back and
// compared with the parsed tree before it replaces the old file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "runtime/files/memory_stream.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"
#include "tool_files.h"

using namespace runtime;
using namespace script;

namespace fs = std::filesystem;

namespace {

struct PrintingSink : MessageSink {
    std::string file;
    int32_t line = 0;
    int errors = 0;
    void Report(const ReportInfo& info, TextRef text) override {
        std::fprintf(stderr, "%s(%d): %.*s\n", file.c_str(), line + 1, int(text.length), text.data);
        if ((info.flags & kReportError) != 0) ++errors;
    }
};

// "LF" or "CR" when the text has a line feed or a carriage return that is
// not part of a CR LF pair; null when every line ends with CR LF.
const char* LoneLineEnd(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return "LF";
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return "CR";
    }
    return nullptr;
}

bool Compile(const fs::path& source, const fs::path& output, bool makeFolders) {
    if (tools::SameFile(source, output)) {
        std::fprintf(stderr, "%s: the output would replace its own source\n", source.c_str());
        return false;
    }
    std::string text;
    if (!tools::ReadFile(source, &text)) {
        std::fprintf(stderr, "%s: cannot be read\n", source.c_str());
        return false;
    }
    // Lines end only at CR LF in this format; a file saved with LF or CR
    // endings would read as one long line.
    if (const char* lone = LoneLineEnd(text); lone != nullptr) {
        std::fprintf(stderr, "%s: warning: lines ending in %s alone are not line breaks\n",
                     source.c_str(), lone);
    }
    DataTable table;
    table.root.owner = &table;
    table.SetSourceText(String(text.data(), int32_t(text.size())));
    PrintingSink sink;
    sink.file = source.string();
    HeadTable::Parser parser(table.sourceText);
    parser.root = &table.root;
    parser.sink = &sink;
    parser.sinkLine = &sink.line;
    while (parser.ParseLine()) {
    }
    if (parser.failed || sink.errors > 0) return false;

    MemoryStream stream;
    if (!WriteTableImage(table.root, stream)) {
        std::fprintf(stderr, "%s: image could not be built\n", source.c_str());
        return false;
    }
    MemoryStream check(stream.data, stream.size);
    TableNode loaded;
    if (!ReadTableImage(loaded, check) || !loaded.Equals(table.root)) {
        std::fprintf(stderr, "%s: image does not read back as the parsed table\n", source.c_str());
        return false;
    }
    std::string error;
    if (!tools::WriteFile(output, stream.data, size_t(stream.size), &error, makeFolders)) {
        std::fprintf(stderr, "%s: cannot be written: %s\n", output.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool CompileFolder(const fs::path& sourceRoot, const fs::path& outputRoot, bool makeFolders) {
    std::error_code error;
    std::vector<fs::path> sources;
    for (fs::recursive_directory_iterator it(sourceRoot, error), end; !error && it != end;
         it.increment(error)) {
        // An output folder inside the source folder holds earlier images
        // under the sources' names; they are not sources.
        std::error_code kind;
        if (it->is_directory(kind) && tools::SameFile(it->path(), outputRoot)) {
            it.disable_recursion_pending();
            continue;
        }
        // A source whose kind cannot be read (a link that loops or leads
        // nowhere) is listed all the same, so that its failed read fails the run.
        if (it->path().extension() == ".table" && (it->is_regular_file(kind) || kind)) {
            sources.push_back(it->path());
        }
    }
    if (error) {
        std::fprintf(stderr, "%s: cannot be listed\n", sourceRoot.c_str());
        return false;
    }
    std::string why;
    if (!tools::MakeOutputFolder(outputRoot, makeFolders, &why)) {
        std::fprintf(stderr, "%s: cannot be written: %s\n", outputRoot.c_str(), why.c_str());
        return false;
    }
    bool ok = true;
    for (const fs::path& source : sources) {
        // The name as listed, not as links resolve it: a linked source goes
        // below the output folder under its own name, never over its target.
        // The folders below the output folder mirror the sources'.
        ok = Compile(source, outputRoot / source.lexically_relative(sourceRoot), true) && ok;
    }
    return ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: table_compiler [%s] SOURCE.table OUTPUT\n"
                 "       table_compiler [%s] --dir SOURCE_DIR OUTPUT_DIR\n",
                 tools::kMakeFoldersOption, tools::kMakeFoldersOption);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
    if (argc != 3 && argc != 4) return Usage();
    if (argc == 4) {
        if (std::strcmp(argv[1], "--dir") != 0) return Usage();
        return CompileFolder(argv[2], argv[3], makeFolders) ? 0 : 1;
    }
    return Compile(argv[1], argv[2], makeFolders) ? 0 : 1;
}
