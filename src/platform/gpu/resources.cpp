// Textures, surfaces, buffers, declarations, shaders and queries, and the
// device's creation calls for them.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/gpu/gpu_internal.h"
#include "platform/kernel/kernel.h"

namespace platform::gpu {

namespace {

// A cube face can be named for uploads and reads but not for binding, so every face target maps to
// the cube map as a whole.
GLenum BindTarget(GLenum imageTarget) {
    return imageTarget == GL_TEXTURE_2D ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP;
}

// Counts the levels down to 1 by 1, driven by the longer side: 256 by 64 gives 9, for 256, 128,
// 64, 32, 16, 8, 4, 2 and 1.
uint32_t FullChain(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    for (uint32_t s = std::max(width, height); s > 1; s >>= 1) ++levels;
    return levels;
}

// Apart from the two cases named here, the enum's value is itself the sample count. NonMaskable is
// treated as not multisampled.
uint32_t Samples(MultisampleType m) {
    return m == MultisampleType::None || m == MultisampleType::NonMaskable ? 1 : uint32_t(m);
}

// Allocates every level of a texture (or of each cube face).
void AllocateLevels(GLenum bindTarget, const FormatInfo& f, uint32_t width, uint32_t height,
                    uint32_t levels) {
    // The texture must already be bound to bindTarget. No pixel data is passed, so the contents
    // are undefined until something writes them.
    const int faces = bindTarget == GL_TEXTURE_CUBE_MAP ? 6 : 1;
    for (int face = 0; face < faces; ++face) {
        const GLenum target = faces == 6 ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
        for (uint32_t l = 0; l < levels; ++l) {
            const uint32_t w = LevelSize(width, l), h = LevelSize(height, l);
            if (f.compressed)
                glCompressedTexImage2D(target, GLint(l), f.internalFormat, GLsizei(w), GLsizei(h),
                                       0, GLsizei(LevelBytes(f, w, h)), nullptr);
            else
                glTexImage2D(target, GLint(l), GLint(f.internalFormat), GLsizei(w), GLsizei(h), 0,
                             f.glFormat, f.glType, nullptr);
        }
    }
    // GL treats a mipmapped texture as incomplete when levels up to its maximum are missing.
    // Setting the maximum to the last allocated level keeps a shortened chain usable.
    glTexParameteri(bindTarget, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(bindTarget, GL_TEXTURE_MAX_LEVEL, GLint(levels - 1));
    glTexParameteriv(bindTarget, GL_TEXTURE_SWIZZLE_RGBA, f.swizzle);
}

// Adds up one face's levels in 64 bits, since a whole chain can exceed what a single level's
// 32-bit size may hold.
uint64_t ChainBytes(const FormatInfo& f, uint32_t width, uint32_t height, uint32_t levels) {
    uint64_t bytes = 0;
    for (uint32_t l = 0; l < levels; ++l)
        bytes += LevelBytes(f, LevelSize(width, l), LevelSize(height, l));
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Surfaces

uint32_t SurfaceImpl::AddRef() {
    // A level surface has no count of its own: references to it are references to its texture.
    // Holding one level therefore keeps the whole texture alive, and the texture's destructor
    // deletes the surface.
    return owner != nullptr ? owner->AddRef() : Object::AddRef();
}

uint32_t SurfaceImpl::Release() {
    return owner != nullptr ? owner->Release() : Object::Release();
}

// The same figure is reserved at creation and given back in ReleaseGl, so format, size and
// multisample must be set before the first call and not change afterwards.
uint64_t SurfaceImpl::ByteSize() const {
    return uint64_t(LevelBytes(*format, width, height)) * Samples(multisample);
}

Result SurfaceImpl::GetDesc(SurfaceDesc* desc) {
    if (desc == nullptr) return kErrInvalidCall;
    desc->format = format->format;
    desc->type = ResourceType::Surface;
    desc->usage = usage;
    // Targets and depth surfaces of their own are default-pool surfaces,
    // also the swap chain's, which the device keeps out of its pool counts.
    desc->pool = owner == nullptr && (usage & (kUsageRenderTarget | kUsageDepthStencil)) != 0
                     ? Pool::Default
                     : pool;
    desc->multiSampleType = multisample;
    desc->multiSampleQuality = 0;
    desc->width = width;
    desc->height = height;
    return kOk;
}

// Works on whatever framebuffer is bound to framebufferTarget at the time; the caller does the
// binding.
void SurfaceImpl::Attach(GLenum framebufferTarget, GLenum attachment) const {
    if (storage == SurfaceStorage::Renderbuffer)
        glFramebufferRenderbuffer(framebufferTarget, attachment, GL_RENDERBUFFER, renderbuffer);
    else
        glFramebufferTexture2D(framebufferTarget, attachment, target, texture, GLint(level));
}

// A format that also holds stencil has to be attached to both points at once, or stencil tests
// would have no buffer to work on.
GLenum SurfaceImpl::DepthAttachment() const {
    return format->stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
}

// Copies the whole surface into out, which is resized first, even on the paths that then fail.
// Memory surfaces need no GL context; the others return false without one.
bool SurfaceImpl::ReadPixels(std::vector<uint8_t>* out) {
    const uint32_t bytes = LevelBytes(*format, width, height);
    out->resize(bytes);
    if (storage == SurfaceStorage::Memory) {
        memcpy(out->data(), memory.data(), bytes);
        return true;
    }
    // Neither glGetTexImage nor a plain glReadPixels can fetch multisampled contents, so those
    // surfaces are refused.
    if (multisample != MultisampleType::None || !device->Current()) return false;
    if (storage == SurfaceStorage::TextureLevel) {
        device->ScratchBind(BindTarget(target), texture);
        if (format->compressed)
            glGetCompressedTexImage(target, GLint(level), out->data());
        else
            glGetTexImage(target, GLint(level), format->glFormat, format->glType, out->data());
        return true;
    }
    // What is left are single-sampled renderbuffers. They have no texture to fetch from and must
    // be read through a framebuffer.
    device->BindForRead(this);
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), format->glFormat, format->glType,
                 out->data());
    return true;
}

// Replaces the entire surface, so data must hold all of its bytes. Renderbuffers cannot be
// uploaded to and are skipped without an error, as is everything when there is no current context.
void SurfaceImpl::WritePixels(const uint8_t* data) {
    if (storage == SurfaceStorage::Memory) {
        memcpy(memory.data(), data, memory.size());
        return;
    }
    if (storage != SurfaceStorage::TextureLevel || !device->Current()) return;
    device->ScratchBind(BindTarget(target), texture);
    if (format->compressed)
        glCompressedTexSubImage2D(target, GLint(level), 0, 0, GLsizei(width), GLsizei(height),
                                  format->internalFormat,
                                  GLsizei(LevelBytes(*format, width, height)), data);
    else
        glTexSubImage2D(target, GLint(level), 0, 0, GLsizei(width), GLsizei(height),
                        format->glFormat, format->glType, data);
    // From now on the texture has contents worth keeping, and LockRect reads them back instead of
    // starting from zeros.
    defined = true;
}

// Hands out a pointer to system memory: the surface's own for memory surfaces, otherwise a staging
// copy of the whole level that UnlockRect uploads. Only one lock may be open per surface. The
// parameter hides the member of the same name, which is why the flag is written as this->locked.
Result SurfaceImpl::LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) {
    if (locked == nullptr || this->locked) return kErrInvalidCall;
    const uint32_t pitch = RowPitch(*format, width);
    uint32_t x = 0, y = 0;
    if (rect != nullptr) {
        if (rect->left < 0 || rect->top < 0 || rect->right > int32_t(width) ||
            rect->bottom > int32_t(height) || rect->left >= rect->right ||
            rect->top >= rect->bottom)
            return kErrInvalidCall;
        // Block formats lock whole blocks.
        if (format->compressed && ((rect->left | rect->top) & 3) != 0) return kErrInvalidCall;
        x = uint32_t(rect->left);
        y = uint32_t(rect->top);
    }
    // For block formats format->bytes is the size of a 4 by 4 block, and pitch covers a row of
    // blocks. With 8-byte blocks and a pitch of 128, a lock at (8, 4) starts at 1 * 128 + 2 * 8 =
    // 144.
    const uint32_t byteOffset = format->compressed ? (y / 4) * pitch + (x / 4) * format->bytes
                                                   : y * pitch + x * format->bytes;
    if (storage == SurfaceStorage::Memory) {
        locked->pitch = int32_t(pitch);
        locked->bits = memory.data() + byteOffset;
        this->locked = true;
        lockFlags = flags;
        return kOk;
    }
    // What the system cannot lock: multisampled and depth surfaces, targets
    // made unlockable, and default-pool textures that are not dynamic.
    if (storage == SurfaceStorage::Renderbuffer || !lockable) return kErrInvalidCall;
    if (owner != nullptr && pool == Pool::Default && (usage & kUsageDynamic) == 0)
        return kErrInvalidCall;
    const uint32_t bytes = LevelBytes(*format, width, height);
    // Unlocking uploads the whole level, so the old contents are fetched even for a small
    // rectangle; otherwise the pixels around it would be lost. Discarding, or a level never
    // written, skips this slow read and starts from zeros. If the read fails, the surface stays
    // unlocked.
    if ((flags & kLockDiscard) == 0 && defined) {
        if (!ReadPixels(&staging)) return kErrInvalidCall;
    } else {
        staging.assign(bytes, 0);
    }
    locked->pitch = int32_t(pitch);
    locked->bits = staging.data() + byteOffset;
    this->locked = true;
    lockFlags = flags;
    return kOk;
}

Result SurfaceImpl::UnlockRect() {
    if (!locked) return kErrInvalidCall;
    locked = false;
    if (storage == SurfaceStorage::Memory) return kOk;
    if ((lockFlags & kLockReadOnly) == 0) WritePixels(staging.data());
    // Swapping with an empty vector really gives the memory back, whereas clear() would keep the
    // capacity for each surface ever locked.
    std::vector<uint8_t>().swap(staging);
    return kOk;
}

void SurfaceImpl::ReleaseGl() {
    if (owner != nullptr) return;  // the texture frees its own storage
    if (texture != 0) glDeleteTextures(1, &texture);
    if (renderbuffer != 0) glDeleteRenderbuffers(1, &renderbuffer);
    texture = renderbuffer = 0;
    // Mirrors the reservation made at creation. The usage test also covers targets and depth
    // surfaces whose pool field is not Default.
    if (pool == Pool::Default || (usage & (kUsageRenderTarget | kUsageDepthStencil)) != 0)
        device->FreeVideoMemory(ByteSize());
}

// ---------------------------------------------------------------------------
// Textures

TextureImpl::~TextureImpl() {
    // The surfaces are deleted directly because their Release would forward to this very texture.
    for (SurfaceImpl* s : surfaces) delete s;
}

Result TextureImpl::GetLevelDesc(uint32_t level, SurfaceDesc* desc) {
    if (level >= levels) return kErrInvalidCall;
    const Result r = surfaces[level]->GetDesc(desc);
    // The surface describes itself as a surface; as a texture level it has to carry the texture's
    // type.
    if (Succeeded(r)) desc->type = ResourceType::Texture;
    return r;
}

Result TextureImpl::GetSurfaceLevel(uint32_t level, Surface** surface) {
    if (level >= levels || surface == nullptr) return kErrInvalidCall;
    // The reference is taken on the texture, and the caller's later Release on the surface comes
    // back to the same count.
    AddRef();
    *surface = surfaces[level];
    return kOk;
}

Result TextureImpl::LockRect(uint32_t level, LockedRect* locked, const Rect* rect, uint32_t flags) {
    if (level >= levels) return kErrInvalidCall;
    // Each level keeps its own lock state and staging copy, so different levels can be locked at
    // the same time.
    return surfaces[level]->LockRect(locked, rect, flags);
}

Result TextureImpl::UnlockRect(uint32_t level) {
    if (level >= levels) return kErrInvalidCall;
    return surfaces[level]->UnlockRect();
}

void TextureImpl::ReleaseGl() {
    glDeleteTextures(1, &texture);
    texture = 0;
    if (pool == Pool::Default) device->FreeVideoMemory(bytes);
}

CubeTextureImpl::~CubeTextureImpl() {
    for (SurfaceImpl* s : surfaces) delete s;
}

Result CubeTextureImpl::GetLevelDesc(uint32_t level, SurfaceDesc* desc) {
    if (level >= levels) return kErrInvalidCall;
    // Face 0 answers for all six, since every face has the same sizes and format.
    const Result r = surfaces[level]->GetDesc(desc);
    if (Succeeded(r)) desc->type = ResourceType::CubeTexture;
    return r;
}

Result CubeTextureImpl::GetCubeMapSurface(CubeFace face, uint32_t level, Surface** surface) {
    // Surfaces are stored face by face, each with its full run of levels. With 9 levels, face 2 at
    // level 3 is entry 2 * 9 + 3 = 21. The unsigned cast also catches negative face values.
    if (uint32_t(face) >= 6 || level >= levels || surface == nullptr) return kErrInvalidCall;
    AddRef();
    *surface = surfaces[uint32_t(face) * levels + level];
    return kOk;
}

Result CubeTextureImpl::LockRect(CubeFace face, uint32_t level, LockedRect* locked,
                                 const Rect* rect, uint32_t flags) {
    if (uint32_t(face) >= 6 || level >= levels) return kErrInvalidCall;
    return surfaces[uint32_t(face) * levels + level]->LockRect(locked, rect, flags);
}

Result CubeTextureImpl::UnlockRect(CubeFace face, uint32_t level) {
    if (uint32_t(face) >= 6 || level >= levels) return kErrInvalidCall;
    return surfaces[uint32_t(face) * levels + level]->UnlockRect();
}

void CubeTextureImpl::ReleaseGl() {
    glDeleteTextures(1, &texture);
    texture = 0;
    if (pool == Pool::Default) device->FreeVideoMemory(bytes);
}

// Finds the GL name and bind target for a texture of either kind. It returns false and leaves the
// outputs untouched once the GL objects are released, so callers must check the result before
// binding.
bool TextureBinding(BaseTexture* texture, GLuint* name, GLenum* target) {
    if (texture->GetType() == ResourceType::CubeTexture) {
        auto* t = static_cast<CubeTextureImpl*>(texture);
        if (t->glReleased) return false;
        *name = t->texture;
        *target = GL_TEXTURE_CUBE_MAP;
    } else {
        auto* t = static_cast<TextureImpl*>(texture);
        if (t->glReleased) return false;
        *name = t->texture;
        *target = GL_TEXTURE_2D;
    }
    return true;
}

namespace {

// Checks shared by the texture creators.
Result CheckTextureRequest(const FormatInfo* f, uint32_t usage, Pool pool) {
    // The null test comes first because everything below, and the creators afterwards, dereference
    // f.
    if (f == nullptr || f->depth) return kErrInvalidCall;
    if (f->compressed && !ProbeGlLimits().s3tc) return kErrNotAvailable;
    if ((usage & kUsageRenderTarget) != 0 && (pool != Pool::Default || !f->colorRenderable))
        return kErrInvalidCall;
    if ((usage & kUsageDepthStencil) != 0) return kErrInvalidCall;
    if ((usage & kUsageDynamic) != 0 && pool == Pool::Managed) return kErrInvalidCall;
    // A test can have chosen formats refused. Unknown marks an empty slot and must not match
    // anything.
    for (Format refused : TestFaults().refusedFormats)
        if (refused != Format::Unknown && refused == f->format) return kErrNotAvailable;
    return kOk;
}

// Whether a level of this size can be made: each side within what the GL
// takes, and bytes that its byte counts (GLsizei, 32-bit offsets) can hold.
Result CheckLevelSize(const FormatInfo& f, uint32_t width, uint32_t height) {
    const uint32_t limit = uint32_t(ProbeGlLimits().maxTextureSize);
    if (width == 0 || height == 0 || width > limit || height > limit) return kErrInvalidCall;
    // The product is formed in 64 bits so that it cannot wrap. At 16 bytes a pixel, 16384 by 16384
    // comes to 4 GiB and is refused, while 8192 by 8192 is 1 GiB and passes. Checking the top
    // level is enough, as the others are smaller.
    const uint64_t bytes = uint64_t(RowPitch(f, width)) * RowCount(f, height);
    return bytes <= uint64_t(INT32_MAX) ? kOk : kErrOutOfVideoMemory;
}

// Width and height are those of level 0; the surface stores the size of its own level. It borrows
// the texture name and does not own it, and setting the owner makes its reference count the
// texture's.
SurfaceImpl* LevelSurface(DeviceImpl* device, Unknown* owner, const FormatInfo* f, GLuint texture,
                          GLenum target, uint32_t level, uint32_t width, uint32_t height,
                          uint32_t usage, Pool pool) {
    auto* s = new SurfaceImpl;
    s->device = device;
    s->owner = owner;
    s->pool = pool;
    s->format = f;
    s->width = LevelSize(width, level);
    s->height = LevelSize(height, level);
    s->usage = usage;
    s->storage = SurfaceStorage::TextureLevel;
    s->texture = texture;
    s->target = target;
    s->level = level;
    return s;
}

}  // namespace

Result DeviceImpl::CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                                 Format format, Pool pool, Texture** texture) {
    if (texture == nullptr) return kErrInvalidCall;
    *texture = nullptr;
    const FormatInfo* f = FindFormat(format);
    const Result check = CheckTextureRequest(f, usage, pool);
    if (Failed(check)) return check;
    const Result size = CheckLevelSize(*f, width, height);
    if (Failed(size)) return size;
    if (!Current()) return kErrDeviceLost;
    const uint32_t chain = FullChain(width, height);
    // Zero asks for the full chain, and a request beyond it is cut down: a 256 by 64 texture asked
    // for 12 levels gets 9.
    if (levels == 0 || levels > chain) levels = chain;
    const uint64_t bytes = ChainBytes(*f, width, height, levels);
    // The reservation is the last step that can fail, so no error path after it has to give memory
    // back. Only default-pool textures count against video memory, which matches the test in
    // TextureImpl::ReleaseGl.
    if (pool == Pool::Default && !ReserveVideoMemory(bytes)) return kErrOutOfVideoMemory;
    auto* t = new TextureImpl;
    t->levels = levels;
    t->bytes = bytes;
    glGenTextures(1, &t->texture);
    ScratchBind(GL_TEXTURE_2D, t->texture);
    AllocateLevels(GL_TEXTURE_2D, *f, width, height, levels);
    // Level order matters: the texture's methods use the level number directly as the index.
    for (uint32_t l = 0; l < levels; ++l)
        t->surfaces.push_back(
            LevelSurface(this, t, f, t->texture, GL_TEXTURE_2D, l, width, height, usage, pool));
    TrackObject(this, t, pool);
    *texture = t;
    return kOk;
}

