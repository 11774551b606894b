/*
 * Turns a water editor's settings into a grid that is rebuilt for a camera and blended over the
 * scene. Update computes the waves and projects the grid into a vertex array in main memory;
 * UploadVertices copies that array to the device buffer, which Draw renders. The array outlives
 * the device objects, so a restore can refill the buffer without another Update. MirrorCamera sets
 * up the camera through which the reflection target is filled, which has to happen before Draw
 * samples it. Scroll shifts the normal map separately from the waves.
 */
#include "effects/water_surface.h"

#include <cmath>
#include <cstring>

#include "effects/passes/effect_pass_states.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/check_result.h"
#include "render/image_package.h"
#include "render/render_shaders.h"
#include "render/texture_handle.h"
#include "render/view.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;
using gpu::SamplerState;

namespace {

constexpr uint32_t kWaterStages = 4;
constexpr uint32_t kSkyStage = 0;
constexpr uint32_t kReflectionStage = 1;
constexpr uint32_t kFresnelStage = 2;
constexpr uint32_t kNormalMapStage = 3;
constexpr uint32_t kWaterAnisotropy = 16;
// Sky and sun are each on or off, which makes four programs to a quality.
constexpr int32_t kWaterQualities = kWaterVariants / 4;
// The renderer's default texture: the global image "tex0".
constexpr uint32_t kDefaultImage = 0;

void Sampler(gpu::Device& d, uint32_t stage, gpu::TextureFilter min, gpu::TextureFilter mag,
             gpu::TextureFilter mip, gpu::TextureAddress address) {
    d.SetSamplerState(stage, SamplerState::MinFilter, uint32_t(min));
    d.SetSamplerState(stage, SamplerState::MagFilter, uint32_t(mag));
    d.SetSamplerState(stage, SamplerState::MipFilter, uint32_t(mip));
    d.SetSamplerState(stage, SamplerState::AddressU, uint32_t(address));
    d.SetSamplerState(stage, SamplerState::AddressV, uint32_t(address));
}

void BindImage(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image) {
    SetTexture(device, stage, image != nullptr ? image->handle : nullptr);
}

}  // namespace

int32_t WaterProgramVariant(const WaterEditor& editor, bool sky) {
    const double q = editor.bumpQuality.type == kEffectParamUnset
                         ? 1.0
                         : std::trunc(double(editor.bumpQuality.Number()));
    // The range is checked while q is still a double, because converting an out-of-range double to
    // an integer is undefined. Negative values end at 0 and too large ones at the top quality, as
    // does NaN, which fails both comparisons.
    const int32_t quality =
        q >= 0.0 && q < double(kWaterQualities) ? int32_t(q) : (q < 0.0 ? 0 : kWaterQualities - 1);
    const bool sun = editor.sunColor.type != kEffectParamUnset &&
                     editor.sunColorIntensity.type != kEffectParamUnset;
    // Each quality owns four neighbouring programs: an unset quality counts as 1, so with sky and
    // sun it gives 1 * 4 + 2 + 1 = 7, and without either 4.
    return quality * 4 + (sky ? 2 : 0) + (sun ? 1 : 0);
}

// Each object is created when its pointer is null, so the call can be repeated: it makes what
// failed before or was released and leaves the rest alone. The device is remembered even when
// creation stops early, since RestoreDeviceResources goes through it.
void WaterSurface::CreateDeviceResources(dx9::Device& owner) {
    device = &owner;
    gpu::Device* d = owner.GetDevice();
    if (d == nullptr) return;
    if (vertexBuffer == nullptr) {
        CheckResult(&owner,
                    d->CreateVertexBuffer(uint32_t(sizeof vertices),
                                          gpu::kUsageDynamic | gpu::kUsageWriteOnly,
                                          kWaterVertexFvf, gpu::Pool::Default, &vertexBuffer),
                    "CreateVertexBuffer");
        // A new buffer holds no grid, so after a restore the last one is copied back from memory.
        // Before the first successful Update there is none to copy.
        if (built) UploadVertices();
    }
    if (indexBuffer == nullptr) {
        CheckResult(&owner,
                    d->CreateIndexBuffer(uint32_t(sizeof indices),
                                         gpu::kUsageDynamic | gpu::kUsageWriteOnly,
                                         gpu::Format::Index16, gpu::Pool::Default, &indexBuffer),
                    "CreateIndexBuffer");
        void* bytes = nullptr;
        if (indexBuffer != nullptr && gpu::Succeeded(indexBuffer->Lock(0, 0, &bytes, 0))) {
            std::memcpy(bytes, indices, sizeof indices);
            indexBuffer->Unlock();
        }
    }
    if (reflection.texture == nullptr) {
        reflection.width = reflection.height = kWaterReflectionSize;
        CheckResult(
            &owner,
            d->CreateTexture(kWaterReflectionSize, kWaterReflectionSize, 1, gpu::kUsageRenderTarget,
                             gpu::Format::A8R8G8B8, gpu::Pool::Default, &reflection.texture),
            "CreateTexture");
        if (reflection.texture != nullptr) reflection.AcquireSurface();
    }
    // As large as the colour target, since Direct3D 9 does not allow a smaller depth surface
    // beside it. Its contents may be discarded (the true argument) because RenderReflections
    // clears depth before each use.
    if (reflectionDepth.surface == nullptr) {
        reflectionDepth.width = reflectionDepth.height = kWaterReflectionSize;
        CheckResult(&owner,
                    d->CreateDepthStencilSurface(kWaterReflectionSize, kWaterReflectionSize,
                                                 gpu::Format::D24S8, gpu::MultisampleType::None, 0,
                                                 true, &reflectionDepth.surface),
                    "CreateDepthStencilSurface");
        if (reflectionDepth.surface != nullptr) reflectionDepth.AcquireFormat();
    }
}

