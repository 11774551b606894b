// The shadow passes drawn headless with the demo shader package: a box
// caster over a floor under a spot light straight above. numpy casts the
// rays: through each shadow-map texel from the light (the depth the map
// must hold), and through each pixel from the eye to the floor and on to
// the light (whether the mask must read shadow), and gives the view depth
// the depth-of-field pass turns into its factor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_device_test_support.h"
#include "render/render_flags.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/render_targets.h"
#include "render/shadow_passes.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;

// The box floats half a unit above the floor and sits off centre in x and y, so a mirrored axis in
// the map or the mask would move its outline.
constexpr float kBoxMin[3] = {-0.4f, -0.3f, 0.5f};
constexpr float kBoxMax[3] = {0.3f, 0.4f, 1.2f};
constexpr float kFloorHalf = 3.0f;
// The light looks straight down from z = 4, so the box lies 2.8 to 3.5 in front of it and the
// floor 4. All of that falls between kNear and kFar.
constexpr double kLight[3] = {1.0, -0.7, 4.0};
constexpr double kEye[3] = {-0.3, 0.2, 6.0};
// At the floor the light's view reaches 4 / 1.5 = 2.67 units to each side, so x runs from -1.67 to
// 3.67. The eye sees x from -2.7 to 2.1, so some visible floor lies outside the map and has to
// read lit.
constexpr float kLightScale = 1.5f;  // clip x and y per unit of view x and y at depth 1
constexpr float kViewScale = 2.5f;
constexpr float kNear = 1.0f;
constexpr float kFar = 10.0f;
// Must differ from the shadow map's size, since Config picks the view scale by comparing against
// it.
constexpr uint32_t kMaskSize = 128;
constexpr uint32_t kMapStride = 4;  // map texels compared: every fourth in each direction
constexpr float kSheetHalf = 0.8f;  // the alpha-tested sheet spans -0.8..0.8 at z = 1
// This plane cuts through the box, which spans z 0.5 to 1.2, so a test draws either the box or the
// sheet.
constexpr float kSheetZ = 1.0f;
// Box, floor and sheet, in that order; the same index picks the mesh, its material, its part and
// its entry.
constexpr int32_t kMeshCount = 3;
constexpr int32_t kCutOutReference = 128;  // the alpha reference of a cut-out material
// The sheet's 4 x 4 alpha: a checker of 0 and 255 with a 160 and a 96.
// A texel of it spans 0.4 units, so bilinear alpha moves at most 255 steps
// per 0.4 units along each axis. The map point-samples texels of 1/256
// unit at the sheet (4 units over 1024 texels), half a texel off at most:
// 2 x 255 / 0.4 / 512 = 2.5 steps, plus the 8-bit rounding of the test.
// Pixels closer than that to the reference may fall either way.
constexpr int32_t kAlphaBand = 3;
// Listed row by row from v = 0. The 160 and the 96 lie on either side of the reference of 128, so
// they test the comparison and not just full and empty texels.
constexpr uint8_t kSheetAlpha[16] = {255, 0, 255, 0, 0, 160, 0, 255, 255, 0, 96, 0, 0, 255, 0, 255};

