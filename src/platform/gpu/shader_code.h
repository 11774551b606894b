// The device's shader code: a token stream laid out as shader model 3.0 code
// is (version token, comment blocks, end token), whose one comment block,
// tagged "GLSL", carries GLSL 330 source text.
//
// What the source sees: constant registers `c[N]` (vec4: 256 in vertex, 224
// in pixel programs) and integer registers `i[16]` (ivec4), declared by the
// layer per stage (`c` and `i` are macros for the stage's own arrays), and
// boolean registers `vb[16]` and `pb[16]` (a macro `b` would swallow the
// `.b` swizzle); samplers are declared by the
// program as `uniform sampler2D s0;` (or samplerCube) up to s15 and bound to
// stage N. Vertex inputs take their attribute location from the usage names
// the layer defines (`layout(location = TEXCOORD0) in vec2 uv;`). A vertex
// program writes gl_Position in clip space with depth 0..1; a pixel program
// writes oC0 (oC1..oC3 for further targets) and may read VPOS (pixel
// coordinates, integer at centres). Alpha test is applied after the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::gpu {

enum class ShaderKind : uint8_t { Vertex, Pixel };

constexpr uint32_t kShaderEndToken = 0x0000FFFFu;
constexpr uint32_t kShaderCommentOpcode = 0xFFFEu;
constexpr uint32_t kShaderSourceTag = 0x4C534C47u;  // "GLSL"
constexpr uint32_t kVertexConstantCount = 256;
constexpr uint32_t kPixelConstantCount = 224;
constexpr uint32_t kIntegerConstantCount = 16;
constexpr uint32_t kBoolConstantCount = 16;
// Longest source accepted, in 32-bit tokens (the comment size field holds 15 bits).
constexpr uint32_t kShaderMaxCommentTokens = 0x7FFF;

// Builds the token stream for the source; empty when it does not fit.
std::vector<uint32_t> BuildShaderCode(ShaderKind kind, const char* glslSource);

struct ShaderSource {
    ShaderKind kind;
    const char* text;  // inside the token stream, zero-terminated
    size_t length;
    size_t tokenCount;  // end token included
};

// Checks a token stream; on failure returns false with *error set to why.
bool ParseShaderCode(const uint32_t* code, ShaderSource* source, const char** error);

}  // namespace platform::gpu