Result DeviceImpl::CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, Format format,
                                     Pool pool, CubeTexture** texture) {
    if (texture == nullptr) return kErrInvalidCall;
    *texture = nullptr;
    const FormatInfo* f = FindFormat(format);
    const Result check = CheckTextureRequest(f, usage, pool);
    if (Failed(check)) return check;
    const Result size = CheckLevelSize(*f, edge, edge);
    if (Failed(size)) return size;
    if (!Current()) return kErrDeviceLost;
    const uint32_t chain = FullChain(edge, edge);
    if (levels == 0 || levels > chain) levels = chain;
    // ChainBytes covers a single face, and a cube has six.
    const uint64_t bytes = 6 * ChainBytes(*f, edge, edge, levels);
    if (pool == Pool::Default && !ReserveVideoMemory(bytes)) return kErrOutOfVideoMemory;
    auto* t = new CubeTextureImpl;
    t->levels = levels;
    t->bytes = bytes;
    glGenTextures(1, &t->texture);
    ScratchBind(GL_TEXTURE_CUBE_MAP, t->texture);
    AllocateLevels(GL_TEXTURE_CUBE_MAP, *f, edge, edge, levels);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_SEAMLESS, GL_TRUE);
    // Faces on the outside and levels on the inside give the face * levels + level order that
    // CubeTextureImpl indexes by.
    for (uint32_t face = 0; face < 6; ++face)
        for (uint32_t l = 0; l < levels; ++l)
            t->surfaces.push_back(LevelSurface(this, t, f, t->texture,
                                               GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, l, edge, edge,
                                               usage, pool));
    TrackObject(this, t, pool);
    *texture = t;
    return kOk;
}