// Each face of the box as two triangles, counter-clockwise seen from
// outside, then the floor (z = 0) facing up.
tools::ModelDesc Scene() {
    tools::ModelDesc model;
    model.joints = {{"root", -1, tools::kIdentity, 0}};
    tools::MeshDesc box;
    tools::MeshGeometryDesc& g = box.geometry;
    const float lo[3] = {kBoxMin[0], kBoxMin[1], kBoxMin[2]};
    const float hi[3] = {kBoxMax[0], kBoxMax[1], kBoxMax[2]};
    // Normal axis, its sign, then the u and v axes with u x v = normal.
    const int faces[6][4] = {{2, 1, 0, 1},  {2, -1, 1, 0}, {0, 1, 1, 2},
                             {0, -1, 2, 1}, {1, 1, 2, 0},  {1, -1, 0, 2}};
    for (const auto& f : faces) {
        const uint32_t base = uint32_t(g.positions.size());
        // Bit 0 of the corner picks the high end of u and bit 1 the high end of v. The three axes
        // in a row of the table are all different, so every entry of p gets written.
        for (int corner = 0; corner < 4; ++corner) {
            float p[3];
            p[f[0]] = f[1] > 0 ? hi[f[0]] : lo[f[0]];
            p[f[2]] = corner & 1 ? hi[f[2]] : lo[f[2]];
            p[f[3]] = corner & 2 ? hi[f[3]] : lo[f[3]];
            g.positions.push_back({p[0], p[1], p[2]});
            float n[3] = {0, 0, 0};
            n[f[0]] = float(f[1]);
            g.normals.push_back({n[0], n[1], n[2]});
            g.uv0.push_back({float(corner & 1), float(corner >> 1)});
        }
        // Each face adds four vertices of its own, so base moves on by 4 and the six faces end at
        // 24 vertices and 36 indices, the count the subset below gives. Corners 0, 1, 2 and 1, 3,
        // 2 both turn from u towards v, which keeps the winding outward.
        for (uint32_t i : {0u, 1u, 2u, 1u, 3u, 2u}) g.indices.push_back(base + i);
    }
    g.subsets = {{0, 36, 0}};
    tools::MeshDesc floor;
    tools::MeshGeometryDesc& h = floor.geometry;
    for (int corner = 0; corner < 4; ++corner) {
        h.positions.push_back(
            {corner & 1 ? kFloorHalf : -kFloorHalf, corner & 2 ? kFloorHalf : -kFloorHalf, 0.0f});
        h.normals.push_back({0, 0, 1});
        h.uv0.push_back({float(corner & 1), float(corner >> 1)});
    }
    h.indices = {0, 1, 2, 1, 3, 2};
    // The last number is the material index, so the floor and the sheet can be flagged without
    // touching the box.
    h.subsets = {{0, 6, 1}};
    tools::MeshDesc sheet;
    tools::MeshGeometryDesc& q = sheet.geometry;
    for (int corner = 0; corner < 4; ++corner) {
        q.positions.push_back({corner & 1 ? kSheetHalf : -kSheetHalf,
                               corner & 2 ? kSheetHalf : -kSheetHalf, kSheetZ});
        q.normals.push_back({0, 0, 1});
        // The sheet's coordinates run from 0 to 1 over its width, which the numpy side repeats as
        // u = (x + half) / (2 * half).
        q.uv0.push_back({float(corner & 1), float(corner >> 1)});
    }
    q.indices = {0, 1, 2, 1, 3, 2};
    q.subsets = {{0, 6, 2}};
    model.materials = {tools::MaterialDesc{}, tools::MaterialDesc{}, tools::MaterialDesc{}};
    // The order must agree with the subsets' material numbers and with the indices the fixture
    // uses for parts and entries.
    model.meshes = {box, floor, sheet};
    return model;
}

// A perspective camera at a point looking down -z.
void LookDown(Camera& camera, const double (&at)[3], float scale) {
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {at[0], at[1], at[2]};
    camera.pose.Set(pose);
    // A point at distance t gets depth a - b / t, with a and b both 10/9 here. That is 0 at
    // distance 1 and 1 at distance 10; the box top, 2.8 from the light, gets 0.7143 and the floor
    // 0.8333. The script uses the same formula.
    const float a = kFar / (kFar - kNear), b = kFar * kNear / (kFar - kNear);
    camera.projection = {};
    camera.projection.m[0][0] = scale;
    camera.projection.m[1][1] = scale;
    camera.projection.m[2][2] = -a;
    // Puts the distance in front of the camera into w, since view z is negative there.
    camera.projection.m[2][3] = -1.0f;
    camera.projection.m[3][2] = -b;
    camera.world.SetScaledIdentity(1.0);
    // Has to come after the pose and projection are set: SetUp reads the view-projection matrix
    // straight after this function returns.
    camera.UpdateMatrices();
}

// numpy's side. Argument 1 the mode; the rest the scene's numbers.
constexpr const char* kRays = R"PY(
import sys, json
import numpy as np
mode = sys.argv[1]
cfg = json.loads(sys.argv[2])
lo, hi = np.array(cfg['lo']), np.array(cfg['hi'])
near, far = cfg['near'], cfg['far']
a, b = far / (far - near), far * near / (far - near)

def box_hit(origin, d):
    # Slab test: entry distance along d, inf where the ray misses.
    with np.errstate(divide='ignore', invalid='ignore'):
        t1 = (lo - origin) / d
        t2 = (hi - origin) / d
    tn = np.max(np.minimum(t1, t2), axis=-1)
    tf = np.min(np.maximum(t1, t2), axis=-1)
    return np.where((tn <= tf) & (tf > 0), np.maximum(tn, 0), np.inf)

