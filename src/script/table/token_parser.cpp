/*
 * Grows the token stack in fixed steps, moves the cursor back to a saved entry and frees the block
 * at the end.
 */
#include "script/table/token_parser.h"

#include "runtime/base/mspace.h"

namespace script {

TokenParser::~TokenParser() {
    MemFree(entries);
}

bool TokenParser::GrowEntries() {
    TokenEntry* grown = entries;
    if (ResizeBlock(&grown, sizeof(TokenEntry) * size_t(capacity + kTokenStackStep)) == nullptr)
        return false;
    // Taken over after the resize succeeded; on failure entries and capacity still describe the
    // old block.
    entries = grown;
    capacity += kTokenStackStep;
    return true;
}

void TokenParser::Rewind(int32_t n) {
    if (n <= 0 || n > depth) return;
    const TokenEntry& entry = entries[depth - n];
    position = entry.position;
    line = entry.line;
    depth -= n;
}

void TokenParser::SetTokenText(int32_t start, int32_t length) {
    entries[depth - 1].token = length == 0 ? TextRef("", 0) : TextRef(text.data + start, length);
}

}  // namespace script
