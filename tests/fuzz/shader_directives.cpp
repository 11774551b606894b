// Reads arbitrary bytes as a program source of the shader packer, its
// lines for the packer included. "#include" finds every name but "missing",
// as a line naming the file ("zero" holds a zero byte). A source that is taken keeps its line count
// and declares each constant once within the registers; packed alone, it
// makes a package the engine's check accepts, whose every program and
// variant carries the source the packer gave it and lists its constants
// with their registers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu/shader_code.h"
#include "render/shader_package.h"
#include "runtime/base/log_hook.h"
#include "shader_sources.h"

using namespace runtime;
using namespace render;
using namespace tools;

namespace {

// Each variant is the whole program again: larger counts measure memory,
// not the reading.
constexpr long long kMaxVariantCount = 1024;

// A failed check names its line before the crash libFuzzer reports.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

bool ReadInclude(const std::string& name, std::string* text) {
    if (name == "missing") return false;
    *text = "// included " + name;
    if (name == "zero") text->push_back('\0');
    return true;
}

bool TooManyVariants(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string directive;
        long long count = 0;
        words >> directive >> count;
        if (directive == "#variants" && count > kMaxVariantCount && count <= INT32_MAX) return true;
    }
    return false;
}

// Lines as the packer counts them: each getline of the text.
size_t LineCount(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines + (!text.empty() && text.back() != '\n');
}

std::string Text(const StrRef& name) {
    const TextRef view = name.View();
    return std::string(view.data, size_t(view.length));
}

void CheckPackedProgram(const shaderPackage::ProgramRecord* record, const ShaderProgram& program,
                        int32_t variant) {
    Check(record->variantNumber == variant);
    Check(record->registers.count == program.constants.size() &&
          record->constantNames.count == program.constants.size());
    for (uint32_t k = 0; k < record->registers.count; ++k) {
        Check(record->registers[k] == program.constants[k].reg);
        Check(Text(record->constantNames.Names()[k]) == program.constants[k].name);
    }
    platform::gpu::ShaderSource source;
    const char* error = nullptr;
    Check(platform::gpu::ParseShaderCode(record->Code(), &source, &error));
    Check(source.kind ==
          (program.pixel ? platform::gpu::ShaderKind::Pixel : platform::gpu::ShaderKind::Vertex));
    Check(std::string(source.text, source.length) == ShaderProgramSource(program, variant));
}

void CheckPackage(const ShaderProgram& program) {
    std::vector<ShaderGroup> groups(1);
    groups[0].name = "group";
    groups[0].programs.push_back(program);
    std::vector<uint8_t> bytes;
    std::string tooLong;
    if (!WriteShaderPackage(groups, &bytes, &tooLong)) {
        // Only a source past the code's largest comment block is refused.
        Check(tooLong == program.name);
        return;
    }
    Check(shaderPackage::CheckShaderPackage(bytes.data(), uint32_t(bytes.size())));
    const auto* package = reinterpret_cast<const shaderPackage::Package*>(bytes.data());
    Check(package->FindGroup("group") == 0);
    const shaderPackage::ProgramRecord* record = package->FindProgram(0, program.name.c_str());
    Check(record != nullptr);
    CheckPackedProgram(record, program, 0);
    Check(record->variants.count == program.variants.size());
    for (uint32_t v = 0; v < record->variants.count; ++v)
        CheckPackedProgram(record->Variant(v), program, program.variants[v]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (TooManyVariants(text)) return 0;
    ShaderProgram program;
    program.name = "program";
    ShaderSourceError error;
    if (!ParseShaderProgram(text, ReadInclude, &program, &error)) {
        Check(!error.why.empty() && error.line >= 0 && size_t(error.line) <= LineCount(text));
        return 0;
    }
    // The declarations, then "#line 1" and a line for each line of the
    // source (the packer's own lines left empty).
    std::vector<std::string> lines;
    std::istringstream body(program.body);
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    const size_t sourceLines = LineCount(text);
    Check(lines.size() > sourceLines && lines[lines.size() - sourceLines - 1] == "#line 1");

    const uint32_t registers =
        program.pixel ? platform::gpu::kPixelConstantCount : platform::gpu::kVertexConstantCount;
    for (size_t a = 0; a < program.constants.size(); ++a) {
        const ShaderConstant& constant = program.constants[a];
        Check(!constant.name.empty() && constant.reg >= 0 && uint32_t(constant.reg) < registers);
        for (size_t b = a + 1; b < program.constants.size(); ++b)
            Check(constant.name != program.constants[b].name);
    }
    for (const int32_t v : program.variants) Check(v >= 0 && v < program.variantCount);
    CheckPackage(program);
    return 0;
}
