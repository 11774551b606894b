// ".t000" texture packages written by a test writer: loading and its checks,
// level skipping, textures made for used entries at restore and on request
// while live, and again after a lost device.
#include "render/texture_package.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/dds_header.h"
#include "render/render_device_test_support.h"
#include "render/texture_handle.h"
#include "render/texture_test_support.h"
#include "runtime/files/run_time_handle.h"
#include "support/temp_folder.h"
#include "texture_package_writer.h"
#include "tool_files.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render::TexturePackageEntry;
using PackageEntrySource = tools::TexturePackageSource;

// Paths of the data layer name a drive.
Path DrivePath(const TempFolder& folder, const std::string& name) {
    // Tests write their files through the bare folder path and load them through this one, so both
    // must lead to the same file.
    return Path(("C:" + (folder / name)).c_str());
}

// Fields not set here, such as the data size, stay zero. The pixel size follows the block flag and
// not the format: Dxt5 without the flag gets 4, so a test that wants another size must set it
// afterwards.
TexturePackageEntry Shape(int32_t w, int32_t h, int32_t levels, gpu::Format format, int32_t flags) {
    TexturePackageEntry e = {};
    e.width = w;
    e.height = h;
    e.levels = levels;
    const bool block = (flags & render::kEntryBlockCompressed) != 0;
    // With the flag this counts the bytes of one 4 x 4 block, 8 for Dxt1 and 16 otherwise; without
    // it, the bytes of one texel.
    e.pixelBytes = block ? (format == gpu::Format::Dxt1 ? 8 : 16) : 4;
    e.format = uint32_t(format);
    e.flags = flags;
    e.linked = render::kNoLinkedEntry;
    return e;
}

// Every level (and face) of the shape, each byte distinct by its place.
std::vector<uint8_t> ShapeData(const TexturePackageEntry& e, uint8_t seed) {
    // The offset of the level after the last one is the size of one whole face. A 4 x 4 shape with
    // 3 levels of 4-byte texels needs 64 + 16 + 4 = 84 bytes, and a cube map six times its face
    // size.
    DdsInfo info;
    info.width = e.width;
    info.height = e.height;
    info.pixelBytes = e.pixelBytes;
    info.flags = e.flags;
    const int faces = (e.flags & render::kEntryCubeMap) != 0 ? 6 : 1;
    std::vector<uint8_t> data(faces * info.LevelOffset(e.levels));
    // The factor 31 is odd, so 256 bytes in a row take 256 different values; the i / 253 term
    // keeps the next run from repeating them. Byte 0 is seed and byte 256 is seed + 1, so a level
    // read from a wrong offset shows up. Different seeds keep the entries apart.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + i / 253 + seed);
    return data;
}

// Cuts one level of one face out of data built by ShapeData. The entry must be the one the data
// was built from, and the level and face must lie within it, as the range is not checked here.
std::vector<uint8_t> LevelOf(const std::vector<uint8_t>& data, const TexturePackageEntry& e,
                             int32_t level, int32_t face = 0) {
    DdsInfo info;
    info.width = e.width;
    info.height = e.height;
    info.mipCount = e.levels;
    info.pixelBytes = e.pixelBytes;
    info.flags = e.flags;
    const uint64_t at = info.FaceLevelOffset(face, level);
    return std::vector<uint8_t>(data.begin() + at, data.begin() + at + info.LevelBytes(level));
}

TEST(TexturePackage, LevelSkipKeepsEveryDimensionAboveThree) {
    // The option is an upper limit on the skip. 256 x 16 with option 3 skips only 2, since 64 x 4
    // still has both sides above 3 and 32 x 2 does not. 64 x 64 with option 9 stops at 4, where it
    // is 4 x 4. A shape with a single level has nothing to skip to.
    const struct {
        int32_t w, h, levels, option, skip;
    } cases[] = {{256, 256, 9, 1, 1}, {4, 4, 3, 1, 0},   {256, 256, 1, 2, 0},
                 {256, 16, 9, 3, 2},  {64, 64, 7, 0, 0}, {64, 64, 7, 9, 4}};
    for (const auto& c : cases) {
        const TexturePackageEntry e = Shape(c.w, c.h, c.levels, gpu::Format::A8R8G8B8, 0);
        EXPECT_EQ(render::LevelSkip(e, c.option), c.skip) << c.w << "x" << c.h << " " << c.option;
    }
}