// Does what colour targets and depth surfaces share: checks, a filled-in SurfaceImpl and its
// memory reservation. The GL storage is still to be made by the caller. The output is written only
// on success, and nothing stays reserved on failure.
Result DeviceImpl::NewAttachment(const FormatInfo* f, uint32_t width, uint32_t height,
                                 MultisampleType multisample, uint32_t usage, bool lockable,
                                 SurfaceImpl** surface) {
    const Result size = CheckLevelSize(*f, width, height);
    if (Failed(size)) return size;
    const uint32_t samples = Samples(multisample);
    if (samples > 1 && samples > d3d_->MaxSamples()) return kErrInvalidCall;
    if (!Current()) return kErrDeviceLost;
    auto* s = new SurfaceImpl;
    s->device = this;
    s->format = f;
    s->width = width;
    s->height = height;
    s->usage = usage;
    // Anything that amounts to one sample is stored as None, so later code can tell multisampled
    // surfaces by comparing with None alone.
    s->multisample = samples > 1 ? multisample : MultisampleType::None;
    s->lockable = lockable;
    if (!ReserveVideoMemory(s->ByteSize())) {
        delete s;
        return kErrOutOfVideoMemory;
    }
    *surface = s;
    return kOk;
}

Result DeviceImpl::CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                                      MultisampleType multisample, uint32_t quality, bool lockable,
                                      Surface** surface) {
    if (surface == nullptr) return kErrInvalidCall;
    *surface = nullptr;
    const FormatInfo* f = FindFormat(format);
    if (f == nullptr || !f->colorRenderable) return kErrInvalidCall;
    SurfaceImpl* s;
    const Result made =
        NewAttachment(f, width, height, multisample, kUsageRenderTarget, lockable, &s);
    if (Failed(made)) return made;
    // A multisampled target lives in a renderbuffer, which LockRect and ReadPixels refuse. A
    // single-sampled one is a one-level texture without an owner, so the surface deletes it itself
    // in ReleaseGl.
    if (s->multisample != MultisampleType::None) {
        s->storage = SurfaceStorage::Renderbuffer;
        glGenRenderbuffers(1, &s->renderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, s->renderbuffer);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, GLsizei(Samples(multisample)),
                                         f->internalFormat, GLsizei(width), GLsizei(height));
    } else {
        s->storage = SurfaceStorage::TextureLevel;
        s->target = GL_TEXTURE_2D;
        glGenTextures(1, &s->texture);
        ScratchBind(GL_TEXTURE_2D, s->texture);
        AllocateLevels(GL_TEXTURE_2D, *f, width, height, 1);
    }
    TrackObject(this, s, Pool::Default);
    *surface = s;
    return kOk;
}

