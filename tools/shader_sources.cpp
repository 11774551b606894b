/*
 * Turns the text of one shader program file into GLSL with a table of named registers, and packs
 * groups of such programs into one binary block. Parsing goes line by line: the packer's own lines
 * become defines and register numbers, other lines are kept as the body, and the defines end up in
 * front of it. Packing takes the parsed programs, puts the program kind and a variant number
 * before each body, and builds shader code for the program itself and again for each listed
 * variant. Records are reserved first and filled later, linked by offsets rather than pointers, so
 * parents are laid down before their children.
 */
#include "shader_sources.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/gpu/shader_code.h"
#include "runtime/base/name_hash.h"

using namespace runtime;

namespace tools {

namespace {

bool Fail(ShaderSourceError* error, int line, const std::string& why) {
    error->line = line;
    error->why = why;
    return false;
}

// A decimal number at text (blanks and a sign before it allowed); false
// without digits. One past the 64-bit range reads as the nearest end of it.
bool ReadListNumber(const char* text, const char** end, long long* value) {
    char* stop = nullptr;
    *value = strtoll(text, &stop, 10);
    *end = stop;
    return stop != text;
}

// The numbers of a list whose every number lies below count. Each range is
// checked before it is expanded: "0-2147483647" would otherwise be taken
// number by number until memory ran out. The numbers are compared as read,
// so that one past the 32-bit range does not wrap back into the count.
bool ParseVariantList(const std::string& list, int32_t count, std::vector<int32_t>* out,
                      bool* outside) {
    // With count 6, "0-2,5" appends 0, 1, 2 and 5, while "0-6" sets outside. An empty list
    // succeeds and appends nothing, but an empty item, as in "1,,2", fails. After a failure,
    // numbers of earlier items remain in out. outside is not cleared here, so the caller must
    // start it at false.
    std::stringstream s(list);
    std::string item;
    while (std::getline(s, item, ',')) {
        long long first = 0, last = 0;
        const char* end = nullptr;
        if (!ReadListNumber(item.c_str(), &end, &first)) return false;
        // A second read without digits has already put 0 into last, so last is set again from
        // first: "3-" reads as 3 alone.
        if (*end != '-' || !ReadListNumber(end + 1, &end, &last)) last = first;
        if (first < 0 || last < first) return false;
        if (last >= count) {
            *outside = true;
            return false;
        }
        // last is below count here, hence below the 32-bit maximum, and the final ++v cannot
        // overflow.
        for (int32_t v = int32_t(first); v <= int32_t(last); ++v) out->push_back(v);
    }
    return true;
}

// The package's bytes, built front to back with fields filled later.
class Writer {
public:
    // Returns the offset of n new zero bytes, rounded up to a multiple of 4 so that the next block
    // stays aligned: 5 bytes at offset 36 return 36 and grow the block to 44. Growth may move the
    // storage, so callers keep offsets and take addresses only after their last Alloc.
    size_t Alloc(size_t n) {
        const size_t at = bytes_.size();
        bytes_.resize(at + ((n + 3) & ~size_t(3)), 0);
        return at;
    }
    void Word(size_t at, uint32_t value) { memcpy(&bytes_[at], &value, 4); }
    // Stores the signed distance from the field itself, not from the start of the block: field 20
    // pointing at 36 holds 16. The target must be allocated before its offset can be known.
    void Rel(size_t field, size_t target) {
        Word(field, uint32_t(int32_t(int64_t(target) - int64_t(field))));
    }
    // {count; RelOffset names; RelOffset hashes} at field.
    void NameIndex(size_t field, const std::vector<std::string>& names) {
        Word(field, uint32_t(names.size()));
        // Without names both offsets keep the zeros from Alloc.
        if (names.empty()) return;
        const size_t entries = Alloc(8 * names.size());
        const size_t hashes = Alloc(4 * names.size());
        Rel(field + 4, entries);
        Rel(field + 8, hashes);
        // Entry k and hash k describe the same name, and k is also its index in the caller's
        // parallel tables, so the order of names must be kept. An entry holds the length and the
        // offset of the text. A four-letter name gets exactly four bytes and no terminating zero,
        // so the length is needed to read it.
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string& n = names[k];
            Word(hashes + 4 * k, NameHash(n.data(), int32_t(n.size())));
            Word(entries + 8 * k, uint32_t(n.size()));
            if (n.empty()) continue;
            const size_t text = Alloc(n.size());
            memcpy(&bytes_[text], n.data(), n.size());
            Rel(entries + 8 * k + 4, text);
        }
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Record sizes in bytes, which must cover the highest field written below: a program's code offset
// at 48 plus its 4 bytes gives 52. Fields that are not written stay zero.
constexpr size_t kRootSize = 36;
constexpr size_t kGroupSize = 20;
constexpr size_t kProgramSize = 52;

// Fills a record the caller has already reserved with kProgramSize bytes. Each variant gets a full
// record of its own, with the constants repeated beside its code. When no code comes back, tooLong
// receives the program's name and the package is abandoned.
bool WriteProgram(Writer& w, size_t record, const ShaderProgram& program, int32_t variant,
                  bool withVariants, std::string* tooLong) {
    const auto kind =
        program.pixel ? platform::gpu::ShaderKind::Pixel : platform::gpu::ShaderKind::Vertex;
    const std::string source = ShaderProgramSource(program, variant);
    const std::vector<uint32_t> code = platform::gpu::BuildShaderCode(kind, source.c_str());
    if (code.empty()) {
        *tooLong = program.name;
        return false;
    }
    w.Word(record + 0, program.pixel ? 1 : 0);
    w.Word(record + 4, uint32_t(code.size()));
    w.Word(record + 12, uint32_t(variant));
    std::vector<std::string> names;
    for (const ShaderConstant& c : program.constants) names.push_back(c.name);
    w.Word(record + 24, uint32_t(names.size()));
    if (!names.empty()) {
        const size_t regs = w.Alloc(4 * names.size());
        w.Rel(record + 28, regs);
        for (size_t k = 0; k < names.size(); ++k)
            w.Word(regs + 4 * k, uint32_t(program.constants[k].reg));
    }
    w.NameIndex(record + 32, names);
    const size_t codeAt = w.Alloc(code.size() * 4);
    memcpy(&w.bytes()[codeAt], code.data(), code.size() * 4);
    w.Rel(record + 48, codeAt);
    // Variants are written with withVariants false, which ends the recursion after one level.
    if (!withVariants || program.variants.empty()) return true;
    w.Word(record + 16, uint32_t(program.variants.size()));
    const size_t table = w.Alloc(4 * program.variants.size());
    w.Rel(record + 20, table);
    for (size_t k = 0; k < program.variants.size(); ++k) {
        const size_t variantRecord = w.Alloc(kProgramSize);
        w.Rel(table + 4 * k, variantRecord);
        if (!WriteProgram(w, variantRecord, program, program.variants[k], false, tooLong))
            return false;
    }
    return true;
}

}  // namespace

// Expects a fresh program: constants and body are appended to, and a variantCount other than 0
// counts as an earlier list. On failure the program may be partly filled.
bool ParseShaderProgram(const std::string& text, const ShaderIncludeReader& readInclude,
                        ShaderProgram* program, ShaderSourceError* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool kindSeen = false;
    // Registers are counted past the 32-bit range, so that declared counts
    // that add up beyond it still exceed the registers instead of wrapping.
    int64_t nextRegister = 0;
    int32_t nextSampler = 0;
    std::string defines;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The shader code carries the text zero-terminated: the rest of the
        // program would be lost without a word.
        if (line.find('\0') != std::string::npos)
            return Fail(error, number, "zero byte in the source");
        std::istringstream words(line);
        std::string directive;
        words >> directive;
        if (directive == "#program") {
            std::string kind;
            words >> kind;
            if (kind != "vertex" && kind != "pixel") return Fail(error, number, "unknown kind");
            program->pixel = kind == "pixel";
            kindSeen = true;
        } else if (directive == "#variants") {
            // One list per program: a second count would let the first
            // list's numbers lie outside it.
            if (program->variantCount != 0) return Fail(error, number, "variants declared twice");
            std::string list;
            // A count past the 32-bit range fails the read (and the list's).
            words >> program->variantCount;
            const bool counted = !words.fail();
            words >> list;
            bool outside = false;
            // The count must have been read and be positive before it can bound the list. A count
            // without a list is accepted and leaves the program with no variants.
            const bool read =
                counted && program->variantCount > 0 &&
                ParseVariantList(list, program->variantCount, &program->variants, &outside);
            if (outside) return Fail(error, number, "variant outside its count");
            if (!read) return Fail(error, number, "bad variant list");
        } else if (directive == "#constant") {
            std::string type, name;
            int32_t count = 0;
            words >> type >> name;
            // No number leaves 0; one past the 32-bit range reads as the
            // nearest end of it, which the register check refuses.
            words >> count;
            const int64_t reg = nextRegister;
            const auto c = [](int64_t r) { return "c[" + std::to_string(r) + "]"; };
            std::string def;
            // An array takes count whole registers: 10 elements starting at register 4 make
            // name(k) read c[4 + (k)], and the next constant starts at 14. The parentheses keep an
            // expression passed as k together.
            if (count > 0) {
                if (type != "vec4") return Fail(error, number, "arrays are of vec4");
                def = "#define " + name + "(k) c[" + std::to_string(reg) + " + (k)]\n";
                nextRegister += count;
            } else if (type == "mat4") {
                def = "#define " + name + " mat4(" + c(reg) + ", " + c(reg + 1) + ", " +
                      c(reg + 2) + ", " + c(reg + 3) + ")\n";
                nextRegister += 4;
            } else {
                // Smaller types still use up a full register, so a float at register 5 becomes
                // c[5].x and the next constant starts at 6.
                const char* swizzle = type == "float"  ? ".x"
                                      : type == "vec2" ? ".xy"
                                      : type == "vec3" ? ".xyz"
                                      : type == "vec4" ? ""
                                                       : nullptr;
                if (swizzle == nullptr) return Fail(error, number, "unknown constant type");
                def = "#define " + name + " " + c(reg) + swizzle + "\n";
                nextRegister += 1;
            }
            if (name.empty()) return Fail(error, number, "constant without a name");
            program->constants.push_back({name, int32_t(reg)});
            defines += def;
        } else if (directive == "#sampler") {
            std::string type, name;
            // The stage is optional, and without one the unit after the previous sampler is used:
            // no stage, then 4, then no stage gives s0, s4 and s5.
            int32_t stage = -1;
            words >> type >> name;
            // A stage past the 32-bit range fails the read but leaves the
            // nearest end of the range, which the check below refuses.
            if ((words >> stage) || stage == INT32_MAX || stage == INT32_MIN) nextSampler = stage;
            if ((type != "2D" && type != "CUBE") || name.empty() || nextSampler < 0 ||
                nextSampler >= 16)
                return Fail(error, number, "bad sampler");
            const std::string unit = "s" + std::to_string(nextSampler);
            const std::string def = std::string("uniform sampler") +
                                    (type == "2D" ? "2D" : "Cube") + " " + unit + ";\n#define " +
                                    name + " " + unit + "\n";
            // Samplers share the constants list, with the unit in place of a register. They do not
            // advance nextRegister.
            program->constants.push_back({name, nextSampler});
            ++nextSampler;
            defines += def;
        } else if (directive == "#include") {
            const size_t open = line.find('"'), close = line.rfind('"');
            // A line with a single quote mark finds the same position from both ends, which close
            // <= open refuses.
            if (open == std::string::npos || close <= open)
                return Fail(error, number, "bad include");
            std::string included;
            if (!readInclude(line.substr(open + 1, close - open - 1), &included))
                return Fail(error, number, "include not found");
            if (included.find('\0') != std::string::npos)
                return Fail(error, number, "zero byte in the included file");
            // The text is added as it is, so packer lines inside an included file are not
            // interpreted here. It keeps its place among the defines and can use constants
            // declared above it.
            defines += included;
            defines += "\n";
        } else {
            program->body += line;
            program->body += "\n";
            continue;
        }
        program->body += "\n";  // keeps the line numbers of compile logs
    }
    if (!kindSeen) return Fail(error, 0, "no #program line");
    // The limit depends on the program kind, and #program may follow the constants, so the check
    // waits until all lines are read.
    const uint32_t registers =
        program->pixel ? platform::gpu::kPixelConstantCount : platform::gpu::kVertexConstantCount;
    if (nextRegister > int64_t{registers}) return Fail(error, 0, "constants exceed the registers");
    // Samplers are in this list too, so a sampler and a constant cannot share a name; both would
    // define the same macro.
    for (size_t a = 0; a < program->constants.size(); ++a)
        for (size_t b = a + 1; b < program->constants.size(); ++b)
            if (program->constants[a].name == program->constants[b].name)
                return Fail(error, 0, "constant declared twice: " + program->constants[a].name);
    // Restarts the line count after the defines, whose length varies with the includes.
    program->body = defines + "#line 1\n" + program->body;
    return true;
}

// The body is the same for every variant; only the VARIANT number differs, for the source to test.
// These lines come before the body's #line and do not shift its numbering.
std::string ShaderProgramSource(const ShaderProgram& program, int32_t variant) {
    return std::string(program.pixel ? "#define PIXEL_PROGRAM 1\n" : "#define VERTEX_PROGRAM 1\n") +
           "#define VARIANT " + std::to_string(variant) + "\n" + program.body;
}

bool WriteShaderPackage(const std::vector<ShaderGroup>& groups, std::vector<uint8_t>* out,
                        std::string* tooLong) {
    Writer w;
    // The root must be the first block, since its fields are written at fixed offsets from 0.
    w.Alloc(kRootSize);
    std::vector<std::string> groupNames;
    for (const ShaderGroup& g : groups) groupNames.push_back(g.name);
    w.NameIndex(4, groupNames);
    const size_t groupRecords = w.Alloc(kGroupSize * groups.size());
    w.Word(16, uint32_t(groups.size()));
    if (!groups.empty()) w.Rel(20, groupRecords);
    for (size_t g = 0; g < groups.size(); ++g) {
        const size_t record = groupRecords + kGroupSize * g;
        std::vector<std::string> names;
        for (const ShaderProgram& p : groups[g].programs) names.push_back(p.name);
        w.NameIndex(record, names);
        w.Word(record + 12, uint32_t(names.size()));
        // An empty group keeps its record, with zero counts and offsets, so the group indices
        // still match the names.
        if (names.empty()) continue;
        const size_t table = w.Alloc(4 * names.size());
        w.Rel(record + 16, table);
        for (size_t k = 0; k < names.size(); ++k) {
            const size_t programRecord = w.Alloc(kProgramSize);
            w.Rel(table + 4 * k, programRecord);
            // The program's own record is built as variant 0, whether or not its list names 0.
            if (!WriteProgram(w, programRecord, groups[g].programs[k], 0, true, tooLong))
                return false;
        }
    }
    // The total size is known only after the last Alloc. out is assigned after that, so a failed
    // build leaves it untouched.
    w.Word(0, uint32_t(w.bytes().size()));
    *out = std::move(w.bytes());
    return true;
}

}  // namespace tools
