// Compiling and linking the programs: the layer's frame around each stage's
// source (registers, attribute names, the clip-space conversion, alpha
// test) and the generated fixed-function stages.
#include <cstdio>
#include <string>

#include "platform/gpu/gpu_internal.h"

namespace platform::gpu {

namespace {

// The macros turn register-style names into GLSL: a program's c[5] becomes gpu_vsc[5], and an
// input declared at TEXCOORD0 lands on attribute location 6. FixedVertexSource writes the same
// locations as plain numbers (0, 4 and 6 + t), so the two must change together. Renaming main lets
// the epilogue supply the real entry point, and the closing #line makes compile errors count lines
// from the program's own text.
constexpr const char* kVertexPrelude =
    "#version 330 core\n"
    "#define POSITION0 0\n#define POSITIONT 0\n#define BLENDWEIGHT0 1\n#define BLENDINDICES0 2\n"
    "#define NORMAL0 3\n#define COLOR0 4\n#define COLOR1 5\n#define TEXCOORD0 6\n"
    "#define TEXCOORD1 7\n#define TEXCOORD2 8\n#define TEXCOORD3 9\n#define TEXCOORD4 10\n"
    "#define TEXCOORD5 11\n#define TEXCOORD6 12\n#define TEXCOORD7 13\n#define TANGENT0 14\n"
    "#define BINORMAL0 15\n"
    "uniform vec4 gpu_vsc[256];\nuniform ivec4 gpu_vsi[16];\nuniform bool vb[16];\n"
    "#define c gpu_vsc\n#define i gpu_vsi\n"
    "uniform vec4 gpu_halfPixel;\nuniform vec4 gpu_clipPlanes[6];\n"
    "out float gl_ClipDistance[6];\n"
    "#define main gpu_program_main\n"
    "#line 1\n";

// Depth 0..1 becomes GL's -1..1; rows are flipped so that the first row of
// a target is its top; the half-pixel shift puts pixel centres on integer
// coordinates.
constexpr const char* kVertexEpilogue =
    "\n#undef main\n#undef c\n#undef i\n"
    "void main() {\n"
    "    gpu_program_main();\n"
    "    vec4 p = gl_Position;\n"
    "    for (int k = 0; k < 6; ++k) gl_ClipDistance[k] = dot(gpu_clipPlanes[k], p);\n"
    "    gl_Position = vec4(p.x + p.w * gpu_halfPixel.x, -(p.y - p.w * gpu_halfPixel.y),\n"
    "                       2.0 * p.z - p.w, p.w);\n"
    "}\n";

// The four colour outputs are fixed to locations 0 to 3. gl_FragCoord puts pixel centres at half
// coordinates, so VPOS subtracts 0.5: the centre at 10.5 reads as 10. No flip in y is needed here,
// because the vertex epilogue has already turned the rows over.
constexpr const char* kPixelPrelude =
    "#version 330 core\n"
    "uniform vec4 gpu_psc[224];\nuniform ivec4 gpu_psi[16];\nuniform bool pb[16];\n"
    "#define c gpu_psc\n#define i gpu_psi\n"
    "layout(location = 0) out vec4 oC0;\nlayout(location = 1) out vec4 oC1;\n"
    "layout(location = 2) out vec4 oC2;\nlayout(location = 3) out vec4 oC3;\n"
    "#define VPOS (gl_FragCoord.xy - 0.5)\n"
    "#define main gpu_program_main\n"
    "#line 1\n";

// The #undef lines must come before the real main, or it would be renamed as well and the stage
// would have no entry point. The leading line break keeps the first directive on a line of its own
// even when the program's text does not end with one.
constexpr const char* kPixelEpilogue =
    "\n#undef main\n#undef c\n#undef i\n"
    "void main() { gpu_program_main(); }\n";

// Alpha is compared at 8 bits, as the reference value is. A separate
// variant because a program that may discard loses llvmpipe's fast paths
// for whole tiles, even when the test is off.
constexpr const char* kAlphaTestedPixelEpilogue =
    "\n#undef main\n#undef c\n#undef i\n"
    "uniform vec4 gpu_alphaTest;\n"
    "bool gpu_alphaPasses(float alpha) {\n"
    "    float a = floor(clamp(alpha, 0.0, 1.0) * 255.0 + 0.5);\n"
    "    float r = gpu_alphaTest.y;\n"
    "    int f = int(gpu_alphaTest.x);\n"
    "    if (f == 1) return false;\n"
    "    if (f == 2) return a < r;\n"
    "    if (f == 3) return a == r;\n"
    "    if (f == 4) return a <= r;\n"
    "    if (f == 5) return a > r;\n"
    "    if (f == 6) return a != r;\n"
    "    if (f == 7) return a >= r;\n"
    "    return true;\n"
    "}\n"
    "void main() {\n"
    "    gpu_program_main();\n"
    "    if (!gpu_alphaPasses(oC0.a)) discard;\n"
    "}\n";

void WriteLog(const char* what, const std::string& log) {
    std::string text = "gpu: ";
    text += what;
    text += "\n";
    text += log;
    Message(text.c_str());
}

}  // namespace

// Joins prelude, program text and epilogue into one shader object and returns its name, or 0 after
// reporting the log through ShaderError. The alphaTested flag only matters for pixel stages; a
// vertex stage gets the same epilogue either way. The caller owns the returned shader.
GLuint CompileStage(ShaderKind kind, const char* source, size_t length, bool alphaTested) {
    const bool vertex = kind == ShaderKind::Vertex;
    const char* parts[3] = {vertex ? kVertexPrelude : kPixelPrelude, source,
                            vertex        ? kVertexEpilogue
                            : alphaTested ? kAlphaTestedPixelEpilogue
                                          : kPixelEpilogue};
    // A length of -1 tells GL that the string ends with a zero. The program's own text passes its
    // real length, so it need not be terminated.
    const GLint lengths[3] = {-1, GLint(length), -1};
    GLuint shader = glCreateShader(vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    glShaderSource(shader, 3, parts, lengths);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    GLint logLength = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
    // GL counts the closing zero in the log length and reports 0 when there is no log. The buffer
    // therefore gets at least one character, which leaves an empty string after the trimming
    // below.
    std::string log(size_t(logLength > 0 ? logLength : 1), '\0');
    glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
    // The log ends with a line break (or a zero) of its own.
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    ShaderError(std::string(vertex ? "vertex" : "pixel") + " program does not compile:\n" + log);
    glDeleteShader(shader);
    return 0;
}

namespace {

// Location of element 0 of a register array and the number of elements the
// program uses; the elements are uploaded as one run, so their locations
// must follow each other.
void FindArray(GLuint program, const char* name, GLint* location, GLint* count) {
    *location = glGetUniformLocation(program, name);
    *count = 0;
    // A uniform that the linker dropped, or that neither stage declares, has location -1. That is
    // no error: the count simply stays 0.
    if (*location < 0) return;
    GLint uniforms = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniforms);
    const std::string element0 = std::string(name) + "[0]";
    // The location alone does not tell how much of the array is in use, so the active uniforms are
    // searched for its size. Drivers may report an array as name[0] or as the bare name, hence the
    // two comparisons.
    for (GLint u = 0; u < uniforms; ++u) {
        char buffer[64];
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, GLuint(u), sizeof(buffer), &length, &size, &type, buffer);
        if (element0 == buffer || std::string(name) == buffer) {
            *count = size;
            break;
        }
    }
    // Checks the two ends of the run. With element 0 at location 5 and a count of 10, element 9
    // must be at 14. If it is not, the count falls back to 1, so that a run upload cannot write
    // into the locations of other uniforms.
    if (*count > 1) {
        char last[32];
        snprintf(last, sizeof(last), "%s[%d]", name, *count - 1);
        if (glGetUniformLocation(program, last) != *location + *count - 1) {
            Message("gpu: register array locations are not consecutive");
            *count = 1;
        }
    }
}

}  // namespace