def rays(origin, scale, n, cols, rows):
    # Pixel centres lie on whole coordinates of the viewport (the device's
    # half-pixel convention).
    x = (cols / n * 2 - 1) / scale
    y = (1 - rows / n * 2) / scale
    return np.stack([x, y, -np.ones_like(x)], axis=-1)

if mode == 'map':
    n, stride, L, s = cfg['size'], cfg['stride'], np.array(cfg['light']), cfg['scale']
    rows, cols = np.mgrid[0:n:stride, 0:n:stride].astype(float)
    t = box_hit(L, rays(L, s, n, cols, rows))
    hit = np.isfinite(t)
    # A texel whose neighbours all see the box is inside its outline.
    inner = hit.copy()
    for dc, dr in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        inner &= np.isfinite(box_hit(L, rays(L, s, n, cols + dc, rows + dr)))
    depth = np.where(hit, a - b / np.where(hit, t, 1.0), 1.0)
    cls = np.where(inner, 1, np.where(hit, 2, 0))
    out = np.dstack([np.round(depth * 65535).astype(np.uint16), cls.astype(np.uint16)])
    sys.stdout.write(out.astype('<u2').tobytes().hex())
elif mode == 'sheet':
    # The floor under an alpha-tested sheet: the sheet's alpha sampled as
    # the device does (bilinear, wrapped) where the ray to the light (or
    # from the eye) crosses its plane.
    n, E, s, L = cfg['size'], np.array(cfg['eye']), cfg['scale'], np.array(cfg['light'])
    alpha = np.array(cfg['alpha'], float).reshape(4, 4) / 255.0
    half, zs, ref, band = cfg['half'], cfg['sheetZ'], cfg['ref'], cfg['band']

    def sheet_alpha(origin, d):
        t = (zs - origin[..., 2]) / d[..., 2]
        p = origin + d * t[..., None]
        u = (p[..., 0] + half) / (2 * half)
        v = (p[..., 1] + half) / (2 * half)
        on = (t > 0) & (u >= 0) & (u <= 1) & (v >= 0) & (v <= 1)
        rim = (t > 0) & (np.abs(np.maximum(np.abs(u - 0.5), np.abs(v - 0.5)) - 0.5) < 0.02)
        on = on & ~rim
        on_rim.append(rim)
        x, y = u * 4 - 0.5, v * 4 - 0.5
        x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
        fx, fy = x - x0, y - y0
        at = lambda i, j: alpha[j % 4, i % 4]
        a = (at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) +
             at(x0, y0 + 1) * (1 - fx) * fy + at(x0 + 1, y0 + 1) * fx * fy)
        return on, a

    def classify(cols, rows):
        on_rim.clear()
        d = rays(E, s, n, cols, rows)
        on, a = sheet_alpha(E, d)
        tf = E[2] / -d[..., 2]
        p = E + d * tf[..., None]
        seen = ~(on & (a * 255 > ref))
        lon, la = sheet_alpha(p, L - p)
        shadow = lon & (la * 255 > ref)
        # Near the reference either way is right; so is the sheet's outline.
        unsure = (on & (np.abs(a * 255 - ref) <= band)) | (lon & (np.abs(la * 255 - ref) <= band)) | \
                 on_rim[0] | on_rim[1]
        return np.where(seen, np.where(shadow, 2, 1), 0), unsure

    on_rim = []
    rows, cols = np.mgrid[0:n, 0:n].astype(float)
    cls, unsure = classify(cols, rows)
    # As with the box, a pixel whose neighbourhood changes class is an edge.
    for dc, dr in ((0.5, 0), (-0.5, 0), (0, 0.5), (0, -0.5)):
        unsure |= classify(cols + dc, rows + dr)[0] != cls
    cls = np.where(unsure, 3, cls)
    sys.stdout.write(np.dstack([cls, cls]).astype('<u2').tobytes().hex())
