/*
 * Wraps GLSL text in a shader model 3.0 token stream and reads it back. The builder stores the
 * text inside one tagged comment block between a version token and an end token. The parser walks
 * the blocks by their size fields, accepts other comments, and rejects instructions or a second
 * source block.
 */
#include "platform/gpu/shader_code.h"

#include <cstring>

#include "platform/gpu/gpu_types.h"

namespace platform::gpu {

std::vector<uint32_t> BuildShaderCode(ShaderKind kind, const char* glslSource) {
    std::vector<uint32_t> tokens;
    const size_t length = glslSource != nullptr ? strlen(glslSource) : 0;
    // Rounds up to whole tokens with room for the terminator: 5 characters give 9 / 4 = 2 tokens,
    // and 4 also give 2.
    const size_t textTokens = (length + 1 + 3) / 4;  // terminator and padding
    const size_t commentTokens = 1 + textTokens;
    // Text too long for one comment block yields an empty vector, which callers must check for.
    if (commentTokens > kShaderMaxCommentTokens) return tokens;
    // Version, comment header and end token make the 3; zero filling supplies the terminator and
    // padding. Five characters give 3 + 3 = 6 tokens.
    tokens.resize(3 + commentTokens, 0);
    tokens[0] = kind == ShaderKind::Vertex ? kVertexShaderVersion30 : kPixelShaderVersion30;
    tokens[1] = kShaderCommentOpcode | uint32_t(commentTokens) << 16;
    tokens[2] = kShaderSourceTag;
    if (length != 0) memcpy(&tokens[3], glslSource, length);
    tokens.back() = kShaderEndToken;
    return tokens;
}

// No length is passed, so the stream must be complete. On failure source->kind may already be set.
bool ParseShaderCode(const uint32_t* code, ShaderSource* source, const char** error) {
    if (code == nullptr) {
        *error = "no shader code";
        return false;
    }
    if (code[0] == kVertexShaderVersion30) {
        source->kind = ShaderKind::Vertex;
    } else if (code[0] == kPixelShaderVersion30) {
        source->kind = ShaderKind::Pixel;
    } else {
        *error = "shader code lacks a shader model 3.0 version token";
        return false;
    }
    // Comment blocks until the end token; exactly one carries the source.
    size_t pos = 1;
    const char* text = nullptr;
    size_t length = 0;
    for (;;) {
        const uint32_t token = code[pos];
        if (token == kShaderEndToken) break;
        if ((token & 0xFFFFu) != kShaderCommentOpcode || (token & 0x80000000u) != 0) {
            *error = "shader code holds an instruction token; only comment blocks are accepted";
            return false;
        }
        const uint32_t size = (token >> 16) & 0x7FFFu;
        if (size >= 1 && code[pos + 1] == kShaderSourceTag) {
            if (text != nullptr) {
                *error = "shader code holds two source blocks";
                return false;
            }
            const char* begin = reinterpret_cast<const char*>(&code[pos + 2]);
            // The size counts the tag too, so a size of 3 leaves 8 bytes of text.
            const size_t bytes = size_t(size - 1) * 4;
            const void* end = memchr(begin, 0, bytes);
            if (end == nullptr) {
                *error = "shader source is not terminated inside its block";
                return false;
            }
            text = begin;
            length = static_cast<const char*>(end) - begin;
        }
        // Skips the header and its payload: from 1, a size of 3 leads to 5.
        pos += 1 + size;
    }
    if (text == nullptr) {
        *error = "shader code has no GLSL source block";
        return false;
    }
    source->text = text;
    source->length = length;
    // pos is at the end token, so the count includes it.
    source->tokenCount = pos + 1;
    return true;
}

}  // namespace platform::gpu