// Default-pool objects must be gone before a Direct3D 9 device can be reset. The pointers are
// nulled so that CreateDeviceResources makes new ones; device, vertices and built stay for the
// restore.
void WaterSurface::ReleaseDeviceResources() {
    if (vertexBuffer != nullptr) vertexBuffer->Release();
    if (indexBuffer != nullptr) indexBuffer->Release();
    vertexBuffer = nullptr;
    indexBuffer = nullptr;
    reflection.Release();
    reflectionDepth.Release();
}

void WaterSurface::RestoreDeviceResources() {
    if (device != nullptr) CreateDeviceResources(*device);
}

bool WaterSurface::UploadVertices() {
    void* bytes = nullptr;
    if (vertexBuffer == nullptr || !gpu::Succeeded(vertexBuffer->Lock(0, 0, &bytes, 0)))
        return false;
    std::memcpy(bytes, vertices, sizeof vertices);
    vertexBuffer->Unlock();
    return true;
}

void WaterSurface::Draw(dx9::Device& owner, const View& view, const Camera& camera,
                        const imagePackage::ImageRecord* normalMap) {
    gpu::Device* d = owner.GetDevice();
    if (d == nullptr || editor == nullptr || normalMap == nullptr || vertexBuffer == nullptr ||
        indexBuffer == nullptr)
        return;
    using namespace render_shaders;
    const WaterEditor& e = *editor;
    FN_WATER& vertex = owner.shaders.vs_water;
    // The choice goes by the image found, not by the name the editor gives, so it agrees with the
    // test below that binds the sky texture.
    shaderPackage::ShaderLink& pixel =
        *owner.shaders.ps_water.Variant(WaterProgramVariant(e, skyImage != nullptr));
    d->SetVertexShader(vertex.vertexShader);
    d->SetPixelShader(pixel.pixelShader);
    const auto vs = [&](int32_t constant, const float* data, uint32_t count) {
        SetEffectConstant(*d, ConstantStage::Vertex, vertex.constants[constant].vertexRegister,
                          data, count);
    };
    const auto ps = [&](int32_t constant, const float* data) {
        SetEffectConstant(*d, ConstantStage::Pixel, pixel.constants[constant].pixelRegister, data,
                          1);
    };
    vs(kWaterViewProj, &camera.viewProjection.m[0][0], 4);
    vs(kWaterViewPos, &camera.eyePosition.x, 1);
    const float level[4] = {Level(), 0.0f, 0.0f, 0.0f};
    vs(kWaterHeight, level, 1);
    const float offset[4] = {e.reflrefrOffset.Number(), 0.0f, 0.0f, 0.0f};
    vs(kReflectOffset, offset, 1);
    const float strength[4] = {e.bumpStrength.Number(), 0.0f, 0.0f, 0.0f};
    vs(kBumpStrength, strength, 1);
    const float scale[4] = {e.bumpScale.Number(), 0.0f, 0.0f, 0.0f};
    vs(kBumpScale, scale, 1);
    const float move[4] = {scroll[0], scroll[1], 0.0f, 0.0f};
    vs(kBumpOffset, move, 1);
    vs(kWaterFogAttn, view.fogRamp[0], 1);

    const float exposure = view.exposure[0];
    const Vector3f sun = SunDirection(e);
    const float sunDir[4] = {sun.x, sun.y, sun.z, 0.0f};
    ps(kSunDir, sunDir);
    ps(kWaterViewPos, &camera.eyePosition.x);
    // Colours are brought to the view's exposure here. Intensity 2 at exposure 0.5 gives k = 1 and
    // leaves the sun's colour as set; the specular power shares the register as its fourth value
    // and is not scaled.
    const float k = e.sunColorIntensity.Number() * exposure;
    const Vector3f sc = e.sunColor.Colour();
    const float sunColour[4] = {sc.x * k, sc.y * k, sc.z * k, e.sunSpecularPower.Number()};
    ps(kSunColor, sunColour);
    const Vector3f deep = e.deepWaterColor.Colour();
    const float deepColour[4] = {deep.x * exposure, deep.y * exposure, deep.z * exposure, 1.0f};
    ps(kWaterColor0, deepColour);
    const Vector3f shallow = e.shallowWaterColor.Colour();
    const float shallowColour[4] = {shallow.x * exposure, shallow.y * exposure,
                                    shallow.z * exposure, 1.0f};
    ps(kWaterColor1, shallowColour);
    const float fog[4] = {view.fogColour[0][0] * exposure, view.fogColour[0][1] * exposure,
                          view.fogColour[0][2] * exposure, view.fogColour[0][3] * exposure};
    ps(kWaterFog, fog);

    // The grid's triangles face a camera above the water; one below it sees
    // their backs (its projector was mirrored above the plane), so the cull
    // turns over for it.
    const bool below = camera.pose.current.translation.y < double(Level());
    d->SetRenderState(RenderState::CullMode, uint32_t(below ? gpu::Cull::Cw : gpu::Cull::Ccw));
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    // The source colour is added in full and the background weighted by 1 - alpha: 0.3 with alpha
    // 0.25 over 0.8 gives 0.3 + 0.75 * 0.8 = 0.9.
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));

    using gpu::TextureAddress;
    using gpu::TextureFilter;
    if (skyImage != nullptr) {
        BindImage(owner, kSkyStage, skyImage);
        Sampler(*d, kSkyStage, TextureFilter::Linear, TextureFilter::Linear, TextureFilter::Linear,
                TextureAddress::Wrap);
        d->SetSamplerState(kSkyStage, SamplerState::AddressW, uint32_t(TextureAddress::Wrap));
    }
    d->SetTexture(kReflectionStage, reflection.texture);
    // Clamped, so a coordinate pushed past the edge repeats the border and does not fetch the
    // opposite side; no mip filter, as the target has a single level.
    Sampler(*d, kReflectionStage, TextureFilter::Linear, TextureFilter::Linear, TextureFilter::None,
            TextureAddress::Clamp);
    // The variants differ in quality, sky and sun but not in fresnel, so a missing image needs a
    // substitute here.
    BindImage(owner, kFresnelStage,
              fresnelImage != nullptr ? fresnelImage : owner.globalImages[kDefaultImage]);
    Sampler(*d, kFresnelStage, TextureFilter::Linear, TextureFilter::Linear, TextureFilter::None,
            TextureAddress::Clamp);
    BindImage(owner, kNormalMapStage, normalMap);
    Sampler(*d, kNormalMapStage, TextureFilter::Anisotropic, TextureFilter::Linear,
            TextureFilter::Linear, TextureAddress::Wrap);
    d->SetSamplerState(kNormalMapStage, SamplerState::MaxAnisotropy, kWaterAnisotropy);

    d->SetFVF(kWaterVertexFvf);
    d->SetStreamSource(0, vertexBuffer, 0, sizeof(WaterVertex));
    d->SetIndices(indexBuffer);
    // A strip of n indices makes n - 2 triangles: 64 * 97 + 1 = 6209 indices give the 6207 counted
    // here, over 49 * 65 = 3185 vertices.
    d->DrawIndexedPrimitive(gpu::PrimitiveType::TriangleStrip, 0, 0, kWaterVertexCount, 0,
                            kWaterPrimitiveCount);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    ResetEffectPass(*d, kWaterStages);
}

