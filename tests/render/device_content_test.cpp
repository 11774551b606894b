// The game's device content: the meshes of models loaded through the real
// catalog from blocks the model block writer wrote, the scene's lightmaps
// and the UI's image packages, through the device's create, lose and
// restore cycle.
#include "render/device_content.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/image_package_fake.h"
#include "render/lightmap_textures.h"
#include "render/render_device_test_support.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/lightmap_package.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;

// A strip of n vertices along x, two triangles per step, one subset.
tools::MeshDesc StripMesh(uint32_t n, bool skinned) {
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    for (uint32_t i = 0; i < n; ++i) {
        const float x = float(i / 2);
        const float y = float(i % 2);
        g.positions.push_back({x, y, 0.5f});
        g.normals.push_back({0, 0, 1});
        g.uv0.push_back({x * 0.25f, y});
        if (skinned) g.skin.push_back({0, 1, 0, 0, uint8_t(255 - 40 * (i / 2)), 0, 0, 0});
    }
    for (uint32_t i = 0; i + 2 < n; ++i) g.indices.insert(g.indices.end(), {i, i + 1, i + 2});
    g.boneCount = skinned ? 2 : 0;
    g.subsets = {{0, int32_t(g.indices.size()), -1}};
    return mesh;
}

tools::ModelDesc ModelWith(std::vector<tools::MeshDesc> meshes) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}, {"tip", 0, tools::kIdentity, 0}};
    m.meshes = std::move(meshes);
    return m;
}

class GameContentTest : public CatalogTest, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        tools::CatalogDesc catalog;
        catalog.elements = {"crate", "arm", "lamp"};
        Write("model.m000", tools::ModelCatalogFile(catalog));
        Write("crate.0000", tools::ModelElementFile(ModelWith({StripMesh(4, false)})));
        Write("arm.0000",
              tools::ModelElementFile(ModelWith({StripMesh(6, true), StripMesh(3, false)})));
        Write("lamp.0000", tools::ModelElementFile(ModelWith({StripMesh(5, false)})));
        LoadGameContent();
        Start();
        device.content = &content;
    }
    void TearDown() override {
        device.content = nullptr;
        device.Close();
        CatalogTest::TearDown();
    }

    static ModelMesh& MeshOf(int32_t element, uint32_t mesh) {
        LoadedElement* e = GetModelElement(element);
        EXPECT_NE(e, nullptr);
        return e->block->meshes[mesh];
    }

    // The mesh's vertices in its shared buffer start with its positions.
    void ExpectPlaced(const ModelMesh& mesh, int32_t bufferIndex) {
        const MeshPlacement& at = *mesh.Placement();
        ASSERT_EQ(at.bufferIndex, bufferIndex);
        const SharedBuffer& shared = device.sharedBuffers.sharedBuffers[size_t(bufferIndex)];
        const uint32_t stride = VertexLayouts()[shared.layout]->stride;
        void* data = nullptr;
        ASSERT_EQ(shared.vertexBuffer->Lock(0, 0, &data, gpu::kLockReadOnly), gpu::kOk);
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < mesh.VertexCount(); ++i)
            EXPECT_EQ(
                std::memcmp(bytes + (size_t(at.firstVertex) + i) * stride, &mesh.positions[i], 12),
                0)
                << i;
        shared.vertexBuffer->Unlock();
    }

    GameContent content;
};

