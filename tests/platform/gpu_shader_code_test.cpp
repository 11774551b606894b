/*
 * Exercises three parts of the GPU layer that need no device: the token stream that carries shader
 * source text, the texts for result codes, and the module through which the Direct3D creation
 * entry is found by name. The shader tests work in both directions, building a stream and parsing
 * it back, then damaging a good stream and expecting a refusal with a reason. The module test
 * changes state that outlives it, so it clears the missing mark before it ends.
 */
#include "platform/gpu/shader_code.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu/gpu.h"
#include "platform/kernel/module_table.h"

using namespace platform::gpu;

TEST(GpuShaderCode, BuildsAndParsesTheTokenStream) {
    const char* text = "void main() { oC0 = vec4(1.0); }";
    const std::vector<uint32_t> code = BuildShaderCode(ShaderKind::Pixel, text);
    // The smallest layout is version, comment token, tag and end token; the fatal check keeps the
    // indexing below within the vector.
    ASSERT_GE(code.size(), 4u);
    EXPECT_EQ(code.front(), kPixelShaderVersion30);
    EXPECT_EQ(code.back(), kShaderEndToken);
    EXPECT_EQ(code[1] & 0xFFFFu, kShaderCommentOpcode);
    // The upper half counts the block's own tokens, so version, comment token and end token are
    // left out: a stream of 13 tokens would announce 10.
    EXPECT_EQ(code[1] >> 16, code.size() - 3);
    EXPECT_EQ(code[2], kShaderSourceTag);

    ShaderSource source;
    const char* error = nullptr;
    ASSERT_TRUE(ParseShaderCode(code.data(), &source, &error)) << error;
    EXPECT_EQ(source.kind, ShaderKind::Pixel);
    // Building the string from the length shows that neither terminator nor padding is counted in
    // it.
    EXPECT_EQ(std::string(source.text, source.length), text);
    EXPECT_EQ(source.tokenCount, code.size());

    // Every length of source lands on a terminated block, padding included.
    for (const char* s : {"", "a", "ab", "abc", "abcd", "abcde"}) {
        const auto c = BuildShaderCode(ShaderKind::Vertex, s);
        ASSERT_TRUE(ParseShaderCode(c.data(), &source, &error)) << s;
        EXPECT_EQ(source.kind, ShaderKind::Vertex);
        EXPECT_STREQ(source.text, s);
    }
}

TEST(GpuShaderCode, RejectsMalformedStreams) {
    std::vector<uint32_t> good = BuildShaderCode(ShaderKind::Vertex, "void main() {}");
    struct Case {
        const char* what;
        void (*mutate)(std::vector<uint32_t>&);
    };
    const Case cases[] = {
        {"shader model 2 version", [](std::vector<uint32_t>& c) { c[0] = 0xFFFE0200u; }},
        {"instruction token",
         [](std::vector<uint32_t>& c) { c.insert(c.begin() + 1, 0x00000001u); }},
        {"no source block",
         [](std::vector<uint32_t>& c) {
             // The upper half of 0x0000FFFE is zero, so the comment announces no tokens and the 0
             // after it lies outside the block.
             c = {c[0], 0x0000FFFEu, 0, kShaderEndToken};
         }},
        {"unterminated source",
         [](std::vector<uint32_t>& c) {
             // Two tokens are announced, the tag and four nonzero bytes, so no terminating zero
             // falls inside the block.
             c = {c[0], 0x0002FFFEu, kShaderSourceTag, 0x41414141u, kShaderEndToken};
         }},
        {"two source blocks",
         [](std::vector<uint32_t>& c) {
             // Each block is well formed alone, a tag and an empty text, so the repetition is what
             // must be refused.
             c = {c[0], 0x0002FFFEu,    kShaderSourceTag, 0, 0x0002FFFEu, kShaderSourceTag,
                  0,    kShaderEndToken};
         }},
    };
    for (const Case& k : cases) {
        std::vector<uint32_t> code = good;
        k.mutate(code);
        ShaderSource source;
        const char* error = nullptr;
        EXPECT_FALSE(ParseShaderCode(code.data(), &source, &error)) << k.what;
        EXPECT_NE(error, nullptr) << k.what;
    }
    // A comment block of another kind before the source is skipped.
    std::vector<uint32_t> withComment = {good[0], 0x0001FFFEu, 0x12345678u};
    // The version token is already in place, so the copy starts at the second token of the good
    // stream.
    withComment.insert(withComment.end(), good.begin() + 1, good.end());
    ShaderSource source;
    const char* error = nullptr;
    EXPECT_TRUE(ParseShaderCode(withComment.data(), &source, &error)) << error;
}

TEST(GpuResultText, KnownCodesHaveTheirTextsAndOthersNone) {
    EXPECT_STREQ(ResultText(kErrDeviceLost),
                 "The device is lost and cannot be restored at the current time, so rendering "
                 "is not possible.");
    EXPECT_STREQ(ResultText(kErrInvalidCall),
                 "The method call is invalid. For example, a method's parameter may have an "
                 "invalid value.");
    EXPECT_STREQ(ResultText(kErrOutOfVideoMemory),
                 "Direct3D does not have enough display memory to perform the operation.");
    EXPECT_STREQ(ResultText(static_cast<Result>(0x80004005u)),
                 "An undetermined error occurred inside the Direct3D subsystem.");
    EXPECT_EQ(ResultText(kOk), nullptr);
    // A null text does not mean success: this named code has none either.
    EXPECT_EQ(ResultText(kErrWasStillDrawing), nullptr);
    EXPECT_EQ(ResultText(static_cast<Result>(0x88760001u)), nullptr);
}

TEST(GpuModule, ResolvesTheCreationEntryAndCanBeMadeMissing) {
    RegisterModule();
    platform::ModuleHandle module = platform::LoadModule("D3D9.DLL");
    ASSERT_NE(module, nullptr);
    auto create =
        reinterpret_cast<Direct3DCreateProc>(platform::GetModuleProc(module, kCreateProcName));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(platform::GetModuleProc(module, "Direct3DCreate9Ex"), nullptr);
    EXPECT_EQ(create(kSdkVersion + 1), nullptr);
    Direct3D* d3d = create(kSdkVersion);
    ASSERT_NE(d3d, nullptr);
    // Zero references left means that creation handed out exactly one.
    EXPECT_EQ(d3d->Release(), 0u);

    platform::SetModuleMissing(kModuleName, true);
    EXPECT_EQ(platform::LoadModule(kModuleName), nullptr);
    RegisterModule();  // registering again does not bring it back
    EXPECT_EQ(platform::LoadModule(kModuleName), nullptr);
    platform::SetModuleMissing(kModuleName, false);
    // Clearing the mark is enough; no further registration is needed.
    EXPECT_NE(platform::LoadModule(kModuleName), nullptr);
    EXPECT_EQ(platform::LoadModule("dsound_missing.dll"), nullptr);
}