WaterViewInput ViewInputOf(const render::Camera& camera) {
    WaterViewInput in{};
    // World to camera as a column matrix: p' = axes(inverse) p + T.
    const Transform3d& inverse = camera.pose.inverse;
    const Vector3d* axes[3] = {&inverse.axes.axisX, &inverse.axes.axisY, &inverse.axes.axisZ};
    // Column c holds the axis that world coordinate c is multiplied by and column 3 the
    // translation, so the product is x * axisX + y * axisY + z * axisZ + T.
    double view[4][4] = {};
    for (int c = 0; c < 3; ++c) {
        view[0][c] = axes[c]->x;
        view[1][c] = axes[c]->y;
        view[2][c] = axes[c]->z;
    }
    view[0][3] = inverse.translation.x;
    view[1][3] = inverse.translation.y;
    view[2][3] = inverse.translation.z;
    view[3][3] = 1.0;
    // The projection is a row-vector matrix: its transpose acts on columns.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) in.projection[r][c] = camera.projection.m[c][r];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += in.projection[r][k] * view[k][c];
            in.viewProjection[r][c] = sum;
        }
    const Transform3d& pose = camera.pose.current;
    in.eye[0] = pose.translation.x;
    in.eye[1] = pose.translation.y;
    in.eye[2] = pose.translation.z;
    in.axisX[0] = pose.axes.axisX.x;
    in.axisX[1] = pose.axes.axisX.y;
    in.axisX[2] = pose.axes.axisX.z;
    // The camera looks along its negative z axis, so axisZ = (0, 0, 1) means forward (0, 0, -1).
    in.forward[0] = -pose.axes.axisZ.x;
    in.forward[1] = -pose.axes.axisZ.y;
    in.forward[2] = -pose.axes.axisZ.z;
    return in;
}

