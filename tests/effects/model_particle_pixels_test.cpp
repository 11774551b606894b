// Sprite particles on the headless device: camera-facing quads of a flat
// sprite, alpha-blended and additive, against numpy's projection of their
// corners rasterised by the effect harness, coloured as the particle
// programs say (texel x colour constant x the vertex colour's red, alpha x
// its alpha, then the material's blend).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/model_particles.h"
#include "effects/support/coverage_raster.h"
#include "effects/support/effect_device_fixture.h"
#include "model_block_writer/mesh_shapes.h"
#include "model_block_writer/model_block_writer.h"
#include "platform/gpu/gpu.h"
#include "render/blend_state.h"
#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"
#include "render/texture_handle.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"

using namespace effects;
namespace gpu = platform::gpu;

namespace {

constexpr uint32_t kBackground = 0xFF305070u;
constexpr uint32_t kSprite = 0xC0604020u;  // flat: every texel this colour
constexpr float kExtentA = 0.8f;
constexpr float kExtentB = 0.5f;
constexpr float kSize = 1.2f;
constexpr float kLife[3] = {0.8f, 0.6f, 0.4f};
constexpr float kColourScale[4] = {0.9f, 0.8f, 0.7f, 1.0f};
// Particle centres on the plane z = 0, apart enough not to overlap.
constexpr float kCentres[3][2] = {{-2.5f, 0.0f}, {0.0f, 2.0f}, {2.4f, -1.5f}};

// numpy: the quads' corners (corner offsets rotated a quarter turn, as
// without rotation keys) in the view of an eye at (0, 0, h) looking down,
// through the camera's row-vector projection, to pixels.
constexpr const char* kCornerScript = R"PY(
import sys, json
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
eye = float(sys.argv[3])
P = np.array(json.loads(sys.argv[4]), float).reshape(4, 4)
a, b, size = map(float, sys.argv[5:8])
centres = np.array(json.loads(sys.argv[8]), float).reshape(-1, 2)
signs = np.array([(1, 1), (-1, 1), (-1, -1), (-1, -1), (1, -1), (1, 1)], float)
angle = np.pi / 2
out = []
for c in centres:
    sa, sb = signs[:, 0] * a, signs[:, 1] * b
    ox = (sa * np.cos(angle) - sb * np.sin(angle)) * size
    oy = (sb * np.cos(angle) + sa * np.sin(angle)) * size
    view = np.stack([c[0] + ox, c[1] + oy, np.full(6, -eye), np.ones(6)], axis=1)
    clip = view @ P
    ndc = clip[:, :3] / clip[:, 3:4]
    px = (ndc[:, 0] + 1) * 0.5 * w
    py = (1 - ndc[:, 1]) * 0.5 * h
    out += [float(v) for p in zip(px, py) for v in p]
sys.stdout.write(json.dumps(out))
)PY";

std::string Json(const float* values, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        char number[32];
        snprintf(number, sizeof number, "%s%.9g", i ? "," : "", double(values[i]));
        s += number;
    }
    return s + "]";
}

std::vector<float> ParseFloats(const std::string& json) {
    std::vector<float> out;
    const char* p = json.c_str();
    while (*p != 0) {
        char* end = nullptr;
        const float v = std::strtof(p, &end);
        if (end == p) {
            ++p;
            continue;
        }
        out.push_back(v);
        p = end;
    }
    return out;
}

int Channel(uint32_t pixel, int k) {
    return int(pixel >> (16 - 8 * k) & 0xFF);
}