Result DeviceImpl::CreateDepthStencilSurface(uint32_t width, uint32_t height, Format format,
                                             MultisampleType multisample, uint32_t quality,
                                             bool discard, Surface** surface) {
    if (surface == nullptr) return kErrInvalidCall;
    *surface = nullptr;
    const FormatInfo* f = FindFormat(format);
    if (f == nullptr || !f->depth) return kErrInvalidCall;
    SurfaceImpl* s;
    const Result made = NewAttachment(f, width, height, multisample, kUsageDepthStencil, false, &s);
    if (Failed(made)) return made;
    s->storage = SurfaceStorage::Renderbuffer;
    glGenRenderbuffers(1, &s->renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, s->renderbuffer);
    // A sample count of 0 makes the multisample call allocate an ordinary renderbuffer, so one
    // call serves both cases.
    const uint32_t samples = s->multisample != MultisampleType::None ? Samples(multisample) : 0;
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, GLsizei(samples), f->internalFormat,
                                     GLsizei(width), GLsizei(height));
    TrackObject(this, s, Pool::Default);
    *surface = s;
    return kOk;
}

Result DeviceImpl::CreateOffscreenPlainSurface(uint32_t width, uint32_t height, Format format,
                                               Pool pool, Surface** surface) {
    if (surface == nullptr) return kErrInvalidCall;
    *surface = nullptr;
    const FormatInfo* f = FindFormat(format);
    if (f == nullptr || f->depth || pool == Pool::Managed) return kErrInvalidCall;
    const Result size = CheckLevelSize(*f, width, height);
    if (Failed(size)) return size;
    auto* s = new SurfaceImpl;
    s->device = this;
    s->format = f;
    s->width = width;
    s->height = height;
    // A default-pool surface becomes a one-level texture and counts against video memory. For the
    // other pools a zeroed block of system memory does, with no GL object and no need for a
    // current context.
    if (pool == Pool::Default) {
        if (!Current() || !ReserveVideoMemory(s->ByteSize())) {
            delete s;
            return kErrOutOfVideoMemory;
        }
        s->storage = SurfaceStorage::TextureLevel;
        s->target = GL_TEXTURE_2D;
        glGenTextures(1, &s->texture);
        ScratchBind(GL_TEXTURE_2D, s->texture);
        AllocateLevels(GL_TEXTURE_2D, *f, width, height, 1);
    } else {
        s->storage = SurfaceStorage::Memory;
        s->memory.assign(LevelBytes(*f, width, height), 0);
    }
    TrackObject(this, s, pool);
    *surface = s;
    return kOk;
}

