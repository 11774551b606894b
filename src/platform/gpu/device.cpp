// The device: state tracking, drawing, targets, the swap chain and the
// lifetime of its objects. GL state is applied lazily at the next draw.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gpu/gpu_internal.h"

namespace platform::gpu {

namespace {

// Fixed-stage cache keys: the stage kind and the pixel stage's alpha-test
// variant sit above the state bits.
constexpr uint64_t kPixelStageKey = 1ull << 63;
// The state bits below fill bits 0 to 61: FixedPixelKey packs two stages of 30 bits and a two-bit
// fog mode at bit 60. These two flags therefore cannot collide with them, and a wider stage field
// would need a new layout.
constexpr uint64_t kAlphaTestedKey = 1ull << 62;

// Groups of render states applied together.
enum : uint64_t {
    // Also raised when the depth surface changes, because the depth test is switched on only while
    // a surface is bound.
    kDirtyDepth = 1 << 0,
    kDirtyBlend = 1 << 1,
    kDirtyStencil = 1 << 2,
    kDirtyRaster = 1 << 3,
    // Raised as well by StretchRect, ColorFill and Clear, which open the colour mask for their own
    // work and leave it to the next draw to restore.
    kDirtyColorMask = 1 << 4,
    kDirtyScissor = 1 << 5,
    // Covers just the enables of the six planes. The plane equations travel as uniforms and are
    // renewed through layerStamp_.
    kDirtyClip = 1 << 6,
    kDirtyLayer = 1 << 7,  // uniforms the frames read: alpha test, fog, factor
    kDirtyFixed = 1 << 8,  // inputs of the fixed-function keys
};

// Maps a render state to the groups SetRenderState has to mark. A state that returns 0 is still
// stored and can be read back, but changing it causes no GL work. A state that feeds both a
// uniform and a fixed-function key, such as FogEnable, returns two groups.
uint64_t StateGroup(RenderState s) {
    switch (s) {
        case RenderState::ZEnable:
        case RenderState::ZWriteEnable:
        case RenderState::ZFunc:
            return kDirtyDepth;
        case RenderState::AlphaBlendEnable:
        case RenderState::SrcBlend:
        case RenderState::DestBlend:
        case RenderState::BlendOp:
        case RenderState::SeparateAlphaBlendEnable:
        case RenderState::SrcBlendAlpha:
        case RenderState::DestBlendAlpha:
        case RenderState::BlendOpAlpha:
        case RenderState::BlendFactor:
            return kDirtyBlend;
        case RenderState::StencilEnable:
        case RenderState::StencilFail:
        case RenderState::StencilZFail:
        case RenderState::StencilPass:
        case RenderState::StencilFunc:
        case RenderState::StencilRef:
        case RenderState::StencilMask:
        case RenderState::StencilWriteMask:
        case RenderState::TwoSidedStencilMode:
        case RenderState::CcwStencilFail:
        case RenderState::CcwStencilZFail:
        case RenderState::CcwStencilPass:
        case RenderState::CcwStencilFunc:
            return kDirtyStencil;
        case RenderState::CullMode:
        case RenderState::FillMode:
        case RenderState::DepthBias:
        case RenderState::SlopeScaleDepthBias:
            return kDirtyRaster;
        case RenderState::ColorWriteEnable:
        case RenderState::ColorWriteEnable1:
        case RenderState::ColorWriteEnable2:
        case RenderState::ColorWriteEnable3:
            return kDirtyColorMask;
        case RenderState::ScissorTestEnable:
            return kDirtyScissor;
        case RenderState::ClipPlaneEnable:
            return kDirtyClip;
        case RenderState::AlphaTestEnable:
        case RenderState::AlphaRef:
        case RenderState::AlphaFunc:
        case RenderState::FogColor:
        case RenderState::FogStart:
        case RenderState::FogEnd:
        case RenderState::FogDensity:
        case RenderState::TextureFactor:
            return kDirtyLayer;
        case RenderState::FogEnable:
        case RenderState::FogTableMode:
        case RenderState::FogVertexMode:
            return kDirtyFixed | kDirtyLayer;
        default:
            return 0;
    }
}

// Any value without a case, zero included, compares as GL_ALWAYS. AlphaTested follows the same
// rule, so an out-of-range function lets everything pass in both places.
GLenum GlCompare(uint32_t c) {
    switch (Cmp(c)) {
        case Cmp::Never:
            return GL_NEVER;
        case Cmp::Less:
            return GL_LESS;
        case Cmp::Equal:
            return GL_EQUAL;
        case Cmp::LessEqual:
            return GL_LEQUAL;
        case Cmp::Greater:
            return GL_GREATER;
        case Cmp::NotEqual:
            return GL_NOTEQUAL;
        case Cmp::GreaterEqual:
            return GL_GEQUAL;
        default:
            return GL_ALWAYS;
    }
}

// Unlisted values fall back to GL_ONE. The source values 12 and 13 have no case here, so
// ApplyRenderStates must replace them with ordinary factors before calling this.
GLenum GlBlend(uint32_t b) {
    switch (Blend(b)) {
        case Blend::Zero:
            return GL_ZERO;
        case Blend::One:
            return GL_ONE;
        case Blend::SrcColor:
            return GL_SRC_COLOR;
        case Blend::InvSrcColor:
            return GL_ONE_MINUS_SRC_COLOR;
        case Blend::SrcAlpha:
            return GL_SRC_ALPHA;
        case Blend::InvSrcAlpha:
            return GL_ONE_MINUS_SRC_ALPHA;
        case Blend::DestAlpha:
            return GL_DST_ALPHA;
        case Blend::InvDestAlpha:
            return GL_ONE_MINUS_DST_ALPHA;
        case Blend::DestColor:
            return GL_DST_COLOR;
        case Blend::InvDestColor:
            return GL_ONE_MINUS_DST_COLOR;
        case Blend::SrcAlphaSat:
            return GL_SRC_ALPHA_SATURATE;
        case Blend::BlendFactor:
            return GL_CONSTANT_COLOR;
        case Blend::InvBlendFactor:
            return GL_ONE_MINUS_CONSTANT_COLOR;
        default:
            return GL_ONE;
    }
}

GLenum GlBlendOp(uint32_t op) {
    switch (BlendOp(op)) {
        case BlendOp::Subtract:
            return GL_FUNC_SUBTRACT;
        case BlendOp::RevSubtract:
            return GL_FUNC_REVERSE_SUBTRACT;
        case BlendOp::Min:
            return GL_MIN;
        case BlendOp::Max:
            return GL_MAX;
        default:
            return GL_FUNC_ADD;
    }
}

// The saturating operations map to GL_INCR and GL_DECR, which clamp, while the plain ones map to
// the _WRAP forms. The similar names of Incr and GL_INCR do not belong together.
GLenum GlStencilOp(uint32_t op) {
    switch (StencilOp(op)) {
        case StencilOp::Zero:
            return GL_ZERO;
        case StencilOp::Replace:
            return GL_REPLACE;
        case StencilOp::IncrSat:
            return GL_INCR;
        case StencilOp::DecrSat:
            return GL_DECR;
        case StencilOp::Invert:
            return GL_INVERT;
        case StencilOp::Incr:
            return GL_INCR_WRAP;
        case StencilOp::Decr:
            return GL_DECR_WRAP;
        default:
            return GL_KEEP;
    }
}

GLenum GlAddress(uint32_t a) {
    switch (TextureAddress(a)) {
        case TextureAddress::Mirror:
            return GL_MIRRORED_REPEAT;
        case TextureAddress::Clamp:
            return GL_CLAMP_TO_EDGE;
        case TextureAddress::Border:
            return GL_CLAMP_TO_BORDER;
        case TextureAddress::MirrorOnce:
            return GL_MIRROR_CLAMP_TO_EDGE;
        default:
            return GL_REPEAT;
    }
}

// Unpacks alpha from the top byte and blue from the lowest, and writes them in GL's order. For
// example 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha 128/255, about 0.502.
void ArgbToFloats(uint32_t argb, float* rgba) {
    rgba[0] = float((argb >> 16) & 0xFF) / 255.0f;
    rgba[1] = float((argb >> 8) & 0xFF) / 255.0f;
    rgba[2] = float(argb & 0xFF) / 255.0f;
    rgba[3] = float(argb >> 24) / 255.0f;
}

// Float-valued render and sampler states are stored as raw bits in uint32_t slots. The memcpy
// reinterprets them without breaking the aliasing rules: 0x3F800000 comes back as 1.0, where a
// plain cast would give 1065353216.0.
float AsFloat(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t FloatBits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Plain row-by-column product a * b. The result is written while a and b are still being read, so
// out must not be one of the inputs; UploadConstants uses separate matrices for its two steps.
void MultiplyMatrix(const Matrix& a, const Matrix& b, Matrix* out) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a.m[r][k] * b.m[k][c];
            out->m[r][c] = sum;
        }
}

// Translates a primitive count into the vertex or index count GL expects. Two triangles take 6
// vertices as a list but 4 as a strip or fan, since each further triangle adds one vertex. An
// unknown type yields 0 vertices, which the draw calls treat as an invalid call.
GLenum GlPrimitive(PrimitiveType type, uint32_t primitives, GLsizei* vertices) {
    switch (type) {
        case PrimitiveType::PointList:
            *vertices = GLsizei(primitives);
            return GL_POINTS;
        case PrimitiveType::LineList:
            *vertices = GLsizei(primitives * 2);
            return GL_LINES;
        case PrimitiveType::LineStrip:
            *vertices = GLsizei(primitives + 1);
            return GL_LINE_STRIP;
        case PrimitiveType::TriangleList:
            *vertices = GLsizei(primitives * 3);
            return GL_TRIANGLES;
        case PrimitiveType::TriangleStrip:
            *vertices = GLsizei(primitives + 2);
            return GL_TRIANGLE_STRIP;
        case PrimitiveType::TriangleFan:
            *vertices = GLsizei(primitives + 2);
            return GL_TRIANGLE_FAN;
    }
    *vertices = 0;
    return GL_POINTS;
}

// One oversized triangle covers the whole clip square, so no vertex buffer is needed: gl_VertexID
// picks the corner. Its edge from (3,-1) to (-1,3) passes exactly through the corner (1,1).
constexpr const char* kPresentVertex =
    "#version 330 core\n"
    "void main() {\n"
    "    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));\n"
    "    gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);\n"
    "}\n";

// The final present: picks the back buffer's texel for each window pixel
// (rows flipped for a window, whose first row is its bottom) and looks each
// channel up in the gamma ramp.
constexpr const char* kPresentPixel =
    "#version 330 core\n"
    "uniform sampler2D image;\nuniform sampler2D ramp;\n"
    "uniform vec4 source;\nuniform vec3 dest;\n"
    "out vec4 colour;\n"
    "void main() {\n"
    "    vec2 p = gl_FragCoord.xy;\n"
    "    if (dest.z != 0.0) p.y = dest.y - p.y;\n"
    "    ivec2 s = ivec2(source.xy + floor(p * source.zw / dest.xy));\n"
    "    vec4 c = texelFetch(image, s, 0);\n"
    "    ivec3 k = ivec3(clamp(c.rgb, 0.0, 1.0) * 255.0 + 0.5);\n"
    "    colour = vec4(texelFetch(ramp, ivec2(k.r, 0), 0).r, texelFetch(ramp, ivec2(k.g, 1), "
    "0).r,\n"
    "                  texelFetch(ramp, ivec2(k.b, 2), 0).r, 1.0);\n"
    "}\n";

// Kept outside the device so that the count of the last CheckLeaks can still be read once the
// device record is gone.
uint32_t g_lastLeakCount = 0;

}  // namespace

uint32_t LastLeakCount() {
    return g_lastLeakCount;
}

// ---------------------------------------------------------------------------
// Object bookkeeping

void TrackObject(DeviceImpl* device, Tracked* object, Pool pool) {
    object->device = device;
    object->pool = pool;
    // Pushes the object at the head of the device's doubly linked list. The object's own prev is
    // not written here, so it must arrive as null; UntrackAndDelete follows it when unlinking.
    object->next = device->objects;
    if (device->objects != nullptr) device->objects->prev = object;
    device->objects = object;
    // This count, not the reference count, decides how long the device record outlives its
    // release; see OnChildDeleted.
    ++device->objectCount;
}

// Final step of an object's life: frees its GL names, unlinks it and deletes it. GL names are
// freed only while the device lives and its context can be made current. For an object that
// outlives the device, CheckLeaks has done that already if the context could still be made current
// at release.
void UntrackAndDelete(Tracked* object) {
    DeviceImpl* device = object->device;
    if (device->alive() && !object->glReleased && device->Current()) {
        object->ReleaseGl();
        object->glReleased = true;
    }
    if (object->prev != nullptr) object->prev->next = object->next;
    if (object->next != nullptr) object->next->prev = object->prev;
    // When the head itself goes, the list continues with its successor, which is null for the last
    // object.
    if (device->objects == object) device->objects = object->next;
    --device->objectCount;
    delete object;
    // This must stay the last statement. It can delete the device when the last child of a
    // released device goes, so the device pointer is dead afterwards.
    device->OnChildDeleted();
}

// ---------------------------------------------------------------------------
// Life

