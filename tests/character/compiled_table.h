// Table text as the game reads it: written to a file, compiled by the
// build's table compiler and read back from the image it wrote. Lines end
// in CR LF, as the table text requires.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/files/memory_stream.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "support/temp_folder.h"

namespace test_support {

// Joins lines with CR LF.
inline std::string TableLines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\r\n";
    return text;
}

// Compiles text into table's root; false (with the compiler's output in
// *output) when the compiler failed or its image does not read back.
inline bool CompileTableText(const std::string& text, script::DataTable& table,
                             std::string* output = nullptr) {
    TempFolder temp;
    if (!temp.Write("source.table", text)) return false;
    const std::string command =
        std::string(TABLE_COMPILER) + " " + temp / "source.table" + " " + temp / "image" + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string printed;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) printed.append(buffer, n);
    const bool compiled = pclose(pipe) == 0;
    if (output != nullptr) *output = printed;
    if (!compiled) return false;
    std::string image = temp.Read("image");
    runtime::MemoryStream stream(image.data(), image.size());
    return script::ReadTableImage(table.root, stream);
}

}  // namespace test_support