// Links two compiled stages and fills in every uniform location of the Program. On failure it
// logs, deletes the program object and leaves *p untouched. The stages themselves are never
// deleted here, so they stay with the caller, and on success the new program is left as the
// current one.
bool LinkProgram(GLuint vs, GLuint ps, Program* p) {
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, ps);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint logLength = 0;
        glGetProgramiv(program, GL_INFO_LOG_LENGTH, &logLength);
        std::string log(size_t(logLength > 0 ? logLength : 1), '\0');
        glGetProgramInfoLog(program, GLsizei(log.size()), nullptr, log.data());
        WriteLog("programs do not link:", log);
        glDeleteProgram(program);
        return false;
    }
    *p = Program();
    p->program = program;
    // The two stages' register files are separate: the frames name them
    // apart (the programs still write c, i and b).
    FindArray(program, "gpu_vsc", &p->vsConstants, &p->vsConstantCount);
    FindArray(program, "gpu_psc", &p->psConstants, &p->psConstantCount);
    // Only the float registers keep an element count. For the integer and bool registers just the
    // location of element 0 is stored, and the count goes into this throwaway.
    GLint unused = 0;
    FindArray(program, "gpu_vsi", &p->vsIntegers, &unused);
    FindArray(program, "gpu_psi", &p->psIntegers, &unused);
    FindArray(program, "vb", &p->vsBools, &unused);
    FindArray(program, "pb", &p->psBools, &unused);
    // glUniform1i writes to the current program, so the program has to be in use before the
    // samplers are set. Sampler s3 is tied to texture unit 3, and so on. The values belong to the
    // program object, so setting them once after linking is enough.
    glUseProgram(program);
    char name[16];
    for (int s = 0; s < int(kSamplerCount); ++s) {
        snprintf(name, sizeof(name), "s%d", s);
        const GLint location = glGetUniformLocation(program, name);
        if (location >= 0) glUniform1i(location, s);
    }
    // Most programs have only some of these uniforms: gpu_alphaTest exists only in the
    // alpha-tested variant, and the gpu_ff names come from the generated stages. A missing one
    // gets location -1, which the glUniform calls silently ignore.
    p->halfPixel = glGetUniformLocation(program, "gpu_halfPixel");
    p->clipPlanes = glGetUniformLocation(program, "gpu_clipPlanes");
    p->alphaTest = glGetUniformLocation(program, "gpu_alphaTest");
    p->ffMatrix = glGetUniformLocation(program, "gpu_ffMatrix");
    p->ffViewport = glGetUniformLocation(program, "gpu_ffViewport");
    p->ffFactor = glGetUniformLocation(program, "gpu_ffFactor");
    p->ffFog = glGetUniformLocation(program, "gpu_ffFog");
    p->ffFogColor = glGetUniformLocation(program, "gpu_ffFogColor");
    return true;
}

