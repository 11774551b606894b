// A light's depth face rendered through the GPU layer headless and
// summarised: the summary must agree with the geometry that was drawn.
#include "render/light_depth_camera.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_test_support.h"

using namespace render;
using namespace gpu_test;

namespace {

constexpr uint32_t kSide = kLightDepthImageSize;

// World position in, the face's depth (clip w: the distance along the
// face's viewing axis) out.
constexpr const char* kDepthVs =
    "layout(location = POSITION0) in vec3 position;\n"
    "out float vDepth;\n"
    "void main() {\n"
    "    vec4 p = vec4(position, 1.0);\n"
    "    gl_Position = vec4(dot(c[0], p), dot(c[1], p), dot(c[2], p), dot(c[3], p));\n"
    "    vDepth = gl_Position.w;\n"
    "}\n";
constexpr const char* kDepthPs = "in float vDepth;\nvoid main() { oC0 = vec4(vDepth); }\n";

// The twelve triangles of the box [lo, hi].
std::vector<Vertex> BoxTriangles(const Vector3f& lo, const Vector3f& hi) {
    std::vector<Vertex> out;
    auto corner = [&](int i) {
        return Vertex{i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z, 0, 0};
    };
    const int quads[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
    for (const auto& q : quads) {
        for (int k : {q[0], q[1], q[2], q[0], q[2], q[3]}) out.push_back(corner(k));
    }
    return out;
}

class LightDepthCamera : public ::testing::Test {
protected:
    void SetUp() override {
        d3d_ = Direct3DCreate9(kSdkVersion);
        ASSERT_NE(d3d_, nullptr);
        device_ = CreateHeadlessDevice(d3d_, kSide, kSide);
        ASSERT_NE(device_, nullptr) << "no headless OpenGL 3.3 context";
        declaration_ = PositionUvDeclaration(device_);
        vs_ = MakeVertexShader(device_, kDepthVs);
        ps_ = MakePixelShader(device_, kDepthPs);
        ASSERT_NE(vs_, nullptr);
        ASSERT_NE(ps_, nullptr);
        ASSERT_EQ(device_->CreateRenderTarget(kSide, kSide, Format::R32F, MultisampleType::None, 0,
                                              true, &target_),
                  kOk);
    }

    void TearDown() override {
        if (device_ != nullptr) {
            device_->SetVertexDeclaration(nullptr);
            device_->SetVertexShader(nullptr);
            device_->SetPixelShader(nullptr);
            for (Unknown* o : std::initializer_list<Unknown*>{declaration_, vs_, ps_, target_})
                if (o != nullptr) o->Release();
            EXPECT_EQ(device_->Release(), 0u);
        }
        if (d3d_ != nullptr) d3d_->Release();
    }

    // The depth image of the box seen through the camera; 1e4 where
    // nothing was drawn.
    std::vector<float> RenderDepth(Camera& camera, const std::vector<Vertex>& box) {
        camera.UpdateMatrices();
        Surface* back = nullptr;
        device_->GetRenderTarget(0, &back);
        device_->SetRenderTarget(0, target_);
        device_->SetVertexDeclaration(declaration_);
        device_->SetVertexShader(vs_);
        device_->SetPixelShader(ps_);
        // Faces 3..5 mirror the light frame: draw both windings.
        device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
        device_->Clear(0, nullptr, kClearZBuffer, 0, 1.0f, 0);

        // Far plane first, without depth testing.
        device_->SetRenderState(RenderState::ZEnable, 0);
        Vertex quad[6];
        QuadVertices(-1, -1, 1, 1, 0.5f, quad);
        for (Vertex& v : quad) v.z = 1e4f, v.x *= 1e4f, v.y *= 1e4f;  // w = z below
        const float far[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.5f, 0, 0, 1, 0};
        device_->SetVertexShaderConstantF(0, far, 4);
        EXPECT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, quad, sizeof(Vertex)),
                  kOk);

        device_->SetRenderState(RenderState::ZEnable, 1);
        device_->SetVertexShaderConstantF(0, &camera.viewProjection.m[0][0], 4);
        EXPECT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleList, uint32_t(box.size() / 3),
                                           box.data(), sizeof(Vertex)),
                  kOk);
        device_->SetRenderTarget(0, back);
        back->Release();

        std::vector<float> image(size_t(kSide) * kSide);
        Surface* copy = nullptr;
        EXPECT_EQ(device_->CreateOffscreenPlainSurface(kSide, kSide, Format::R32F, Pool::SystemMem,
                                                       &copy),
                  kOk);
        if (copy == nullptr) return image;
        EXPECT_EQ(device_->GetRenderTargetData(target_, copy), kOk);
        LockedRect locked;
        copy->LockRect(&locked, nullptr, kLockReadOnly);
        for (uint32_t y = 0; y < kSide; ++y)
            std::memcpy(&image[size_t(y) * kSide],
                        static_cast<const uint8_t*>(locked.bits) + size_t(y) * locked.pitch,
                        kSide * 4);
        copy->UnlockRect();
        copy->Release();
        return image;
    }

    void BuildBoxTiles(double size, LightDepthTiles& tiles);
    static Vector3f World(const LightDepthTiles& tiles, float x, float y, float z) {
        Vector3d p = {x, y, z};
        tiles.light.TransformPointDouble(p);
        Vector3f f;
        p.ToFloat(f);
        return f;
    }

    Direct3D* d3d_ = nullptr;
    Device* device_ = nullptr;
    VertexDeclaration* declaration_ = nullptr;
    VertexShader* vs_ = nullptr;
    PixelShader* ps_ = nullptr;
    Surface* target_ = nullptr;
};

