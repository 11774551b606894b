/*
 * Translates the device layer's pixel formats and vertex declarations into OpenGL terms, and
 * measures the limits of the GL implementation once per process. For pixels, FindFormat yields a
 * table row, and RowPitch and RowCount turn its block or pixel size into a memory layout. For
 * vertices, BuildAttributes walks a declaration's elements and asks AttributeLocation where each
 * usable one goes. ProbeGlLimits stands apart: it makes a headless context of its own, reads the
 * limits into a shared record under a spin lock and then restores the context that was current.
 */
#include <cstring>

#include "platform/gpu/gpu_internal.h"
#include "platform/kernel/kernel.h"

namespace platform::gpu {

namespace {

// Short names for the table's swizzle column, which names the source of the red, green, blue and
// alpha a shader samples. L8 is stored as one red channel, so {R, R, R, ONE} spreads it to grey
// with full alpha; A8 uses {ZERO, ZERO, ZERO, R} to give black with the stored value as alpha.
constexpr GLint R = GL_RED, G = GL_GREEN, B = GL_BLUE, A = GL_ALPHA, ONE = GL_ONE, ZERO = GL_ZERO;

// Memory layouts follow the system's little-endian packing: A8R8G8B8 keeps
// the bytes B, G, R, A, which GL reads as BGRA.
// clang-format off
const FormatInfo kFormats[] = {
    // format, internal format, format, type, bytes, compressed, depth, stencil, swizzle, colour renderable
    {Format::A8R8G8B8,      GL_RGBA8,                         GL_BGRA,            GL_UNSIGNED_INT_8_8_8_8_REV,   4,  false, false, false, {R, G, B, A},          true},
    {Format::X8R8G8B8,      GL_RGBA8,                         GL_BGRA,            GL_UNSIGNED_INT_8_8_8_8_REV,   4,  false, false, false, {R, G, B, ONE},        true},
    {Format::A8B8G8R8,      GL_RGBA8,                         GL_RGBA,            GL_UNSIGNED_BYTE,              4,  false, false, false, {R, G, B, A},          true},
    {Format::X8B8G8R8,      GL_RGBA8,                         GL_RGBA,            GL_UNSIGNED_BYTE,              4,  false, false, false, {R, G, B, ONE},        true},
    {Format::R8G8B8,        GL_RGB8,                          GL_BGR,             GL_UNSIGNED_BYTE,              3,  false, false, false, {R, G, B, ONE},        false},
    {Format::R5G6B5,        GL_RGB565,                        GL_RGB,             GL_UNSIGNED_SHORT_5_6_5,       2,  false, false, false, {R, G, B, ONE},        true},
    {Format::X1R5G5B5,      GL_RGB5_A1,                       GL_BGRA,            GL_UNSIGNED_SHORT_1_5_5_5_REV, 2,  false, false, false, {R, G, B, ONE},        true},
    {Format::A1R5G5B5,      GL_RGB5_A1,                       GL_BGRA,            GL_UNSIGNED_SHORT_1_5_5_5_REV, 2,  false, false, false, {R, G, B, A},          true},
    {Format::A4R4G4B4,      GL_RGBA4,                         GL_BGRA,            GL_UNSIGNED_SHORT_4_4_4_4_REV, 2,  false, false, false, {R, G, B, A},          true},
    {Format::A8,            GL_R8,                            GL_RED,             GL_UNSIGNED_BYTE,              1,  false, false, false, {ZERO, ZERO, ZERO, R}, false},
    {Format::L8,            GL_R8,                            GL_RED,             GL_UNSIGNED_BYTE,              1,  false, false, false, {R, R, R, ONE},        false},
    {Format::A8L8,          GL_RG8,                           GL_RG,              GL_UNSIGNED_BYTE,              2,  false, false, false, {R, R, R, G},          false},
    {Format::L16,           GL_R16,                           GL_RED,             GL_UNSIGNED_SHORT,             2,  false, false, false, {R, R, R, ONE},        false},
    {Format::G16R16,        GL_RG16,                          GL_RG,              GL_UNSIGNED_SHORT,             4,  false, false, false, {R, G, ONE, ONE},      true},
    {Format::A16B16G16R16,  GL_RGBA16,                        GL_RGBA,            GL_UNSIGNED_SHORT,             8,  false, false, false, {R, G, B, A},          true},
    {Format::R16F,          GL_R16F,                          GL_RED,             GL_HALF_FLOAT,                 2,  false, false, false, {R, ONE, ONE, ONE},    true},
    {Format::G16R16F,       GL_RG16F,                         GL_RG,              GL_HALF_FLOAT,                 4,  false, false, false, {R, G, ONE, ONE},      true},
    {Format::A16B16G16R16F, GL_RGBA16F,                       GL_RGBA,            GL_HALF_FLOAT,                 8,  false, false, false, {R, G, B, A},          true},
    {Format::R32F,          GL_R32F,                          GL_RED,             GL_FLOAT,                      4,  false, false, false, {R, ONE, ONE, ONE},    true},
    {Format::G32R32F,       GL_RG32F,                         GL_RG,              GL_FLOAT,                      8,  false, false, false, {R, G, ONE, ONE},      true},
    {Format::A32B32G32R32F, GL_RGBA32F,                       GL_RGBA,            GL_FLOAT,                      16, false, false, false, {R, G, B, A},          true},
    {Format::Dxt1,          GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0,                  0,                             8,  true,  false, false, {R, G, B, A},          false},
    {Format::Dxt3,          GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0,                  0,                             16, true,  false, false, {R, G, B, A},          false},
    {Format::Dxt5,          GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0,                  0,                             16, true,  false, false, {R, G, B, A},          false},
    {Format::D24S8,         GL_DEPTH24_STENCIL8,              GL_DEPTH_STENCIL,   GL_UNSIGNED_INT_24_8,          4,  false, true,  true,  {R, G, B, A},          false},
    {Format::D24X8,         GL_DEPTH_COMPONENT24,             GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,               4,  false, true,  false, {R, G, B, A},          false},
    {Format::D32,           GL_DEPTH_COMPONENT32,             GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,               4,  false, true,  false, {R, G, B, A},          false},
    {Format::D16,           GL_DEPTH_COMPONENT16,             GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT,             2,  false, true,  false, {R, G, B, A},          false},
    {Format::D16Lockable,   GL_DEPTH_COMPONENT16,             GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT,             2,  false, true,  false, {R, G, B, A},          false},
};
// clang-format on

}  // namespace

// Linear search; the result points into the constant table, so it stays valid and is not to be
// freed. A format without a row gives null, which callers must check before using the size
// helpers.
const FormatInfo* FindFormat(Format format) {
    for (const auto& f : kFormats)
        if (f.format == format) return &f;
    return nullptr;
}

// Bytes from one row to the next, tightly packed. For compressed formats f.bytes is the size of a
// 4x4 block and a partial block counts whole: Dxt1 at width 10 gives (13 / 4) * 8 = 24.
// Uncompressed rows get no padding, so R8G8B8 at width 5 gives 15, not a multiple of four.
uint32_t RowPitch(const FormatInfo& f, uint32_t width) {
    return f.compressed ? ((width + 3) / 4) * f.bytes : width * f.bytes;
}

// Rows to step through with RowPitch: block rows for compressed formats, so height 10 gives 3 and
// height 1 still gives 1. Pitch times count is the size of a whole level.
uint32_t RowCount(const FormatInfo& f, uint32_t height) {
    return f.compressed ? (height + 3) / 4 : height;
}

// Fixed mapping from usage and index to a shader input location, the same for all declarations, so
// a shader's inputs must be declared at these numbers. -1 means no location, which BuildAttributes
// takes as a reason to skip the element, not as an error.
int AttributeLocation(DeclUsage usage, uint32_t index) {
    switch (usage) {
        case DeclUsage::Position:
        // Both kinds of position share location 0; the difference survives only in the positionT
        // flag that BuildAttributes sets.
        case DeclUsage::PositionT:
            return index == 0 ? 0 : -1;
        case DeclUsage::BlendWeight:
            return index == 0 ? 1 : -1;
        case DeclUsage::BlendIndices:
            return index == 0 ? 2 : -1;
        case DeclUsage::Normal:
            return index == 0 ? 3 : -1;
        case DeclUsage::Color:
            return index < 2 ? kColor0Location + int(index) : -1;
        case DeclUsage::TexCoord:
            // Eight sets fill locations 6 to 13, right below the tangent at 14; a ninth would run
            // into it.
            return index < 8 ? 6 + int(index) : -1;
        case DeclUsage::Tangent:
            return index == 0 ? 14 : -1;
        case DeclUsage::Binormal:
            return index == 0 ? 15 : -1;
        default:
            return -1;
    }
}

// Rebuilds everything derived from d->elements, so it can be run again on the same declaration.
// False means a stream out of range or an element type without a GL match; the derived fields then
// hold just what came before that element and should not be used.
bool BuildAttributes(VertexDeclarationImpl* d) {
    d->attributes.clear();
    d->streamMask = 0;
    d->positionT = false;
    d->hasDiffuse = false;
    memset(d->texCoordSizes, 0, sizeof(d->texCoordSizes));
    for (const VertexElement& e : d->elements) {
        // Stream 0xFF is the end marker. It is tested before the range check, which would
        // otherwise turn the marker into a failure.
        if (e.stream == 0xFF) break;
        // This also bounds the shift that builds streamMask below.
        if (e.stream >= kStreamCount) return false;
        VertexAttribute a = {};
        a.stream = e.stream;
        a.offset = e.offset;
        // Without normalisation an integer component keeps its value as a float, so a UByte4 byte
        // of 200 arrives as 200.0; UByte4N makes it 200 / 255, about 0.78.
        a.normalized = GL_FALSE;
        switch (e.type) {
            case DeclType::Float1:
                a.size = 1, a.type = GL_FLOAT;
                break;
            case DeclType::Float2:
                a.size = 2, a.type = GL_FLOAT;
                break;
            case DeclType::Float3:
                a.size = 3, a.type = GL_FLOAT;
                break;
            case DeclType::Float4:
                a.size = 4, a.type = GL_FLOAT;
                break;
            case DeclType::D3dColor:
                // GL_BGRA in place of a count makes GL swap red and blue while fetching, and GL
                // accepts it only for normalised data. The colour 0xFF336699 lies in memory as 99
                // 66 33 FF and reaches the shader as (0.2, 0.4, 0.6, 1.0).
                a.size = GL_BGRA, a.type = GL_UNSIGNED_BYTE, a.normalized = GL_TRUE;
                break;
            case DeclType::UByte4:
                a.size = 4, a.type = GL_UNSIGNED_BYTE;
                break;
            case DeclType::UByte4N:
                a.size = 4, a.type = GL_UNSIGNED_BYTE, a.normalized = GL_TRUE;
                break;
            case DeclType::Short2:
                a.size = 2, a.type = GL_SHORT;
                break;
            case DeclType::Short4:
                a.size = 4, a.type = GL_SHORT;
                break;
            case DeclType::Short2N:
                a.size = 2, a.type = GL_SHORT, a.normalized = GL_TRUE;
                break;
            case DeclType::Short4N:
                a.size = 4, a.type = GL_SHORT, a.normalized = GL_TRUE;
                break;
            case DeclType::UShort2N:
                a.size = 2, a.type = GL_UNSIGNED_SHORT, a.normalized = GL_TRUE;
                break;
            case DeclType::UShort4N:
                a.size = 4, a.type = GL_UNSIGNED_SHORT, a.normalized = GL_TRUE;
                break;
            case DeclType::Float16x2:
                a.size = 2, a.type = GL_HALF_FLOAT;
                break;
            case DeclType::Float16x4:
                a.size = 4, a.type = GL_HALF_FLOAT;
                break;
            default:
                return false;
        }
        // Looked up after the type switch, so an unknown type fails the declaration even when its
        // usage would have been skipped.
        a.location = AttributeLocation(e.usage, e.usageIndex);
        if (e.usage == DeclUsage::PositionT) d->positionT = true;
        if (e.usage == DeclUsage::Color && e.usageIndex == 0) d->hasDiffuse = true;
        // The index test keeps the write inside the eight sizes. GL_BGRA is an enum value and not
        // a count, hence the 4. A set the declaration lacks keeps size 0.
        if (e.usage == DeclUsage::TexCoord && e.usageIndex < 8)
            d->texCoordSizes[e.usageIndex] = a.size == GL_BGRA ? 4 : uint32_t(a.size);
        if (a.location < 0) continue;  // point sizes and fog values: no stage reads them
        // One bit per stream that feeds an attribute: streams 0 and 2 give 5. A stream holding
        // nothing but skipped elements stays out of the mask.
        d->streamMask |= 1u << e.stream;
        d->attributes.push_back(a);
    }
    return true;
}

// ---------------------------------------------------------------------------

namespace {
// Written once, under the lock. The probed flag says that an attempt was made, available that it
// got a context.
GlLimits g_limits;
volatile int32_t g_limitsLock = 0;

// Needs a current context. A core profile no longer offers the extensions as one string, so they
// are fetched one by one; comparing whole names also keeps a longer name from matching by its
// prefix.
bool HasExtension(const char* name) {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
        if (e != nullptr && strcmp(e, name) == 0) return true;
    }
    return false;
}

// Capacity must be at least 1. A null string from GL leaves the buffer as it was; a long one is
// cut to capacity - 1 characters, and the last byte is set because strncpy does not terminate what
// it cuts.
void CopyGlString(GLenum name, char* out, size_t capacity) {
    const char* s = reinterpret_cast<const char*>(glGetString(name));
    if (s == nullptr) return;
    strncpy(out, s, capacity - 1);
    out[capacity - 1] = 0;
}
}  // namespace

