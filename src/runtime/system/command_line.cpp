/*
 * Splits a command line by running the same scanner twice: once to count, once to write into
 * memory sized from those counts. One block holds the pointer table followed by the texts, so the
 * entries of args point into the block they live in and go with it. Parse replaces the whole list,
 * while SplitArguments keeps the program name and replaces what follows. ownedBlock is set only
 * for a block allocated by Parse; a caller's buffer has to outlive the use of args.
 */
#include "runtime/system/command_line.h"

#include "platform/kernel/os_text.h"
#include "runtime/base/mspace.h"

#include <cstring>

namespace runtime {

CommandLine g_commandLine;

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// One pass of the splitter. With out == null it only counts: arguments and
// units (terminators included). Otherwise it writes each argument's units
// and terminator at out and its start into table.
struct SplitResult {
    size_t arguments = 0;
    size_t units = 0;
};

SplitResult Split(const char16_t* s, bool withProgramName, char16_t** table, char16_t* out) {
    SplitResult r;
    // The unit count advances even when nothing is written, which keeps the sizes of the counting
    // pass equal to what the writing pass produces.
    auto put = [&](char16_t c) {
        if (out != nullptr) out[r.units] = c;
        ++r.units;
    };
    auto begin = [&]() {
        if (table != nullptr) table[r.arguments] = out + r.units;
        ++r.arguments;
    };

    // The program name has simpler rules: backslashes are ordinary and a quote cannot be escaped,
    // so "C:\my dir\a.exe" with its quotes gives the path unchanged. An empty text still yields
    // one empty argument.
    if (withProgramName) {
        begin();
        if (*s == u'"') {
            ++s;
            while (*s != 0 && *s != u'"') put(*s++);
            if (*s == u'"') ++s;
        } else {
            while (*s != 0 && !IsBlank(*s)) put(*s++);
        }
        put(0);
    }

    for (;;) {
        while (IsBlank(*s)) ++s;
        if (*s == 0) break;
        begin();
        bool quoting = false;
        for (;;) {
            // Backslashes are held back until the next character is known, since they are special
            // only in front of a quote.
            size_t backslashes = 0;
            while (*s == u'\\') {
                ++s;
                ++backslashes;
            }
            if (*s == u'"') {
                // Each pair before a quote gives one backslash, and an odd one left over makes the
                // quote literal: three backslashes and a quote give one backslash and a quote.
                // After an even number the quote switches quoting.
                for (size_t i = 0; i < backslashes / 2; ++i) put(u'\\');
                if (backslashes % 2 == 1) {
                    put(u'"');
                    ++s;
                    continue;
                }
                // Two quotes inside quoting give one quote and end the quoting.
                if (quoting && s[1] == u'"') {
                    put(u'"');
                    ++s;
                }
                // Quotes may stand in the middle of an argument: a" "b is the single argument "a
                // b". An empty pair gives an empty argument, because begin has already counted it.
                quoting = !quoting;
                ++s;
                continue;
            }
            for (size_t i = 0; i < backslashes; ++i) put(u'\\');
            // Blanks inside quoting belong to the argument, and a quote left open ends with the
            // text.
            if (*s == 0 || (!quoting && IsBlank(*s))) break;
            put(*s++);
        }
        put(0);
    }
    return r;
}

// For the text "a b c" that is 3 pointers and 6 units, so 24 + 12 = 36 bytes with 8-byte pointers.
size_t NeededSize(const SplitResult& r) {
    return r.arguments * sizeof(char16_t*) + r.units * sizeof(char16_t);
}

}  // namespace

// A list in a caller's buffer is only forgotten, as ownedBlock is null then.
void CommandLine::Clear() {
    MemFree(ownedBlock);
    ownedBlock = nullptr;
    args = nullptr;
    count = 0;
}

void CommandLine::Parse(const char16_t* text, void* buffer, size_t capacity) {
    // The text may be one of the current arguments: the block holding them
    // goes only once the split is done.
    void* previous = ownedBlock;
    // Emptied before the split, so a failed allocation or a buffer that is too small leaves a
    // valid empty list.
    ownedBlock = nullptr;
    args = nullptr;
    count = 0;
    const SplitResult sizes = Split(text, true, nullptr, nullptr);
    const size_t needed = NeededSize(sizes);
    if (buffer == nullptr) {
        buffer = MemResize(nullptr, needed);
        ownedBlock = buffer;
    } else if (capacity < needed) {
        buffer = nullptr;
    }
    if (buffer != nullptr) {
        auto* table = static_cast<char16_t**>(buffer);
        auto* texts = reinterpret_cast<char16_t*>(table + sizes.arguments);
        Split(text, true, table, texts);
        args = table;
        count = static_cast<int32_t>(sizes.arguments);
    }
    MemFree(previous);
}

void CommandLine::ParseProcessCommandLine() {
    Parse(platform::GetCommandLineW(), nullptr, 0);
}

// Called with a null buffer it only measures; the caller compares the returned size with its
// capacity to learn whether the list was changed. The text must not lie in the buffer, which is
// written while the text is still being read.
size_t CommandLine::SplitArguments(const char16_t* text, void* buffer, size_t capacity) {
    const char16_t* program = count > 0 ? args[0] : u"";
    size_t programUnits = 0;
    while (program[programUnits] != 0) ++programUnits;
    // Counts the terminator, so that the name is moved together with it and the next text starts
    // right behind.
    ++programUnits;

    const SplitResult sizes = Split(text, false, nullptr, nullptr);
    SplitResult whole{sizes.arguments + 1, sizes.units + programUnits};
    const size_t needed = NeededSize(whole);
    if (buffer == nullptr || capacity < needed) return needed;

    auto* table = static_cast<char16_t**>(buffer);
    auto* texts = reinterpret_cast<char16_t*>(table + whole.arguments);
    // The program name may live in the buffer being filled: move it first.
    memmove(texts, program, programUnits * sizeof(char16_t));
    table[0] = texts;
    Split(text, false, table + 1, texts + programUnits);
    // The buffer may be the owned block itself, which then stays owned. Another block is freed
    // only now, since the program name and the text may have been read from it.
    if (ownedBlock != buffer) {
        MemFree(ownedBlock);
        ownedBlock = nullptr;
    }
    args = table;
    count = static_cast<int32_t>(whole.arguments);
    return needed;
}

}  // namespace runtime
