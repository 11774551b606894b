// Reads arbitrary bytes as the device's shader code token stream. The
// device takes a stream without its length, as the packages hand it over
// once their check found the end token inside the block: the input is
// walked the same way and, where its last block runs past the input, that
// block is filled with zeros and the end token follows, so every input
// reaches the parser whole. A stream that parses must give a terminated
// text inside its source block, and the source built again from that text
// must parse to the same text and kind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu_types.h"
#include "platform/gpu/shader_code.h"

using namespace platform::gpu;

namespace {

// Tokens an input may grow by: one block of the largest size.
constexpr size_t kMaxTokens = (size_t{1} << 16) + kShaderMaxCommentTokens + 1;

volatile size_t g_sink;

// A failed check names its line before the crash libFuzzer reports.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

// The stream as the package check walks it: from the version token, each
// token skips its block; the walk ends on the end token. Returns the end
// token's index, extending the stream when the walk leaves it.
size_t Close(std::vector<uint32_t>* tokens) {
    size_t pos = 1;
    while (pos < tokens->size()) {
        const uint32_t token = (*tokens)[pos];
        if (token == kShaderEndToken) return pos;
        pos += 1 + ((token >> 16) & 0x7FFFu);
    }
    tokens->resize(pos + 1, 0);
    tokens->back() = kShaderEndToken;
    return pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size / 4 > (size_t{1} << 16)) return 0;
    std::vector<uint32_t> tokens((size + 3) / 4, 0);
    memcpy(tokens.data(), data, size);
    const size_t end = Close(&tokens);
    Check(tokens.size() <= kMaxTokens);
    // An exact-size copy: the address sanitizer sees a read past the end.
    const std::vector<uint32_t> code(tokens.begin(), tokens.begin() + ptrdiff_t(end + 1));

    ShaderSource source;
    const char* error = nullptr;
    if (!ParseShaderCode(code.data(), &source, &error)) {
        Check(error != nullptr && error[0] != 0);
        g_sink = strlen(error);
        return 0;
    }
    Check(source.kind ==
          (code[0] == kVertexShaderVersion30 ? ShaderKind::Vertex : ShaderKind::Pixel));
    Check(code[0] == kVertexShaderVersion30 || code[0] == kPixelShaderVersion30);
    Check(source.tokenCount == end + 1);
    // The text and its terminator lie in the stream, before the end token.
    const auto* first = reinterpret_cast<const char*>(code.data() + 3);
    const auto* last = reinterpret_cast<const char*>(code.data() + end);
    Check(source.text >= first && source.text + source.length < last);
    Check(source.text[source.length] == 0 && memchr(source.text, 0, source.length) == nullptr);

    const std::vector<uint32_t> built = BuildShaderCode(source.kind, source.text);
    // The text was inside a block of at most the largest size.
    Check(!built.empty() && built.size() <= code.size());
    ShaderSource again;
    Check(ParseShaderCode(built.data(), &again, &error));
    Check(again.kind == source.kind && again.length == source.length &&
          memcmp(again.text, source.text, source.length) == 0 && again.tokenCount == built.size());
    return 0;
}