DeviceImpl::DeviceImpl(Direct3DImpl* d3d, uint32_t adapter, GlContext* context)
    : d3d_(d3d), adapter_(adapter), context_(context) {
    // Held until the destructor, not until Release, so the Direct3D object stays alive while
    // leftover children still keep this record.
    d3d_->AddRef();
}

DeviceImpl::~DeviceImpl() {
    d3d_->Release();
}

// Gate for GL work: false once the device has been released, otherwise makes sure the device's own
// context is current on this thread. It asks CurrentContext first, so the usual call costs no
// context switch.
bool DeviceImpl::Current() {
    if (!alive_) return false;
    if (CurrentContext() == context_) return true;
    return MakeCurrent(context_);
}

// Builds the GL objects that last as long as the device, then the swap chain, then the default
// states. If the swap chain fails, the names made so far stay in the members, where Release finds
// and deletes them.
Result DeviceImpl::Initialise(const PresentParameters& parameters) {
    if (!Current()) return kErrNotAvailable;
    glGenVertexArrays(1, &vao_);
    // A core profile context needs a vertex array object for attribute setup and drawing. This one
    // is bound once and serves all draws, with ApplyVertexInput changing its contents, so code
    // that binds another one must bring it back.
    glBindVertexArray(vao_);
    // GL uses this constant value whenever the attribute's array is disabled, so vertices that
    // carry no diffuse colour come out white.
    glVertexAttrib4f(kColor0Location, 1.0f, 1.0f, 1.0f, 1.0f);
    glGenFramebuffers(1, &drawFramebuffer_);
    glGenFramebuffers(1, &readFramebuffer_);
    glGenFramebuffers(1, &blitFramebuffer_);
    glGenBuffers(1, &upVertexBuffer_);
    glGenBuffers(1, &upIndexBuffer_);
    // Rows are transferred tightly packed. GL's default alignment of 4 would expect padding after
    // rows whose byte length is not a multiple of four, such as a 3-texel row of one-byte texels.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glFrontFace(GL_CCW);
    for (auto& s : samplers_) glGenSamplers(1, &s.sampler);

    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(vs, 1, &kPresentVertex, nullptr);
    glCompileShader(vs);
    GLuint ps = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(ps, 1, &kPresentPixel, nullptr);
    glCompileShader(ps);
    presentProgram_ = glCreateProgram();
    glAttachShader(presentProgram_, vs);
    glAttachShader(presentProgram_, ps);
    glLinkProgram(presentProgram_);
    // Deleting an attached shader only marks it. GL keeps it until the program that uses it is
    // deleted as well, so the program stays usable.
    glDeleteShader(vs);
    glDeleteShader(ps);
    glUseProgram(presentProgram_);
    // The sampler uniforms are set once, while the program is in use. Units 0 and 1 must agree
    // with the units PresentPass binds the image and the ramp to.
    glUniform1i(glGetUniformLocation(presentProgram_, "image"), 0);
    glUniform1i(glGetUniformLocation(presentProgram_, "ramp"), 1);
    presentSource_ = glGetUniformLocation(presentProgram_, "source");
    presentFlip_ = glGetUniformLocation(presentProgram_, "dest");
    glGenTextures(1, &gammaTexture_);
    // The starting ramp is the identity. Multiplying by 257 spreads 0..255 exactly over 0..65535:
    // 128 becomes 32896 and 255 becomes 65535.
    for (int i = 0; i < 256; ++i)
        gamma_.red[i] = gamma_.green[i] = gamma_.blue[i] = uint16_t(i * 257);
    SetGammaRamp(0, 0, &gamma_);

    if (TestFaults().constantStampStart != 0) vsStamp_ = psStamp_ = TestFaults().constantStampStart;

    // The swap chain has to exist before SetDefaultStates, which reads autoDepth_ to choose the
    // default of ZEnable and takes the viewport from render target 0.
    const Result r = CreateSwapChain(parameters);
    if (Failed(r)) return r;
    SetDefaultStates();
    return kOk;
}

// Tears the device down on the last reference. Bindings and swap chain go first, so that whatever
// remains in the object list is held by the program and counts as a leak. Programs, stages and the
// other device objects follow, and the context goes last because the deletions need it.
uint32_t DeviceImpl::Release() {
    if (--refs_ != 0) return refs_;
    if (Current()) {
        ReleaseBindings();
        DestroySwapChain();
        CheckLeaks();
        // These declarations have no device pointer and no counted owner, so they are deleted
        // directly. ReleaseBindings has already cleared declaration_, which may have pointed at
        // one of them.
        for (auto& [fvf, d] : fvfDeclarations_) delete d;
        fvfDeclarations_.clear();
        for (auto& [key, p] : programs_) glDeleteProgram(p.program);
        programs_.clear();
        for (auto& [key, shader] : fixedStages_) glDeleteShader(shader);
        fixedStages_.clear();
        for (auto& s : samplers_) glDeleteSamplers(1, &s.sampler);
        glDeleteProgram(presentProgram_);
        glDeleteTextures(1, &gammaTexture_);
        glDeleteBuffers(1, &upVertexBuffer_);
        glDeleteBuffers(1, &upIndexBuffer_);
        glDeleteFramebuffers(1, &drawFramebuffer_);
        glDeleteFramebuffers(1, &readFramebuffer_);
        glDeleteFramebuffers(1, &blitFramebuffer_);
        glDeleteVertexArrays(1, &vao_);
    }
    DestroyContext(context_);
    context_ = nullptr;
    // Cleared only after the teardown. Children deleted by ReleaseBindings or DestroySwapChain
    // call OnChildDeleted, which would delete this record in the middle of Release if alive_ were
    // already false.
    alive_ = false;
    // Objects left alive keep this record until their own last release.
    if (objectCount == 0) delete this;
    return 0;
}

// The other half of Release: after the device is dead, the last leftover child to go takes the
// record with it. While the device is alive this does nothing, even when the count reaches zero.
void DeviceImpl::OnChildDeleted() {
    if (!alive_ && objectCount == 0) delete this;
}

// Drops the references the device holds on bound objects, so that afterwards the remaining counts
// show what others hold. Release and Reset both depend on this before they look at the object
// list.
void DeviceImpl::ReleaseBindings() {
    for (uint32_t s = 0; s < kSamplerCount; ++s) SetTexture(s, nullptr);
    for (uint32_t s = 0; s < kStreamCount; ++s) SetStreamSource(s, nullptr, 0, 0);
    SetIndices(nullptr);
    SetVertexShader(nullptr);
    SetPixelShader(nullptr);
    SetVertexDeclaration(nullptr);
    // The targets are cleared by hand because SetRenderTarget refuses a null surface at index 0.
    for (uint32_t i = 0; i < 4; ++i) {
        if (renderTargets_[i] != nullptr) renderTargets_[i]->Release();
        renderTargets_[i] = nullptr;
    }
    if (depthStencil_ != nullptr) depthStencil_->Release();
    depthStencil_ = nullptr;
}

// Reports each object still in the list and frees its GL names now, while the context exists. The
// objects themselves are not deleted: their holders may still release them later, and that finds
// the device through the record kept alive for them.
void DeviceImpl::CheckLeaks() {
    uint32_t count = 0;
    for (Tracked* o = objects; o != nullptr; o = o->next) {
        char line[160];
        snprintf(line, sizeof(line),
                 "gpu: leak: %s of %llu bytes still alive at device release (%u references)",
                 o->KindName(), static_cast<unsigned long long>(o->ByteSize()), o->refs);
        Message(line);
        if (!o->glReleased) {
            o->ReleaseGl();
            // Tells UntrackAndDelete that the names are gone, so they are not released twice.
            o->glReleased = true;
        }
        ++count;
    }
    if (count != 0) {
        char line[96];
        snprintf(line, sizeof(line), "gpu: %u objects alive at device release", count);
        Message(line);
    }
    g_lastLeakCount = count;
}

// Being lost is sticky: once the fault has been seen, lost_ stays set after the fault ends, until
// a Reset succeeds.
bool DeviceImpl::Lost() {
    if (TestFaults().deviceLost) lost_ = true;
    return lost_;
}

// Reports the stages of a loss. While the fault lasts the answer is kErrDeviceLost; when it has
// ended but no Reset has succeeded it is kErrDeviceNotReset; after a good Reset it is kOk. Present
// does not make this distinction and returns kErrDeviceLost in both of the first two stages.
Result DeviceImpl::TestCooperativeLevel() {
    if (TestFaults().deviceLost) {
        lost_ = true;
        return kErrDeviceLost;
    }
    return lost_ ? kErrDeviceNotReset : kOk;
}

// Checks first, then drops the bindings, counts what still blocks the reset, and only then
// replaces the swap chain. From ReleaseBindings onward a failure leaves the bindings empty and
// lost_ set, so the program has to reset successfully before it can present again. The two early
// returns change no bindings.
Result DeviceImpl::Reset(PresentParameters* parameters) {
    if (parameters == nullptr || !Current()) return kErrInvalidCall;
    if (TestFaults().deviceLost) return kErrDeviceLost;
    // The system refuses a reset while default-pool objects exist.
    ReleaseBindings();
    // ReleaseBindings has to run before this count, or a default-pool object held by nothing but a
    // device binding would block the reset.
    uint32_t defaultPool = 0;
    for (Tracked* o = objects; o != nullptr; o = o->next)
        if (o->pool == Pool::Default) ++defaultPool;
    // The swap chain's surfaces are default-pool surfaces too: beyond the
    // device's own reference, the program still holds them.
    for (SurfaceImpl* s : {backBuffer_, resolve_, autoDepth_})
        if (s != nullptr && s->refs > 1) ++defaultPool;
    if (defaultPool != 0) {
        char line[96];
        snprintf(line, sizeof(line), "gpu: reset refused: %u default-pool objects alive",
                 defaultPool);
        Message(line);
        lost_ = true;
        return kErrInvalidCall;
    }
    if (Failed(TestFaults().resetResult)) {
        lost_ = true;
        return TestFaults().resetResult;
    }
    DestroySwapChain();
    const Result r = CreateSwapChain(*parameters);
    if (Failed(r)) {
        lost_ = true;
        return r;
    }
    // A reset brings back the default states too, so the program must set its own states again
    // afterwards. This follows CreateSwapChain for the same reason as in Initialise.
    SetDefaultStates();
    lost_ = false;
    // As at creation, the caller sees what the swap chain settled on.
    *parameters = parameters_;
    return kOk;
}

Result DeviceImpl::GetDeviceCaps(DeviceCaps* caps) {
    return d3d_->GetDeviceCaps(adapter_, DeviceType::Hal, caps);
}

// A windowed swap chain shows the desktop's mode; a full-screen one runs the
// display in its own size, format and (when it asks for one) refresh rate.
Result DeviceImpl::GetDisplayMode(uint32_t swapChain, DisplayMode* mode) {
    if (swapChain != 0 || mode == nullptr) return kErrInvalidCall;
    const Result r = d3d_->GetAdapterDisplayMode(adapter_, mode);
    // The desktop's mode stands unless the chain is full-screen with a known size. The fields
    // below then replace it, with the refresh rate changed only if the program asked for one.
    if (Failed(r) || parameters_.windowed != 0 || parameters_.backBufferWidth == 0) return r;
    mode->width = parameters_.backBufferWidth;
    mode->height = parameters_.backBufferHeight;
    mode->format = parameters_.backBufferFormat;
    if (parameters_.fullScreenRefreshRateInHz != 0)
        mode->refreshRate = parameters_.fullScreenRefreshRateInHz;
    return r;
}

// Without a configured limit the budget is 2 GiB. Usage above the limit reports 0 instead of
// wrapping. With one byte in use, 2147483647 bytes are left and the mask rounds that down to
// 2146435072, which is 2047 whole megabytes.
uint32_t DeviceImpl::GetAvailableTextureMem() {
    const uint64_t limit =
        TestFaults().videoMemoryBytes != 0 ? TestFaults().videoMemoryBytes : (1ull << 31);
    const uint64_t left = videoMemoryUsed_ < limit ? limit - videoMemoryUsed_ : 0;
    return uint32_t(left & ~uint64_t(0xFFFFF));  // whole megabytes, as the system reports
}

// Admission check and bookkeeping in one: false means nothing was reserved, so the caller must not
// free those bytes later. With no configured limit it succeeds whatever the size, yet still counts
// the bytes for GetAvailableTextureMem.
bool DeviceImpl::ReserveVideoMemory(uint64_t bytes) {
    const uint32_t limit = TestFaults().videoMemoryBytes;
    if (limit != 0 && videoMemoryUsed_ + bytes > limit) return false;
    videoMemoryUsed_ += bytes;
    return true;
}

void DeviceImpl::FreeVideoMemory(uint64_t bytes) {
    // Clamped at zero, because an unsigned subtraction below zero would turn into a huge usage and
    // make later reservations fail under a limit.
    videoMemoryUsed_ = bytes <= videoMemoryUsed_ ? videoMemoryUsed_ - bytes : 0;
}

// ---------------------------------------------------------------------------
// Swap chain

