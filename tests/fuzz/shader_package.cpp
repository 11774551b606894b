// Feeds arbitrary bytes to the shader package's checks, then binds what
// passed the way start-up does (the shader set's links, without a device)
// and binds every program of every group to a link that declares the
// program's own constant names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "runtime/base/log_hook.h"

using namespace runtime;
using namespace render;

namespace {

using shaderPackage::GroupRecord;
using shaderPackage::Package;
using shaderPackage::ProgramKind;
using shaderPackage::ProgramRecord;
using shaderPackage::ShaderLink;

// Variant tables the target asks for: a few slots more than the smallest.
constexpr int32_t kMaxVariantSlots = 64;

volatile int32_t g_sink;

std::string Text(const StrRef& name) {
    const TextRef view = name.View();
    return std::string(view.data, view.length);
}

void BindEveryProgram(Package* package) {
    for (uint32_t g = 0; g < package->groups.count; ++g) {
        const GroupRecord& group = package->groups[g];
        for (uint32_t k = 0; k < group.programs.count; ++k) {
            const ProgramRecord* program = group.Program(k);
            const std::string name = Text(group.programNames.Names()[k]);
            std::vector<std::string> constants;
            const uint32_t declared =
                std::min<uint32_t>(program->constantNames.count, shaderPackage::kMaxLinkConstants);
            for (uint32_t i = 0; i < declared; ++i)
                constants.push_back(Text(program->constantNames.Names()[i]));
            ShaderLink link;
            for (uint32_t i = 0; i < declared; ++i) link.Declare(int32_t(i), constants[i].c_str());
            int32_t slots = 0;
            for (uint32_t v = 0; v < program->variants.count; ++v)
                slots = std::max(slots, program->Variant(v)->variantNumber);
            const ProgramKind kind = k % 2 == 0 ? ProgramKind::Vertex : ProgramKind::Pixel;
            if (slots == 0) {
                package->BindProgram(nullptr, &link, int32_t(g), name.c_str(), kind);
            } else {
                // The largest number falls outside the table.
                slots = std::min(slots, kMaxVariantSlots);
                g_sink = package->BindProgramVariants(nullptr, &link, slots, int32_t(g),
                                                      name.c_str(), kind);
                int32_t sum = 0;
                for (int32_t v = 0; v < slots; ++v)
                    for (int32_t i = 0; i < link.constantCount; ++i)
                        sum += link.Variant(v)->constants[i].pixelRegister;
                g_sink = sum;
            }
            package->ReleaseLinks();
        }
    }
}

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size < sizeof(uint32_t) || size > (1u << 20)) return 0;
    // An exact-size copy, so the address sanitizer sees every read past the
    // block's end. The reader refuses a file whose size word is not its own
    // size before anything else: the word is set so that every input reaches
    // the records.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    memcpy(copy.get(), data, size);
    const auto blockSize = uint32_t(size);
    memcpy(copy.get(), &blockSize, sizeof(blockSize));
    if (!shaderPackage::CheckShaderPackage(copy.get(), blockSize)) return 0;
    auto* package = reinterpret_cast<Package*>(copy.get());
    package->boundHead.handle = 0;
    {
        render::ShaderSet set;
        render::BindLinks(package, nullptr, &set);
        package->ReleaseLinks();
    }
    BindEveryProgram(package);
    return 0;
}
