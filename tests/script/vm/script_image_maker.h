// Builds script images for tests from a plain description, with the
// BlobBuilder and in the order the module writer appends the sections.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/name_hash.h"
#include "runtime/base/string_array.h"
#include "runtime/files/blob_builder.h"
#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"

using namespace runtime;
using namespace script;

// Code operands refer to entries of these lists by position, and the first program is taken as the
// top level. Counts and code words go into the image unchecked, so a plan can also describe an
// image that must be refused.
struct ImagePlan {
    struct Import {
        int32_t line = 0;
        std::string module;
        std::string importer;
        int32_t tableEntry = kNoTableEntry;
        // Each pair is a name and a value. A name is linked only when the same text is in strings;
        // otherwise its reference in the image stays empty.
        std::vector<std::pair<std::string, int32_t>> symbols;
    };
    struct Program {
        std::string name;
        std::vector<std::string> variables;
        int32_t publicCount = 0;
        int32_t bufferSize = 0;
        std::vector<uint32_t> code;
    };
    std::string path;
    std::vector<std::string> strings;
    std::vector<std::string> natives;
    std::vector<Import> imports;
    std::vector<std::string> globals;
    std::vector<Program> programs;
    // Borrowed, not owned: the table must live until MakeScriptImage returns, and copies of the
    // plan share it.
    const TableNode* table = nullptr;
    int32_t tableSlots = 0;
};

namespace script_image_maker {

inline String S(const std::string& text) {
    return String(text.data(), static_cast<int32_t>(text.size()));
}

// Names with their hashes; lower-cased hashes for the global names.
inline void FillNames(HashedStringArray& names, const std::vector<std::string>& texts,
                      bool lowerHashes) {
    for (const std::string& text : texts) names.Add(S(text));
    names.UpdateHashes();
    if (!lowerHashes) return;
    // Only the hash is replaced, and only after UpdateHashes has set those of the names as
    // written: "Speed" keeps its capital but gets the hash of "speed".
    for (int32_t i = 0; i < names.count; ++i) {
        std::string lower = texts[size_t(i)];
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        names.hashes[i] = NameHash(lower.data(), int32_t(lower.size()));
    }
}

// Callers ask for the header anew at each use instead of keeping the pointer, so nothing here
// depends on the block staying at one address while it grows.
inline ScriptImage* Header(BlobBuilder& blob) {
    return reinterpret_cast<ScriptImage*>(blob.At(0));
}

}  // namespace script_image_maker