Result DeviceImpl::CreateSwapChain(const PresentParameters& p) {
    // The requested parameters are copied first and then completed in the member. Reset hands this
    // completed copy back to its caller.
    parameters_ = p;
    // A windowed chain with either dimension zero takes both from the window. A full-screen chain
    // gets no such help, so the check below rejects its zero size, as it does for a window that
    // has no area.
    if (context_->windowed && (p.backBufferWidth == 0 || p.backBufferHeight == 0)) {
        int w = 0, h = 0;
        WindowSize(context_, &w, &h);
        parameters_.backBufferWidth = uint32_t(w);
        parameters_.backBufferHeight = uint32_t(h);
    }
    if (parameters_.backBufferWidth == 0 || parameters_.backBufferHeight == 0)
        return kErrInvalidCall;
    if (parameters_.backBufferFormat == Format::Unknown)
        parameters_.backBufferFormat = Format::X8R8G8B8;
    const uint32_t w = parameters_.backBufferWidth, h = parameters_.backBufferHeight;
    // The swap chain's surfaces are the device's own, from the moment each
    // is made: they are not counted as the program's objects in the leak
    // check or the reset rule, also when a later one fails and leaves them
    // to the next reset's DestroySwapChain.
    Surface* surface = nullptr;
    Result r = CreateRenderTarget(w, h, parameters_.backBufferFormat, parameters_.multiSampleType,
                                  0, true, &surface);
    if (Failed(r)) return r;
    backBuffer_ = static_cast<SurfaceImpl*>(surface);
    backBuffer_->pool = Pool::Managed;
    // The present shader reads through a plain sampler2D, which cannot sample a multisampled
    // surface. PresentPass therefore copies the back buffer into this single-sample twin first.
    if (parameters_.multiSampleType != MultisampleType::None) {
        r = CreateRenderTarget(w, h, parameters_.backBufferFormat, MultisampleType::None, 0, true,
                               &surface);
        if (Failed(r)) return r;
        resolve_ = static_cast<SurfaceImpl*>(surface);
        resolve_->pool = Pool::Managed;
    }
    if (parameters_.enableAutoDepthStencil) {
        r = CreateDepthStencilSurface(w, h, parameters_.autoDepthStencilFormat,
                                      parameters_.multiSampleType, 0, false, &surface);
        if (Failed(r)) return r;
        autoDepth_ = static_cast<SurfaceImpl*>(surface);
        autoDepth_->pool = Pool::Managed;
    }
    // This texture keeps a copy of the last presented picture, which is what GetFrontBufferData
    // reads. Its first row is the top of the picture.
    glGenTextures(1, &frontTexture_);
    glBindTexture(GL_TEXTURE_2D, frontTexture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(w), GLsizei(h), 0, GL_BGRA,
                 GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    // The texture has one level. Without this limit GL would treat the missing mipmaps as making
    // it incomplete for mipmapped sampling.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glGenFramebuffers(1, &frontFramebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, frontFramebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, frontTexture_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The new texture has no content yet, so GetFrontBufferData answers with zeros until the first
    // Present.
    frontDefined_ = false;
    samplers_[0].textureDirty = true;

    // Being bound as target takes a second reference besides the one in backBuffer_.
    // ReleaseBindings gives this one back, and that is why Reset can read a count above 1 as the
    // program still holding the surface.
    renderTargets_[0] = backBuffer_;
    backBuffer_->AddRef();
    depthStencil_ = autoDepth_;
    if (depthStencil_ != nullptr) depthStencil_->AddRef();
    framebufferDirty_ = true;
    viewport_ = {0, 0, w, h, 0.0f, 1.0f};
    scissor_ = {0, 0, int32_t(w), int32_t(h)};
    viewportDirty_ = true;
    // The depth group is included because the presence of a depth surface, not just the render
    // state, decides whether the test is enabled.
    dirtyStates_ |= kDirtyScissor | kDirtyDepth;
    ++layerStamp_;
    return kOk;
}

// Releases what CreateSwapChain made, including a half-built chain left by a failure. Each pointer
// and name is cleared after use, so a second call, for instance at the next reset or the final
// release, finds nothing to do.
void DeviceImpl::DestroySwapChain() {
    for (auto*& rt : renderTargets_) {
        if (rt != nullptr) rt->Release();
        rt = nullptr;
    }
    if (depthStencil_ != nullptr) depthStencil_->Release();
    depthStencil_ = nullptr;
    // Swap-chain surfaces may still be referenced by the program (it must
    // release them before a reset); only the device's own count goes here.
    for (SurfaceImpl** s : {&backBuffer_, &resolve_, &autoDepth_}) {
        if (*s != nullptr) (*s)->Release();
        *s = nullptr;
    }
    if (frontFramebuffer_ != 0) glDeleteFramebuffers(1, &frontFramebuffer_);
    if (frontTexture_ != 0) glDeleteTextures(1, &frontTexture_);
    frontFramebuffer_ = frontTexture_ = 0;
}

// Binds a texture for upload or setup on the last sampler unit, keeping the other units' bindings
// intact. The slot is marked so that ApplyTextures restores its real texture at the next draw. The
// scratch unit stays the active one on return.
void DeviceImpl::ScratchBind(GLenum target, GLuint name) {
    constexpr uint32_t kScratchUnit = kSamplerCount - 1;
    glActiveTexture(GL_TEXTURE0 + kScratchUnit);
    glBindTexture(target, name);
    samplers_[kScratchUnit].textureDirty = true;
}

void DeviceImpl::BindForRead(SurfaceImpl* surface) {
    BindSurfaceFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_, surface);
    // A depth surface leaves the framebuffer without a colour attachment, so there is no colour
    // buffer to select for reading.
    if (!surface->format->depth) glReadBuffer(GL_COLOR_ATTACHMENT0);
}

Result DeviceImpl::GetBackBuffer(uint32_t swapChain, uint32_t index, Surface** surface) {
    if (surface == nullptr || swapChain != 0 || index != 0 || backBuffer_ == nullptr)
        return kErrInvalidCall;
    // The caller receives its own reference and must release it; one that is still held makes a
    // later Reset fail.
    backBuffer_->AddRef();
    *surface = backBuffer_;
    return kOk;
}

void DeviceImpl::SetGammaRamp(uint32_t swapChain, uint32_t flags, const GammaRamp* ramp) {
    if (ramp == nullptr || swapChain != 0 || !Current()) return;
    gamma_ = *ramp;
    // The ramp becomes a texture of 256 by 3 texels, one row per channel in the order red, green,
    // blue. The present shader fetches with the channel value as x and the row number as y, so the
    // order has to match there.
    uint16_t rows[3][256];
    memcpy(rows[0], ramp->red, sizeof(rows[0]));
    memcpy(rows[1], ramp->green, sizeof(rows[1]));
    memcpy(rows[2], ramp->blue, sizeof(rows[2]));
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, gammaTexture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16, 256, 3, 0, GL_RED, GL_UNSIGNED_SHORT, rows);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glActiveTexture(GL_TEXTURE0);
    // The ramp now sits on unit 1 where a program texture may have been, so the next draw has to
    // bind that one again.
    samplers_[1].textureDirty = true;
}

void DeviceImpl::GetGammaRamp(uint32_t swapChain, GammaRamp* ramp) {
    if (ramp != nullptr) *ramp = gamma_;
}

// Draws the back buffer into a framebuffer through the gamma ramp. It sets GL state directly and
// bypasses the render state arrays, so it ends by marking everything it disturbed for the next
// draw. The destination sizes are in pixels; flip is set for a window.
void DeviceImpl::PresentPass(GLuint destFramebuffer, int width, int height, bool flip,
                             const Rect* sourceRect) {
    SurfaceImpl* image = backBuffer_;
    // The resolve runs before the destination is bound, because StretchRect binds its own draw
    // framebuffer and would otherwise redirect the pass.
    if (resolve_ != nullptr) {
        StretchRect(backBuffer_, nullptr, resolve_, nullptr, TextureFilter::None);
        image = resolve_;
    }
    Rect source = {0, 0, int32_t(image->width), int32_t(image->height)};
    if (sourceRect != nullptr) source = *sourceRect;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destFramebuffer);
    glViewport(0, 0, width, height);
    // Draws leave their last state in GL, so tests, blending, culling, wireframe fill and colour
    // masks are all neutralised here. A leftover scissor or mask would cut into the presented
    // picture.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glUseProgram(presentProgram_);
    // Recorded so that PrepareDraw sees a different program in use and calls glUseProgram for its
    // own.
    boundProgram_ = presentProgram_;
    // The source is passed as origin and size. The shader scales by size over destination, so a
    // 320-wide source on a 640-wide destination takes pixel 101.5 to column 50.
    glUniform4f(presentSource_, float(source.left), float(source.top),
                float(source.right - source.left), float(source.bottom - source.top));
    // The third component is the flip switch. In a destination 600 pixels high, the bottom row at
    // 0.5 becomes 599.5 and so reads source row 599 when the sizes are equal.
    glUniform3f(presentFlip_, float(width), float(height), flip ? 1.0f : 0.0f);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, image->texture);
    // Takes the slot's sampler object off the unit, so the program's filter and wrap settings play
    // no part in the pass. ApplyTextures binds it again, but only for a slot with textureDirty
    // set, which is why the flags below matter.
    glBindSampler(0, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, gammaTexture_);
    glBindSampler(1, 0);
    glActiveTexture(GL_TEXTURE0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Everything the pass touched is set again at the next draw.
    samplers_[0].textureDirty = samplers_[1].textureDirty = true;
    samplers_[0].dirty = samplers_[1].dirty = true;
    framebufferDirty_ = viewportDirty_ = programDirty_ = true;
    dirtyStates_ = ~0ull;
}

// Presents through one of two routes. With a window, the pass draws into the window's back buffer,
// which is copied for GetFrontBufferData and then swapped. Otherwise the pass draws straight into
// the front texture. A call inside a scene or on a lost device is refused before any drawing.
Result DeviceImpl::Present(const Rect* sourceRect, const Rect* destRect, WindowHandle window,
                           const void* dirtyRegion) {
    if (!Current()) return kErrInvalidCall;
    if (Lost()) return kErrDeviceLost;
    if (inScene_) return kErrInvalidCall;
    const int w = int(parameters_.backBufferWidth), h = int(parameters_.backBufferHeight);
    if (context_->windowed) {
        int ww = 0, wh = 0;
        WindowSize(context_, &ww, &wh);
        PresentPass(0, ww, wh, true, sourceRect);
        // Keep what the window shows, read from its back buffer before the
        // swap (the front buffer is not readable everywhere).
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadBuffer(GL_BACK);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, frontFramebuffer_);
        // The destination's vertical range runs from h down to 0, which turns GL's bottom-first
        // window rows into the top-first order of the front texture. It also scales when the
        // window's size differs from the back buffer's.
        glBlitFramebuffer(0, 0, ww, wh, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        SwapWindow(context_);
    } else {
        // No flip here: the front texture is already stored with its top row first, like the back
        // buffer.
        PresentPass(frontFramebuffer_, w, h, false, sourceRect);
        glFlush();
    }
    frontDefined_ = true;
    return kOk;
}

// Copies the last presented picture, gamma applied, into a memory surface. The surface must be
// A8R8G8B8 and exactly as large as the back buffer, because the pixels are read straight into its
// memory without scaling or conversion.
Result DeviceImpl::GetFrontBufferData(uint32_t swapChain, Surface* dest) {
    auto* d = static_cast<SurfaceImpl*>(dest);
    if (d == nullptr || swapChain != 0 || !Current() || d->storage != SurfaceStorage::Memory ||
        d->format->format != Format::A8R8G8B8 || d->width != parameters_.backBufferWidth ||
        d->height != parameters_.backBufferHeight)
        return kErrInvalidCall;
    // Nothing has been presented since the swap chain was made, so the caller gets zeros instead
    // of undefined texture content.
    if (!frontDefined_) {
        memset(d->memory.data(), 0, d->memory.size());
        return kOk;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, frontFramebuffer_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, GLsizei(d->width), GLsizei(d->height), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 d->memory.data());
    framebufferDirty_ = true;
    return kOk;
}

// ---------------------------------------------------------------------------
// States

