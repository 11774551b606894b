// The process's command line split into arguments by the rules of the
// Microsoft C runtime (quotes and backslashes), entry 0 being the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

struct CommandLine {
    int32_t count = 0;
    char16_t** args = nullptr;   // table of zero-terminated texts
    void* ownedBlock = nullptr;  // the block holding table and texts when allocated here

    // Splits text. With a buffer, table and texts go there, or nothing is split
    // (count 0) when it is too small; without one (null) a block of the needed
    // size is taken from the current heap. A previously owned block is freed
    // after the split, so text may be one of the current arguments.
    void Parse(const char16_t* text, void* buffer, size_t capacity);
    void ParseProcessCommandLine();
    // Splits text as further arguments behind the current program name, into
    // buffer. Returns the size needed; changes nothing when it does not fit.
    size_t SplitArguments(const char16_t* text, void* buffer, size_t capacity);
    // Frees the owned block and empties the list.
    void Clear();
};

extern CommandLine g_commandLine;

}  // namespace runtime