// ---------------------------------------------------------------------------
// Buffers

Result BufferCore::Lock(DeviceImpl* device, uint32_t offset, uint32_t length, void** data,
                        uint32_t flags) {
    if (data == nullptr || mapped) return kErrInvalidCall;
    *data = nullptr;
    Faults& faults = TestFaults();
    // A test can make the next locks fail; each refused call uses up one.
    if (faults.failLocks != 0) {
        --faults.failLocks;
        return kErrInvalidCall;
    }
    // A length of zero means the rest of the buffer: offset 40 in 100 bytes gives 60. An offset at
    // or past the end leaves zero and is refused on the next line. That line adds in 64 bits
    // because a large offset plus length could wrap round and look valid.
    if (length == 0) length = offset <= size ? size - offset : 0;
    if (uint64_t(offset) + length > size || length == 0) return kErrInvalidCall;
    if (!device->Current()) return kErrDeviceLost;
    GLbitfield access;
    // The order sets the priority: read-only wins, then discard, then no-overwrite. The last two
    // count only for dynamic buffers and otherwise fall through to an ordinary synchronised
    // mapping. GL rejects read access combined with invalidating or unsynchronised mapping, so
    // those branches ask for writing alone.
    if (flags & kLockReadOnly) {
        access = GL_MAP_READ_BIT;
    } else if ((flags & kLockDiscard) != 0 && (usage & kUsageDynamic) != 0) {
        access = GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT;
    } else if ((flags & kLockNoOverwrite) != 0 && (usage & kUsageDynamic) != 0) {
        // The caller promises not to touch what queued draws still read.
        access = GL_MAP_WRITE_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
    } else {
        access = GL_MAP_WRITE_BIT | ((usage & kUsageWriteOnly) ? 0 : GL_MAP_READ_BIT);
    }
    // The copy-write binding point plays no part in drawing. Binding to the index buffer point
    // instead would alter the current vertex array.
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    void* p = glMapBufferRange(GL_COPY_WRITE_BUFFER, GLintptr(offset), GLsizeiptr(length), access);
    if (p == nullptr) return kErrInvalidCall;
    mapped = true;
    *data = p;
    return kOk;
}