else:
    n, E, s, L = cfg['size'], np.array(cfg['eye']), cfg['scale'], np.array(cfg['light'])
    rows, cols = np.mgrid[0:n, 0:n].astype(float)

    def classify(cols, rows):
        d = rays(E, s, n, cols, rows)
        tb = box_hit(E, d)
        tf = E[2] / -d[..., 2]                      # the floor, z = 0
        p = E + d * tf[..., None]
        on_floor = (tf < tb) & (np.abs(p[..., 0]) < cfg['floor']) & (np.abs(p[..., 1]) < cfg['floor'])
        to_light = L - p
        shadow = np.isfinite(box_hit(p, to_light)) & (box_hit(p, to_light) < 1.0)
        # 0 not floor, 1 lit floor, 2 shadowed floor; the view depth of the
        # first surface hit.
        cls = np.where(on_floor, np.where(shadow, 2, 1), 0)
        inside = (np.abs(p[..., 0]) < cfg['floor']) & (np.abs(p[..., 1]) < cfg['floor'])
        w = np.minimum(tb, np.where(inside, tf, np.inf))  # d.z = -1: t is the view depth
        return cls, w

    cls, w = classify(cols, rows)
    edge = np.zeros_like(cls, dtype=bool)
    for dc, dr in ((0.5, 0), (-0.5, 0), (0, 0.5), (0, -0.5)):
        edge |= classify(cols + dc, rows + dr)[0] != cls
    with np.errstate(invalid='ignore'):
        blur = np.where(np.isfinite(w), np.clip(np.abs(w - cfg['focal']) / cfg['sharp'], 0, 1), 1.0)
    out = np.dstack([np.where(edge, 3, cls), np.round(blur * 65535)]).astype('<u2')
    sys.stdout.write(out.tobytes().hex())
)PY";

// Draws on a real device and reads the pixels back. SetUp builds a scene of box and floor with one
// shadow slot, and each test then changes material flags, light settings or parts before drawing.
// The shadow pass must run before the mask pass, which samples the map it fills.
class ShadowPixels : public ::testing::Test, public render_test::DeviceFixture {
protected:
    // There is a single instance, so the index is ignored.
    class Scene1 : public RenderScene {
    public:
        int32_t InstanceCount() override { return 1; }
        RenderInstance* InstanceAt(int32_t) override { return instance; }
        RenderInstance* instance = nullptr;
    };

    // A fatal failure here skips the test body, but gtest still calls TearDown, which therefore
    // has to cope with textures and surfaces that were not created yet.
    void SetUp() override {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        ASSERT_NE(d, nullptr);
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(Scene());
        // Copied into 8-byte words for alignment; block, the parts and the device's mesh list all
        // point into this storage, so it must stay put until TearDown.
        words.assign((bytes.size() + 7) / 8, 0);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        block = reinterpret_cast<ModelData*>(words.data());
        ASSERT_TRUE(ModelData::Check(block, uint32_t(bytes.size())));
        for (int32_t m = 0; m < kMeshCount; ++m) {
            MaterialRecord& material = block->materials[m];
            material.words[0] = uint32_t(-1);
            material.words[1] = 0;
            material.name = -1;
            MaterialFields::SetOpacity(material, 1.0f);
            // All three meshes are listed, the sheet included, although the default instance does
            // not draw it.
            device.meshList.meshes.push_back(&block->meshes[m]);
            parts[m].mesh = &block->meshes[m];
            parts[m].resource = block;
            parts[m].mask = 1;
            entries[m].part = &parts[m];
        }
        // Called after the loop so that the list is complete by then.
        device.UpdateSharedBuffers();
        entries[0].flags = 1;  // the box casts, the floor only receives
        // Counts the box and the floor, the first two entries. The sheet test keeps the count and
        // swaps in an array of its own.
        instance.partCount = 2;
        instance.parts = entries;
        scene.instance = &instance;
        view.scene = &scene;
        view.camera = &eye;
        // Shared by pointer, so a test can set the depth-of-field numbers after SetUp.
        view.params = &params;
        view.listsBuilt = 1;
        LookDown(eye, kEye, kViewScale);

        ShadowSlot& slot = scene.shadowSlots[0];
        slot.definition = &definition;
        slot.casterMask = 1;
        // Must precede the loop below, which derives the texture matrix from this camera.
        LookDown(slot.camera, kLight, kLightScale);
        // World to the map's texture coordinates and depth.
        const Matrix4f& vp = slot.camera.viewProjection;
        for (int k = 0; k < 4; ++k) {
            // Halves and shifts x by w, so that after the division -1 becomes 0 and 1 becomes 1.
            // The next row subtracts y instead, because texture rows run downwards: y = 1 becomes
            // 0. Depth and w are copied, as depth already runs from 0 to 1.
            slot.lightProjection.m[0][k] = 0.5f * (vp.m[0][k] + vp.m[3][k]);
            slot.lightProjection.m[1][k] = 0.5f * (vp.m[3][k] - vp.m[1][k]);
            slot.lightProjection.m[2][k] = vp.m[2][k];
            slot.lightProjection.m[3][k] = vp.m[3][k];
        }
        DebugRender.finishFrame = 0;
    }
    void TearDown() override {
        // Includes the mask texture. Its surface has no release here, since BindMaskTarget already
        // gave that reference back.
        for (gpu::Texture* t : textures) t->Release();
        if (maskDepth != nullptr) maskDepth->Release();
        // The device outlives words, so the mesh pointers into it have to be dropped before the
        // storage goes.
        device.ForgetMeshes();
        DebugRender.Reset();
    }