// A model with one sprite emitter of three still particles over one
// material, whose first texture slot the test binds.
std::vector<uint8_t> SpriteModel(int32_t kind, uint32_t flags) {
    tools::ModelDesc desc;
    tools::JointDesc joint;
    joint.name = "root";
    desc.joints.push_back(joint);
    desc.order = {0};
    desc.textureSlots.push_back(tools::TextureSlotDesc());
    tools::MaterialDesc material;
    material.kind = kind;
    material.flags = flags;
    material.opacity = 1.0f;
    material.textures[0] = 0;
    desc.materials.push_back(material);
    tools::ParticleEmitterDesc e;
    e.extentA = kExtentA;
    e.extentB = kExtentB;
    e.keyDuration = 0.5f;
    for (int32_t i = 0; i < 3; ++i) {
        e.particles.push_back({0, 3});
        e.keyBase.push_back(3 * i);
        for (int k = 0; k < 3; ++k) {
            e.positions.push_back({kCentres[i][0], kCentres[i][1], 0.0f});
            e.directions.push_back({1, 0, 0});
            e.ups.push_back({0, 1, 0});
            e.sizes.push_back(kSize);
        }
    }
    e.life.assign(std::begin(kLife), std::end(kLife));
    tools::RenderPartDesc part;
    part.period = 10.0f;
    part.emitters.push_back(e);
    desc.renderParts.push_back(part);
    return tools::ModelBlockBytes(desc);
}

// The colour a part sets for its particles.
struct PartColour {
    bool colourSet = false;
    float tint[3] = {1.0f, 1.0f, 1.0f};
    float additive[3] = {0.0f, 0.0f, 0.0f};
    bool valueSet = false;
    float value = 1.0f;
};

class ParticlePixels : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        if (!PythonAvailable()) GTEST_SKIP() << "no Python";
        ASSERT_TRUE(StartDevice());
        sprite_ = gpu_test::MakeSolidTexture(d, 2, 2, kSprite);
        ASSERT_NE(sprite_, nullptr);
        handle_.texture = sprite_;
    }
    void TearDown() override {
        if (sprite_ != nullptr) sprite_->Release();
    }

    // Draws the model's particle part at time 0.25 (key 0, fraction 0.5),
    // with the colour the part sets (none by default).
    std::vector<uint32_t> Draw(std::vector<uint8_t>& bytes, const PartColour& colour = {}) {
        runtime::ModelData* block = reinterpret_cast<runtime::ModelData*>(bytes.data());
        runtime::TextureSlot* slot = block->materials[0].slots[0].Get<runtime::TextureSlot>();
        EXPECT_NE(slot, nullptr);
        runtime::RunTimeRef<render::TextureHandle> ref = {0};
        if (slot != nullptr && ref.Set(&handle_)) slot->texture = ref.handle;
        render::ModelPart part;
        part.kind = 1;
        part.resource = block;
        part.definition = &block->Skeleton()->renderParts[0];
        part.followsBone = 0;
        part.local.SetScaledIdentity(1.0);
        part.time = 0.25;
        part.wrapped = 1;
        part.colourSet = colour.colourSet ? 1 : 0;
        part.valueSet = colour.valueSet ? 1 : 0;
        for (int k = 0; k < 3; ++k) {
            part.tint[k] = colour.tint[k];
            part.additive[k] = colour.additive[k];
        }
        part.value = colour.value;
        ModelParticles particles;
        particles.BindToPart(view, camera, part, kColourScale);
        d->BeginScene();
        Fill(kBackground);
        d->SetRenderState(gpu::RenderState::ZWriteEnable, 0);
        particles.Draw(device);
        d->EndScene();
        part.resource = nullptr;
        part.definition = nullptr;
        ref.Clear();
        EXPECT_EQ(particles.refusedEmitters, 0);
        return ReadBack();
    }

    std::vector<uint8_t> ExpectedCoverage() {
        const float centres[6] = {kCentres[0][0], kCentres[0][1], kCentres[1][0],
                                  kCentres[1][1], kCentres[2][0], kCentres[2][1]};
        bool ok = false;
        const std::string out =
            RunPython(kCornerScript,
                      {std::to_string(width), std::to_string(height), "10",
                       Json(&camera.projection.m[0][0], 16), std::to_string(kExtentA),
                       std::to_string(kExtentB), std::to_string(kSize), Json(centres, 6)},
                      &ok);
        EXPECT_TRUE(ok);
        const std::vector<float> corners = ParseFloats(out);
        EXPECT_EQ(corners.size(), 3u * 6 * 2);
        return effects_test::NumpyCoverage(corners, width, height);
    }

    gpu::Texture* sprite_ = nullptr;
    render::TextureHandle handle_;
};