// ---------------------------------------------------------------------------
// The fixed-function stages, generated per state key (layout in device.cpp:
// FixedVertexKey and FixedPixelKey). Lighting is not emulated: the renderer
// turns it off and feeds colours itself.

std::string FixedVertexSource(uint32_t key) {
    // Bit 0 selects pre-transformed positions and bit 1 a diffuse colour. From bit 2 on, each of
    // the eight texture coordinate sets has three bits for its component count, 0 meaning absent.
    // Set 1 with two components is thus 2 << 5, or 64.
    const bool positionT = (key & 1) != 0;
    const bool diffuse = (key & 2) != 0;
    std::string s =
        "layout(location = 0) in vec4 gpu_position;\n"
        "uniform mat4 gpu_ffMatrix;\nuniform vec4 gpu_ffViewport;\n"
        "out vec4 gpu_diffuse;\nout float gpu_fogDepth;\n";
    if (diffuse) s += "layout(location = 4) in vec4 gpu_inDiffuse;\n";
    for (int t = 0; t < 8; ++t) {
        const uint32_t size = (key >> (2 + 3 * t)) & 7;
        char line[96];
        // All eight outputs are declared even when the vertices lack the set. The pixel stage
        // reads gpu_tex0 and gpu_tex1 whatever the vertex key says, and an input without a
        // matching output would not link.
        snprintf(line, sizeof(line), "out vec4 gpu_tex%d;\n", t);
        s += line;
        if (size != 0) {
            snprintf(line, sizeof(line), "layout(location = %d) in vec%u gpu_inTex%d;\n", 6 + t,
                     size == 1 ? 4u : size, t);
            // GLSL has no vec1, so a single component is declared as a float and this line
            // replaces the one written just above.
            if (size == 1)
                snprintf(line, sizeof(line), "layout(location = %d) in float gpu_inTex%d;\n", 6 + t,
                         t);
            s += line;
        }
    }
    s += "void main() {\n";
    // With a viewport of 640 by 480 at the origin, pixel (320, 240) becomes (0, 0). The y axis is
    // turned upwards because the vertex epilogue flips it again. Multiplying by w cancels the
    // later perspective divide while keeping the interpolation perspective-correct, and a stored
    // 1/w of zero is treated as w = 1 to avoid dividing by zero.
    if (positionT) {
        // Screen positions in pixels with 1/w; the viewport is not applied.
        s += "    float w = gpu_position.w != 0.0 ? 1.0 / gpu_position.w : 1.0;\n"
             "    vec2 ndc = vec2((gpu_position.x - gpu_ffViewport.x) / gpu_ffViewport.z * 2.0 - "
             "1.0,\n"
             "                    1.0 - (gpu_position.y - gpu_ffViewport.y) / gpu_ffViewport.w * "
             "2.0);\n"
             "    gl_Position = vec4(ndc, gpu_position.z, 1.0) * w;\n"
             "    gpu_fogDepth = gpu_position.z;\n";
    } else {
        // Only xyz is taken from the vertex and w is set to 1. Under an ordinary perspective
        // matrix the resulting w is the distance along the view direction, which serves as the fog
        // depth.
        s += "    gl_Position = gpu_ffMatrix * vec4(gpu_position.xyz, 1.0);\n"
             "    gpu_fogDepth = gl_Position.w;\n";
    }
    s += diffuse ? "    gpu_diffuse = gpu_inDiffuse;\n" : "    gpu_diffuse = vec4(1.0);\n";
    for (int t = 0; t < 8; ++t) {
        const uint32_t size = (key >> (2 + 3 * t)) & 7;
        char line[96];
        // Components that the vertex lacks are filled from (0, 0, 0, 1), so a two-component set
        // arrives as (u, v, 0, 1).
        if (size == 0)
            snprintf(line, sizeof(line), "    gpu_tex%d = vec4(0.0, 0.0, 0.0, 1.0);\n", t);
        else if (size == 1)
            snprintf(line, sizeof(line), "    gpu_tex%d = vec4(gpu_inTex%d, 0.0, 0.0, 1.0);\n", t,
                     t);
        else if (size == 2)
            snprintf(line, sizeof(line), "    gpu_tex%d = vec4(gpu_inTex%d, 0.0, 1.0);\n", t, t);
        else if (size == 3)
            snprintf(line, sizeof(line), "    gpu_tex%d = vec4(gpu_inTex%d, 1.0);\n", t, t);
        else
            snprintf(line, sizeof(line), "    gpu_tex%d = gpu_inTex%d;\n", t, t);
        s += line;
    }
    s += "}\n";
    return s;
}

