// Draw counting and the use stamps of package textures.
#include "render/draw_statistics.h"

#include <gtest/gtest.h>

#include "render/texture_handle.h"
#include "render/texture_package.h"
#include "support/temp_folder.h"
#include "texture_package_writer.h"

using namespace render;

namespace {

// `linked` is the index of another entry in the same package, or -1 for none. One 4x4 level at 4
// bytes a pixel takes 64 bytes, the size of the texel block that SetUp writes for each entry.
render::TexturePackageEntry Entry(int32_t linked) {
    render::TexturePackageEntry e = {};
    e.width = e.height = 4;
    e.levels = 1;
    e.pixelBytes = 4;
    e.format = 21;  // A8R8G8B8
    e.linked = linked;
    return e;
}

class DrawStatistics : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<uint8_t> texels(64, 9);
        ASSERT_TRUE(tools::WriteTexturePackage(folder / "p.t000", {{"plain", Entry(-1), texels},
                                                                   {"lit", Entry(2), texels},
                                                                   {"glow", Entry(-1), texels}}));
        package = render::TexturePackage::Load(Path(("C:" + (folder / "p.t000")).c_str()));
        ASSERT_NE(package, nullptr);
        // A fixed clock lets the tests compare stamps for equality. The clock and the totals are
        // shared by the whole program, so each test sets them up anew.
        render::SetUseClock([] { return 7.0; });
        render::RenderStats.Reset();
    }
    void TearDown() override {
        // The clock outlives the fixture, so it is put back here. TearDown runs before the members
        // are destroyed, so the package goes before its folder does.
        render::SetUseClock(nullptr);
        delete package;
    }
    float LastUse(uint32_t i) const { return package->Entry(i).lastUse; }

    TempFolder folder;
    render::TexturePackage* package = nullptr;
};

TEST_F(DrawStatistics, StampsReachTheLinkedEntryAndSkipSlotsOutsideTheList) {
    render::TexturePackage* list[] = {nullptr, package};
    const float untouched = LastUse(0);
    // Slot {1, 1} is entry "lit" of the second package; its link to entry 2 carries the stamp on
    // to "glow".
    render::StampTextureUse(list, 2, {1, 1});
    EXPECT_EQ(LastUse(0), untouched);
    EXPECT_EQ(LastUse(1), 7.0f);
    EXPECT_EQ(LastUse(2), 7.0f);
    // In order: a null package, a package index equal to the count, a negative one, an entry index
    // past the three entries, and a negative entry.
    for (const render::TextureSlot slot :
         {render::TextureSlot{0, 0}, {2, 0}, {-1, 0}, {1, 3}, {1, -1}}) {
        render::StampTextureUse(list, 2, slot);
    }
    EXPECT_EQ(LastUse(0), untouched);
}

TEST_F(DrawStatistics, CountDrawAddsToEveryTotalItsMaterialAsksFor) {
    render::TexturePackage* list[] = {package};
    double lightmapUse = 0.0;
    render::DrawCount draw;
    draw.indexCount = 30;
    draw.vertexCount = 12;
    draw.materialFlags = render::kMaterialCountedTriangles | render::kMaterialCountedVertices;
    draw.hasSecondTexture = true;
    draw.slots[0] = {0, 0};
    draw.lightmapUse = &lightmapUse;
    draw.packages = list;
    draw.packageCount = 1;
    render::CountDraw(draw, 2);
    draw.instanceCount = 5;
    draw.materialFlags = 0;
    draw.hasSecondTexture = false;
    // Both draws add 30 / 3 = 10 triangles and 12 vertices, and five instances don't multiply
    // them. With flags, second texture and second argument withdrawn, the textured, lit and
    // flagged totals keep the first draw's 10, 10, 10 and 12.
    render::CountDraw(draw, -1);
    const render::RenderStatistics& s = render::RenderStats;
    EXPECT_EQ(s.draws, 2u);
    EXPECT_EQ(s.instances, 6u);
    EXPECT_EQ(s.triangles, 20u);
    EXPECT_EQ(s.vertices, 24u);
    EXPECT_EQ(s.texturedTriangles, 10u);
    EXPECT_EQ(s.litTriangles, 10u);
    EXPECT_EQ(s.flaggedTriangles, 10u);
    EXPECT_EQ(s.flaggedVertices, 12u);
    EXPECT_EQ(LastUse(0), 7.0f);
    EXPECT_EQ(lightmapUse, 7.0);
}

}  // namespace