Result BufferCore::Unlock(DeviceImpl* device) {
    if (!mapped) return kErrInvalidCall;
    mapped = false;
    // Without a context there is nothing left to unmap. The flag is already cleared, so the buffer
    // does not stay locked, and the caller sees success.
    if (!device->Current()) return kOk;
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    glUnmapBuffer(GL_COPY_WRITE_BUFFER);
    return kOk;
}

namespace {
// Leaves the new buffer bound to the copy-write point, with undefined contents. The usage only
// gives GL a hint about how often the data will change.
GLuint MakeBuffer(uint32_t length, uint32_t usage) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    glBufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(length), nullptr,
                 (usage & kUsageDynamic) ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    return buffer;
}
}  // namespace

Result VertexBufferImpl::Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) {
    return core.Lock(device, offset, size, data, flags);
}
Result VertexBufferImpl::Unlock() {
    return core.Unlock(device);
}
Result VertexBufferImpl::GetDesc(VertexBufferDesc* desc) {
    if (desc == nullptr) return kErrInvalidCall;
    *desc = {Format::VertexData, ResourceType::VertexBuffer, core.usage, pool, core.size, fvf};
    return kOk;
}
void VertexBufferImpl::ReleaseGl() {
    glDeleteBuffers(1, &core.buffer);
    if (pool == Pool::Default) device->FreeVideoMemory(core.size);
}

Result IndexBufferImpl::Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) {
    return core.Lock(device, offset, size, data, flags);
}
Result IndexBufferImpl::Unlock() {
    return core.Unlock(device);
}
Result IndexBufferImpl::GetDesc(IndexBufferDesc* desc) {
    if (desc == nullptr) return kErrInvalidCall;
    *desc = {format, ResourceType::IndexBuffer, core.usage, pool, core.size};
    return kOk;
}
void IndexBufferImpl::ReleaseGl() {
    glDeleteBuffers(1, &core.buffer);
    if (pool == Pool::Default) device->FreeVideoMemory(core.size);
}

Result DeviceImpl::CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, Pool pool,
                                      VertexBuffer** buffer) {
    if (buffer == nullptr || length == 0) return kErrInvalidCall;
    *buffer = nullptr;
    if ((usage & kUsageDynamic) != 0 && pool == Pool::Managed) return kErrInvalidCall;
    if (!Current()) return kErrDeviceLost;
    // Reserved before any object exists, so a refusal leaves nothing to clean up. IndexBufferImpl
    // and VertexBufferImpl give the same length back in ReleaseGl.
    if (pool == Pool::Default && !ReserveVideoMemory(length)) return kErrOutOfVideoMemory;
    auto* b = new VertexBufferImpl;
    b->core.buffer = MakeBuffer(length, usage);
    b->core.size = length;
    b->core.usage = usage;
    b->fvf = fvf;
    TrackObject(this, b, pool);
    *buffer = b;
    return kOk;
}