    std::string Config(uint32_t size) const {
        char text[512];
        // Nine significant digits carry a float through text without loss, so numpy works on the
        // values the device draws with. The focal numbers are taken from params as they are now,
        // so a test must set them before asking for a reference.
        snprintf(text, sizeof text,
                 "{\"lo\":[%.9g,%.9g,%.9g],\"hi\":[%.9g,%.9g,%.9g],\"near\":%g,\"far\":%g,"
                 "\"size\":%u,\"stride\":%u,\"light\":[%.9g,%.9g,%.9g],\"eye\":[%.9g,%.9g,%.9g],"
                 "\"scale\":%.9g,\"floor\":%g,\"focal\":%g,\"sharp\":%g}",
                 kBoxMin[0], kBoxMin[1], kBoxMin[2], kBoxMax[0], kBoxMax[1], kBoxMax[2], kNear,
                 kFar, size, kMapStride, kLight[0], kLight[1], kLight[2], kEye[0], kEye[1], kEye[2],
                 size == kMaskSize ? kViewScale : kLightScale, kFloorHalf, params.dofFocal,
                 params.dofSharp);
        return text;
    }
    // Returns two 16-bit values per sample, row by row: depth then class for "map", class then
    // blur factor for "mask", and the class twice for "sheet".
    std::vector<uint16_t> Reference(const char* mode, uint32_t size) {
        std::string config = Config(size);
        // Removes the closing brace so the sheet's keys can be added to the same object. Every
        // mode gets the whole configuration and reads what it needs.
        config.pop_back();
        char sheet[160];
        snprintf(sheet, sizeof sheet,
                 ",\"half\":%.9g,\"sheetZ\":%.9g,\"ref\":%d,\"band\":%d,\"alpha\":[", kSheetHalf,
                 kSheetZ, kCutOutReference, kAlphaBand);
        config += sheet;
        for (int i = 0; i < 16; ++i) config += (i ? "," : "") + std::to_string(kSheetAlpha[i]);
        config += "]}";
        bool ok = false;
        const std::string hex = RunPython(kRays, {mode, config}, &ok);
        EXPECT_TRUE(ok) << hex;
        std::vector<uint16_t> values(hex.size() / 4);
        for (size_t i = 0; i < values.size(); ++i) {
            // Four hex digits make one value, low byte first: "0180" gives 0x01 and 0x80, hence
            // 0x8001.
            const unsigned lowByte = std::stoul(hex.substr(4 * i, 2), nullptr, 16);
            const unsigned highByte = std::stoul(hex.substr(4 * i + 2, 2), nullptr, 16);
            values[i] = uint16_t(lowByte | highByte << 8);
        }
        return values;
    }