bool WaterSurface::Update(const render::Camera& camera, double sceneTime) {
    if (editor == nullptr) return false;
    const float h = editor->waveHeight.Number();
    // Computed from the scene time itself, not step by step, so views updated at the same time see
    // the same waves.
    BuildWaveFields(h, double(editor->waveSpeed.Number()) * sceneTime, heights.a, heights.b);
    heights.scale = editor->waveScale.Number();
    WaterGridShape shape;
    shape.level = Level();
    // A flat surface does not rise or sink, so the slab tested against the frustum shrinks to the
    // plane. The fields are still built with h, because the normals come from them.
    shape.slab = editor->flatWave != 0 ? 0.0f : h;
    shape.extraElevation = editor->extraElevation;
    double corners[4][4];
    // On failure vertices and built stay as they were, so the previous grid, if there is one,
    // remains.
    if (!ProjectWaterGrid(ViewInputOf(camera), shape, corners)) return false;
    BuildWaterVertices(corners, Level(), heights, editor->flatWave != 0, vertices);
    built = true;
    return true;
}

// Reflects the camera in the horizontal plane through the reference point: a height y maps to 2 r
// - y, so with r = 3 a camera at 10 goes to -4, while directions just change the sign of y. That
// also flips the handedness of the pose, so triangles wind the other way through this camera.
void WaterSurface::MirrorCamera(const render::Camera& scene) {
    camera.CopyFrom(scene);
    Transform3d pose = scene.pose.base;
    pose.axes.axisX.y = -pose.axes.axisX.y;
    pose.axes.axisY.y = -pose.axes.axisY.y;
    pose.axes.axisZ.y = -pose.axes.axisZ.y;
    pose.translation.y = 2.0 * reference.y - pose.translation.y;
    camera.pose.Set(pose);
    camera.world.SetScaledIdentity(1.0);
    camera.UpdateMatrices();
}

void WaterSurface::Scroll(double dt) {
    if (editor == nullptr) return;
    // The speed is in thousandths: speed 50, dt 2 and direction (3, 4) give s = 0.1 and length 5,
    // so the scroll grows by (0.06, 0.08).
    const double s = double(editor->bumpSpeed.Number()) / 1000.0 * dt;
    double dx = editor->bumpDirX.Number(), dy = editor->bumpDirY.Number();
    const double length = std::sqrt(dx * dx + dy * dy);
    // The negated test catches NaN too. A zero direction cannot be normalised and leaves the
    // scroll where it is.
    if (!(length > 0.0) || !std::isfinite(length)) return;
    dx /= length;
    dy /= length;
    scroll[0] = float(scroll[0] + dx * s);
    scroll[1] = float(scroll[1] + dy * s);
}

// Scales the editor's direction to length 1, so (0, 3, 4) becomes (0, 0.6, 0.8). One of zero or
// non-finite length becomes straight up, which keeps a division by zero out of the shader's
// constants.
Vector3f SunDirection(const WaterEditor& editor) {
    const double x = editor.sunDirX.Number(), y = editor.sunDirY.Number(),
                 z = editor.sunDirZ.Number();
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0f, 1.0f, 0.0f};
    return {float(x / length), float(y / length), float(z / length)};
}

}  // namespace effects