Result DeviceImpl::CreateIndexBuffer(uint32_t length, uint32_t usage, Format format, Pool pool,
                                     IndexBuffer** buffer) {
    if (buffer == nullptr || length == 0) return kErrInvalidCall;
    *buffer = nullptr;
    if (format != Format::Index16 && format != Format::Index32) return kErrInvalidCall;
    if ((usage & kUsageDynamic) != 0 && pool == Pool::Managed) return kErrInvalidCall;
    if (!Current()) return kErrDeviceLost;
    if (pool == Pool::Default && !ReserveVideoMemory(length)) return kErrOutOfVideoMemory;
    auto* b = new IndexBufferImpl;
    b->core.buffer = MakeBuffer(length, usage);
    b->core.size = length;
    b->core.usage = usage;
    b->format = format;
    TrackObject(this, b, pool);
    *buffer = b;
    return kOk;
}

// ---------------------------------------------------------------------------
// Declarations and shaders

Result VertexDeclarationImpl::GetDeclaration(VertexElement* out, uint32_t* count) {
    // Callers may pass a null out to ask for the count first. The count includes the end marker,
    // and out must have room for all of it, since no capacity is passed in.
    if (count == nullptr) return kErrInvalidCall;
    *count = uint32_t(elements.size());
    if (out != nullptr) memcpy(out, elements.data(), elements.size() * sizeof(VertexElement));
    return kOk;
}

Result DeviceImpl::CreateVertexDeclaration(const VertexElement* elements,
                                           VertexDeclaration** declaration) {
    if (elements == nullptr || declaration == nullptr) return kErrInvalidCall;
    *declaration = nullptr;
    constexpr uint32_t kMaxElements = 64;
    auto* d = new VertexDeclarationImpl;
    for (uint32_t k = 0;; ++k) {
        // The array comes without a length and ends at the element whose stream is 0xFF. The limit
        // stops the scan when that marker is missing. It allows 63 elements plus the marker, which
        // is stored too.
        if (k == kMaxElements) {
            delete d;
            return kErrInvalidCall;
        }
        d->elements.push_back(elements[k]);
        if (elements[k].stream == 0xFF) break;
    }
    if (!BuildAttributes(d)) {
        delete d;
        return kErrInvalidCall;
    }
    TrackObject(this, d, Pool::Managed);
    *declaration = d;
    return kOk;
}

namespace {
// The plain variant is compiled now, so that code which does not compile is
// refused at creation; the source is kept for the alpha-tested variant.
bool CompileCode(const uint32_t* code, ShaderKind kind, ShaderObject* object) {
    ShaderSource source;
    const char* error = nullptr;
    if (!ParseShaderCode(code, &source, &error)) {
        ShaderError(std::string("bad shader code: ") + error);
        return false;
    }
    // Code of the other kind would get the wrong prelude and epilogue, so it is turned away before
    // compiling.
    if (source.kind != kind) {
        ShaderError("shader code of the wrong kind");
        return false;
    }
    object->kind = kind;
    object->shader = CompileStage(kind, source.text, source.length, false);
    if (object->shader == 0) return false;
    // Only pixel programs have an alpha-tested variant, so a vertex program's text is not kept.
    if (kind == ShaderKind::Pixel) object->source.assign(source.text, source.length);
    return true;
}
}  // namespace

Result DeviceImpl::CreateVertexShader(const uint32_t* code, VertexShader** shader) {
    if (shader == nullptr) return kErrInvalidCall;
    *shader = nullptr;
    if (!Current()) return kErrDeviceLost;
    // The shader is compiled into a local first, so refused code leaves no half-made object
    // behind.
    ShaderObject object;
    if (!CompileCode(code, ShaderKind::Vertex, &object)) return kErrInvalidCall;
    object.id = NextShaderId();
    auto* s = new VertexShaderImpl;
    s->object = std::move(object);
    TrackObject(this, s, Pool::Managed);
    *shader = s;
    return kOk;
}

Result DeviceImpl::CreatePixelShader(const uint32_t* code, PixelShader** shader) {
    if (shader == nullptr) return kErrInvalidCall;
    *shader = nullptr;
    if (!Current()) return kErrDeviceLost;
    ShaderObject object;
    if (!CompileCode(code, ShaderKind::Pixel, &object)) return kErrInvalidCall;
    // ForgetShader goes by this id and not by the GL name, because GL may hand out a name again
    // once its shader is deleted.
    object.id = NextShaderId();
    auto* s = new PixelShaderImpl;
    s->object = std::move(object);
    TrackObject(this, s, Pool::Managed);
    *shader = s;
    return kOk;
}

void VertexShaderImpl::ReleaseGl() {
    // The device drops what it holds under this id before the shader goes. GL itself keeps a
    // deleted shader alive for as long as it is attached to a program.
    device->ForgetShader(object.id);
    glDeleteShader(object.shader);
}

void PixelShaderImpl::ReleaseGl() {
    device->ForgetShader(object.id);
    glDeleteShader(object.shader);
    // Zero means that the alpha-tested variant was never made; it has its own id and shader,
    // separate from the plain one.
    if (object.alphaTestedId != 0) device->ForgetShader(object.alphaTestedId);
    if (object.alphaTested != 0) glDeleteShader(object.alphaTested);
}

// ---------------------------------------------------------------------------
// Queries