// A light of the given size at (1, 2, 3), turned a quarter about z, with a
// box 4 to 6 light units along the light's -y axis (face 4), reaching further
// towards +x and +z so that a mirrored image would show. Sub-tiles, where the
// faces asked for any, are rendered and built too.
void LightDepthCamera::BuildBoxTiles(double size, LightDepthTiles& tiles) {
    Transform3d light;
    light.SetScaledIdentity(0.0);
    light.axes.axisX = {0, size, 0};
    light.axes.axisY = {-size, 0, 0};
    light.axes.axisZ = {0, 0, size};
    light.translation = {1, 2, 3};
    ASSERT_TRUE(tiles.Setup(6, light));
    const Vector3f lo = World(tiles, -1.1f, -4, -1.1f), hi = World(tiles, 2.042f, -6, 2);
    const std::vector<Vertex> box =
        BoxTriangles({std::min(lo.x, hi.x), std::min(lo.y, hi.y), std::min(lo.z, hi.z)},
                     {std::max(lo.x, hi.x), std::max(lo.y, hi.y), std::max(lo.z, hi.z)});
    for (int face = 0; face < 6; ++face) {
        Camera camera;
        SetupRenderCamera(tiles, face, camera);
        tiles.BuildFace(face, RenderDepth(camera, box).data());
    }
    for (int i = 0; i < tiles.subTiles.count; ++i) {
        Camera camera;
        SetupRenderCamera(tiles, 6 + i, camera);
        tiles.BuildSubTile(6 + i, RenderDepth(camera, box).data());
    }
}

TEST_F(LightDepthCamera, BoxShadowsWhatLiesBehindIt) {
    LightDepthTiles tiles;
    BuildBoxTiles(2.0, tiles);
    EXPECT_EQ(tiles.subTiles.count, 0);
    EXPECT_EQ(tiles.faces[4].minimum[32 + 64 * 32], 4.0f);
    EXPECT_EQ(tiles.faces[2].minimum[32 + 64 * 32], 1e4f);

    struct Case {
        Vector3f lightPoint;
        bool lit;
    } const cases[] = {
        {{0.3f, -3.9f, 0.2f}, true},                                    // in front of the lit face
        {{-0.5f, -3.5f, 0.6f}, true},    {{0.3f, -8.0f, 0.2f}, false},  // behind the box
        {{-0.6f, -12.0f, -0.5f}, false}, {{2.5f, -8.0f, 0.0f}, false},
        {{0.0f, -8.0f, 2.5f}, false},    {{-2.5f, -8.0f, 0.0f}, true},  // beside it
        {{0.0f, -8.0f, -2.5f}, true},    {{5.0f, -8.0f, 0.2f}, true},
        {{0.0f, 8.0f, 0.0f}, true},  // on the other side of the light
        {{5.0f, 0.0f, 0.0f}, true},
    };
    for (const Case& c : cases) {
        const Vector3f p = World(tiles, c.lightPoint.x, c.lightPoint.y, c.lightPoint.z);
        EXPECT_EQ(tiles.IsPointLit(p), c.lit)
            << c.lightPoint.x << " " << c.lightPoint.y << " " << c.lightPoint.z;
    }
}

// The box's +x edge (b = -0.5105) lies within one face sample (b from
// -0.5156 to -0.5078, centre not covered): only a large light's sub-tiles
// tell the points on either side of it apart.
TEST_F(LightDepthCamera, SubTilesResolveWithinOneFaceSample) {
    const Vector3f behind = {0.5095f * 8, -8, 0.2f}, beside = {0.5135f * 8, -8, 0.2f};
    struct Case {
        double size;
        bool behindLit, besideLit;
    } const cases[] = {{2.0, true, true}, {40.0, false, true}};
    for (const Case& c : cases) {
        LightDepthTiles tiles;
        BuildBoxTiles(c.size, tiles);
        EXPECT_EQ(tiles.subTiles.count > 0, c.size > 32.0);
        EXPECT_EQ(tiles.IsPointLit(World(tiles, behind.x, behind.y, behind.z)), c.behindLit)
            << c.size;
        EXPECT_EQ(tiles.IsPointLit(World(tiles, beside.x, beside.y, beside.z)), c.besideLit)
            << c.size;
    }
}

}  // namespace
