/*
 * Exercises the renderer's side of the content services: reading a shader package into the device,
 * and building a texture catalog whose records share memory with the renderer's packages. The
 * fixture points the global data folder at a temporary folder and installs the render services
 * before a test, then puts both globals back. Tests write their files first and then go through
 * the runtime's entry points, so a missing service shows up as a failed load.
 */
#include "render/content_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render_device.h"
#include "render/shader_package.h"
#include "render/texture_handle.h"
#include "render/texture_package.h"
#include "runtime/content/content_services.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "support/block_writer.h"
#include "support/temp_folder.h"
#include "texture_package_writer.h"
#include "tool_files.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;

// A 4 by 4 image of one level at 4 bytes a pixel needs 64 bytes, which is the size of the data;
// the sizes in the entry and the data must be changed together.
tools::TexturePackageSource Source(const std::string& name) {
    tools::TexturePackageSource source;
    source.name = name;
    source.entry = render::TexturePackageEntry{};
    source.entry.width = 4;
    source.entry.height = 4;
    source.entry.levels = 1;
    source.entry.pixelBytes = 4;
    source.entry.format = uint32_t(gpu::Format::A8R8G8B8);
    source.entry.linked = render::kNoLinkedEntry;
    source.data.assign(64, 7);
    return source;
}

class RenderContentLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.dataFolder = Path(("C:" + folder_.path()).c_str());
        ContentServices services;
        render::AddRenderContentServices(&services);
        // The earlier services are kept because they are global to the process and TearDown has to
        // hand them back.
        previous_ = SetContentServices(services);
    }
    void TearDown() override {
        SetContentServices(previous_);
        g_projectFolders.dataFolder = saved_;
    }

    TempFolder folder_;
    Path saved_;
    ContentServices previous_;
};

}  // namespace

// A data folder below a folder named with letters outside ASCII keeps that
// component wide, as start-up builds it; the package is still found there.
TEST_F(RenderContentLinksTest, ShaderPackageIsReadBelowAFolderWithANonAsciiName) {
    std::string bytes;
    ASSERT_TRUE(tools::ReadFile(DEMO_SHADER_PACKAGE, &bytes));
    ASSERT_TRUE(
        folder_.Write("B\xC3\xBC"
                      "cher/data/shader.x000",
                      bytes));
    // The same folder as the one written above: U+00FC here is the byte pair C3 BC there.
    const std::u16string name = u"C:" + Wide(folder_.path()) + u"\\B\u00FCcher\\data";
    Path data{WTextRef(name.data(), int32_t(name.size()))};
    // Components that fit in narrow characters are narrowed, so the check below proves that the
    // one before "data" stayed wide and the test really covers a mixed path.
    for (int32_t i = 0; i < data.Count(); ++i) data[i].NarrowIfLossless();
    ASSERT_TRUE(data[data.Count() - 2].isWide);

    render::dx9::Device& device = render::dx9::TheDevice();
    // The read stores its block in this shared device, so a package left by another test would
    // make the comparison below meaningless.
    ASSERT_EQ(device.shaderPackage, nullptr);
    void* block = Content().readShaderPackage(Path::CombineCStr(data, "shader.x000"));
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(block, device.shaderPackage);
    // The device's pointer is cleared after the free, so that nothing later finds a released block
    // and the check above holds on a repeated run.
    shaderPackage::FreeShaderPackage(device.shaderPackage);
    device.shaderPackage = nullptr;
}

TEST_F(RenderContentLinksTest, TextureCatalogHoldsTheRenderersPackages) {
    ASSERT_TRUE(
        tools::WriteTexturePackage(folder_ / "world.t000", {Source("wall"), Source("floor")}));
    // The table also names a package that has no file; the count of 1 below shows that it is left
    // out and does not fail the whole catalog.
    const std::string list = TableImageWithNames({"world", "missing"});
    ASSERT_TRUE(folder_.Write("textures.table", list));

    TextureCatalog* catalog = CreateTextureCatalog();
    ASSERT_NE(catalog, nullptr);
    ASSERT_EQ(catalog->packages.count, 1);
    TexturePackageRecord* record = catalog->Find(TextRef("world"));
    ASSERT_NE(record, nullptr);
    auto* package = static_cast<render::TexturePackage*>(record->object);
    ASSERT_NE(package, nullptr);
    // The catalog reads the renderer's own block in place.
    EXPECT_EQ(record->block, reinterpret_cast<uint8_t*>(package->block));
    ASSERT_EQ(record->EntryCount(), 2u);
    // Checked before the use below, so the use count of 1 can only come from that call.
    EXPECT_EQ(package->Entry(1).lastUse, render::kTextureNeverUsed);
    EXPECT_EQ(record->Entry(1), reinterpret_cast<uint8_t*>(&package->Entry(1)));
    // A use goes to the renderer's entry.
    Content().useTextureEntry(package, 1);
    EXPECT_EQ(package->Entry(1).useCount, 1);
    delete catalog;
}