Result DeviceImpl::CreateQuery(QueryType type, Query** query) {
    if (type != QueryType::Event && type != QueryType::Occlusion) return kErrNotAvailable;
    if (query == nullptr) return kOk;  // only asks whether the kind exists
    *query = nullptr;
    if (!Current()) return kErrDeviceLost;
    if (TestFaults().failQueryCreations > 0) {
        --TestFaults().failQueryCreations;
        return kErrOutOfVideoMemory;
    }
    auto* q = new QueryImpl;
    q->type = type;
    // An event query needs only the fence made when it is issued, so no GL query object is created
    // for it.
    if (type == QueryType::Occlusion) glGenQueries(1, &q->query);
    TrackObject(this, q, Pool::Default);
    *query = q;
    return kOk;
}

Result QueryImpl::Issue(uint32_t flags) {
    if (!device->Current()) return kErrInvalidCall;
    if (type == QueryType::Occlusion) {
        if (flags & kIssueBegin) {
            // GL allows one active query per target, so a second begin first closes the open one.
            // Its result is dropped, because no fence is set for it.
            if (active) glEndQuery(GL_SAMPLES_PASSED);
            glBeginQuery(GL_SAMPLES_PASSED, query);
            active = true;
            issued = false;
        }
        // An end without a begin is ignored. When both flags come in one call, the begin above
        // runs first and the query closes straight away.
        if ((flags & kIssueEnd) && active) {
            glEndQuery(GL_SAMPLES_PASSED);
            active = false;
            Fence();
        }
        return kOk;
    }
    if (flags & kIssueEnd) Fence();
    return kOk;
}

// Both kinds end with a fence: the poll waits on it, which a query object
// cannot do.
void QueryImpl::Fence() {
    // Issuing again replaces the old fence and resets the polling state, so that the new issue
    // gets its own flush and its first poll does not count as spinning.
    if (fence != nullptr) glDeleteSync(fence);
    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    issued = true;
    flushed = false;
    lastPoll = 0;
}

namespace {
// A poll that comes this soon after the last unanswered one of the same
// issue is a caller spinning on it: it sleeps on the fence for a while
// instead (woken when the work ends), so that the spin does not take a core
// from llvmpipe's rendering threads. A caller that looks once a frame still
// gets its answer at once.
constexpr int64_t kSpinPollMicroseconds = 1000;
// The longest sleep of one spinning poll, one millisecond; the wait ends sooner when the work
// does.
constexpr GLuint64 kSpinWaitNanoseconds = 1000000;
}  // namespace

bool QueryImpl::Finished(uint32_t flags) {
    // One flush starts the work; flushing on every poll would make the
    // renderer begin an empty batch each time.
    const bool flush = (flags & kGetDataFlush) != 0 && !flushed;
    flushed = flushed || flush;
    // Converts the window into counter ticks: at 10 MHz, 1000 microseconds are 10000 ticks. A
    // lastPoll of zero marks the first poll of an issue, which never sleeps.
    const int64_t window = kSpinPollMicroseconds * QueryPerformanceFrequency() / 1000000;
    const bool spinning = lastPoll != 0 && QueryPerformanceCounter() - lastPoll < window;
    const GLenum r = glClientWaitSync(fence, flush ? GL_SYNC_FLUSH_COMMANDS_BIT : 0,
                                      spinning ? kSpinWaitNanoseconds : 0);
    // Taken after the wait, so the time slept does not count towards the window and a caller in a
    // tight loop keeps being seen as spinning.
    lastPoll = QueryPerformanceCounter();
    // A failed wait also counts as finished; otherwise a caller looping until the answer comes
    // would never get out.
    return r != GL_TIMEOUT_EXPIRED;
}

// Returns kFalse while the answer is pending and kOk once it is there. A null data pointer only
// asks whether it is ready, and then the size is not looked at.
Result QueryImpl::GetData(void* data, uint32_t size, uint32_t flags) {
    if (data != nullptr && size < GetDataSize()) return kErrInvalidCall;
    if (!device->Current()) return kErrDeviceLost;
    if (TestFaults().deviceLost) return kErrDeviceLost;
    int32_t& notReady = type == QueryType::Event ? TestFaults().eventQueryNotReady
                                                 : TestFaults().occlusionQueryNotReady;
    // A positive number from a test delays that many polls, while a negative one is never counted
    // down and holds the answer back until the test changes it.
    if (notReady != 0) {
        if (notReady > 0) --notReady;
        return kFalse;
    }
    uint32_t value = 0;
    if (!issued) {
        // Never issued (or still open): answers at once rather than keep a
        // waiting caller spinning.
        value = type == QueryType::Event ? 1 : 0;
    } else {
        if (!Finished(flags)) return kFalse;
        value = 1;
        if (type == QueryType::Occlusion) {
            // Reading the result before it is available would block, so availability is asked for
            // even though the fence has passed. For occlusion the value is the number of samples
            // that passed.
            GLuint available = 0;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
            if (!available) return kFalse;
            glGetQueryObjectuiv(query, GL_QUERY_RESULT, &value);
        }
    }
    if (data != nullptr) memcpy(data, &value, sizeof(value));
    return kOk;
}

void QueryImpl::ReleaseGl() {
    // Either object may be missing: event queries have no query object, and a query never issued
    // has no fence. Both are cleared afterwards so that they cannot be deleted twice.
    if (query != 0) glDeleteQueries(1, &query);
    if (fence != nullptr) glDeleteSync(fence);
    query = 0;
    fence = nullptr;
}

}  // namespace platform::gpu