// The first call pays for creating and destroying a context; later ones just take the lock and
// return the same record. The reference can be read after the lock is gone because nothing here
// writes the record again.
const GlLimits& ProbeGlLimits() {
    SpinLock(&g_limitsLock);
    if (!g_limits.probed) {
        // Set first, so a machine that cannot make a context is asked once; the record then stays
        // with available unset.
        g_limits.probed = true;
        const char* error = nullptr;
        // A device's context may be current: the probe uses its own and
        // makes the earlier one current again.
        GlContext* previous = CurrentContext();
        // Success leaves the new context current, which the GL queries below depend on. The error
        // text goes no further than this function.
        GlContext* context = CreateHeadlessContext(&error);
        if (context != nullptr) {
            g_limits.available = true;
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &g_limits.maxTextureSize);
            glGetIntegerv(GL_MAX_SAMPLES, &g_limits.maxSamples);
            glGetIntegerv(GL_MAX_DRAW_BUFFERS, &g_limits.maxDrawBuffers);
            g_limits.s3tc = HasExtension("GL_EXT_texture_compression_s3tc");
            // The query's enum exists only with one of these extensions, and both give it the same
            // value. Elsewhere the limit is 1, meaning no anisotropic filtering.
            if (HasExtension("GL_EXT_texture_filter_anisotropic") ||
                HasExtension("GL_ARB_texture_filter_anisotropic")) {
                GLfloat a = 1.0f;
                glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &a);
                g_limits.maxAnisotropy = GLint(a);
            } else {
                g_limits.maxAnisotropy = 1;
            }
            CopyGlString(GL_RENDERER, g_limits.renderer, sizeof(g_limits.renderer));
            CopyGlString(GL_VENDOR, g_limits.vendor, sizeof(g_limits.vendor));
            CopyGlString(GL_VERSION, g_limits.version, sizeof(g_limits.version));
            DestroyContext(context);
        }
        // Runs after the probe's context is gone, and also when none could be made, so the
        // caller's GL calls go on reaching its own context.
        if (previous != nullptr) MakeCurrent(previous);
    }
    SpinUnlock(&g_limitsLock);
    return g_limits;
}

}  // namespace platform::gpu