namespace {

// Turns a five-bit argument into a GLSL expression. The low three bits choose the source, 8
// complements it and 16 spreads its alpha over all components, in that order: texture with both
// flags at stage 0 gives vec4((vec4(1.0) - texel0).a). Sources without a case read as white. The
// result is a name, a call or a bracketed term, so Operation can join it without precedence
// trouble.
std::string Argument(uint32_t arg, int stage, bool alpha) {
    std::string v;
    switch (arg & 7) {
        case kTaDiffuse:
            v = "gpu_diffuse";
            break;
        case kTaCurrent:
            v = "current";
            break;
        case kTaTexture:
            v = "texel" + std::to_string(stage);
            break;
        case kTaTFactor:
            v = "gpu_ffFactor";
            break;
        default:
            v = "vec4(1.0)";
            break;
    }
    if (arg & 8) v = "(vec4(1.0) - " + v + ")";
    if ((arg & 16) || alpha) return "vec4(" + v + ".a)";
    return v;
}

// Operations that add, subtract or scale are clamped to 0..1 inside the expression, so a later
// stage never sees their overshoot. AddSigned with 0.75 and 0.5 gives 0.75. An operation without a
// case passes its first argument through.
std::string Operation(uint32_t op, const std::string& a1, const std::string& a2) {
    switch (TextureOp(op)) {
        case TextureOp::SelectArg1:
            return a1;
        case TextureOp::SelectArg2:
            return a2;
        case TextureOp::Modulate:
            return a1 + " * " + a2;
        case TextureOp::Modulate2x:
            return "clamp(" + a1 + " * " + a2 + " * 2.0, 0.0, 1.0)";
        case TextureOp::Modulate4x:
            return "clamp(" + a1 + " * " + a2 + " * 4.0, 0.0, 1.0)";
        case TextureOp::Add:
            return "clamp(" + a1 + " + " + a2 + ", 0.0, 1.0)";
        case TextureOp::AddSigned:
            return "clamp(" + a1 + " + " + a2 + " - 0.5, 0.0, 1.0)";
        case TextureOp::Subtract:
            return "clamp(" + a1 + " - " + a2 + ", 0.0, 1.0)";
        default:
            return a1;
    }
}

}  // namespace