TEST_F(ParticlePixels, CameraQuadsOfAFlatSpriteCoverNumpysCornersInTheirColour) {
    struct Case {
        const char* name;
        int32_t kind;
        uint32_t flags;
        bool additive;
        PartColour colour;
    };
    const Case cases[] = {
        // An alpha-tested ordinary material blends source alpha over the
        // picture; its colour constant is twice the plain colour.
        {"alpha", render::kMaterialOrdinary, render::kMaterialAlphaTest, false, {}},
        // A self-lit one adds its emission.
        {"additive", render::kMaterialSelfLit, 0, true, {}},
        // A part's colour: twice its tint plus its additive colour, or the
        // value a self-lit material's emission takes.
        {"tinted",
         render::kMaterialOrdinary,
         render::kMaterialAlphaTest,
         false,
         {true, {0.5f, 0.25f, 0.75f}, {0.2f, 0.0f, 0.1f}, false, 1.0f}},
        {"valued", render::kMaterialSelfLit, 0, true, {false, {}, {}, true, 0.6f}},
    };
    const std::vector<uint8_t> want = ExpectedCoverage();
    ASSERT_EQ(want.size(), size_t(width) * height);
    // Life halfway between keys 0 and 1, as the packers round it.
    const double life = double(PackWhite(0.5f * (kLife[0] + kLife[1])) >> 24) / 255.0;
    const double texel[4] = {Channel(kSprite, 0) / 255.0, Channel(kSprite, 1) / 255.0,
                             Channel(kSprite, 2) / 255.0, double(kSprite >> 24) / 255.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = SpriteModel(c.kind, c.flags);
        const std::vector<uint32_t> pixels = Draw(bytes, c.colour);
        ASSERT_EQ(pixels.size(), want.size());
        const std::vector<uint8_t> got = effects_test::DrawnMask(pixels, kBackground);
        const effects_test::CoverageComparison cmp =
            effects_test::CompareCoverage(want, got, width, height);
        EXPECT_GT(cmp.covered, 1500u);
        EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;

        // Colour constant: (2 base + add + emission) x colour scale; the
        // vertex colour's red is the life with the additive flag, else 1.
        double constant[3];
        for (int k = 0; k < 3; ++k)
            constant[k] = c.additive           ? (c.colour.valueSet ? c.colour.value : 1.0)
                          : c.colour.colourSet ? 2.0 * c.colour.tint[k] + c.colour.additive[k]
                                               : 2.0;
        const double red = c.additive ? life : 1.0;
        const double alpha = texel[3] * life;
        size_t checked = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            if (want[i] == 0 || got[i] == 0) continue;
            const uint32_t x = uint32_t(i % width), y = uint32_t(i / width);
            if (x < 2 || y < 2 || x + 2 >= width || y + 2 >= height) continue;
            bool interior = true;
            for (int dy = -2; dy <= 2 && interior; ++dy)
                for (int dx = -2; dx <= 2 && interior; ++dx)
                    interior = want[(y + dy) * width + (x + dx)] != 0;
            if (!interior) continue;
            for (int k = 0; k < 3; ++k) {
                const double source =
                    std::min(1.0, texel[k] * constant[k] * kColourScale[k] * red) * 255.0;
                const double background = Channel(kBackground, k);
                const double expected = c.additive ? std::min(255.0, background + source)
                                                   : source * alpha + background * (1.0 - alpha);
                ASSERT_NEAR(Channel(pixels[i], k), expected, 2.5)
                    << "pixel " << x << "," << y << " channel " << k;
            }
            ++checked;
        }
        EXPECT_GT(checked, 1000u);
    }
}