void DeviceImpl::SetDefaultStates() {
    // Zeroes the states and then writes the defaults that are not zero, directly into the arrays
    // instead of through the setters. The setters skip equal values, while here all groups must be
    // applied anyway, as the real GL state may differ from the stored one.
    uint32_t* rs = renderStates_;
    memset(renderStates_, 0, sizeof(renderStates_));
    auto set = [rs](RenderState s, uint32_t v) { rs[uint32_t(s)] = v; };
    set(RenderState::ZEnable, autoDepth_ != nullptr ? 1 : 0);
    set(RenderState::FillMode, uint32_t(Fill::Solid));
    set(RenderState::ShadeMode, 2);
    set(RenderState::ZWriteEnable, 1);
    set(RenderState::LastPixel, 1);
    set(RenderState::SrcBlend, uint32_t(Blend::One));
    set(RenderState::DestBlend, uint32_t(Blend::Zero));
    set(RenderState::CullMode, uint32_t(Cull::Ccw));
    set(RenderState::ZFunc, uint32_t(Cmp::LessEqual));
    set(RenderState::AlphaFunc, uint32_t(Cmp::Always));
    set(RenderState::FogEnd, FloatBits(1.0f));
    set(RenderState::FogDensity, FloatBits(1.0f));
    set(RenderState::StencilFail, uint32_t(StencilOp::Keep));
    set(RenderState::StencilZFail, uint32_t(StencilOp::Keep));
    set(RenderState::StencilPass, uint32_t(StencilOp::Keep));
    set(RenderState::StencilFunc, uint32_t(Cmp::Always));
    set(RenderState::StencilMask, 0xFFFFFFFFu);
    set(RenderState::StencilWriteMask, 0xFFFFFFFFu);
    set(RenderState::TextureFactor, 0xFFFFFFFFu);
    set(RenderState::Clipping, 1);
    set(RenderState::Lighting, 1);
    set(RenderState::ColorVertex, 1);
    set(RenderState::PointSize, FloatBits(1.0f));
    set(RenderState::MultisampleAntialias, 1);
    set(RenderState::MultisampleMask, 0xFFFFFFFFu);
    set(RenderState::ColorWriteEnable, 0xF);
    set(RenderState::ColorWriteEnable1, 0xF);
    set(RenderState::ColorWriteEnable2, 0xF);
    set(RenderState::ColorWriteEnable3, 0xF);
    set(RenderState::BlendOp, uint32_t(BlendOp::Add));
    set(RenderState::CcwStencilFail, uint32_t(StencilOp::Keep));
    set(RenderState::CcwStencilZFail, uint32_t(StencilOp::Keep));
    set(RenderState::CcwStencilPass, uint32_t(StencilOp::Keep));
    set(RenderState::CcwStencilFunc, uint32_t(Cmp::Always));
    set(RenderState::BlendFactor, 0xFFFFFFFFu);
    set(RenderState::SrcBlendAlpha, uint32_t(Blend::One));
    set(RenderState::DestBlendAlpha, uint32_t(Blend::Zero));
    set(RenderState::BlendOpAlpha, uint32_t(BlendOp::Add));
    dirtyStates_ = ~0ull;

    for (uint32_t s = 0; s < kSamplerCount; ++s) {
        SamplerSlot& slot = samplers_[s];
        memset(slot.states, 0, sizeof(slot.states));
        slot.states[uint32_t(SamplerState::AddressU)] = uint32_t(TextureAddress::Wrap);
        slot.states[uint32_t(SamplerState::AddressV)] = uint32_t(TextureAddress::Wrap);
        slot.states[uint32_t(SamplerState::AddressW)] = uint32_t(TextureAddress::Wrap);
        slot.states[uint32_t(SamplerState::MagFilter)] = uint32_t(TextureFilter::Point);
        slot.states[uint32_t(SamplerState::MinFilter)] = uint32_t(TextureFilter::Point);
        slot.states[uint32_t(SamplerState::MaxAnisotropy)] = 1;
        slot.dirty = true;
        slot.textureDirty = true;
    }
    // Stage 0 modulates the texture with the current colour and takes its alpha from the texture,
    // while the later stages start disabled. Each stage reads the texture coordinate set with its
    // own number.
    for (uint32_t t = 0; t < kTextureStageCount; ++t) {
        uint32_t* st = stageStates_[t];
        memset(st, 0, sizeof(stageStates_[t]));
        st[uint32_t(TextureStageState::ColorOp)] =
            uint32_t(t == 0 ? TextureOp::Modulate : TextureOp::Disable);
        st[uint32_t(TextureStageState::ColorArg1)] = kTaTexture;
        st[uint32_t(TextureStageState::ColorArg2)] = kTaCurrent;
        st[uint32_t(TextureStageState::AlphaOp)] =
            uint32_t(t == 0 ? TextureOp::SelectArg1 : TextureOp::Disable);
        st[uint32_t(TextureStageState::AlphaArg1)] = kTaTexture;
        st[uint32_t(TextureStageState::AlphaArg2)] = kTaCurrent;
        st[uint32_t(TextureStageState::TexCoordIndex)] = t;
    }
    for (auto& m : transforms_) {
        memset(&m, 0, sizeof(m));
        // The diagonal of ones over the zeroed matrix makes each transform the identity.
        for (int k = 0; k < 4; ++k) m.m[k][k] = 1.0f;
    }
    memset(clipPlanes_, 0, sizeof(clipPlanes_));
    // The viewport and scissor cover the whole first target. With no target bound they keep their
    // old values.
    if (renderTargets_[0] != nullptr) {
        viewport_ = {0, 0, renderTargets_[0]->width, renderTargets_[0]->height, 0.0f, 1.0f};
        scissor_ = {0, 0, int32_t(renderTargets_[0]->width), int32_t(renderTargets_[0]->height)};
    }
    viewportDirty_ = true;
    programDirty_ = true;
    ++layerStamp_;
}

// Stores the value and marks the work it causes; GL is not called until the next draw. Setting the
// value a state already has returns early, so repeated calls do not mark anything.
Result DeviceImpl::SetRenderState(RenderState state, uint32_t value) {
    const uint32_t s = uint32_t(state);
    if (s >= kRenderStateCount) return kErrInvalidCall;
    if (renderStates_[s] == value) return kOk;
    renderStates_[s] = value;
    const uint64_t group = StateGroup(state);
    dirtyStates_ |= group;
    // These states are part of the pixel stage's key, so another program may be needed, not just
    // new uniforms.
    if (group & kDirtyFixed) programDirty_ = true;
    if (group & kDirtyLayer) ++layerStamp_;
    // Alpha testing selects a shader variant. alphaTested_ holds the choice made for the current
    // program, so a new program lookup is asked for only when that choice flips. Going from Less
    // to Greater with the test on just changes the uniform, which layerStamp_ already covers.
    if ((state == RenderState::AlphaTestEnable || state == RenderState::AlphaFunc) &&
        AlphaTested() != alphaTested_)
        programDirty_ = true;
    return kOk;
}

Result DeviceImpl::GetRenderState(RenderState state, uint32_t* value) {
    const uint32_t s = uint32_t(state);
    if (s >= kRenderStateCount || value == nullptr) return kErrInvalidCall;
    *value = renderStates_[s];
    return kOk;
}

Result DeviceImpl::SetSamplerState(uint32_t sampler, SamplerState state, uint32_t value) {
    const uint32_t s = uint32_t(state);
    if (sampler >= kSamplerCount || s >= kSamplerStateCount) return kErrInvalidCall;
    if (samplers_[sampler].states[s] != value) {
        samplers_[sampler].states[s] = value;
        samplers_[sampler].dirty = true;
    }
    return kOk;
}

Result DeviceImpl::GetSamplerState(uint32_t sampler, SamplerState state, uint32_t* value) {
    const uint32_t s = uint32_t(state);
    if (sampler >= kSamplerCount || s >= kSamplerStateCount || value == nullptr)
        return kErrInvalidCall;
    *value = samplers_[sampler].states[s];
    return kOk;
}

Result DeviceImpl::SetTextureStageState(uint32_t stage, TextureStageState state, uint32_t value) {
    const uint32_t s = uint32_t(state);
    if (stage >= kTextureStageCount || s >= kTextureStageStateCount) return kErrInvalidCall;
    if (stageStates_[stage][s] != value) {
        stageStates_[stage][s] = value;
        // Stage states feed the generated fixed-function stages. With both shaders set by the
        // program neither is generated, so a change can wait.
        if (vertexShader_ == nullptr || pixelShader_ == nullptr) programDirty_ = true;
    }
    return kOk;
}

Result DeviceImpl::SetTexture(uint32_t stage, BaseTexture* texture) {
    if (stage >= kSamplerCount) return kErrInvalidCall;
    SamplerSlot& slot = samplers_[stage];
    if (slot.texture == texture) return kOk;
    // The new texture is referenced before the old one is released, so the slot never owns a dead
    // object in between. The early return above keeps setting the same texture free of any count
    // changes.
    if (texture != nullptr) texture->AddRef();
    if (slot.texture != nullptr) slot.texture->Release();
    // Whether a fixed stage has a texture is part of its program.
    if ((slot.texture == nullptr) != (texture == nullptr) && stage < 2) programDirty_ = true;
    slot.texture = texture;
    slot.textureDirty = true;
    return kOk;
}

// Keeps one matrix each for world, view and projection, in that order, and rejects all other
// transforms. The product is formed in UploadConstants, once per program and stamp, so three calls
// in a row cost one multiplication.
Result DeviceImpl::SetTransform(TransformState state, const Matrix* matrix) {
    if (matrix == nullptr) return kErrInvalidCall;
    switch (state) {
        case TransformState::World:
            transforms_[0] = *matrix;
            break;
        case TransformState::View:
            transforms_[1] = *matrix;
            break;
        case TransformState::Projection:
            transforms_[2] = *matrix;
            break;
        default:
            return kErrInvalidCall;
    }
    ++layerStamp_;
    return kOk;
}

Result DeviceImpl::SetViewport(const Viewport* viewport) {
    if (viewport == nullptr) return kErrInvalidCall;
    viewport_ = *viewport;
    viewportDirty_ = true;
    // The half-pixel and fixed-function viewport uniforms are derived from the viewport, so
    // programs must upload them again, besides the glViewport call that viewportDirty_ asks for.
    ++layerStamp_;
    return kOk;
}

Result DeviceImpl::GetViewport(Viewport* viewport) {
    if (viewport == nullptr) return kErrInvalidCall;
    *viewport = viewport_;
    return kOk;
}

Result DeviceImpl::SetScissorRect(const Rect* rect) {
    if (rect == nullptr) return kErrInvalidCall;
    scissor_ = *rect;
    dirtyStates_ |= kDirtyScissor;
    return kOk;
}

Result DeviceImpl::SetClipPlane(uint32_t index, const float* plane) {
    if (index >= 6 || plane == nullptr) return kErrInvalidCall;
    memcpy(clipPlanes_[index], plane, sizeof(clipPlanes_[index]));
    // The equations reach GL as uniforms, so the stamp moves and no render state group is marked.
    ++layerStamp_;
    return kOk;
}

Result DeviceImpl::SetVertexDeclaration(VertexDeclaration* declaration) {
    auto* d = static_cast<VertexDeclarationImpl*>(declaration);
    if (d == declaration_) return kOk;
    if (d != nullptr) d->AddRef();
    // FVF declarations belong to the device and are not counted.
    if (declaration_ != nullptr && declaration_->device != nullptr) declaration_->Release();
    declaration_ = d;
    vertexInputDirty_ = true;
    // Without a vertex shader the vertex stage is generated from the declaration: its transformed
    // position, diffuse colour and texture coordinate sizes form the key. A program's own shader
    // does not depend on it.
    if (vertexShader_ == nullptr) programDirty_ = true;
    return kOk;
}

// Binds the device-owned declaration for a vertex format code. Since FvfDeclaration returns the
// same object for the same code, comparing pointers is enough to detect a repeated call. No
// reference is taken, in line with the release rule below.
Result DeviceImpl::SetFVF(uint32_t fvf) {
    VertexDeclarationImpl* d = FvfDeclaration(fvf);
    if (d == nullptr) return kErrInvalidCall;
    if (d == declaration_) return kOk;
    if (declaration_ != nullptr && declaration_->device != nullptr) declaration_->Release();
    declaration_ = d;
    vertexInputDirty_ = true;
    if (vertexShader_ == nullptr) programDirty_ = true;
    return kOk;
}

// Builds the declaration for a format code once and keeps it for the device's life. Elements are
// added in the fixed order of the vertex layout while offset runs along. Position, diffuse and one
// two-float coordinate set land at 0, 12 and 16, for a vertex of 24 bytes. An unsupported code
// gives null and is not stored.
VertexDeclarationImpl* DeviceImpl::FvfDeclaration(uint32_t fvf) {
    auto it = fvfDeclarations_.find(fvf);
    if (it != fvfDeclarations_.end()) return it->second;
    std::vector<VertexElement> e;
    uint16_t offset = 0;
    // Elements must be added in memory order, since each one starts where the previous one ended.
    auto add = [&](DeclType type, DeclUsage usage, uint8_t index, uint16_t bytes) {
        e.push_back({0, offset, type, 0, usage, index});
        offset = uint16_t(offset + bytes);
    };
    switch (fvf & kFvfPositionMask) {
        case kFvfXyz:
            add(DeclType::Float3, DeclUsage::Position, 0, 12);
            break;
        case kFvfXyzRhw:
            add(DeclType::Float4, DeclUsage::PositionT, 0, 16);
            break;
        case 0x4002:
            add(DeclType::Float4, DeclUsage::Position, 0, 16);
            break;
        default:
            return nullptr;  // blend-weight positions are not offered
    }
    if (fvf & kFvfNormal) add(DeclType::Float3, DeclUsage::Normal, 0, 12);
    if (fvf & kFvfPSize) add(DeclType::Float1, DeclUsage::PSize, 0, 4);
    if (fvf & kFvfDiffuse) add(DeclType::D3dColor, DeclUsage::Color, 0, 4);
    if (fvf & kFvfSpecular) add(DeclType::D3dColor, DeclUsage::Color, 1, 4);
    const uint32_t sets = (fvf & kFvfTexCountMask) >> kFvfTexCountShift;
    if (sets > 8) return nullptr;
    for (uint32_t t = 0; t < sets; ++t) {
        // Each set has two bits, starting at bit 16, that select its size. The codes are not in
        // size order: 0 means two floats, 1 three, 2 four and 3 one, which the tables below
        // reproduce.
        const uint32_t code = (fvf >> (16 + 2 * t)) & 3;
        static constexpr DeclType kTypes[4] = {DeclType::Float2, DeclType::Float3, DeclType::Float4,
                                               DeclType::Float1};
        static constexpr uint16_t kBytes[4] = {8, 12, 16, 4};
        add(kTypes[code], DeclUsage::TexCoord, uint8_t(t), kBytes[code]);
    }
    e.push_back(kDeclEnd);
    auto* d = new VertexDeclarationImpl;
    // The null device also tells SetVertexDeclaration and SetFVF not to release this object when
    // it is replaced.
    d->device = nullptr;  // the device's own
    d->elements = e;
    BuildAttributes(d);
    fvfDeclarations_[fvf] = d;
    return d;
}