    // The texels of a target, row by row.
    std::vector<uint32_t> ReadTarget(gpu::Surface* surface, uint32_t size) {
        // Stays empty if any step below fails, which the callers catch by checking the size.
        std::vector<uint32_t> texels;
        gpu::Surface* copy = nullptr;
        // The pixels are read through a system memory copy, as an ordinary render target cannot be
        // locked. Direct3D 9 wants the copy to have the target's size and format.
        d->CreateOffscreenPlainSurface(size, size, gpu::Format::A8R8G8B8, gpu::Pool::SystemMem,
                                       &copy);
        gpu::LockedRect locked;
        // The order matters: the copy must exist before it is filled, and be filled before it is
        // locked.
        if (copy != nullptr && gpu::Succeeded(d->GetRenderTargetData(surface, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            texels.resize(size_t(size) * size);
            // Goes row by row because the pitch may be larger than the packed width, which is 512
            // bytes for a 128-pixel row.
            for (uint32_t row = 0; row < size; ++row)
                std::memcpy(&texels[size_t(row) * size],
                            static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                            size * 4);
            copy->UnlockRect();
        }
        if (copy != nullptr) copy->Release();
        return texels;
    }

    // The view's mask target and its depth, bound and cleared as the frame
    // does before the mask pass.
    void BindMaskTarget() {
        // Created on first use and kept, so the mask test can draw its second pass into the same
        // target. Clearing is left to the caller, as the two passes start from different colours.
        if (mask == nullptr) {
            ASSERT_EQ(d->CreateTexture(kMaskSize, kMaskSize, 1, gpu::kUsageRenderTarget,
                                       gpu::Format::A8R8G8B8, gpu::Pool::Default, &mask),
                      gpu::kOk);
            // Stored before the next assertion can return, so TearDown releases the texture even
            // if the depth surface fails.
            textures.push_back(mask);
            mask->GetSurfaceLevel(0, &maskSurface);
            maskSurface->Release();  // the texture keeps it
            ASSERT_EQ(d->CreateDepthStencilSurface(kMaskSize, kMaskSize, gpu::Format::D24S8,
                                                   gpu::MultisampleType::None, 0, true, &maskDepth),
                      gpu::kOk);
        }
        d->SetRenderTarget(0, maskSurface);
        d->SetDepthStencilSurface(maskDepth);
        const gpu::Viewport viewport = {0, 0, kMaskSize, kMaskSize, 0.0f, 1.0f};
        // Follows the target, because Direct3D 9 resets the viewport when a new target is set.
        d->SetViewport(&viewport);
    }

    // Counts red as 0, green as 1 and blue as 2. Alpha would need a negative shift, so callers
    // take it with texel >> 24.
    static int Channel(uint32_t texel, int k) { return int(texel >> (16 - 8 * k) & 0xFF); }
    // Joins a coarse byte and a fine byte, the fine one worth 1/255 of a coarse step. Red 182 and
    // green 36 give 0.71373 + 0.00055 = 0.71428, the depth of the box top seen from the light.
    static double Depth16(uint32_t texel, int highChannel) {
        return Channel(texel, highChannel) / 255.0 + Channel(texel, highChannel + 1) / 65025.0;
    }

    gpu::Device* d = nullptr;
    std::vector<uint64_t> words;
    ModelData* block = nullptr;
    PartRenderData parts[kMeshCount];
    RenderInstancePart entries[kMeshCount];
    RenderInstance instance;
    Scene1 scene;
    ShadowDefinition definition;
    Camera eye;
    ViewParams params;
    View view;
    // Each texture here holds one reference that TearDown releases, so a test hands over what it
    // creates by adding it.
    std::vector<gpu::Texture*> textures;
    gpu::Texture* mask = nullptr;
    gpu::Surface* maskSurface = nullptr;
    gpu::Surface* maskDepth = nullptr;
};

// The map after the box, in its first layer; the second layer holds the
// box only when its material is flagged for it; a filtered light also
// marks coverage in blue, which its clear leaves at 0.
TEST_F(ShadowPixels, ShadowMapHoldsTheDepthNumpyCastsThroughEachTexel) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const std::vector<uint16_t> expected = Reference("map", kShadowMapSize);
    // A 1024-texel map gives 256 samples each way, and the reference holds two values for each.
    const uint32_t n = kShadowMapSize / kMapStride;
    ASSERT_EQ(expected.size(), size_t(n) * n * 2);
    // The last row sets the second-layer flag together with a mask filter: the filter wins, and no
    // second layer is expected.
    struct Case {
        uint32_t materialFlags;
        int32_t maskFilterType;
        bool secondLayer;
        bool coverage;
    } cases[] = {{0, 0, false, false}, {0x800, 0, true, false}, {0x800, 1, false, true}};
    for (const Case& c : cases) {
        // The sums 0, 2048 and 2049 differ, so they name the case in a failure and in the recorded
        // property.
        SCOPED_TRACE(c.materialFlags + c.maskFilterType);
        block->materials[0].flags = c.materialFlags;
        definition.maskFilterType = c.maskFilterType;
        d->BeginScene();
        ASSERT_EQ(RenderShadowPass(device, view), 1);
        d->EndScene();
        const std::vector<uint32_t> map =
            ReadTarget(device.targets.shadowMaps[0].surface, kShadowMapSize);
        ASSERT_EQ(map.size(), size_t(kShadowMapSize) * kShadowMapSize);
        int inside = 0, outside = 0;
        double worst = 0.0;
        for (uint32_t row = 0; row < n; ++row) {
            for (uint32_t col = 0; col < n; ++col) {
                const size_t e = (size_t(row) * n + col) * 2;
                // Sample (col, row) stands for map texel (4 * col, 4 * row), the same grid the
                // script steps through.
                const uint32_t texel =
                    map[size_t(row * kMapStride) * kShadowMapSize + col * kMapStride];
                const int alpha = int(texel >> 24);
                // Class 1 is inside the outline and 0 misses the box. Class 2 hits it with a
                // neighbour that misses, where the rasteriser may decide either way, so it is not
                // compared.
                if (expected[e + 1] == 1) {
                    ++inside;
                    const double want = expected[e] / 65535.0;
                    worst = std::max(worst, std::fabs(Depth16(texel, 0) - want));
                    // At the box top, depth changes by b / 2.8² = 0.14 per unit, so the tolerance
                    // allows an error of about 0.007 units.
                    ASSERT_NEAR(Depth16(texel, 0), want, 1e-3) << col << "," << row;
                    if (c.secondLayer) {
                        // The second layer keeps its coarse byte in blue and its fine byte in
                        // alpha. The same box is drawn in both, so the same depth is expected.
                        ASSERT_NEAR(Channel(texel, 2) / 255.0 + alpha / 65025.0, want, 1e-3);
                    } else {
                        // Unfiltered: blue and alpha keep the clear; a
                        // filtered light marks its coverage in blue.
                        ASSERT_EQ(Channel(texel, 2), 255);
                        ASSERT_EQ(alpha, 255);
                    }
                } else if (expected[e + 1] == 0) {
                    ++outside;
                    // Texels the box does not touch must still hold the exact clear colour.
                    ASSERT_EQ(texel, c.coverage ? 0xFFFFFF00u : 0xFFFFFFFFu) << col << "," << row;
                }
            }
        }
        // Guards against a reference with hardly any samples of a class, which would let the loop
        // pass without testing much. For 256 x 256 samples the floors are 1310 and 16384.
        EXPECT_GT(inside, int(n * n / 50));
        EXPECT_GT(outside, int(n * n / 4));
        RecordProperty("worstDepth" + std::to_string(c.materialFlags + c.maskFilterType),
                       std::to_string(worst));
    }
}

TEST_F(ShadowPixels, MaskReadsShadowWhereNumpyFindsTheBoxBetweenFloorAndLight) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // Set before the reference is computed, since the configuration text copies them. The floor is
    // at view depth 6, so its factor is (6 - 5.4) / 1.5 = 0.4.
    params.dofFocal = 5.4f;
    params.dofSharp = 1.5f;
    const std::vector<uint16_t> expected = Reference("mask", kMaskSize);
    ASSERT_EQ(expected.size(), size_t(kMaskSize) * kMaskSize * 2);
    d->BeginScene();
    ASSERT_EQ(RenderShadowPass(device, view), 1);
    // Bound after the shadow pass, which draws into the map's own target.
    BindMaskTarget();
    // Starting from 0 lets the loop below prove that channels outside the write mask were left
    // alone.
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0, 1.0f, 0);
    DrawShadowMaskPass(device, view);
    d->EndScene();
    const std::vector<uint32_t> pixels = ReadTarget(maskSurface, kMaskSize);
    ASSERT_EQ(pixels.size(), size_t(kMaskSize) * kMaskSize);
    int lit = 0, shadowed = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint16_t cls = expected[2 * i];
        // Class 0 is the box itself and 3 an edge, so just plain floor is judged here.
        if (cls != 1 && cls != 2) continue;
        (cls == 2 ? shadowed : lit) += 1;
        // Channel 0 (red) only: the write mask keeps the others clear.
        ASSERT_EQ(pixels[i] & 0xFF0000u, cls == 2 ? 0xFF0000u : 0u)
            << "pixel " << i % kMaskSize << "," << i / kMaskSize;
        ASSERT_EQ(pixels[i] & 0xFF00FFFFu, 0u);
    }
    EXPECT_GT(shadowed, 150);
    EXPECT_GT(lit, 2000);

    // The depth-of-field factor of the first surface each pixel sees.
    d->BeginScene();
    BindMaskTarget();
    // White stands for a factor of 1, which is also what the script gives a ray that hits nothing.
    // The mask was read back above, so its target can be reused.
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0xFFFFFFFFu, 1.0f, 0);
    RenderDofDepthPass(device, view);
    d->EndScene();
    const std::vector<uint32_t> depth = ReadTarget(maskSurface, kMaskSize);
    int compared = 0;
    for (size_t i = 0; i < depth.size(); ++i) {
        // Unlike the mask check, this one keeps class 0, because the box's surfaces need a correct
        // factor too.
        if (expected[2 * i] == 3) continue;  // an edge
        const double want = expected[2 * i + 1] / 65535.0;
        // The factor is stored in eight bits, so one and a half steps are allowed; the floor's 0.4
        // should come out near 102.
        ASSERT_NEAR(Channel(depth[i], 0) / 255.0, want, 1.5 / 255.0)
            << "pixel " << i % kMaskSize << "," << i / kMaskSize;
        ++compared;
    }
    EXPECT_GT(compared, int(kMaskSize * kMaskSize / 2));
}