// numpy: each particle's copy of the mesh (vertex v goes to position +
// size (v.x direction + v.y up + v.z direction x up)), turned and moved by
// the part's frame (a turn about z and a translation), seen from the eye at
// (0, 0, h) looking down, to pixels: three corners a triangle.
constexpr const char* kMeshScript = R"PY(
import sys, json
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
eye = float(sys.argv[3])
P = np.array(json.loads(sys.argv[4]), float).reshape(4, 4)
turn = float(sys.argv[5])
move = np.array(json.loads(sys.argv[6]), float)
particles = np.array(json.loads(sys.argv[7]), float).reshape(-1, 10)
verts = np.array(json.loads(sys.argv[8]), float).reshape(-1, 3)
tris = np.array(json.loads(sys.argv[9]), int).reshape(-1, 3)
R = np.array([[np.cos(turn), -np.sin(turn), 0], [np.sin(turn), np.cos(turn), 0], [0, 0, 1]])
out = []
for q in particles:
    pos, d, u, size = q[0:3], q[3:6], q[6:9], q[9]
    axes = np.stack([d, u, np.cross(d, u)], axis=1) * size
    local = verts @ axes.T + pos
    world = local @ R.T + move
    view = np.concatenate([world - [0, 0, eye], np.ones((len(world), 1))], axis=1)
    clip = view @ P
    ndc = clip[:, :3] / clip[:, 3:4]
    px = (ndc[:, 0] + 1) * 0.5 * w
    py = (1 - ndc[:, 1]) * 0.5 * h
    for t in tris:
        for i in t:
            out += [float(px[i]), float(py[i])]
sys.stdout.write(json.dumps(out))
)PY";

// A particle of the mesh emitter: position, direction, up, size.
struct MeshParticle {
    float position[3];
    float direction[3];
    float up[3];
    float size;
};
static_assert(sizeof(MeshParticle) == 10 * sizeof(float));