Result DeviceImpl::SetStreamSource(uint32_t stream, VertexBuffer* buffer, uint32_t offset,
                                   uint32_t stride) {
    if (stream >= kStreamCount) return kErrInvalidCall;
    Stream& s = streams_[stream];
    auto* b = static_cast<VertexBufferImpl*>(buffer);
    if (s.buffer != b) {
        if (b != nullptr) b->AddRef();
        if (s.buffer != nullptr) s.buffer->Release();
        s.buffer = b;
    }
    if (s.offset != offset || s.stride != stride) vertexInputDirty_ = true;
    s.offset = offset;
    s.stride = stride;
    // A change of buffer alone also needs this: the GL attribute pointers remember the buffer
    // name, so ApplyVertexInput has to set them again even if offset and stride stayed the same.
    vertexInputDirty_ = true;
    return kOk;
}

// The GL element binding follows indices_ at once instead of at the next draw, and drawing relies
// on that. Code that binds another element buffer has to put the right one back, because a
// repeated SetIndices with the same buffer returns early.
Result DeviceImpl::SetIndices(IndexBuffer* buffer) {
    auto* b = static_cast<IndexBufferImpl*>(buffer);
    if (b == indices_) return kOk;
    if (b != nullptr) b->AddRef();
    if (indices_ != nullptr) indices_->Release();
    indices_ = b;
    if (Current()) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b != nullptr ? b->core.buffer : 0);
    return kOk;
}

Result DeviceImpl::SetVertexShader(VertexShader* shader) {
    auto* s = static_cast<VertexShaderImpl*>(shader);
    if (s == vertexShader_) return kOk;
    if (s != nullptr) s->AddRef();
    if (vertexShader_ != nullptr) vertexShader_->Release();
    vertexShader_ = s;
    programDirty_ = true;
    return kOk;
}

Result DeviceImpl::SetPixelShader(PixelShader* shader) {
    auto* s = static_cast<PixelShaderImpl*>(shader);
    if (s == pixelShader_) return kOk;
    if (s != nullptr) s->AddRef();
    if (pixelShader_ != nullptr) pixelShader_->Release();
    pixelShader_ = s;
    programDirty_ = true;
    return kOk;
}

Result DeviceImpl::SetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    // The start is checked first, so the subtraction cannot wrap. Testing start + count instead
    // would let start 0xFFFFFFFF with count 2 through, as the sum wraps to 1.
    if (data == nullptr || start > kVertexConstantCount || count > kVertexConstantCount - start)
        return kErrInvalidCall;
    memcpy(vsConstants_[start], data, size_t(count) * 16);
    // Each call gets a new stamp, and the registers it writes carry it. A program compares these
    // stamps with the one of its last upload, so several programs can be behind by different
    // amounts and each sends just what it missed.
    ++vsStamp_;
    for (uint32_t r = start; r < start + count; ++r) vsConstantStamps_[r] = vsStamp_;
    return kOk;
}

Result DeviceImpl::SetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    if (data == nullptr || start > kPixelConstantCount || count > kPixelConstantCount - start)
        return kErrInvalidCall;
    memcpy(psConstants_[start], data, size_t(count) * 16);
    ++psStamp_;
    for (uint32_t r = start; r < start + count; ++r) psConstantStamps_[r] = psStamp_;
    return kOk;
}

Result DeviceImpl::SetVertexShaderConstantI(uint32_t start, const int32_t* data, uint32_t count) {
    if (data == nullptr || start > kIntegerConstantCount || count > kIntegerConstantCount - start)
        return kErrInvalidCall;
    // Index 0 holds the vertex stage's registers and index 1 the pixel stage's, four integers or
    // 16 bytes to a register. Integers and booleans of both stages share intStamp_, so a change to
    // any of them makes a program send all of the blocks it uses.
    memcpy(integers_[0][start], data, size_t(count) * 16);
    ++intStamp_;
    return kOk;
}

Result DeviceImpl::SetPixelShaderConstantI(uint32_t start, const int32_t* data, uint32_t count) {
    if (data == nullptr || start > kIntegerConstantCount || count > kIntegerConstantCount - start)
        return kErrInvalidCall;
    memcpy(integers_[1][start], data, size_t(count) * 16);
    ++intStamp_;
    return kOk;
}

Result DeviceImpl::SetVertexShaderConstantB(uint32_t start, const int32_t* data, uint32_t count) {
    if (data == nullptr || start > kBoolConstantCount || count > kBoolConstantCount - start)
        return kErrInvalidCall;
    // A boolean register is a single 32-bit integer, so the size is 4 bytes per register here
    // instead of 16.
    memcpy(&bools_[0][start], data, size_t(count) * 4);
    ++intStamp_;
    return kOk;
}

Result DeviceImpl::SetPixelShaderConstantB(uint32_t start, const int32_t* data, uint32_t count) {
    if (data == nullptr || start > kBoolConstantCount || count > kBoolConstantCount - start)
        return kErrInvalidCall;
    memcpy(&bools_[1][start], data, size_t(count) * 4);
    ++intStamp_;
    return kOk;
}

// ---------------------------------------------------------------------------
// Render targets

Result DeviceImpl::SetRenderTarget(uint32_t index, Surface* surface) {
    auto* s = static_cast<SurfaceImpl*>(surface);
    // Target 0 must have a surface; the other three may be cleared with null.
    if (index >= 4 || (index == 0 && s == nullptr)) return kErrInvalidCall;
    if (s != nullptr && (s->usage & kUsageRenderTarget) == 0) return kErrInvalidCall;
    // There is no early return for an unchanged surface, so the order matters. If the device held
    // the last reference to it, releasing first could delete the surface that is about to be
    // bound.
    if (s != nullptr) s->AddRef();
    if (renderTargets_[index] != nullptr) renderTargets_[index]->Release();
    renderTargets_[index] = s;
    framebufferDirty_ = true;
    if (index == 0) {
        // The system resets the viewport and the scissor rectangle to the
        // whole new target.
        viewport_ = {0, 0, s->width, s->height, 0.0f, 1.0f};
        scissor_ = {0, 0, int32_t(s->width), int32_t(s->height)};
        viewportDirty_ = true;
        dirtyStates_ |= kDirtyScissor;
        ++layerStamp_;
    }
    return kOk;
}

// An empty slot writes null to the caller and returns kErrNotFound. On success the caller owns a
// reference, which counts against a later Reset.
Result DeviceImpl::GetRenderTarget(uint32_t index, Surface** surface) {
    if (index >= 4 || surface == nullptr) return kErrInvalidCall;
    *surface = renderTargets_[index];
    if (*surface == nullptr) return kErrNotFound;
    (*surface)->AddRef();
    return kOk;
}

// Null is allowed and detaches depth. Both test groups are marked because ApplyRenderStates turns
// the depth and stencil tests off when there is no suitable surface, and has to turn them on again
// when one returns.
Result DeviceImpl::SetDepthStencilSurface(Surface* surface) {
    auto* s = static_cast<SurfaceImpl*>(surface);
    if (s != nullptr && (s->usage & kUsageDepthStencil) == 0) return kErrInvalidCall;
    if (s != nullptr) s->AddRef();
    if (depthStencil_ != nullptr) depthStencil_->Release();
    depthStencil_ = s;
    framebufferDirty_ = true;
    dirtyStates_ |= kDirtyDepth | kDirtyStencil;
    return kOk;
}

Result DeviceImpl::GetDepthStencilSurface(Surface** surface) {
    if (surface == nullptr) return kErrInvalidCall;
    *surface = depthStencil_;
    if (depthStencil_ == nullptr) return kErrNotFound;
    depthStencil_->AddRef();
    return kOk;
}

// Attaches the bound targets to the draw framebuffer, if something has changed since the last
// time. Helpers that bind other framebuffers set framebufferDirty_, so this is also what brings
// the draw framebuffer back after a copy or a present.
void DeviceImpl::ApplyFramebuffer() {
    if (!framebufferDirty_) return;
    framebufferDirty_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer_);
    GLenum buffers[4];
    GLsizei count = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const GLenum attachment = GL_COLOR_ATTACHMENT0 + i;
        if (renderTargets_[i] != nullptr) {
            renderTargets_[i]->Attach(GL_FRAMEBUFFER, attachment);
            buffers[i] = attachment;
            // The count reaches up to the last bound target, and gaps are filled with GL_NONE.
            // With targets 0 and 2 bound, the list is attachment 0, none, attachment 2 and the
            // count is 3, so shader output 2 still reaches target 2.
            count = GLsizei(i + 1);
        } else {
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, 0);
            buffers[i] = GL_NONE;
        }
    }
    glDrawBuffers(count, buffers);
    // Both depth and stencil are detached first. A new surface that attaches depth alone would
    // otherwise leave the stencil of the previous one in place.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
    if (depthStencil_ != nullptr)
        depthStencil_->Attach(GL_FRAMEBUFFER, depthStencil_->DepthAttachment());
}

// Attaches a single surface to a helper framebuffer for reading, copying or filling. The
// attachment of the other kind is removed first, since a leftover from an earlier call could make
// the framebuffer incomplete.
void DeviceImpl::BindSurfaceFramebuffer(GLenum target, GLuint framebuffer, SurfaceImpl* surface) {
    glBindFramebuffer(target, framebuffer);
    if (surface->format->depth) {
        glFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 0);
        glFramebufferRenderbuffer(target, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
        surface->Attach(target, surface->DepthAttachment());
    } else {
        glFramebufferRenderbuffer(target, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
        surface->Attach(target, GL_COLOR_ATTACHMENT0);
    }
    // The helper may have replaced the draw binding, so the next draw or clear must bind its own
    // framebuffer again.
    framebufferDirty_ = true;
}

namespace {
bool GpuSurface(const SurfaceImpl* s) {
    return s != nullptr && s->storage != SurfaceStorage::Memory;
}
// Accepts only non-empty rectangles fully inside the surface. The signed tests come first: with
// left at least 0 and right above it, the cast of right to unsigned cannot turn a negative number
// into a large one.
bool ValidRect(const Rect& r, uint32_t width, uint32_t height) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
           uint32_t(r.right) <= width && uint32_t(r.bottom) <= height;
}
}  // namespace

// Copies between two GPU surfaces with a framebuffer blit, scaling if the rectangles differ in
// size. A null rectangle means the whole surface. All checks precede the first GL call, so a
// refused copy leaves GL and the dirty flags as they were.
Result DeviceImpl::StretchRect(Surface* source, const Rect* sourceRect, Surface* dest,
                               const Rect* destRect, TextureFilter filter) {
    auto* s = static_cast<SurfaceImpl*>(source);
    auto* d = static_cast<SurfaceImpl*>(dest);
    if (!GpuSurface(s) || !GpuSurface(d) || s == d || !Current()) return kErrInvalidCall;
    const Rect sr =
        sourceRect != nullptr ? *sourceRect : Rect{0, 0, int32_t(s->width), int32_t(s->height)};
    const Rect dr =
        destRect != nullptr ? *destRect : Rect{0, 0, int32_t(d->width), int32_t(d->height)};
    if (!ValidRect(sr, s->width, s->height) || !ValidRect(dr, d->width, d->height))
        return kErrInvalidCall;
    if (s->format->depth != d->format->depth) return kErrInvalidCall;
    GLbitfield mask = GL_COLOR_BUFFER_BIT;
    if (s->format->depth) {
        // Depth copies are whole-surface only and between surfaces of one
        // format, as the system allows.
        if (sourceRect != nullptr || destRect != nullptr || s->width != d->width ||
            s->height != d->height || s->format->internalFormat != d->format->internalFormat)
            return kErrInvalidCall;
        mask = GL_DEPTH_BUFFER_BIT |
               (s->format->stencil && d->format->stencil ? GLbitfield(GL_STENCIL_BUFFER_BIT) : 0);
    }
    // GL does not allow linear filtering in a blit of depth or stencil, so the request is lowered
    // to nearest for those.
    const GLenum glFilter =
        filter == TextureFilter::Linear && !s->format->depth ? GL_LINEAR : GL_NEAREST;
    const bool sameSize =
        sr.right - sr.left == dr.right - dr.left && sr.bottom - sr.top == dr.bottom - dr.top;
    SurfaceImpl* from = s;
    Rect fromRect = sr;
    Surface* temp = nullptr;
    // GL rejects a multisampled blit whose two regions differ in size, so resolving and scaling
    // need two steps. If the sizes agree, the single blit below resolves by itself.
    if (s->multisample != MultisampleType::None && !sameSize) {
        // A multisampled source resolves at its own size first.
        if (Failed(CreateRenderTarget(s->width, s->height, s->format->format, MultisampleType::None,
                                      0, false, &temp)))
            return kErrOutOfVideoMemory;
        BindSurfaceFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_, s);
        BindSurfaceFramebuffer(GL_DRAW_FRAMEBUFFER, blitFramebuffer_,
                               static_cast<SurfaceImpl*>(temp));
        glDisable(GL_SCISSOR_TEST);
        glBlitFramebuffer(sr.left, sr.top, sr.right, sr.bottom, sr.left, sr.top, sr.right,
                          sr.bottom, mask, GL_NEAREST);
        // The second step reads the same rectangle, because the resolve kept the source's
        // coordinates; that is why fromRect is not changed.
        from = static_cast<SurfaceImpl*>(temp);
    }
    BindSurfaceFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_, from);
    BindSurfaceFramebuffer(GL_DRAW_FRAMEBUFFER, blitFramebuffer_, d);
    // The scissor test clips blits as well, so a rectangle left over from drawing would cut the
    // copy short. The flags set at the end bring it back.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBlitFramebuffer(fromRect.left, fromRect.top, fromRect.right, fromRect.bottom, dr.left, dr.top,
                      dr.right, dr.bottom, mask, glFilter);
    if (temp != nullptr) temp->Release();
    d->defined = true;
    dirtyStates_ |= kDirtyScissor | kDirtyColorMask;
    return kOk;
}