TEST(TexturePackage, RejectsOtherVersionsAndBlocksWhoseArraysLeaveThem) {
    TempFolder folder;
    // A single 4 x 4 entry of 4-byte texels, so its data is 64 bytes. The rejected files below are
    // copies of this one with a single field changed, which ties each rejection to that field.
    std::vector<uint8_t> file = tools::TexturePackageFile(
        {{"a", Shape(4, 4, 1, gpu::Format::A8R8G8B8, 0), std::vector<uint8_t>(64, 1)}});
    ASSERT_TRUE(tools::WriteFile(folder / "good.t000", file.data(), file.size()));
    render::TexturePackage* p = render::TexturePackage::Load(DrivePath(folder, "good.t000"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Find("a"), 0);
    EXPECT_EQ(p->Find("b"), -1);
    // The data of the only entry closes the file, so it must start 64 bytes before the end.
    EXPECT_EQ(p->DataPosition(0), file.size() - 64);
    // The caller owns a loaded package. No device object was made for this one, so there is
    // nothing else to take down.
    delete p;

    std::vector<uint8_t> other = file;
    // The block starts at byte 4 of the file, so this changes the word in front of it and leaves
    // the block itself intact.
    other[0] = 5;
    std::vector<uint8_t> wild = file;
    // The file holds one entry, so an array of 200 would run far past its block.
    wild[4 + offsetof(render::TexturePackageBlock, entries)] = 200;  // entry count
    // Entries take run-time values in place: over the name records or the
    // header, those would change under the checks' feet.
    const auto withEntriesAt = [&](int32_t at) {
        std::vector<uint8_t> bytes = file;
        // The array's offset is stored 4 bytes after its count and is relative to the place of the
        // offset word itself. Taking 4 off the file position gives the word's position in the
        // block, so at = 0 yields a negative offset that leads back to the block's first byte.
        const size_t field = 4 + offsetof(render::TexturePackageBlock, entries) + 4;
        const int32_t offset = at - int32_t(field - 4);
        std::memcpy(&bytes[field], &offset, 4);
        return bytes;
    };
    // Eight bytes past the header lies within the name records, so the array starts inside the
    // block and only its overlap with them can be the reason to reject it.
    const std::vector<uint8_t> overNames = withEntriesAt(sizeof(render::TexturePackageBlock) + 8);
    const std::vector<uint8_t> overHeader = withEntriesAt(0);
    for (const auto& [name, bytes] :
         {std::pair{"other", other}, std::pair{"wild", wild}, std::pair{"over names", overNames},
          std::pair{"over header", overHeader}}) {
        // The write has to succeed, or a null result would only show that the file is missing and
        // not that the checks refused it.
        ASSERT_TRUE(tools::WriteFile(folder / name, bytes.data(), bytes.size()));
        EXPECT_EQ(render::TexturePackage::Load(DrivePath(folder, name)), nullptr) << name;
    }
    EXPECT_EQ(render::TexturePackage::Load(DrivePath(folder, "missing.t000")), nullptr);
}

// Gives each test its own folder and a device whose display is ready but whose objects have not
// been restored. Textures therefore appear at the test's first CheckAndRestore call and not when
// an entry is used.
class PackageDevice : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        // A fatal failure here keeps the test body from running on a device that is not ready.
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    }
    TempFolder folder;
};