TEST_F(ParticlePixels, MeshParticlesDrawTheirMeshWhereNumpyPlacesIt) {
    // An uneven box, so a swapped or mirrored axis shows.
    tools::ModelDesc desc;
    tools::JointDesc joint;
    joint.name = "root";
    desc.joints.push_back(joint);
    desc.order = {0};
    tools::MaterialDesc material;
    material.opacity = 1.0f;
    desc.materials.push_back(material);
    tools::MeshDesc mesh;
    tools::AddBox(mesh.geometry, {-0.5f, -0.25f, 0.0f}, {1.5f, 0.5f, 0.4f}, 0);
    desc.meshes.push_back(mesh);
    const float c = std::cos(0.6f), s = std::sin(0.6f);
    const MeshParticle live[2] = {
        {{-2.0f, 1.0f, 0.5f}, {c, s, 0.0f}, {-s, c, 0.0f}, 1.3f},
        {{1.5f, -1.2f, -0.3f}, {0.0f, -1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.8f},
    };
    tools::ParticleEmitterDesc e;
    e.mesh = 0;
    e.keyDuration = 0.5f;
    for (int32_t i = 0; i < 3; ++i) {
        // The third is born at key 5: not yet alive at key 0.
        e.particles.push_back({i < 2 ? 0 : 5, 3});
        e.keyBase.push_back(3 * i);
        const MeshParticle& p = live[i < 2 ? i : 0];
        for (int k = 0; k < 3; ++k) {
            e.positions.push_back({p.position[0], p.position[1], p.position[2]});
            e.directions.push_back({p.direction[0], p.direction[1], p.direction[2]});
            e.ups.push_back({p.up[0], p.up[1], p.up[2]});
            e.sizes.push_back(p.size);
        }
    }
    tools::RenderPartDesc partDesc;
    partDesc.period = 10.0f;
    partDesc.emitters.push_back(e);
    desc.renderParts.push_back(partDesc);
    std::vector<uint8_t> bytes = tools::ModelBlockBytes(desc);
    runtime::ModelData* block = reinterpret_cast<runtime::ModelData*>(bytes.data());
    ASSERT_EQ(block->meshes.count, 1u);

    // The part turned about z and moved.
    constexpr double kTurn = 0.35;
    const float move[3] = {0.4f, -0.3f, 0.2f};
    render::ModelPart part;
    part.kind = 1;
    part.resource = block;
    part.definition = &block->Skeleton()->renderParts[0];
    part.followsBone = 0;
    part.local.SetScaledIdentity(1.0);
    part.local.axes.axisX = {std::cos(kTurn), std::sin(kTurn), 0.0};
    part.local.axes.axisY = {-std::sin(kTurn), std::cos(kTurn), 0.0};
    part.local.translation = {move[0], move[1], move[2]};
    part.time = 0.25;
    part.wrapped = 1;
    ModelParticles particles;
    particles.BindToPart(view, camera, part, kColourScale);
    d->BeginScene();
    Fill(kBackground);
    particles.Draw(device);
    d->EndScene();
    part.resource = nullptr;
    part.definition = nullptr;
    EXPECT_EQ(particles.refusedEmitters, 0);
    const std::vector<uint32_t> pixels = ReadBack();

    const runtime::ModelMesh& m = block->meshes[0];
    std::vector<float> verts;
    for (uint32_t v = 0; v < m.positions.count; ++v)
        verts.insert(verts.end(), {m.positions[v].x, m.positions[v].y, m.positions[v].z});
    std::string tris = "[";
    for (uint32_t k = 0; k < m.indices.count; ++k)
        tris += (k ? "," : "") + std::to_string(m.indices[k]);
    tris += "]";
    bool ok = false;
    const std::string out =
        RunPython(kMeshScript,
                  {std::to_string(width), std::to_string(height), "10",
                   Json(&camera.projection.m[0][0], 16), std::to_string(kTurn), Json(move, 3),
                   Json(&live[0].position[0], 20), Json(verts.data(), verts.size()), tris},
                  &ok);
    ASSERT_TRUE(ok);
    const std::vector<float> corners = ParseFloats(out);
    ASSERT_EQ(corners.size(), 2u * 12 * 3 * 2);
    const std::vector<uint8_t> want = effects_test::NumpyCoverage(corners, width, height);
    ASSERT_EQ(want.size(), pixels.size());
    const std::vector<uint8_t> got = effects_test::DrawnMask(pixels, kBackground);
    const effects_test::CoverageComparison cmp =
        effects_test::CompareCoverage(want, got, width, height);
    EXPECT_GT(cmp.covered, 1500u);
    EXPECT_EQ(cmp.mismatched, 0u) << "of " << cmp.compared;
}

// A mesh particle whose subset's material names a frame list shows the
// list's cells of a texture atlas: the cell the list picks for it, or the
// two its time track gives, blended.
TEST_F(ParticlePixels, MeshParticleSubsetsShowTheirFrameListsCells) {
    // A 2 x 2 atlas of 4 x 4 texel cells: white, red / green, blue.
    constexpr uint32_t kCells[4] = {0xFFFFFFFFu, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    uint32_t texels[8 * 8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) texels[y * 8 + x] = kCells[(y / 4) * 2 + x / 4];
    gpu::Texture* atlas = gpu_test::MakeTexture(d, 8, 8, texels);
    ASSERT_NE(atlas, nullptr);
    render::TextureHandle atlasHandle;
    atlasHandle.texture = atlas;

    // A flat square facing the eye (both windings), its texture one cell
    // of the atlas; a self-lit material named 0, the list's identifier.
    tools::ModelDesc desc;
    tools::JointDesc joint;
    joint.name = "root";
    desc.joints.push_back(joint);
    desc.order = {0};
    desc.textureSlots.push_back(tools::TextureSlotDesc());
    desc.materialNames = {"atlas"};
    tools::MaterialDesc material;
    material.kind = render::kMaterialSelfLit;
    material.opacity = 1.0f;
    material.name = 0;
    material.textures[0] = 0;
    desc.materials.push_back(material);
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    g.positions = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    g.normals.assign(4, {0, 0, 1});
    g.uv0 = {{0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.0f}, {0.0f, 0.0f}};
    g.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
    g.subsets.push_back({0, 12, 0, {}});
    desc.meshes.push_back(mesh);
    tools::ParticleEmitterDesc e;
    e.mesh = 0;
    e.keyDuration = 0.5f;
    e.particles.push_back({0, 3});
    e.keyBase.push_back(0);
    for (int k = 0; k < 3; ++k) {
        e.positions.push_back({0, 0, 0});
        e.directions.push_back({1, 0, 0});
        e.ups.push_back({0, 1, 0});
        e.sizes.push_back(1.5f);
    }
    tools::RenderPartDesc partDesc;
    partDesc.period = 10.0f;
    partDesc.emitters.push_back(e);
    desc.renderParts.push_back(partDesc);
    std::vector<uint8_t> bytes = tools::ModelBlockBytes(desc);
    runtime::ModelData* block = reinterpret_cast<runtime::ModelData*>(bytes.data());
    runtime::TextureSlot* slot = block->materials[0].slots[0].Get<runtime::TextureSlot>();
    ASSERT_NE(slot, nullptr);
    runtime::RunTimeRef<render::TextureHandle> ref = {0};
    ASSERT_TRUE(ref.Set(&atlasHandle));
    slot->texture = ref.handle;

    // The particle's age at time 0.25 is 0.25: halfway along the track's
    // frame values 0 .. 1, so frames 1 and 3 of its list, half each.
    const int32_t picked[1] = {2};
    const int32_t tracked[2] = {1, 3};
    const float times[2] = {0.0f, 0.5f};
    const float values[2] = {0.0f, 1.0f};
    render::MaterialAnimation track;
    track.keyCount = 2;
    track.times = times;
    track.frameValues = values;
    track.frames = tracked;
    track.frameCount = 2;
    struct Case {
        const char* name;
        bool timed;
        int want[3];  // red, green, blue
    };
    const Case cases[] = {{"picked", false, {0, 255, 0}}, {"timed", true, {128, 0, 128}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParticleFrameList list;
        list.identifier = 0;
        list.flags = c.timed ? 1 : 0;
        list.columns = 2;
        list.cellWidth = 0.5f;
        list.cellHeight = 0.5f;
        list.cycleCount = 1;
        list.frames = picked;
        list.frameCount = 1;
        list.track = c.timed ? &track : nullptr;
        render::ModelPart part;
        part.kind = 1;
        part.resource = block;
        part.definition = &block->Skeleton()->renderParts[0];
        part.followsBone = 0;
        part.local.SetScaledIdentity(1.0);
        part.time = 0.25;
        part.wrapped = 1;
        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        ModelParticles particles;
        particles.BindToPart(view, camera, part, white);
        particles.frameLists = &list;
        particles.frameListCount = 1;
        d->BeginScene();
        Fill(0xFF000000u);
        particles.Draw(device);
        d->EndScene();
        part.resource = nullptr;
        part.definition = nullptr;
        const std::vector<uint32_t> pixels = ReadBack();
        ASSERT_EQ(pixels.size(), size_t(width) * height);
        const uint32_t centre = pixels[size_t(height / 2) * width + width / 2];
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(Channel(centre, k), c.want[k], 12) << "channel " << k;
    }
    ref.Clear();
    atlas->Release();
}

}  // namespace