Result DeviceImpl::ColorFill(Surface* surface, const Rect* rect, uint32_t argb) {
    auto* s = static_cast<SurfaceImpl*>(surface);
    if (!GpuSurface(s) || s->format->depth || !Current()) return kErrInvalidCall;
    const Rect r = rect != nullptr ? *rect : Rect{0, 0, int32_t(s->width), int32_t(s->height)};
    if (!ValidRect(r, s->width, s->height)) return kErrInvalidCall;
    BindSurfaceFramebuffer(GL_DRAW_FRAMEBUFFER, blitFramebuffer_, s);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    // glClearBufferfv has no rectangle of its own; the scissor confines the fill to r.
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    float rgba[4];
    ArgbToFloats(argb, rgba);
    // The colour is stored as the format reads it back: an A8 texel keeps
    // the alpha, an A8L8 texel its alpha in the second channel.
    float stored[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
    static constexpr GLint kChannels[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    // For each stored channel this looks for the first component that the format reads from it. If
    // the swizzle names red only in its fourth place, stored red receives rgba[3], the alpha. If
    // red appears in the first three places, the first match wins and it receives rgba[0]. A
    // channel no component reads keeps its plain value.
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k)
            if (s->format->swizzle[k] == kChannels[c]) {
                stored[c] = rgba[k];
                break;
            }
    glClearBufferfv(GL_COLOR, 0, stored);
    s->defined = true;
    dirtyStates_ |= kDirtyScissor | kDirtyColorMask;
    return kOk;
}

// Reads a target back into a memory surface. Size and format must match exactly, since the bytes
// are copied without conversion, and a multisampled target is refused: the program has to resolve
// it with StretchRect first.
Result DeviceImpl::GetRenderTargetData(Surface* renderTarget, Surface* dest) {
    auto* s = static_cast<SurfaceImpl*>(renderTarget);
    auto* d = static_cast<SurfaceImpl*>(dest);
    if (!GpuSurface(s) || d == nullptr || d->storage != SurfaceStorage::Memory ||
        s->width != d->width || s->height != d->height || s->format != d->format ||
        s->multisample != MultisampleType::None || !Current())
        return kErrInvalidCall;
    std::vector<uint8_t> pixels;
    if (!s->ReadPixels(&pixels)) return kErrInvalidCall;
    // Bounded by the smaller of the two buffers, so a difference in their sizes cannot run past
    // either end.
    memcpy(d->memory.data(), pixels.data(), std::min(pixels.size(), d->memory.size()));
    return kOk;
}

// ---------------------------------------------------------------------------
// Scenes and clears

Result DeviceImpl::BeginScene() {
    // Scenes do not nest. The flag's effect lies in Present, which refuses to run until EndScene
    // has cleared it.
    if (inScene_) return kErrInvalidCall;
    inScene_ = true;
    return kOk;
}

Result DeviceImpl::EndScene() {
    if (!inScene_) return kErrInvalidCall;
    inScene_ = false;
    return kOk;
}

// Clears the chosen buffers inside the viewport, the active scissor rectangle and the caller's
// rectangles, all intersected. Asking for depth or stencil without a surface that has it fails
// before anything is cleared, so a combined request is not carried out in part.
Result DeviceImpl::Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z,
                         uint32_t stencil) {
    if (!Current() || (count != 0 && rects == nullptr)) return kErrInvalidCall;
    if ((flags & (kClearZBuffer | kClearStencil)) != 0 && depthStencil_ == nullptr)
        return kErrInvalidCall;
    if ((flags & kClearStencil) != 0 && !depthStencil_->format->stencil) return kErrInvalidCall;
    // The clear may come before the first draw to a new target, so the pending attachments have to
    // be applied here.
    ApplyFramebuffer();
    // A clear covers the viewport (and the scissor rectangle while that test
    // is on), whatever the write masks say.
    Rect area = {int32_t(viewport_.x), int32_t(viewport_.y), int32_t(viewport_.x + viewport_.width),
                 int32_t(viewport_.y + viewport_.height)};
    if (renderStates_[uint32_t(RenderState::ScissorTestEnable)] != 0) {
        area.left = std::max(area.left, scissor_.left);
        area.top = std::max(area.top, scissor_.top);
        area.right = std::min(area.right, scissor_.right);
        area.bottom = std::min(area.bottom, scissor_.bottom);
    }
    glEnable(GL_SCISSOR_TEST);
    // glClearBuffer obeys the colour, depth and stencil write masks, so they are opened fully. The
    // stored render states are untouched, and the flags at the end make the next draw apply them
    // again.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFFFFFFFFu);
    float rgba[4];
    ArgbToFloats(argb, rgba);
    // No rectangles means one pass over the whole area. With a viewport from 0 to 640, a scissor
    // from 100 to 300 and a rectangle from 200 to 400, the columns cleared are 200 to 299.
    const uint32_t n = count == 0 ? 1 : count;
    for (uint32_t k = 0; k < n; ++k) {
        Rect r = area;
        if (count != 0) {
            r.left = std::max(r.left, rects[k].left);
            r.top = std::max(r.top, rects[k].top);
            r.right = std::min(r.right, rects[k].right);
            r.bottom = std::min(r.bottom, rects[k].bottom);
        }
        // An empty intersection is skipped, which also keeps a negative width or height away from
        // glScissor.
        if (r.right <= r.left || r.bottom <= r.top) continue;
        glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
        if (flags & kClearTarget)
            for (GLint i = 0; i < 4; ++i)
                if (renderTargets_[i] != nullptr) glClearBufferfv(GL_COLOR, i, rgba);
        const bool depth = (flags & kClearZBuffer) != 0;
        const bool stencilToo = (flags & kClearStencil) != 0;
        // Clearing both in one call lets GL treat a packed depth-stencil buffer as a whole,
        // instead of preserving one part while it writes the other.
        if (depth && stencilToo)
            glClearBufferfi(GL_DEPTH_STENCIL, 0, z, GLint(stencil));
        else if (depth)
            glClearBufferfv(GL_DEPTH, 0, &z);
        else if (stencilToo) {
            const GLint s = GLint(stencil);
            glClearBufferiv(GL_STENCIL, 0, &s);
        }
    }
    for (auto* rt : renderTargets_)
        if (rt != nullptr && (flags & kClearTarget)) rt->defined = true;
    dirtyStates_ |= kDirtyScissor | kDirtyColorMask | kDirtyDepth | kDirtyStencil;
    return kOk;
}

// ---------------------------------------------------------------------------
// Drawing

void DeviceImpl::ApplyRenderStates() {
    const uint32_t* rs = renderStates_;
    auto state = [rs](RenderState s) { return rs[uint32_t(s)]; };
    // The flags are taken and cleared up front; the groups below work from the copy, so each
    // marked group is applied once.
    const uint64_t dirty = dirtyStates_;
    dirtyStates_ = 0;
    if (dirty & kDirtyDepth) {
        // Without a depth surface the test stays off whatever ZEnable says. Binding a surface
        // later marks this group again, so the stored state then takes effect.
        const bool test = state(RenderState::ZEnable) != 0 && depthStencil_ != nullptr;
        if (test) {
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GlCompare(state(RenderState::ZFunc)));
        } else {
            glDisable(GL_DEPTH_TEST);
        }
        glDepthMask(state(RenderState::ZWriteEnable) != 0 ? GL_TRUE : GL_FALSE);
    }
    if (dirty & kDirtyBlend) {
        if (state(RenderState::AlphaBlendEnable) != 0) {
            glEnable(GL_BLEND);
            uint32_t src = state(RenderState::SrcBlend), dst = state(RenderState::DestBlend);
            // Source values 12 and 13 each stand for a pair of factors and override the
            // destination factor. The replacement comes before the alpha factors are chosen, so
            // without separate alpha blending those use the replaced pair too.
            if (src == 12) src = uint32_t(Blend::SrcAlpha), dst = uint32_t(Blend::InvSrcAlpha);
            if (src == 13) src = uint32_t(Blend::InvSrcAlpha), dst = uint32_t(Blend::SrcAlpha);
            // Without separate alpha blending, the alpha channel repeats the colour factors and
            // operation, and the stored alpha states are ignored.
            const bool separate = state(RenderState::SeparateAlphaBlendEnable) != 0;
            const uint32_t srcA = separate ? state(RenderState::SrcBlendAlpha) : src;
            const uint32_t dstA = separate ? state(RenderState::DestBlendAlpha) : dst;
            glBlendFuncSeparate(GlBlend(src), GlBlend(dst), GlBlend(srcA), GlBlend(dstA));
            const uint32_t op = state(RenderState::BlendOp);
            glBlendEquationSeparate(GlBlendOp(op),
                                    GlBlendOp(separate ? state(RenderState::BlendOpAlpha) : op));
            float f[4];
            ArgbToFloats(state(RenderState::BlendFactor), f);
            glBlendColor(f[0], f[1], f[2], f[3]);
        } else {
            glDisable(GL_BLEND);
        }
    }
    if (dirty & kDirtyStencil) {
        const bool on = state(RenderState::StencilEnable) != 0 && depthStencil_ != nullptr &&
                        depthStencil_->format->stencil;
        if (on) {
            glEnable(GL_STENCIL_TEST);
            const GLint ref = GLint(state(RenderState::StencilRef));
            const GLuint mask = state(RenderState::StencilMask);
            // Clockwise triangles are GL's front faces here.
            glStencilFuncSeparate(GL_FRONT, GlCompare(state(RenderState::StencilFunc)), ref, mask);
            glStencilOpSeparate(GL_FRONT, GlStencilOp(state(RenderState::StencilFail)),
                                GlStencilOp(state(RenderState::StencilZFail)),
                                GlStencilOp(state(RenderState::StencilPass)));
            // With two-sided mode off, the back faces get the same function and operations as the
            // front. The reference value and the masks are shared by both sides in either mode.
            const bool twoSided = state(RenderState::TwoSidedStencilMode) != 0;
            const RenderState f = twoSided ? RenderState::CcwStencilFunc : RenderState::StencilFunc;
            glStencilFuncSeparate(GL_BACK, GlCompare(state(f)), ref, mask);
            glStencilOpSeparate(GL_BACK,
                                GlStencilOp(state(twoSided ? RenderState::CcwStencilFail
                                                           : RenderState::StencilFail)),
                                GlStencilOp(state(twoSided ? RenderState::CcwStencilZFail
                                                           : RenderState::StencilZFail)),
                                GlStencilOp(state(twoSided ? RenderState::CcwStencilPass
                                                           : RenderState::StencilPass)));
            glStencilMask(state(RenderState::StencilWriteMask));
        } else {
            glDisable(GL_STENCIL_TEST);
        }
    }
    if (dirty & kDirtyRaster) {
        // Follows the same convention as the stencil setup, where clockwise triangles are GL's
        // front faces. Culling clockwise ones therefore means culling GL_FRONT, and any other
        // value turns culling off.
        switch (Cull(state(RenderState::CullMode))) {
            case Cull::Cw:
                glEnable(GL_CULL_FACE);
                glCullFace(GL_FRONT);
                break;
            case Cull::Ccw:
                glEnable(GL_CULL_FACE);
                glCullFace(GL_BACK);
                break;
            default:
                glDisable(GL_CULL_FACE);
                break;
        }
        const uint32_t fill = state(RenderState::FillMode);
        glPolygonMode(GL_FRONT_AND_BACK, fill == uint32_t(Fill::Point)       ? GL_POINT
                                         : fill == uint32_t(Fill::Wireframe) ? GL_LINE
                                                                             : GL_FILL);
        // Both states are floats stored as bits. A bias of 0.0001 becomes about 1677.7 offset
        // units, while the slope factor is passed on unscaled.
        const float bias = AsFloat(state(RenderState::DepthBias));
        const float slope = AsFloat(state(RenderState::SlopeScaleDepthBias));
        if (bias != 0.0f || slope != 0.0f) {
            glEnable(GL_POLYGON_OFFSET_FILL);
            glEnable(GL_POLYGON_OFFSET_LINE);
            // The bias is in depth units of the 0..1 range: 24-bit steps here.
            glPolygonOffset(slope, bias * 16777216.0f);
        } else {
            glDisable(GL_POLYGON_OFFSET_FILL);
            glDisable(GL_POLYGON_OFFSET_LINE);
        }
    }
    if (dirty & kDirtyColorMask) {
        static constexpr RenderState kMasks[4] = {
            RenderState::ColorWriteEnable, RenderState::ColorWriteEnable1,
            RenderState::ColorWriteEnable2, RenderState::ColorWriteEnable3};
        for (GLuint i = 0; i < 4; ++i) {
            const uint32_t m = state(kMasks[i]);
            // Each target has its own mask, so glColorMaski is needed; plain glColorMask, as used
            // by the clears and copies, would set all of them at once.
            glColorMaski(i, (m & kColorWriteRed) != 0, (m & kColorWriteGreen) != 0,
                         (m & kColorWriteBlue) != 0, (m & kColorWriteAlpha) != 0);
        }
    }
    if (dirty & kDirtyScissor) {
        if (state(RenderState::ScissorTestEnable) != 0) {
            glEnable(GL_SCISSOR_TEST);
            // A rectangle with right before left gives a width of 0, which clips everything. GL
            // would reject a negative size and keep the old rectangle.
            glScissor(scissor_.left, scissor_.top, std::max(0, scissor_.right - scissor_.left),
                      std::max(0, scissor_.bottom - scissor_.top));
        } else {
            glDisable(GL_SCISSOR_TEST);
        }
    }
    if (dirty & kDirtyClip) {
        const uint32_t planes = state(RenderState::ClipPlaneEnable);
        // Bit k of the state enables plane k, so a value of 5 turns on planes 0 and 2 and turns
        // the others off.
        for (GLenum k = 0; k < 6; ++k) {
            if (planes & (1u << k))
                glEnable(GL_CLIP_DISTANCE0 + k);
            else
                glDisable(GL_CLIP_DISTANCE0 + k);
        }
    }
}