TEST_F(PackageDevice, UsedEntriesGetTheirLevelsAtRestoreOnRequestAndAfterALostDevice) {
    const TexturePackageEntry wall = Shape(256, 256, 9, gpu::Format::A8R8G8B8, 0);
    const TexturePackageEntry small = Shape(4, 4, 3, gpu::Format::A8R8G8B8, 0);
    const TexturePackageEntry sky =
        Shape(8, 8, 4, gpu::Format::Dxt1, render::kEntryBlockCompressed | render::kEntryCubeMap);
    // The indices used below follow this order: wall 0, small 1, sky 2, cut 3, late 4, beyond 5,
    // last 6. An entry put in between would shift them.
    std::vector<PackageEntrySource> sources = {
        {"wall", wall, ShapeData(wall, 1), 70000},
        {"small", small, ShapeData(small, 2), 0},
        {"sky", sky, ShapeData(sky, 3), 0},
        // Cut by one byte: the levels do not fit the entry's data.
        {"cut", wall, std::vector<uint8_t>(ShapeData(wall, 4).size() - 1, 9), 0},
        {"late", small, ShapeData(small, 5), 0},
        // Its size reaches past the end of the file.
        {"beyond", small, ShapeData(small, 6), 0, 1 << 20},
        // The last entry ends exactly at the end of the file.
        {"last", small, ShapeData(small, 7), 0},
    };
    ASSERT_TRUE(tools::WriteTexturePackage(folder / "pack.t000", sources));
    render::TexturePackage* package = render::TexturePackage::Load(DrivePath(folder, "pack.t000"));
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->Entry(5).dataSize, 0u);  // beyond the file: no data
    EXPECT_EQ(package->Entry(0).lastUse, render::kTextureNeverUsed);

    // Must be set before the restore, because the skip is applied when the textures are made.
    device.options.textureMipSkip = 1;
    // Records the calls the device makes to it, which shows below what a reload means for objects
    // other than the package's own.
    auto* watcher = new render_test::RecordingObject("watcher", &device);
    device.AddObject(watcher);
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
    ASSERT_NE(object, nullptr);
    // A package has one object on the device: a second Create hands back the first.
    EXPECT_EQ(render::dx9::TexturePackageObject::Create(device, package, 1), object);
    EXPECT_EQ(object->Kind(), render::dx9::kTexturePackageKind);
    // The entry "late" is left out on purpose, so that its first use can come while the device is
    // live.
    for (const char* name : {"wall", "small", "sky", "cut", "beyond", "last"})
        render::dx9::TexturePackageObject::UseEntry(package, uint32_t(package->Find(name)));

    // Runs after the first restore and again after the lost device, so both must give the same
    // textures. A failed ASSERT in here leaves only this lambda and not the whole test.
    auto check = [&](const char* when) {
        gpu::BaseTexture* t = object->Texture(0);
        ASSERT_NE(t, nullptr) << when;
        ASSERT_EQ(t->GetLevelCount(), 8u) << when;  // 128 x 128, from data level 1
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(render_test::LevelBytes(t, k), LevelOf(sources[0].data, wall, int32_t(k) + 1))
                << when << " level " << k;
        ASSERT_NE(object->Texture(1), nullptr);
        EXPECT_EQ(object->Texture(1)->GetLevelCount(), 3u);  // too small to skip
        EXPECT_EQ(render_test::LevelBytes(object->Texture(1), 2),
                  LevelOf(sources[1].data, small, 2));
        // The cube map keeps all four levels on all six faces, although an 8 x 8 shape could lose
        // one and still be 4 x 4: the skip option does not touch it.
        for (int face = 0; face < 6; ++face)
            for (int level = 0; level < 4; ++level)
                EXPECT_EQ(render_test::LevelBytes(object->Texture(2), level, face),
                          LevelOf(sources[2].data, sky, level, face))
                    << when << " face " << face << " level " << level;
        // Used entries whose data is short or absent stay without a texture, and they do not stop
        // the restore or the entries after them.
        EXPECT_EQ(object->Texture(3), nullptr);
        EXPECT_EQ(object->Texture(5), nullptr);
        EXPECT_EQ(render_test::LevelBytes(object->Texture(6), 0),
                  LevelOf(sources[6].data, small, 0));
    };

    ASSERT_TRUE(device.CheckAndRestore());
    check("restore");
    EXPECT_EQ(object->Texture(4), nullptr);  // not used yet
    EXPECT_NE(object->flags & render::dx9::kPackageRestored, 0u);

    // First used while live: one frame later, and every object hears of it.
    render::dx9::TexturePackageObject::UseEntry(package, 4);
    // Using the entry only sets a request on the object; the texture is made by the next
    // CheckAndRestore.
    EXPECT_NE(object->flags & render::dx9::kPackageReloadRequested, 0u);
    // Drops the calls of the first restore, so that the comparison below sees only those of the
    // reload.
    render_test::Calls().clear();
    ASSERT_TRUE(device.CheckAndRestore());
    // The list is compared whole: the watcher gets one Restored call and no other recorded call,
    // as the device was not lost.
    EXPECT_EQ(render_test::Calls(), (std::vector<std::string>{"watcher.Restored"}));
    // Level 1 is 2 x 2 and comes from data level 1, so nothing was skipped here: the option would
    // have left a top level with sides below 4.
    EXPECT_EQ(render_test::LevelBytes(object->Texture(4), 1), LevelOf(sources[4].data, small, 1));
    EXPECT_EQ(object->flags & render::dx9::kPackageReloadRequested, 0u);
    // A second use of an entry with a texture asks for nothing.
    render::dx9::TexturePackageObject::UseEntry(package, 4);
    EXPECT_EQ(object->flags & render::dx9::kPackageReloadRequested, 0u);

    gpu::TestFaults().deviceLost = true;
    // While the device is lost the call reports failure, and the textures must already be gone by
    // the time it returns.
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_EQ(object->Texture(0), nullptr);
    EXPECT_EQ(object->flags, 1u);
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    check("after the lost device");
    // The use made while live is remembered over the loss, so this entry now gets its texture with
    // the others and needs no new request.
    EXPECT_NE(object->Texture(4), nullptr);

    delete package;  // takes its object off the device
    // The one object left is the watcher, which the package does not own and which is destroyed
    // separately.
    EXPECT_EQ(device.objects.count, 1);
    watcher->Destroy();
}