// A finished image block (free it with MemFree); *size gets its size.
inline void* MakeScriptImage(const ImagePlan& plan, int32_t* size) {
    using namespace script_image_maker;
    BlobBuilder blob;
    if (!blob.Start()) return nullptr;
    blob.PutZeroArray(&Header(blob)->imports, int32_t(plan.imports.size()), sizeof(ScriptImport));

    HashedStringArray programNames;
    std::vector<std::string> names;
    for (const ImagePlan::Program& program : plan.programs) names.push_back(program.name);
    FillNames(programNames, names, false);
    // The first program carries this fixed hash in place of its name's hash. The test of the count
    // covers a plan with no programs.
    if (programNames.count > 0) programNames.hashes[0] = kTopLevelProgramHash;
    blob.PutHashedNames(&Header(blob)->programNames, programNames);

    blob.PutBytes(&Header(blob)->path, plan.path.data(), int32_t(plan.path.size()));
    const size_t slash = plan.path.rfind('\\');
    if (slash != std::string::npos) {
        // The folder is the front part of the path, last backslash included, and shares its bytes:
        // in scripts\walk.script the backslash is at 7, so the length is 8.
        Header(blob)->folder.Set(uint32_t(slash + 1), Header(blob)->path.Data());
    }

    std::vector<String> pool;
    for (const std::string& text : plan.strings) pool.push_back(S(text));
    blob.PutStringArray(&Header(blob)->strings, pool.data(), int32_t(pool.size()));
    HashedStringArray natives;
    FillNames(natives, plan.natives, false);
    blob.PutHashedNames(&Header(blob)->natives, natives);

    int32_t running = 0;
    for (size_t i = 0; i < plan.imports.size(); ++i) {
        const ImagePlan::Import& in = plan.imports[i];
        auto record = [&] { return &Header(blob)->imports[uint32_t(i)]; };
        record()->line = in.line;
        blob.PutBytes(&record()->module, in.module.data(), int32_t(in.module.size()));
        blob.PutBytes(&record()->importer, in.importer.data(), int32_t(in.importer.size()));
        record()->tableEntry = in.tableEntry;
        record()->one = kImportRecordMark;
        // The two texts can have any length, and the symbol records hold 32-bit words.
        blob.Align(4);
        blob.PutZeroArray(&record()->symbols, int32_t(in.symbols.size()),
                          sizeof(ScriptImportSymbol));
        for (size_t s = 0; s < in.symbols.size(); ++s) {
            ScriptImportSymbol& symbol = record()->symbols[uint32_t(s)];
            symbol.value = in.symbols[s].second;
            // Symbol names share the pool's bytes.
            for (uint32_t p = 0; p < Header(blob)->strings.count; ++p) {
                const StrRef& entry = Header(blob)->strings[p];
                // Lengths are compared first, so memcmp stays within both texts. Empty names never
                // match, and among equal pool entries the last one wins because the loop runs on.
                if (entry.length == in.symbols[s].first.size() && entry.View().length > 0 &&
                    memcmp(entry.Data(), in.symbols[s].first.data(), entry.length) == 0) {
                    symbol.name.Set(entry.length, entry.Data());
                }
            }
        }
        // Symbols are numbered across all imports: with 2 and then 1 symbols, the first indexes
        // are 0 and 2 and the total is 3.
        record()->firstSymbol = running;
        running += int32_t(in.symbols.size());
    }
    Header(blob)->importSymbolCount = running;

    HashedStringArray globals;
    FillNames(globals, plan.globals, true);
    blob.PutHashedNames(&Header(blob)->globals, globals);

    blob.Align(4);
    blob.PutZeroArray(&Header(blob)->programs, int32_t(plan.programs.size()),
                      sizeof(ScriptProgram));
    std::vector<int32_t> code;
    std::vector<int32_t> starts;
    for (size_t i = 0; i < plan.programs.size(); ++i) {
        const ImagePlan::Program& in = plan.programs[i];
        Header(blob)->programs[uint32_t(i)].publicCount = in.publicCount;
        Header(blob)->programs[uint32_t(i)].bufferSize = in.bufferSize;
        HashedStringArray variables;
        FillNames(variables, in.variables, false);
        blob.PutHashedNames(&Header(blob)->programs[uint32_t(i)].variables, variables);
        // Start of the program in the joined code, in words: lengths of 27, 19 and 20 give 0, 27
        // and 46.
        starts.push_back(int32_t(code.size()));
        for (uint32_t word : in.code) code.push_back(int32_t(word));
    }
    blob.Align(4);
    blob.PutArray(&Header(blob)->code, code.data(), int32_t(code.size()));
    for (size_t i = 0; i < plan.programs.size(); ++i) {
        // The program records come before the code, so their starts can be set only once the code
        // has its place.
        Header(blob)->programs[uint32_t(i)].code.Set(&Header(blob)->code[uint32_t(starts[i])]);
    }
    if (plan.table != nullptr) plan.table->WriteImage(blob, offsetof(ScriptImage, table));
    blob.Align(4);
    // The slots must be the last section, since the check refuses an image with bytes left after
    // them.
    blob.PutZeroArray(&Header(blob)->tableSlots, plan.tableSlots, 4);
    *size = blob.Used();
    return blob.TakeBlock();
}

// Code helpers.
inline uint32_t Op(int32_t opcode, int32_t line = 0) {
    return MakeCodeWord(opcode, line);
}
inline uint32_t W(int32_t value) {
    return static_cast<uint32_t>(value);
}
inline uint32_t FloatBits(float value) {
    uint32_t bits;
    // Copies the bits instead of converting the value: 2.5f gives 0x40200000, not 2.
    memcpy(&bits, &value, 4);
    return bits;
}
