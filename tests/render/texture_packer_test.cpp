// The texture packer turns DDS files made by ImageMagick into a package
// the engine loads, each entry holding its file's levels unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/dds_header.h"
#include "render/image_test_support.h"
#include "render/texture_package.h"
#include "support/temp_folder.h"
#include "texture_package_writer.h"

using namespace render;

namespace {

TEST(TexturePacker, PacksImageMagickDdsFilesLevelForLevel) {
    if (!ConvertAvailable()) GTEST_SKIP() << "no ImageMagick";
    TempFolder folder;
    ASSERT_TRUE(
        RunConvert("-size 32x16 gradient:red-blue -define dds:compression=none "
                   "-define dds:mipmaps=5 " +
                   folder / "sky.dds"));
    ASSERT_TRUE(RunConvert("-size 16x16 plasma:fractal -alpha off -define dds:compression=dxt1 " +
                           folder / "rock.dds"));
    const std::string out = folder / "out.t000";
    const std::string command = std::string(TEXTURE_PACKER) + " " + out + " " + folder / "sky.dds" +
                                " " + folder / "rock.dds";
    ASSERT_EQ(std::system(command.c_str()), 0);

    render::TexturePackage* package = render::TexturePackage::Load(Path(("C:" + out).c_str()));
    ASSERT_NE(package, nullptr);
    ASSERT_EQ(package->EntryCount(), 2u);
    const std::vector<uint8_t> packed = ReadBytes(out);
    for (const char* name : {"sky", "rock"}) {
        SCOPED_TRACE(name);
        const int32_t i = package->Find(name);
        ASSERT_GE(i, 0);
        const std::vector<uint8_t> dds = ReadBytes(folder / (std::string(name) + ".dds"));
        DdsInfo info;
        ASSERT_TRUE(info.Parse(dds.data(), dds.size()));
        const render::TexturePackageEntry& e = package->Entry(uint32_t(i));
        EXPECT_EQ(e.width, info.width);
        EXPECT_EQ(e.height, info.height);
        EXPECT_EQ(e.levels, std::max(info.mipCount, 1));
        EXPECT_EQ(e.format, info.format);
        EXPECT_EQ(e.linked, render::kNoLinkedEntry);
        ASSERT_EQ(e.dataSize, dds.size() - kDdsHeaderBytes);
        const uint64_t at = package->DataPosition(uint32_t(i));
        ASSERT_LE(at + e.dataSize, packed.size());
        EXPECT_TRUE(std::equal(dds.begin() + kDdsHeaderBytes, dds.end(), packed.begin() + at));
    }
    // The base level and five more, down to 1 pixel across.
    EXPECT_EQ(package->Entry(uint32_t(package->Find("sky"))).levels, 6);
    EXPECT_EQ(package->Entry(uint32_t(package->Find("rock"))).flags, render::kEntryBlockCompressed);
    delete package;

    // Something that is not a DDS file fails the run and writes nothing.
    ASSERT_TRUE(WriteBytes(folder / "bad.dds", std::vector<uint8_t>(200, 7)));
    const std::string bad = std::string(TEXTURE_PACKER) + " " + folder / "bad.t000" + " " +
                            folder / "bad.dds" + " 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
    EXPECT_TRUE(ReadBytes(folder / "bad.t000").empty());
    // A folder given as a source, or where the package should go, fails
    // the run too (and with the tool's own message, not an abort).
    ASSERT_TRUE(folder.MakeFolder("shelf"));
    for (const std::string& arguments : {folder / "shelf.t000" + " " + folder / "shelf",
                                         folder / "shelf" + " " + folder / "sky.dds"}) {
        const std::string run = std::string(TEXTURE_PACKER) + " " + arguments + " 2>/dev/null";
        EXPECT_EQ(std::system(run.c_str()), 1 << 8) << arguments;
    }
    // A package that would go over one of its own sources is refused and
    // the source kept.
    const std::vector<uint8_t> sky = ReadBytes(folder / "sky.dds");
    const std::string over = std::string(TEXTURE_PACKER) + " " + folder / "sky.dds" + " " +
                             folder / "rock.dds " + folder / "sky.dds" + " 2>/dev/null";
    EXPECT_EQ(std::system(over.c_str()), 1 << 8);
    EXPECT_EQ(ReadBytes(folder / "sky.dds"), sky);
}

// The packer writes only what the package's readers take: block formats
// other than DXT1, DXT3 and DXT5 are refused, and data that 32-bit offsets
// and sizes cannot reach gives no package.
TEST(TexturePacker, EntriesTheReaderWouldRefuseAreNotWritten) {
    for (const uint32_t format : {kFourCcDxt1, kFourCcDxt5, kFourCcEtc1}) {
        DdsInfo info;
        info.width = info.height = 16;
        info.format = format;
        std::vector<uint8_t> dds(kDdsHeaderBytes + 256, 0);
        DdsHeader::Build(info, dds.data());
        tools::TexturePackageSource source;
        EXPECT_EQ(tools::TextureSourceFromDds("t", dds.data(), dds.size(), &source),
                  format != kFourCcEtc1);
    }
    // The readers copy every level as the GPU holds it: whole blocks, and at
    // least one texel a side. A file cut short of that (a 5 x 5 DXT1 level is
    // four blocks, 32 bytes; a 1 x 8 level 1 is one texel wide) is refused,
    // not packed into an entry that the game reports damaged.
    const struct {
        int32_t width, height, mips;
        uint32_t format;
        size_t bytes;
        bool packed;
    } sizes[] = {
        {5, 5, 1, kFourCcDxt1, 16, false},
        {5, 5, 1, kFourCcDxt1, 32, true},
        {1, 8, 4, kD3dA8R8G8B8, 4 * 12, false},
        {1, 8, 4, kD3dA8R8G8B8, 4 * 15, true},
    };
    for (const auto& c : sizes) {
        DdsInfo info;
        info.width = c.width;
        info.height = c.height;
        info.mipCount = c.mips;
        info.format = c.format;
        std::vector<uint8_t> dds(kDdsHeaderBytes + c.bytes, 0);
        DdsHeader::Build(info, dds.data());
        tools::TexturePackageSource source;
        EXPECT_EQ(tools::TextureSourceFromDds("t", dds.data(), dds.size(), &source), c.packed)
            << c.width << " x " << c.height << ", " << c.bytes << " bytes";
    }

    // A cube's faces are squares of its height: a cube map of other sides
    // is refused like the reader refuses the entry.
    for (const int32_t width : {8, 16}) {
        DdsInfo info;
        info.width = width;
        info.height = 8;
        info.format = kD3dA8R8G8B8;
        info.flags = kDdsCubeMap;
        std::vector<uint8_t> dds(kDdsHeaderBytes + 6 * 16 * 8 * 4, 0);
        DdsHeader::Build(info, dds.data());
        tools::TexturePackageSource source;
        EXPECT_EQ(tools::TextureSourceFromDds("t", dds.data(), dds.size(), &source), width == 8)
            << width << " x 8 cube";
    }

    tools::TexturePackageSource far;
    far.name = "far";
    far.data.assign(16, 1);
    far.position = uint64_t{3} << 30;
    EXPECT_TRUE(tools::TexturePackageFile({far}).empty());
    far.position = 0;
    EXPECT_FALSE(tools::TexturePackageFile({far}).empty());
}

}  // namespace