// Only the sheet casts, through the holes of its alpha test; its own
// pixels cover the floor where they pass the test.
TEST_F(ShadowPixels, AlphaTestedSheetShadowsWhereNumpyFindsAlphaAboveTheReference) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const std::vector<uint16_t> expected = Reference("sheet", kMaskSize);
    ASSERT_EQ(expected.size(), size_t(kMaskSize) * kMaskSize * 2);
    std::vector<uint32_t> texels(16);
    // Alpha goes in the top byte over plain white, so the texels differ in alpha alone.
    for (int i = 0; i < 16; ++i) texels[size_t(i)] = uint32_t(kSheetAlpha[i]) << 24 | 0xFFFFFFu;
    gpu::Texture* alpha = nullptr;
    // The managed pool lets the texture be locked and filled directly. The next line hands its
    // reference to TearDown.
    ASSERT_EQ(d->CreateTexture(4, 4, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &alpha),
              gpu::kOk);
    textures.push_back(alpha);
    gpu::LockedRect locked;
    ASSERT_EQ(alpha->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    // Each row is four texels of 4 bytes, placed at the texture's own pitch.
    for (uint32_t row = 0; row < 4; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &texels[size_t(row) * 4], 16);
    alpha->UnlockRect(0);
    // The sheet's material has no texture of its own: it draws "tex0".
    TextureHandle handle;
    handle.texture = alpha;
    imagePackage::ImageRecord image;
    image.handle = &handle;
    // The handle and record are locals, so the device gets its own image back once the drawing is
    // done, before they go out of scope.
    imagePackage::ImageRecord* const saved = device.globalImages[0];
    device.globalImages[0] = &image;
    // Bilinear, as numpy samples. llvmpipe's anisotropic filter also acts
    // where the texture is magnified (GL leaves its method to the
    // implementation), moving the sheet's alpha by up to 32 steps.
    device.options.filterMode = 0;
    block->materials[2].flags = 0x11;  // alpha-tested cut-out
    // Copies of the floor and sheet entries, without the box. Flagging the copy makes the sheet
    // cast while the fixture's own entries stay as they were.
    RenderInstancePart sheetScene[2] = {entries[1], entries[2]};
    sheetScene[1].flags = 1;
    instance.parts = sheetScene;

    d->BeginScene();
    ASSERT_EQ(RenderShadowPass(device, view), 1);
    BindMaskTarget();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0, 1.0f, 0);
    DrawShadowMaskPass(device, view);
    d->EndScene();
    // Can be undone here because both passes have finished drawing with the image; the checks
    // below need just the pixels.
    device.globalImages[0] = saved;
    const std::vector<uint32_t> pixels = ReadTarget(maskSurface, kMaskSize);
    ASSERT_EQ(pixels.size(), size_t(kMaskSize) * kMaskSize);
    int lit = 0, shadowed = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint16_t cls = expected[2 * i];
        // Class 0 is floor hidden behind the sheet's own opaque pixels, and 3 marks samples too
        // near the reference, the sheet's rim or a class change to call.
        if (cls != 1 && cls != 2) continue;
        (cls == 2 ? shadowed : lit) += 1;
        // Full red or none is expected, as on the box: with the alpha test a sheet texel either
        // blocks the light or lets all of it through.
        ASSERT_EQ(pixels[i] & 0xFF0000u, cls == 2 ? 0xFF0000u : 0u)
            << "pixel " << i % kMaskSize << "," << i / kMaskSize;
    }
    // Both classes need a fair number of pixels, or a sheet that casts everywhere or nowhere could
    // go unnoticed.
    EXPECT_GT(shadowed, 300);
    EXPECT_GT(lit, 1000);
}

}  // namespace