// Brings each unit up to date, using two separate flags: textureDirty for what is bound to the
// unit and dirty for the parameters in the slot's sampler object. Units with neither flag cost no
// GL call, and the active unit changes only when a binding does.
void DeviceImpl::ApplyTextures() {
    for (uint32_t unit = 0; unit < kSamplerCount; ++unit) {
        SamplerSlot& slot = samplers_[unit];
        if (slot.textureDirty) {
            slot.textureDirty = false;
            GLuint name = 0;
            GLenum target = GL_TEXTURE_2D;
            glActiveTexture(GL_TEXTURE0 + unit);
            if (slot.texture != nullptr && TextureBinding(slot.texture, &name, &target)) {
                glBindTexture(target, name);
                // One kind per unit: a sampler of the other kind reads nothing.
                glBindTexture(target == GL_TEXTURE_2D ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, 0);
            } else {
                glBindTexture(GL_TEXTURE_2D, 0);
                glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
            }
            // Renewed along with the texture because PresentPass removes the sampler objects from
            // the units it uses.
            glBindSampler(unit, slot.sampler);
        }
        if (slot.dirty) {
            slot.dirty = false;
            const uint32_t* st = slot.states;
            const uint32_t minF = st[uint32_t(SamplerState::MinFilter)];
            const uint32_t magF = st[uint32_t(SamplerState::MagFilter)];
            const uint32_t mip = st[uint32_t(SamplerState::MipFilter)];
            // Filters from Linear upward, anisotropic included, count as linear, because GL
            // expresses anisotropy as a separate parameter set further down.
            const bool minLinear = minF >= uint32_t(TextureFilter::Linear);
            // GL folds the minification and mipmap filters into one value. Without a mip filter
            // the plain form stays and only the base level is read. Linear minification with a
            // Point mip filter becomes GL_LINEAR_MIPMAP_NEAREST.
            GLenum min = minLinear ? GL_LINEAR : GL_NEAREST;
            if (mip == uint32_t(TextureFilter::Point))
                min = minLinear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
            else if (mip >= uint32_t(TextureFilter::Linear))
                min = minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
            const GLuint s = slot.sampler;
            glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GLint(min));
            glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER,
                                magF >= uint32_t(TextureFilter::Linear) ? GL_LINEAR : GL_NEAREST);
            glSamplerParameteri(s, GL_TEXTURE_WRAP_S,
                                GLint(GlAddress(st[uint32_t(SamplerState::AddressU)])));
            glSamplerParameteri(s, GL_TEXTURE_WRAP_T,
                                GLint(GlAddress(st[uint32_t(SamplerState::AddressV)])));
            glSamplerParameteri(s, GL_TEXTURE_WRAP_R,
                                GLint(GlAddress(st[uint32_t(SamplerState::AddressW)])));
            float border[4];
            ArgbToFloats(st[uint32_t(SamplerState::BorderColor)], border);
            glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, border);
            glSamplerParameterf(s, GL_TEXTURE_LOD_BIAS,
                                AsFloat(st[uint32_t(SamplerState::MipMapLodBias)]));
            // MaxMipLevel names the most detailed level that may be used, which is the smallest
            // level number, so it sets GL's minimum LOD. A value of 2 keeps levels 0 and 1 from
            // being sampled.
            glSamplerParameterf(s, GL_TEXTURE_MIN_LOD,
                                float(st[uint32_t(SamplerState::MaxMipLevel)]));
            const bool aniso = minF == uint32_t(TextureFilter::Anisotropic) ||
                               magF == uint32_t(TextureFilter::Anisotropic);
            const GlLimits& limits = ProbeGlLimits();
            if (limits.maxAnisotropy > 1) {
                // Without an anisotropic filter the value is 1, which switches the effect off
                // again on a sampler that had it. A request is held between 1 and the driver's
                // limit: 16 on a limit of 8 gives 8, and 0 gives 1.
                const uint32_t wanted = aniso ? st[uint32_t(SamplerState::MaxAnisotropy)] : 1;
                glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY_EXT,
                                    float(std::min<uint32_t>(std::max<uint32_t>(wanted, 1),
                                                             uint32_t(limits.maxAnisotropy))));
            }
        }
    }
}

// Packs what the generated vertex stage depends on: bit 0 for a transformed position, bit 1 for a
// diffuse colour, then three bits per coordinate set. A transformed position with diffuse and a
// size of 2 in set 0 gives 1 + 2 + 8 = 11. Anything new the generator reads must join the key, or
// different stages would share one shader.
uint32_t DeviceImpl::FixedVertexKey() const {
    uint32_t key = 0;
    if (declaration_ == nullptr) return key;
    if (declaration_->positionT) key |= 1;
    if (declaration_->hasDiffuse) key |= 2;
    for (int t = 0; t < 8; ++t) key |= (declaration_->texCoordSizes[t] & 7) << (2 + 3 * t);
    return key;
}

// Packs the first two texture stages and the fog mode. Each stage takes 30 bits: operations of 4
// bits, arguments of 5, one bit for the coordinate set and one for whether a texture is bound.
// FixedPixelSource gets nothing but this key, so the key has to tell it everything.
uint64_t DeviceImpl::FixedPixelKey() const {
    // Squeezes an argument into five bits by moving its flag bits 4 and 5 down next to the three
    // selector bits. For example 0x12 becomes 2 | 8 = 10.
    auto pack = [](uint32_t arg) { return (arg & 7) | ((arg & 0x30) >> 1); };
    uint64_t key = 0;
    for (int stage = 0; stage < 2; ++stage) {
        const uint32_t* st = stageStates_[stage];
        uint64_t k = st[uint32_t(TextureStageState::ColorOp)] & 15;
        k |= uint64_t(pack(st[uint32_t(TextureStageState::ColorArg1)])) << 4;
        k |= uint64_t(pack(st[uint32_t(TextureStageState::ColorArg2)])) << 9;
        k |= uint64_t(st[uint32_t(TextureStageState::AlphaOp)] & 15) << 14;
        k |= uint64_t(pack(st[uint32_t(TextureStageState::AlphaArg1)])) << 18;
        k |= uint64_t(pack(st[uint32_t(TextureStageState::AlphaArg2)])) << 23;
        k |= uint64_t(st[uint32_t(TextureStageState::TexCoordIndex)] & 1) << 28;
        k |= uint64_t(samplers_[stage].texture != nullptr) << 29;
        key |= k << (30 * stage);
    }
    if (renderStates_[uint32_t(RenderState::FogEnable)] != 0) {
        // The table fog mode takes precedence, and the vertex mode is used only when that is 0.
        // With fog disabled the field stays 0, so changes to the modes do not create further
        // shaders.
        uint32_t mode = renderStates_[uint32_t(RenderState::FogTableMode)];
        if (mode == 0) mode = renderStates_[uint32_t(RenderState::FogVertexMode)];
        key |= uint64_t(mode & 3) << 60;
    }
    return key;
}

// Returns the generated shader for a key, compiling it at first use. The result is stored even
// when it is 0, so a stage that failed to compile is not tried again at each lookup. The id stored
// beside it is what CurrentProgram builds its pair from.
GLuint DeviceImpl::FixedStage(ShaderKind kind, uint64_t key) {
    const uint64_t cacheKey = key | (kind == ShaderKind::Pixel ? kPixelStageKey : 0);
    auto it = fixedStages_.find(cacheKey);
    if (it != fixedStages_.end()) return it->second;
    const std::string source =
        kind == ShaderKind::Vertex ? FixedVertexSource(uint32_t(key)) : FixedPixelSource(key);
    const GLuint shader =
        CompileStage(kind, source.c_str(), source.size(), (key & kAlphaTestedKey) != 0);
    fixedStages_[cacheKey] = shader;
    fixedStageIds_[cacheKey] = NextShaderId();
    return shader;
}

// Functions outside Never..GreaterEqual pass every pixel, as Always does.
bool DeviceImpl::AlphaTested() const {
    const uint32_t func = renderStates_[uint32_t(RenderState::AlphaFunc)];
    return renderStates_[uint32_t(RenderState::AlphaTestEnable)] != 0 &&
           func >= uint32_t(Cmp::Never) && func < uint32_t(Cmp::Always);
}

// Returns the shader or its alpha-tested variant, which is compiled from the kept source when
// first needed. alphaTestedFailed remembers a failure, so the compile is not repeated; the caller
// then gets 0 and the draw is refused.
GLuint DeviceImpl::PixelStage(ShaderObject* object, bool alphaTested, uint32_t* id) {
    if (!alphaTested) {
        *id = object->id;
        return object->shader;
    }
    if (object->alphaTested == 0 && !object->alphaTestedFailed) {
        object->alphaTested =
            CompileStage(ShaderKind::Pixel, object->source.data(), object->source.size(), true);
        object->alphaTestedFailed = object->alphaTested == 0;
        object->alphaTestedId = NextShaderId();
    }
    *id = object->alphaTestedId;
    return object->alphaTested;
}

// Finds or links the program for the current shaders and states. Each half is the program's own
// shader or a generated stage, and the pair of their ids selects the linked result. Null means
// that no usable program exists; the answer is kept until a state change sets programDirty_ again.
Program* DeviceImpl::CurrentProgram() {
    if (!programDirty_) return program_;
    programDirty_ = false;
    // Remembered for SetRenderState, which compares against it to see whether the variant has to
    // change.
    alphaTested_ = AlphaTested();
    GLuint vs = 0, ps = 0;
    uint64_t vsId = 0, psId = 0;
    if (vertexShader_ != nullptr) {
        vs = vertexShader_->object.shader;
        vsId = vertexShader_->object.id;
    } else {
        const uint64_t key = FixedVertexKey();
        vs = FixedStage(ShaderKind::Vertex, key);
        vsId = fixedStageIds_[key];
    }
    if (pixelShader_ != nullptr) {
        uint32_t id = 0;
        ps = PixelStage(&pixelShader_->object, alphaTested_, &id);
        psId = id;
    } else {
        const uint64_t key = FixedPixelKey() | (alphaTested_ ? kAlphaTestedKey : 0);
        ps = FixedStage(ShaderKind::Pixel, key);
        // The ids are stored under the full cache key, so the pixel flag that FixedStage adds
        // internally must be added here as well.
        psId = fixedStageIds_[key | kPixelStageKey];
    }
    program_ = nullptr;
    if (vs == 0 || ps == 0) return nullptr;
    // The vertex id fills the upper half: ids 5 and 9 give 5 * 2^32 + 9. Ids are used instead of
    // GL names because GL may give a deleted shader's name to a new one, which would then match a
    // stale program.
    const uint64_t pair = vsId << 32 | psId;
    auto it = programs_.find(pair);
    if (it == programs_.end()) {
        Program p;
        // A failed link is stored with program 0, so the same pair fails quickly from then on
        // instead of linking at each lookup.
        if (!LinkProgram(vs, ps, &p)) p.program = 0;
        it = programs_.emplace(pair, p).first;
        // PrepareDraw will skip glUseProgram for a program recorded here, so this relies on
        // LinkProgram leaving the new program in use.
        boundProgram_ = p.program;
    }
    if (it->second.program == 0) return nullptr;
    // Points into the map entry itself, because UploadConstants updates the stamps there.
    // ForgetShader must therefore clear program_ before it erases the entry.
    program_ = &it->second;
    return program_;
}