// What the fakes give the device, the real content gives from loaded
// models: placed at creation, placed again after a loss, later loads
// placed by the update, and after the list starts over every loaded model
// is placed again, not only those loaded since.
TEST_F(GameContentTest, LoadedModelsArePlacedInTheSharedBuffers) {
    ModelMesh& crate = MeshOf(0, 0);
    ModelMesh& skinned = MeshOf(1, 0);
    ModelMesh& plain = MeshOf(1, 1);
    ASSERT_TRUE(device.CheckAndRestore());
    ASSERT_EQ(device.meshList.meshes.size(), 3u);
    ASSERT_EQ(device.sharedBuffers.sharedBuffers.size(), 2u);
    const int32_t plainBuffer = crate.Placement()->bufferIndex;
    ExpectPlaced(crate, plainBuffer);
    ExpectPlaced(plain, plainBuffer);
    ExpectPlaced(skinned, 1 - plainBuffer);
    EXPECT_NE(crate.Placement()->firstVertex, plain.Placement()->firstVertex);

    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    gpu::TestFaults().deviceLost = false;
    EXPECT_TRUE(device.sharedBuffers.sharedBuffers.empty());
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(device.meshList.meshes.size(), 3u);
    ExpectPlaced(crate, plainBuffer);
    ExpectPlaced(skinned, 1 - plainBuffer);

    ModelMesh& lamp = MeshOf(2, 0);
    device.UpdateSharedBuffers();
    EXPECT_EQ(device.meshList.meshes.size(), 4u);
    ExpectPlaced(lamp, 2);
    // Nothing new: nothing gathered twice.
    device.UpdateSharedBuffers();
    EXPECT_EQ(device.meshList.meshes.size(), 4u);

    device.ForgetMeshes();
    device.UpdateSharedBuffers();
    EXPECT_EQ(device.meshList.meshes.size(), 4u);
    EXPECT_EQ(device.sharedBuffers.sharedBuffers.size(), 2u);
    for (ModelMesh* mesh : {&crate, &plain, &lamp}) ExpectPlaced(*mesh, plainBuffer == 0 ? 0 : 1);
}

// The lightmaps and image packages the content holds get their textures
// with the device objects and lose them with the default pool.
TEST_F(GameContentTest, LightmapAndImageTexturesFollowTheDefaultPool) {
    const Path path(("C:" + (folder_ / "scene.l000")).c_str());
    {
        LightmapPackage out;
        auto* texels = static_cast<uint8_t*>(std::malloc(2 * 2 * 8));
        std::memset(texels, 0x40, 2 * 2 * 8);
        out.AddElement(String::FromCString("lm0"), texels, 2 * 2 * 8);
        out.entries.Add(LightmapEntry{0, 2, 2, {}, 0, 0.0});
        out.slotCount = 1;
        ASSERT_TRUE(out.Save(path, 1));
    }
    LightmapPackage lightmaps;
    ASSERT_TRUE(lightmaps.Open(path, 0));
    auto* images = new render_test::FakeImagePackage(
        folder_, {{"a", render_test::PatternTga(4, 4, 10)}}, {}, false);
    content.images.packages.Add(images);
    images->UseImage(0, 1);

    // Before the device exists the lightmaps wait for the restore.
    content.AddLightmaps(device, &lightmaps);
    const auto lightmapTexture = [&] {
        return LightmapTexturesOf(lightmaps)->entries.empty()
                   ? nullptr
                   : LightmapTexturesOf(lightmaps)->entries[0].color;
    };
    EXPECT_EQ(lightmapTexture(), nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(device.CheckAndRestore());
        EXPECT_NE(lightmapTexture(), nullptr);
        ASSERT_NE(images->images[0].handle, nullptr);
        EXPECT_NE(images->images[0].handle->texture, nullptr);

        gpu::TestFaults().deviceLost = true;
        EXPECT_FALSE(device.CheckAndRestore());
        gpu::TestFaults().deviceLost = false;
        EXPECT_EQ(lightmapTexture(), nullptr);
        EXPECT_EQ(images->images[0].handle, nullptr);
    }
    ASSERT_TRUE(device.CheckAndRestore());
    // Removed: its textures go at once, and later restores leave it alone.
    content.RemoveLightmaps(&lightmaps);
    EXPECT_EQ(lightmapTexture(), nullptr);
    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(lightmapTexture(), nullptr);
    // Added while live: made at once.
    content.AddLightmaps(device, &lightmaps);
    EXPECT_NE(lightmapTexture(), nullptr);
    content.RemoveLightmaps(&lightmaps);

    content.images.ReleaseTextures();
    content.images.packages.clear();
    images->Release();
}

}  // namespace