// Data with more levels than the texture's chain (down to 1 x 1) can hold:
// the texture has only the chain's levels, each filled from the data level
// of its own size, after the skipped ones.
TEST_F(PackageDevice, LevelsPastTheChainAreLeftOutAtTheEnd) {
    struct Case {
        TexturePackageEntry shape;
        int32_t skip;     // textureMipSkip
        uint32_t levels;  // of the texture
        int32_t first;    // data level of its top level
    };
    // A 4 x 4 chain is 4, 2, 1, so 3 of the 5 data levels are used. 16 x 8 has a chain of 5
    // levels; skipping one leaves 8 x 4 on top and 4 levels, read from data level 1 on. 8 x 8 in
    // Dxt1 has 4 levels, although its last two are smaller than a block.
    const Case cases[] = {
        {Shape(4, 4, 5, gpu::Format::A8R8G8B8, 0), 0, 3, 0},
        {Shape(16, 8, 7, gpu::Format::A8R8G8B8, 0), 1, 4, 1},
        {Shape(8, 8, 6, gpu::Format::Dxt1, render::kEntryBlockCompressed), 0, 4, 0},
    };
    for (const Case& c : cases) {
        const std::vector<PackageEntrySource> sources = {{"deep", c.shape, ShapeData(c.shape, 1)}};
        ASSERT_TRUE(tools::WriteTexturePackage(folder / "deep.t000", sources));
        render::TexturePackage* package =
            render::TexturePackage::Load(DrivePath(folder, "deep.t000"));
        ASSERT_NE(package, nullptr);
        device.options.textureMipSkip = c.skip;
        auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
        ASSERT_NE(object, nullptr);
        render::dx9::TexturePackageObject::UseEntry(package, 0);
        // Nothing loses the device between the cases, so from the second one on the texture is
        // made while the device is already live.
        ASSERT_TRUE(device.CheckAndRestore());
        gpu::BaseTexture* t = object->Texture(0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->GetLevelCount(), c.levels);
        for (uint32_t k = 0; k < c.levels; ++k)
            EXPECT_EQ(render_test::LevelBytes(t, k),
                      LevelOf(sources[0].data, c.shape, c.first + int32_t(k)))
                << c.shape.width << " x " << c.shape.height << " level " << k;
        // Takes the object off the device before the next case writes the same file name and makes
        // a new package.
        delete package;
    }
}