// Each stage takes 30 bits of the key, stage 0 from bit 0 and stage 1 from bit 30, and the fog
// mode sits in bits 60 and 61. The shader keeps a running colour in "current", starting from the
// diffuse colour, which each stage replaces.
std::string FixedPixelSource(uint64_t key) {
    std::string s =
        "in vec4 gpu_diffuse;\nin float gpu_fogDepth;\nin vec4 gpu_tex0;\nin vec4 gpu_tex1;\n"
        "uniform sampler2D s0;\nuniform sampler2D s1;\n"
        "uniform vec4 gpu_ffFactor;\nuniform vec4 gpu_ffFog;\nuniform vec4 gpu_ffFogColor;\n"
        "void main() {\n    vec4 current = gpu_diffuse;\n";
    for (int stage = 0; stage < 2; ++stage) {
        const uint32_t k = uint32_t(key >> (30 * stage)) & 0x3FFFFFFFu;
        const uint32_t colorOp = k & 15;
        // The first stage whose colour operation is off ends the chain, even if the next one is
        // set up.
        if (colorOp == uint32_t(TextureOp::Disable) || colorOp == 0) break;
        const uint32_t arg1 = (k >> 4) & 31, arg2 = (k >> 9) & 31;
        const uint32_t alphaOp = (k >> 14) & 15;
        const uint32_t alphaArg1 = (k >> 18) & 31, alphaArg2 = (k >> 23) & 31;
        const uint32_t coordSet = (k >> 28) & 1;
        const bool hasTexture = ((k >> 29) & 1) != 0;
        const std::string n = std::to_string(stage);
        // A stage without a texture reads white, so untextured geometry
        // shows its vertex colours under the default stage states.
        s += "    vec4 texel" + n + " = " +
             (hasTexture ? "texture(s" + n + ", gpu_tex" + std::to_string(coordSet) + ".xy)"
                         : std::string("vec4(1.0)")) +
             ";\n";
        // The colour goes into its own variable first, because the alpha expression below may
        // still read "current" as the previous stage left it. Stage numbers in the names keep the
        // declarations apart.
        s += "    vec3 colour" + n + " = (" +
             Operation(colorOp, Argument(arg1, stage, false), Argument(arg2, stage, false)) +
             ").rgb;\n";
        // A stage with its alpha operation off still replaces the colour but passes the incoming
        // alpha on.
        std::string alpha = "current.a";
        if (alphaOp != uint32_t(TextureOp::Disable) && alphaOp != 0)
            alpha = "(" +
                    Operation(alphaOp, Argument(alphaArg1, stage, true),
                              Argument(alphaArg2, stage, true)) +
                    ").a";
        s += "    current = vec4(colour" + n + ", " + alpha + ");\n";
    }
    const uint32_t fog = uint32_t(key >> 60) & 3;
    if (fog != 0) {
        s += "    float d = gpu_fogDepth;\n    float f = ";
        if (fog == uint32_t(FogMode::Linear))
            s += "(gpu_ffFog.y - d) / (gpu_ffFog.y - gpu_ffFog.x);\n";
        else if (fog == uint32_t(FogMode::Exp))
            s += "exp(-gpu_ffFog.z * d);\n";
        else
            s += "exp(-(gpu_ffFog.z * d) * (gpu_ffFog.z * d));\n";
        // A factor of 1 means no fog. In linear mode with x = 10, y = 50 and a depth of 20, f is
        // 30 / 40 = 0.75, so a quarter of the fog colour is mixed in. Alpha is left alone.
        s += "    current.rgb = mix(gpu_ffFogColor.rgb, current.rgb, clamp(f, 0.0, 1.0));\n";
    }
    s += "    oC0 = current;\n}\n";
    return s;
}

}  // namespace platform::gpu