// Removes the linked programs that use a shader about to disappear, whichever half of the pair it
// is. The id is compared with both halves, as ids come from one counter for the two kinds.
void DeviceImpl::ForgetShader(uint32_t id) {
    for (auto it = programs_.begin(); it != programs_.end();) {
        if (uint32_t(it->first >> 32) == id || uint32_t(it->first) == id) {
            if (program_ == &it->second) program_ = nullptr;
            if (it->second.program != 0 && Current()) glDeleteProgram(it->second.program);
            // GL may reuse the deleted name for a later program. A stale value here would then
            // make PrepareDraw believe that the new program is already in use.
            if (boundProgram_ == it->second.program) boundProgram_ = 0;
            it = programs_.erase(it);
        } else {
            ++it;
        }
    }
    programDirty_ = true;
}

// Brings one program's uniforms up to date by comparing its stamps with the device's. Uniforms
// belong to the program, so each one has to catch up for itself when it is used again. The program
// must be in use, since the glUniform calls act on the current one. Locations below 0 mark
// uniforms the program does not have.
void DeviceImpl::UploadConstants(Program* p) {
    auto uploadRange = [](GLint location, GLint used, const uint64_t* stamps, uint64_t since,
                          const float(*values)[4]) {
        if (location < 0) return;
        // Sends one range from the first to the last changed register. If registers 3 and 7 are
        // newer, five registers from 3 to 7 go out; the unchanged ones between them carry their
        // current values, so resending does no harm. Registers at or beyond used are not sent.
        GLint lo = -1, hi = -1;
        for (GLint r = 0; r < used; ++r)
            if (stamps[r] > since) {
                if (lo < 0) lo = r;
                hi = r;
            }
        if (lo >= 0) glUniform4fv(location + lo, hi - lo + 1, values[lo]);
    };
    if (p->vsStamp != vsStamp_) {
        uploadRange(p->vsConstants, p->vsConstantCount, vsConstantStamps_, p->vsStamp,
                    vsConstants_);
        p->vsStamp = vsStamp_;
    }
    if (p->psStamp != psStamp_) {
        uploadRange(p->psConstants, p->psConstantCount, psConstantStamps_, p->psStamp,
                    psConstants_);
        p->psStamp = psStamp_;
    }
    if (p->intStamp != intStamp_) {
        if (p->vsIntegers >= 0) glUniform4iv(p->vsIntegers, 16, integers_[0][0]);
        if (p->psIntegers >= 0) glUniform4iv(p->psIntegers, 16, integers_[1][0]);
        if (p->vsBools >= 0) glUniform1iv(p->vsBools, 16, bools_[0]);
        if (p->psBools >= 0) glUniform1iv(p->psBools, 16, bools_[1]);
        p->intStamp = intStamp_;
    }
    if (p->layerStamp != layerStamp_) {
        p->layerStamp = layerStamp_;
        const uint32_t* rs = renderStates_;
        // These are the reciprocals of the viewport's size, so 640 by 480 gives 1/640 and 1/480. A
        // zero dimension is taken as 1 to avoid dividing by zero.
        if (p->halfPixel >= 0)
            glUniform4f(p->halfPixel, 1.0f / float(std::max(viewport_.width, 1u)),
                        1.0f / float(std::max(viewport_.height, 1u)), 0.0f, 0.0f);
        if (p->clipPlanes >= 0) glUniform4fv(p->clipPlanes, 6, clipPlanes_[0]);
        if (p->alphaTest >= 0)
            glUniform4f(p->alphaTest, float(rs[uint32_t(RenderState::AlphaFunc)]),
                        float(rs[uint32_t(RenderState::AlphaRef)] & 0xFF), 0.0f, 0.0f);
        if (p->ffMatrix >= 0) {
            Matrix wv, wvp;
            // World comes first, then view, then projection, which is the order for row vectors
            // multiplied from the left. The rows are passed untransposed and GL reads them as
            // columns, so matrix times column vector in the shader gives the same result.
            MultiplyMatrix(transforms_[0], transforms_[1], &wv);
            MultiplyMatrix(wv, transforms_[2], &wvp);
            glUniformMatrix4fv(p->ffMatrix, 1, GL_FALSE, &wvp.m[0][0]);
        }
        if (p->ffViewport >= 0)
            glUniform4f(p->ffViewport, float(viewport_.x), float(viewport_.y),
                        float(viewport_.width), float(viewport_.height));
        if (p->ffFactor >= 0) {
            float f[4];
            ArgbToFloats(rs[uint32_t(RenderState::TextureFactor)], f);
            glUniform4fv(p->ffFactor, 1, f);
        }
        if (p->ffFog >= 0)
            glUniform4f(p->ffFog, AsFloat(rs[uint32_t(RenderState::FogStart)]),
                        AsFloat(rs[uint32_t(RenderState::FogEnd)]),
                        AsFloat(rs[uint32_t(RenderState::FogDensity)]), 0.0f);
        if (p->ffFogColor >= 0) {
            float f[4];
            ArgbToFloats(rs[uint32_t(RenderState::FogColor)], f);
            glUniform4fv(p->ffFogColor, 1, f);
        }
    }
}

// Points the vertex attributes at the bound streams, or at the upload buffer for a draw from user
// memory. Attributes without a source are left out of the mask and get disabled, so the shader
// reads their constant value.
void DeviceImpl::ApplyVertexInput(const void* userVertices, uint32_t userStride) {
    if (!vertexInputDirty_ && userVertices == nullptr) return;
    vertexInputDirty_ = userVertices != nullptr;  // the next draw sets its streams again
    uint32_t enabled = 0;
    if (declaration_ != nullptr) {
        for (const VertexAttribute& a : declaration_->attributes) {
            GLuint buffer = 0;
            uintptr_t offset = a.offset;
            GLsizei stride = 0;
            if (userVertices != nullptr) {
                // User memory supplies stream 0 alone, so elements of other streams have no data
                // in such a draw.
                if (a.stream != 0) continue;
                buffer = upVertexBuffer_;
                stride = GLsizei(userStride);
            } else {
                const Stream& s = streams_[a.stream];
                if (s.buffer == nullptr) continue;
                buffer = s.buffer->core.buffer;
                offset += s.offset;
                stride = GLsizei(s.stride);
            }
            // The binding has to come first: glVertexAttribPointer records the buffer bound at
            // that moment, and its last argument is an offset into it.
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            glVertexAttribPointer(GLuint(a.location), a.size, a.type, a.normalized, stride,
                                  reinterpret_cast<const void*>(offset));
            enabled |= 1u << a.location;
        }
    }
    // Only attributes whose enable bit differs are touched. Going from mask 3 to mask 7 makes one
    // call, for location 2.
    const uint32_t changed = enabled ^ enabledAttributes_;
    for (GLuint l = 0; l < 16; ++l) {
        if ((changed & (1u << l)) == 0) continue;
        if (enabled & (1u << l))
            glEnableVertexAttribArray(l);
        else
            glDisableVertexAttribArray(l);
    }
    enabledAttributes_ = enabled;
}

// Applies all pending state before a draw, and false means the draw must not be issued. The
// program is chosen first and put in use before UploadConstants runs. User vertices are copied
// before ApplyVertexInput points at them. A missing declaration or program ends it early.
bool DeviceImpl::PrepareDraw(const void* userVertices, uint32_t userStride, uint32_t firstVertex,
                             uint32_t vertexCount) {
    if (!Current() || declaration_ == nullptr) return false;
    Program* p = CurrentProgram();
    if (p == nullptr) return false;
    if (boundProgram_ != p->program) {
        glUseProgram(p->program);
        boundProgram_ = p->program;
    }
    ApplyFramebuffer();
    if (viewportDirty_) {
        viewportDirty_ = false;
        glViewport(GLint(viewport_.x), GLint(viewport_.y), GLsizei(viewport_.width),
                   GLsizei(viewport_.height));
        glDepthRange(viewport_.minZ, viewport_.maxZ);
    }
    if (dirtyStates_ != 0) ApplyRenderStates();
    ApplyTextures();
    UploadConstants(p);
    if (userVertices != nullptr) {
        // Counts from the start of the user's memory, so the vertices before firstVertex are
        // copied too and indices stay valid without an offset.
        const size_t bytes = size_t(firstVertex + vertexCount) * userStride;
        glBindBuffer(GL_ARRAY_BUFFER, upVertexBuffer_);
        if (bytes > upVertexCapacity_) {
            // Grows at least twofold, so a series of slowly rising sizes does not change the
            // capacity each time: from 1000 bytes, a need of 1500 gives 2000.
            upVertexCapacity_ = std::max(bytes, upVertexCapacity_ * 2);
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(upVertexCapacity_), nullptr, GL_STREAM_DRAW);
        } else {
            // Specifying the store anew with null gives the driver the chance to hand out fresh
            // memory, so it need not wait for earlier draws that still read the old content.
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(upVertexCapacity_), nullptr, GL_STREAM_DRAW);
        }
        glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(bytes), userVertices);
    }
    ApplyVertexInput(userVertices, userStride);
    for (auto* rt : renderTargets_)
        if (rt != nullptr) rt->defined = true;
    return true;
}

Result DeviceImpl::DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                                 uint32_t primitiveCount) {
    GLsizei count = 0;
    const GLenum mode = GlPrimitive(type, primitiveCount, &count);
    // A count of 0 covers an unknown primitive type as well as an empty list, and is refused
    // before any state is applied.
    if (count == 0) return kErrInvalidCall;
    if (!PrepareDraw(nullptr, 0, 0, 0)) return kErrInvalidCall;
    glDrawArrays(mode, GLint(startVertex), count);
    return kOk;
}

Result DeviceImpl::DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertex, uint32_t minIndex,
                                        uint32_t vertexCount, uint32_t startIndex,
                                        uint32_t primitiveCount) {
    GLsizei count = 0;
    const GLenum mode = GlPrimitive(type, primitiveCount, &count);
    if (count == 0 || indices_ == nullptr) return kErrInvalidCall;
    if (!PrepareDraw(nullptr, 0, 0, 0)) return kErrInvalidCall;
    const bool wide = indices_->format == Format::Index32;
    // GL expects a byte offset into the bound element buffer, not an index number. Starting at
    // index 6 with 16-bit indices gives 12.
    const uintptr_t offset = uintptr_t(startIndex) * (wide ? 4 : 2);
    // The base is added to each index after it is fetched, so it may be negative as long as the
    // sums are valid vertices.
    glDrawElementsBaseVertex(mode, count, wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                             reinterpret_cast<const void*>(offset), baseVertex);
    return kOk;
}

Result DeviceImpl::DrawPrimitiveUP(PrimitiveType type, uint32_t primitiveCount,
                                   const void* vertices, uint32_t stride) {
    GLsizei count = 0;
    const GLenum mode = GlPrimitive(type, primitiveCount, &count);
    if (count == 0 || vertices == nullptr || stride == 0) return kErrInvalidCall;
    // The system drops stream 0 after a draw from user memory.
    SetStreamSource(0, nullptr, 0, 0);
    // This must follow the release of stream 0. The vertices reach the upload buffer during this
    // call, so the user's memory is not needed once it returns.
    if (!PrepareDraw(vertices, stride, 0, uint32_t(count))) return kErrInvalidCall;
    glDrawArrays(mode, 0, count);
    return kOk;
}

Result DeviceImpl::DrawIndexedPrimitiveUP(PrimitiveType type, uint32_t minIndex,
                                          uint32_t vertexCount, uint32_t primitiveCount,
                                          const void* indices, Format indexFormat,
                                          const void* vertices, uint32_t stride) {
    GLsizei count = 0;
    const GLenum mode = GlPrimitive(type, primitiveCount, &count);
    if (count == 0 || vertices == nullptr || indices == nullptr || stride == 0)
        return kErrInvalidCall;
    SetStreamSource(0, nullptr, 0, 0);
    // Index data comes from user memory too, so the program's index buffer is dropped like stream
    // 0 and must be set again before the next DrawIndexedPrimitive.
    SetIndices(nullptr);
    // Indices count from the start of the user's vertices, so everything up to minIndex +
    // vertexCount is uploaded. With minIndex 10 and 4 vertices that makes 14.
    if (!PrepareDraw(vertices, stride, 0, minIndex + vertexCount)) return kErrInvalidCall;
    const bool wide = indexFormat == Format::Index32;
    const size_t bytes = size_t(count) * (wide ? 4 : 2);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, upIndexBuffer_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(bytes), indices, GL_STREAM_DRAW);
    glDrawElements(mode, count, wide ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT, nullptr);
    // Leaves the element binding in agreement with indices_, which is null now. A later
    // SetIndices(nullptr) returns early and would not clear it.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    return kOk;
}

}  // namespace platform::gpu