TEST_F(PackageDevice, EntriesLaidOutUnlikeTheirTexturesGetNone) {
    // Each entry's data holds its levels as the entry describes them, but
    // the texture made for it has other rows: a block format's rows are
    // blocks, and a cube's edge is its height.
    TexturePackageEntry unflaggedBlocks = Shape(16, 16, 1, gpu::Format::Dxt5, 0);
    // At one byte per texel the entry has 16 x 16 = 256 bytes, just what 4 x 4 blocks of 16 bytes
    // take in Dxt5. The totals agree, so only the rows tell them apart: 16 rows of 16 bytes
    // against 4 rows of 64.
    unflaggedBlocks.pixelBytes = 1;
    // Here the row size agrees, 4 blocks of 16 bytes against 16 texels of 4 bytes, both 64. The
    // entry describes 4 such rows, while the texture has 16.
    const TexturePackageEntry flaggedTexels =
        Shape(16, 16, 1, gpu::Format::A8R8G8B8, render::kEntryBlockCompressed);
    // The texture's edge would be 64, with rows of 256 bytes, while the entry's rows are 4 texels
    // or 16 bytes.
    const TexturePackageEntry tallCube =
        Shape(4, 64, 1, gpu::Format::A8R8G8B8, render::kEntryCubeMap);
    // Has both flags used above but a layout that matches its texture, which shows that the flags
    // alone are no reason to refuse an entry.
    const TexturePackageEntry good =
        Shape(4, 4, 1, gpu::Format::Dxt1, render::kEntryBlockCompressed | render::kEntryCubeMap);
    const std::vector<PackageEntrySource> sources = {
        {"unflagged blocks", unflaggedBlocks, ShapeData(unflaggedBlocks, 1)},
        {"flagged texels", flaggedTexels, ShapeData(flaggedTexels, 2)},
        {"tall cube", tallCube, ShapeData(tallCube, 3)},
        {"good", good, ShapeData(good, 4)},
    };
    ASSERT_TRUE(tools::WriteTexturePackage(folder / "odd.t000", sources));
    render::TexturePackage* package = render::TexturePackage::Load(DrivePath(folder, "odd.t000"));
    ASSERT_NE(package, nullptr);
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
    ASSERT_NE(object, nullptr);
    for (uint32_t i = 0; i < package->EntryCount(); ++i)
        render::dx9::TexturePackageObject::UseEntry(package, i);
    ASSERT_TRUE(device.CheckAndRestore());
    const std::vector<std::string> logged = log.Texts();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(object->Texture(i), nullptr) << sources[i].name;
        // A report is two lines in a row, the entry's name and then the verdict, so the verdict is
        // looked for right after the name.
        const auto at = std::find(logged.begin(), logged.end(), sources[i].name);
        // Also fails when the name was not found, and so keeps the read of at[1] inside the log.
        ASSERT_LT(at + 1, logged.end()) << sources[i].name;
        EXPECT_EQ(at[1], "  damaged");
    }
    // Face 5 is the last one, so its bytes are right only if the five faces before it were stepped
    // over correctly.
    EXPECT_EQ(render_test::LevelBytes(object->Texture(3), 0, 5),
              LevelOf(sources[3].data, good, 0, 5));
    delete package;
}

// An entry without data (stored with size 0, or whose data the file does
// not hold) has no texture and nothing to report; one whose data is short
// of its levels is damaged.
TEST_F(PackageDevice, EntriesWithoutDataGetNoTextureQuietly) {
    const TexturePackageEntry small = Shape(4, 4, 3, gpu::Format::A8R8G8B8, 0);
    // The shape needs 84 bytes. The entry "cut" has 83 and counts as damaged, while "beyond"
    // claims more than the file holds and counts as having no data.
    const std::vector<PackageEntrySource> sources = {
        {"empty", small, {}},
        {"beyond", small, ShapeData(small, 1), 0, 1 << 20},
        {"cut", small, std::vector<uint8_t>(ShapeData(small, 2).size() - 1, 9)},
        {"good", small, ShapeData(small, 3)},
    };
    ASSERT_TRUE(tools::WriteTexturePackage(folder / "bare.t000", sources));
    render::TexturePackage* package = render::TexturePackage::Load(DrivePath(folder, "bare.t000"));
    ASSERT_NE(package, nullptr);
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
    ASSERT_NE(object, nullptr);
    for (uint32_t i = 0; i < package->EntryCount(); ++i)
        render::dx9::TexturePackageObject::UseEntry(package, i);
    // Lines logged before the restore would upset the counts below.
    log.lines.clear();
    ASSERT_TRUE(device.CheckAndRestore());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(object->Texture(i), nullptr) << sources[i].name;
    EXPECT_EQ(render_test::LevelBytes(object->Texture(3), 0), LevelOf(sources[3].data, small, 0));
    const std::vector<std::string> logged = log.Texts();
    for (const char* name : {"empty", "beyond"})
        EXPECT_EQ(std::count(logged.begin(), logged.end(), name), 0) << name;
    const auto cut = std::find(logged.begin(), logged.end(), "cut");
    ASSERT_LT(cut + 1, logged.end());
    EXPECT_EQ(cut[1], "  damaged");
    // Exactly one verdict in the whole log: the two entries without data add none, even under
    // another name.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "  damaged"), 1);
    delete package;
}

