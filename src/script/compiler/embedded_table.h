// Tables embedded in a script source: a block-form table section read
// where the statement parser meets it and merged into the module's table.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

class ProgramBuilder;
struct TableNode;

// Reads the block-form table whose "[" is at bracket (the statement
// parser's line is line) and merges it into the builder's table; the
// position after it, or -1 when it could not be read (its messages are in
// the builder). On success *lineOut becomes the line after
// the table.
int32_t ParseEmbeddedTable(ProgramBuilder& builder, TextRef text, int32_t bracket, int32_t line,
                           int32_t* lineOut);
// Appends the sections of parsed to the module's table (made on first
// use); the index of the first appended one, -1 when none. A section
// "mode" with a child "slice" sets the builder's slice mode.
int32_t MergeTable(ProgramBuilder& builder, const TableNode& parsed);

}  // namespace script
