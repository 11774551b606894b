/*
 * Creates and releases the renderer's off-screen targets, composites the distortion map over a
 * view, sets default device states and the gamma ramp, and copies surfaces into images. Textures,
 * their top-level surfaces and depth surfaces are kept in ResourcePairs together with size and
 * format. Device::CreateTargets has to run before the distortion pass can refract anything,
 * because Apply copies the scene into the device's half512A. For each view, BeginView clears the
 * map's rectangle, refracting parts draw into it, and Apply resolves and composites it. The
 * read-back functions all end in CopyToImage.
 */
#include "render/render_targets.h"

#include <cstring>

#include "render/check_result.h"
#include "render/gamma_ramp.h"
#include "render/image_buffer.h"
#include "render/post_chain.h"
#include "render/sampler_presets.h"
#include "render/screen_quad.h"

namespace render {

namespace gpu = platform::gpu;
using gpu::Format;

namespace {

// Used for the multisampled colour target and its depth surface alike, since Direct3D 9 wants both
// to have the same sample type.
constexpr gpu::MultisampleType kTargetMultisample = gpu::MultisampleType(kTargetSamples);
// Positions in PostChain::targets that Create treats specially; the small target lends its size to
// targets 10 and 11.
constexpr uint32_t kPostSmallIndex = 2;
constexpr uint32_t kPostLuminanceIndex = 3;
constexpr uint32_t kPostDepthIndex = 11;
constexpr uint32_t kPostLuminanceSize = 16;

// Creates a one-level A8R8G8B8 render-target texture and acquires its top
// level; a reported failure names the call.
void CreateTargetTexture(dx9::Device& device, ResourcePair* pair, uint32_t width, uint32_t height,
                         bool report) {
    // The size is stored before the call and stays when creation fails. Targets that copy their
    // size from this pair, such as sceneDepth2 from sceneColor2, therefore still get the intended
    // one.
    pair->width = width;
    pair->height = height;
    const gpu::Result r =
        device.GetDevice()->CreateTexture(width, height, 1, gpu::kUsageRenderTarget,
                                          Format::A8R8G8B8, gpu::Pool::Default, &pair->texture);
    if (report) CheckResult(&device, r, "CreateTexture");
    // The surface is fetched only from a texture that was made. Code using the pair tests surface
    // or texture for null to learn whether the target exists.
    if (gpu::Succeeded(r)) pair->AcquireSurface();
}

// Depth pairs have a surface but no texture, so only the format is read afterwards. A failure is
// not reported; it shows only in the missing surface.
void CreateDepth(dx9::Device& device, ResourcePair* pair, uint32_t width, uint32_t height,
                 Format format, gpu::MultisampleType samples, bool discard) {
    pair->width = width;
    pair->height = height;
    if (gpu::Succeeded(device.GetDevice()->CreateDepthStencilSurface(width, height, format, samples,
                                                                     0, discard, &pair->surface)))
        pair->AcquireFormat();
}

// Returns false when there is no back buffer or its description can't be read. GetBackBuffer adds
// a reference, which is dropped on the way out whatever GetDesc answers.
bool BackBufferDesc(dx9::Device& device, gpu::SurfaceDesc* desc) {
    gpu::Surface* back = nullptr;
    if (gpu::Failed(device.GetDevice()->GetBackBuffer(0, 0, &back)) || back == nullptr)
        return false;
    const bool ok = gpu::Succeeded(back->GetDesc(desc));
    back->Release();
    return ok;
}

// Stretches source (a rectangle of it, or all) into a lockable target of the
// wanted size and copies its rows into a new image.
bool CopyToImage(dx9::Device& device, gpu::Surface* source, const gpu::Rect* sourceRect,
                 uint32_t width, uint32_t height, gpu::TextureFilter filter, ImageBuffer* image) {
    gpu::Device* d = device.GetDevice();
    // This return and the next leave the image as it was; only failures after the copy target
    // exists empty it.
    if (d == nullptr || source == nullptr || width == 0 || height == 0) return false;
    gpu::Surface* copy = nullptr;
    // The true asks for a lockable surface, without which the rows could not be read. It has no
    // multisampling, so StretchRect also resolves a multisampled source.
    if (gpu::Failed(d->CreateRenderTarget(width, height, Format::A8R8G8B8,
                                          gpu::MultisampleType::None, 0, true, &copy)))
        return false;
    bool ok = gpu::Succeeded(d->StretchRect(source, sourceRect, copy, nullptr, filter)) &&
              image->Create(int32_t(width), int32_t(height), true, kPixels8, 3);
    gpu::LockedRect locked = {};
    if (ok && gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
        // Row by row, because the surface's pitch can be larger than the image's. Each step copies
        // image->pitch bytes, so that pitch must not exceed the locked one.
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(image->pixels8 + size_t(y) * image->pitch,
                        static_cast<const uint8_t*>(locked.bits) + size_t(y) * locked.pitch,
                        size_t(image->pitch));
        copy->UnlockRect();
    } else {
        ok = false;
    }
    copy->Release();
    // Whatever step failed, the caller gets an empty image and not a half-filled one.
    if (!ok) {
        image->Free();
        image->Init();
    }
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pairs

bool ResourcePair::AcquireSurface() {
    // GetSurfaceLevel adds a reference of its own, so the pair then holds the texture and its
    // level 0 separately and has to give up both.
    if (texture == nullptr || gpu::Failed(texture->GetSurfaceLevel(0, &surface))) return false;
    return AcquireFormat();
}

// Reads the format back from the surface and not from the request, so it serves textures, plain
// render targets and depth surfaces alike. MemorySize depends on it.
bool ResourcePair::AcquireFormat() {
    gpu::SurfaceDesc desc = {};
    if (surface == nullptr || gpu::Failed(surface->GetDesc(&desc))) return false;
    format = desc.format;
    return true;
}

// Counts level 0 only, one sample per texel. The product is formed in 64 bits because 8192 x 8192
// x 1024 is 2^36 and would overflow 32.
uint32_t ResourcePair::MemorySize() const {
    // Bytes per texel in 1/256 units.
    uint64_t unit = 1024;
    // 256 units are one byte, so the initial 1024 means 4 bytes a texel. A 1024 x 1024 Dxt1
    // texture has 128 units: 1048576 x 128 / 256 = 524288 bytes. Formats not named here keep the 4
    // bytes.
    switch (format) {
        case Format::A8:
        case Format::L8:
        case Format::Dxt3:
        case Format::Dxt5:
            unit = 256;
            break;
        case Format::A8L8:
        case Format::L16:
            unit = 512;
            break;
        case Format::Dxt1:
            unit = 128;
            break;
        default:
            if (format == kFormatP8) unit = 256;
            break;
    }
    return uint32_t((uint64_t(width) * height * unit) >> 8);
}

// ---------------------------------------------------------------------------
// The device's targets

namespace dx9 {

// Nothing here frees what the pairs already hold, so existing targets must go through
// ReleaseTargets first. A target that fails doesn't stop the others.
void Device::CreateTargets() {
    if (device == nullptr) return;
    DeviceTargets& t = targets;
    const uint32_t w = backBuffer.width, h = backBuffer.height;
    if (currentMode.antialiasing > 0) {
        t.multisampleColor.width = w;
        t.multisampleColor.height = h;
        const gpu::Result r = device->CreateRenderTarget(w, h, Format::A8R8G8B8, kTargetMultisample,
                                                         0, false, &t.multisampleColor.surface);
        CheckResult(this, r, "CreateRenderTarget");
        // The multisampled depth surface is made only with its colour target; without colour there
        // is nothing to pair it with.
        if (gpu::Succeeded(r)) {
            t.multisampleColor.AcquireFormat();
            CreateDepth(*this, &t.multisampleDepth, w, h, Format::D24S8, kTargetMultisample, false);
        }
    }
    CreateTargetTexture(*this, &t.sceneColor, w, h, true);
    // All shadow maps have one size, which lets them share the single shadowDepth made below.
    for (ResourcePair& p : t.shadowMaps)
        CreateTargetTexture(*this, &p, kShadowMapSize, kShadowMapSize, true);
    CreateDepth(*this, &t.shadowDepth, kShadowMapSize, kShadowMapSize, Format::D24X8,
                gpu::MultisampleType::None, true);
    CreateTargetTexture(*this, &t.sceneColor2, w, h, true);
    CreateTargetTexture(*this, &t.sceneColor3, w, h, true);
    // These two are created without a report. Apply tests half512A's surface and skips its scene
    // copy when the target is missing.
    CreateTargetTexture(*this, &t.half512A, kHalfTargetSize, kHalfTargetSize, false);
    CreateTargetTexture(*this, &t.half512B, kHalfTargetSize, kHalfTargetSize, false);
    CreateTargetTexture(*this, &t.small256, kSmallTargetSize, kSmallTargetSize, true);
    gpu::SurfaceDesc back = {};
    // A multisampled back buffer's depth surface can't be used with the single-sample scene
    // textures, so they get their own. It takes its size from sceneColor2, which must have been
    // set up above.
    if (BackBufferDesc(*this, &back) && back.multiSampleType != gpu::MultisampleType::None)
        CreateDepth(*this, &t.sceneDepth2, t.sceneColor2.width, t.sceneColor2.height, Format::D24S8,
                    gpu::MultisampleType::None, true);
}

// Covers every pair CreateTargets can fill, including those it skipped, such as the multisampled
// ones without antialiasing. Under Direct3D 9 rules, default-pool resources like these must be
// gone before a device reset.
void Device::ReleaseTargets() {
    DeviceTargets& t = targets;
    t.multisampleColor.Release();
    t.multisampleDepth.Release();
    t.sceneColor.Release();
    for (ResourcePair& p : t.shadowMaps) p.Release();
    t.shadowDepth.Release();
    t.sceneColor2.Release();
    t.sceneColor3.Release();
    t.half512A.Release();
    t.half512B.Release();
    t.small256.Release();
    t.sceneDepth2.Release();
}

}  // namespace dx9

// ---------------------------------------------------------------------------
// Distortion map, post chain, half-size target

void RenderTargetSet::Create(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    gpu::SurfaceDesc back = {};
    if (d == nullptr || !BackBufferDesc(device, &back)) return;
    // A multisampled surface can't be sampled as a texture, so the map becomes a plain render
    // target and resolve a texture of the same size to copy it into. Without multisampling the map
    // is itself a texture and resolve stays unused. Type and quality follow the back buffer so
    // that both can be drawn with the same depth surface.
    if (back.multiSampleType != gpu::MultisampleType::None) {
        map.width = back.width;
        map.height = back.height;
        if (gpu::Succeeded(d->CreateRenderTarget(back.width, back.height, Format::A8R8G8B8,
                                                 back.multiSampleType, back.multiSampleQuality,
                                                 false, &map.surface)))
            map.AcquireFormat();
        CreateTargetTexture(device, &resolve, back.width, back.height, true);
    } else {
        CreateTargetTexture(device, &map, back.width, back.height, true);
    }
}

void RenderTargetSet::Release() {
    map.Release();
    resolve.Release();
}

// Marks the map as in use, which Apply requires, and clears only this view's rectangle, leaving
// the areas of other views alone. The mark is set even when the map has no surface.
void RenderTargetSet::BeginView(dx9::Device& device, const ViewRect& view) {
    drawn = 1;
    if (map.surface == nullptr) return;
    const gpu::Rect r = {view.left, view.top, view.right, view.bottom};
    device.GetDevice()->ColorFill(map.surface, &r, kDistortionFill);
}

// Returns true when a composite pass was run, false when BeginView did not come first or there is
// no device. A successful pass clears the mark, so each Apply needs its own BeginView.
bool RenderTargetSet::Apply(dx9::Device& device, const ViewRect& view, float blurExtent) {
    if (!drawn) return false;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return false;
    const gpu::Rect r = {view.left, view.top, view.right, view.bottom};
    gpu::Surface* colour = nullptr;
    // Saves the scene drawn so far, because the composite reads it while writing to the same
    // render target. The view's rectangle is stretched over the whole of half512A, whatever its
    // proportions.
    if (device.targets.half512A.surface != nullptr &&
        gpu::Succeeded(d->GetRenderTarget(0, &colour)) && colour != nullptr) {
        d->StretchRect(colour, &r, device.targets.half512A.surface, nullptr,
                       gpu::TextureFilter::Linear);
        // GetRenderTarget added a reference; keeping it would hold the target alive beyond its
        // release.
        colour->Release();
    }
    // Only a multisampled map has a resolve surface. Both have the same size, so the copy needs no
    // filter.
    if (resolve.surface != nullptr && map.surface != nullptr)
        d->StretchRect(map.surface, nullptr, resolve.surface, nullptr, gpu::TextureFilter::None);
    // DrawComposite expects the map at stage 0 and binds the scene copy to stage 1 itself.
    d->SetTexture(0, resolve.texture != nullptr ? resolve.texture : map.texture);
    DrawComposite(device, view, blurExtent);
    drawn = 0;
    // Unbinds the map and the scene copy, since both are render targets again in later passes and
    // Direct3D 9 doesn't allow a texture to be read and drawn into at once.
    for (uint32_t stage = 0; stage < 3; ++stage) d->SetTexture(stage, nullptr);
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    return true;
}

void RenderTargetSet::DrawComposite(dx9::Device& device, const ViewRect& view,
                                    float blurExtent) const {
    gpu::Device* d = device.GetDevice();
    // Keeps a map that was never created from causing divisions by zero below.
    if (map.width == 0 || map.height == 0) return;
    const float w = float(map.width), h = float(map.height);
    render_shaders::FN_SCREEN& screen = device.shaders.screen;
    render_shaders::FN_SCREEN_FILTER& refraction = device.shaders.ps_screen_refraction;
    // The vertex program comes from the screen link and the pixel program from the refraction
    // link, so each constant below has to be taken from the link that owns its program.
    d->SetVertexShader(screen.vertexShader);
    d->SetPixelShader(refraction.pixelShader);
    VertexConstant::Set(screen.constants[render_shaders::kScreenProj], d, kUnitSquareToClip, 4);
    // Texel size, then half a texel: a 1280 x 720 map gives 1/1280, 1/720, 0.5/1280 and 0.5/720.
    const float texel[4] = {1.0f / w, 1.0f / h, 0.5f / w, 0.5f / h};
    PixelConstant::Set(refraction.constants[render_shaders::kFilterViewport], d, texel, 1);
    // The same displacement in pixels across and down.
    const float e = blurExtent / kBlurExtentWidth;
    // On a 1280 x 720 map, e = 0.01 is 12.8 pixels across; down it becomes 0.01 x 1280 / 720 =
    // 0.01778, which times 720 is again 12.8 pixels.
    const float extent[4] = {e, e * w / h, 0.0f, 0.0f};
    PixelConstant::Set(refraction.constants[render_shaders::kFilterBlurExtent], d, extent, 1);
    d->SetTexture(1, device.targets.half512A.texture);

    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
    // Blending and alpha test are off so that the quad replaces the view's pixels, and depth
    // writes are off so that the scene's depth survives.
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
    d->SetRenderState(gpu::RenderState::ZWriteEnable, 0);
    // With clamping, a displaced lookup beyond the edge repeats the edge texel and doesn't wrap to
    // the opposite side.
    const uint32_t clamp = uint32_t(gpu::TextureAddress::Clamp);
    // Stage 0, the map, is read texel for pixel; stage 1, the scene copy, is stretched back to the
    // view's size and needs smoothing.
    const gpu::TextureFilter filters[2] = {gpu::TextureFilter::Point, gpu::TextureFilter::Linear};
    for (uint32_t stage = 0; stage < 2; ++stage) {
        d->SetSamplerState(stage, gpu::SamplerState::MinFilter, uint32_t(filters[stage]));
        d->SetSamplerState(stage, gpu::SamplerState::MagFilter, uint32_t(filters[stage]));
        d->SetSamplerState(stage, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
        d->SetSamplerState(stage, gpu::SamplerState::AddressU, clamp);
        d->SetSamplerState(stage, gpu::SamplerState::AddressV, clamp);
    }

    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    BatchVertex* quad = ScreenQuad::Add(device, xs, ys, 0xFFFFFFFFu);
    // Without room for the quad nothing is drawn, but Apply still unbinds the textures and ends
    // the pass.
    if (quad == nullptr) return;
    // The map's texels under the view's rectangle.
    const float left = float(view.left) / w, top = float(view.top) / h;
    const float across = float(view.right - view.left) / w,
                down = float(view.bottom - view.top) / h;
    // The six vertices are the quad's two triangles with x and y from 0 to 1. For a view covering
    // the right half of a 1280 wide map, left and across are both 0.5, so u runs from 0.5 to 1.
    for (int i = 0; i < 6; ++i) {
        quad[i].u = left + quad[i].x * across;
        quad[i].v = top + quad[i].y * down;
    }
    // The batch must be drawn here, after the coordinates are in place and before Apply unbinds
    // the textures.
    batch.Flush();
}

void PostChain::Create(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    const uint32_t sizes[kPostTargetCount] = {0, 256, 64, 16, 256, 256, 128, 64, 128, 64, 64, 64};
    // Target 2 must come before 10 and 11, which copy its size. Apart from that pair being moved
    // forward, the order is by index.
    const uint32_t order[kPostTargetCount] = {0, 1, 2, 10, 11, 3, 4, 5, 6, 7, 8, 9};
    for (const uint32_t i : order) {
        ResourcePair& p = targets[i];
        uint32_t w = sizes[i], h = sizes[i];
        // The 0 in the size table is only a placeholder; target 0 is as large as the back buffer.
        if (i == 0) {
            w = device.backBuffer.width;
            h = device.backBuffer.height;
        }
        // Takes the small target's size so that the depth surface fits it and target 10 exactly.
        // With the table as it is, that makes 64 x 64.
        if (i == kPostDepthIndex || i == 10) {
            w = targets[kPostSmallIndex].width;
            h = targets[kPostSmallIndex].height;
        }
        if (i == kPostDepthIndex) {
            CreateDepth(device, &p, w, h, Format::D24X8, gpu::MultisampleType::None, true);
        } else if (i == kPostLuminanceIndex) {
            p.width = p.height = kPostLuminanceSize;
            if (gpu::Succeeded(d->CreateRenderTarget(w, h, Format::R32F, gpu::MultisampleType::None,
                                                     0, true, &p.surface)))
                p.AcquireFormat();
        } else {
            CreateTargetTexture(device, &p, w, h, false);
        }
    }
}

void PostChain::Release() {
    for (ResourcePair& p : targets) p.Release();
}

void HalfSizeTarget::Create(dx9::Device& device) {
    if (device.GetDevice() == nullptr) return;
    // Integer division rounds an odd size down: 1365 pixels across become 682.
    CreateTargetTexture(device, &pair, device.backBuffer.width / 2, device.backBuffer.height / 2,
                        false);
}

// ---------------------------------------------------------------------------
// States and gamma

void SetDefaultStates(gpu::Device* d) {
    d->SetRenderState(gpu::RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::Cw));
    d->SetRenderState(gpu::RenderState::DitherEnable, 1);
    d->SetRenderState(gpu::RenderState::ZWriteEnable, 1);
    d->SetRenderState(gpu::RenderState::Lighting, 0);
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
    d->SetSamplerState(0, gpu::SamplerState::AddressU, uint32_t(gpu::TextureAddress::Wrap));
    d->SetSamplerState(0, gpu::SamplerState::AddressV, uint32_t(gpu::TextureAddress::Wrap));
}

// Sets the fixed-function stages to output the vertex colour and alpha with no texture. SelectArg1
// passes the first argument through, and disabling stage 1 ends the chain there.
void SetStageDefaults(gpu::Device* d) {
    d->SetTexture(0, nullptr);
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(gpu::RenderState::Lighting, 0);
    const uint32_t select = uint32_t(gpu::TextureOp::SelectArg1);
    d->SetTextureStageState(0, gpu::TextureStageState::ColorOp, select);
    d->SetTextureStageState(0, gpu::TextureStageState::ColorArg1, gpu::kTaDiffuse);
    d->SetTextureStageState(0, gpu::TextureStageState::ColorArg2, gpu::kTaDiffuse);
    d->SetTextureStageState(0, gpu::TextureStageState::AlphaOp, select);
    d->SetTextureStageState(0, gpu::TextureStageState::AlphaArg1, gpu::kTaDiffuse);
    d->SetTextureStageState(0, gpu::TextureStageState::AlphaArg2, gpu::kTaDiffuse);
    const uint32_t disable = uint32_t(gpu::TextureOp::Disable);
    d->SetTextureStageState(1, gpu::TextureStageState::ColorOp, disable);
    d->SetTextureStageState(1, gpu::TextureStageState::AlphaOp, disable);
}

// The system's critical-error dialogs that the call could raise do not exist
// here, so no error mode is switched around it.
void SetGammaRamp(dx9::Device& device) {
    if (device.GetDevice() == nullptr) return;
    const AppWindowRecord* w = device.window;
    // The window's setup wins over the display mode's value, which is used only when there is no
    // window record or it has no setup.
    const float brightness =
        w != nullptr && w->setup != nullptr ? w->setup->brightness : device.currentMode.brightness;
    gpu::GammaRamp ramp;
    BuildGammaRamp(brightness, ramp);
    device.GetDevice()->SetGammaRamp(0, kGammaCalibrate, &ramp);
}

// ---------------------------------------------------------------------------
// Back-buffer copies

bool ReadBackBuffer(dx9::Device& device, ImageBuffer* image) {
    gpu::Device* d = device.GetDevice();
    gpu::Surface* back = nullptr;
    if (d == nullptr || gpu::Failed(d->GetBackBuffer(0, 0, &back))) return false;
    // Starts out as zeros: if GetDesc fails and leaves it so, CopyToImage rejects the size of 0
    // and the function returns false.
    gpu::SurfaceDesc desc = {};
    back->GetDesc(&desc);
    const bool ok = CopyToImage(device, back, nullptr, desc.width, desc.height,
                                gpu::TextureFilter::Point, image);
    back->Release();
    return ok;
}

// A pair whose surface was never created gives false, through the null test in CopyToImage.
bool ReadPairToImage(dx9::Device& device, const ResourcePair& pair, ImageBuffer* image) {
    return CopyToImage(device, pair.surface, nullptr, pair.width, pair.height,
                       gpu::TextureFilter::Point, image);
}

// Returns the largest centred rectangle with the thumbnail's proportions, so the picture is
// cropped and not distorted. With 4:3, 1920 x 1080 uses 1080 x 4 / 3 = 1440 columns from 240 to
// 1680, and 1280 x 1024 uses 960 rows from 32 to 992.
gpu::Rect ThumbnailSourceRect(uint32_t width, uint32_t height) {
    // Wider than 4:3: the full height; else the full width.
    const uint64_t w = width, h = height;
    // Compares the two ratios by cross-multiplying in 64 bits, without rounding. An exact match
    // takes the second path, which then yields the whole picture.
    if (w * kThumbnailHeight > h * kThumbnailWidth) {
        const int32_t used = int32_t(h * kThumbnailWidth / kThumbnailHeight);
        const int32_t left = (int32_t(width) - used) / 2;
        return {left, 0, left + used, int32_t(height)};
    }
    const int32_t used = int32_t(w * kThumbnailHeight / kThumbnailWidth);
    const int32_t top = (int32_t(height) - used) / 2;
    return {0, top, int32_t(width), top + used};
}

bool CaptureThumbnail(dx9::Device& device, ImageBuffer* image) {
    gpu::Device* d = device.GetDevice();
    gpu::Surface* back = nullptr;
    if (d == nullptr || gpu::Failed(d->GetBackBuffer(0, 0, &back))) return false;
    gpu::SurfaceDesc desc = {};
    back->GetDesc(&desc);
    const gpu::Rect source = ThumbnailSourceRect(desc.width, desc.height);
    // Crops and scales in one stretch, with linear filtering because the size changes, unlike the
    // point-filtered copies above.
    const bool ok = CopyToImage(device, back, &source, kThumbnailWidth, kThumbnailHeight,
                                gpu::TextureFilter::Linear, image);
    back->Release();
    return ok;
}

}  // namespace render