// A package may store an entry under the empty name: its report logs an
// empty line for the name.
TEST_F(PackageDevice, DamagedEntryWithoutANameIsReported) {
    const TexturePackageEntry small = Shape(4, 4, 3, gpu::Format::A8R8G8B8, 0);
    const std::vector<PackageEntrySource> sources = {
        {"", small, std::vector<uint8_t>(ShapeData(small, 2).size() - 1, 9)},
    };
    ASSERT_TRUE(tools::WriteTexturePackage(folder / "unnamed.t000", sources));
    render::TexturePackage* package =
        render::TexturePackage::Load(DrivePath(folder, "unnamed.t000"));
    ASSERT_NE(package, nullptr);
    ASSERT_EQ(package->Name(0).length, 0);
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
    ASSERT_NE(object, nullptr);
    render::dx9::TexturePackageObject::UseEntry(package, 0);
    log.lines.clear();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(object->Texture(0), nullptr);
    const std::vector<std::string> logged = log.Texts();
    // The report is found by its second line and the name is read from the line before it. The two
    // checks that follow keep that read inside the log.
    const auto report = std::find(logged.begin(), logged.end(), "  damaged");
    ASSERT_NE(report, logged.end());
    ASSERT_NE(report, logged.begin());
    EXPECT_EQ(report[-1], "");
    delete package;
}

}  // namespace

// Each entry's run-time word names a handle of the package's object, which a
// model's texture slot links to: it holds the entry's texture while that
// exists and none otherwise, and goes with the object.
TEST_F(PackageDevice, EntriesNameTheirTexturesThroughHandles) {
    const TexturePackageEntry small = Shape(4, 4, 1, gpu::Format::A8R8G8B8, 0);
    std::vector<PackageEntrySource> sources = {{"used", small, ShapeData(small, 1), 0},
                                               {"idle", small, ShapeData(small, 2), 0}};
    ASSERT_TRUE(tools::WriteTexturePackage(folder / "pack.t000", sources));
    // Taken before the package is loaded, so that the comparison at the end covers whatever
    // loading and creating the object add.
    const uint32_t before = runtime::LiveRunTimeHandles();
    render::TexturePackage* package = render::TexturePackage::Load(DrivePath(folder, "pack.t000"));
    ASSERT_NE(package, nullptr);
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(runtime::LiveRunTimeHandles(), before + 2);
    // Resolves the entry's word anew on each call, the way a linked slot reaches its texture, so
    // every check sees the present state.
    const auto handle = [&](uint32_t i) {
        return runtime::RunTimeRef<render::TextureHandle>{package->Entry(i).runTimeTexture}.Get();
    };
    for (uint32_t i = 0; i < 2; ++i) {
        // The handles are part of the object itself, one per entry at the same index, and exist
        // before any texture does.
        ASSERT_EQ(handle(i), &object->handles[i]) << i;
        EXPECT_EQ(handle(i)->texture, nullptr) << i;
    }
    render::dx9::TexturePackageObject::UseEntry(package, 0);
    ASSERT_TRUE(device.CheckAndRestore());
    ASSERT_NE(object->Texture(0), nullptr);
    EXPECT_EQ(handle(0)->texture, object->Texture(0));
    EXPECT_EQ(handle(0)->width, 4u);
    EXPECT_EQ(handle(0)->ready, 1);
    // The entry was never used, so its handle stays valid but empty after the restore.
    EXPECT_EQ(handle(1)->texture, nullptr);

    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    // The handle outlives the texture: the loss empties it and clears ready, but the entry's word
    // still leads to it.
    EXPECT_EQ(handle(0)->texture, nullptr);
    EXPECT_EQ(handle(0)->ready, 0);
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    // The new texture arrives through the same handle, so whatever holds the word needs no new
    // link after a lost device.
    EXPECT_EQ(handle(0)->texture, object->Texture(0));

    delete package;
    // Deleting the package also destroys its object, and both handles must go with it.
    EXPECT_EQ(runtime::LiveRunTimeHandles(), before);
}
