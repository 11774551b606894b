// Upload descriptions, textures made from images and from DDS data (DDS
// files made by ImageMagick, decoded for comparison by Pillow), read back
// from the headless device.
#include "render/texture_handle.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/dds_header.h"
#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "render/texture_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render::TextureUpload;

// A 4-byte image whose pixel (x, y) holds the bytes x, y, 7, 255.
ImageBuffer CoordinateImage(int32_t w, int32_t h) {
    // The pixels belong to the caller, who must Free the returned image. Coordinates are stored as
    // bytes, so they stay distinct up to 255.
    ImageBuffer image;
    image.Init();
    image.Create(w, h, true, kPixels8, 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = image.Pixel(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    return image;
}

TEST(TextureUpload, BordersOnlyForWrappedImagesThatAreNotPowersOfTwo) {
    const struct {
        uint32_t flags;
        int32_t w, h;
        uint32_t tw, th;
        int32_t ox, oy;
    } cases[] = {
        {render::kImageWrapX, 100, 64, 102, 64, 1, 0},
        {render::kImageWrapX | render::kImageWrapY, 128, 128, 128, 128, 0, 0},
        {render::kImageWrapY, 100, 60, 100, 62, 0, 1},
        {0, 100, 60, 100, 60, 0, 0},
        {render::kImageDds | render::kImageWrapX | render::kImageWrapY, 100, 60, 100, 60, 0, 0},
    };
    // Each axis is decided separately: 100 x 64 with both a wrapped X and a plain Y grows to 102 x
    // 64 with offset 1, 0, while 128 needs no border and DDS data gets none whatever its wrap
    // flags.
    for (const auto& c : cases) {
        TextureUpload u = TextureUpload::FromImageFlags(c.flags);
        u.SetImageSize(c.w, c.h);
        EXPECT_EQ(u.textureWidth, c.tw) << c.flags;
        EXPECT_EQ(u.textureHeight, c.th) << c.flags;
        EXPECT_EQ(u.offsetX, c.ox) << c.flags;
        EXPECT_EQ(u.offsetY, c.oy) << c.flags;
        // Both offset bits start out set, along with an unrelated bit. StoreFlags must clear a
        // stale offset bit as well as set a needed one, and leave the other bit alone.
        uint32_t flags = render::kImageOffsetX | render::kImageOffsetY | 1;
        u.StoreFlags(&flags);
        EXPECT_EQ(flags,
                  1u | (c.ox ? render::kImageOffsetX : 0) | (c.oy ? render::kImageOffsetY : 0));
    }
    // Zero is the edge case: the usual x & (x - 1) test alone would accept it.
    EXPECT_FALSE(render::IsPowerOfTwo(0));
    EXPECT_TRUE(render::IsPowerOfTwo(1));
    EXPECT_FALSE(render::IsPowerOfTwo(100));
}

// The bytes x, y of the texel the copy put at (tx, ty).
std::pair<int, int> Texel(const std::vector<uint8_t>& t, uint32_t width, int tx, int ty) {
    // Assumes four bytes per texel and rows without padding. At width 7, texel (5, 3) is number 3
    // * 7 + 5 = 26 and starts at byte 104.
    const uint8_t* p = &t[(size_t(ty) * width + tx) * 4];
    return {p[0], p[1]};
}

// A 5 x 3 image sits at (1, 1) in a 7 x 5 texture, leaving a border one texel wide on every side.
// Since each pixel holds its own coordinates, a border texel shows which pixel it was copied from.
TEST(TextureUpload, CopyRowsWritesWrapOrClampBorders) {
    ImageBuffer image = CoordinateImage(5, 3);
    for (const bool wrap : {true, false}) {
        TextureUpload u;
        u.wrapX = u.wrapY = wrap;
        u.imageWidth = 5;
        u.imageHeight = 3;
        u.textureWidth = 7;
        u.textureHeight = 5;
        u.offsetX = u.offsetY = 1;
        // The filler 0xEE is no coordinate of this image, so a border texel that was not written
        // fails the comparison.
        std::vector<uint8_t> t(7 * 5 * 4, 0xEE);
        u.CopyRows(image, t.data(), 7 * 4);
        // Wrapping takes the border from the opposite edge, so the left column shows x = 4 and the
        // top row y = 2. Clamping repeats the nearest edge, so they show x = 0 and y = 0.
        const int first = wrap ? 4 : 0, last = wrap ? 0 : 4;
        const int top = wrap ? 2 : 0, bottom = wrap ? 0 : 2;
        EXPECT_EQ(Texel(t, 7, 1, 1), std::make_pair(0, 0));
        EXPECT_EQ(Texel(t, 7, 5, 3), std::make_pair(4, 2));
        EXPECT_EQ(Texel(t, 7, 0, 2), std::make_pair(first, 1));  // left border
        EXPECT_EQ(Texel(t, 7, 6, 2), std::make_pair(last, 1));   // right border
        EXPECT_EQ(Texel(t, 7, 3, 0), std::make_pair(2, top));    // row above
        EXPECT_EQ(Texel(t, 7, 3, 4), std::make_pair(2, bottom));
        EXPECT_EQ(Texel(t, 7, 0, 0), std::make_pair(first, top));  // corners
        EXPECT_EQ(Texel(t, 7, 6, 4), std::make_pair(last, bottom));
    }
    image.Free();
}

// An atlas item placed partly beyond its page writes only inside the page.
TEST(TextureUpload, AtlasItemIsClippedToItsPage) {
    // Placed at (5, 4) in an 8 x 8 page, a 6 x 6 item has room for columns 0 to 2 and rows 0 to 3.
    // The page's last texel (7, 7) therefore holds the item's pixel (2, 3).
    ImageBuffer image = CoordinateImage(6, 6);
    TextureUpload u;
    u.textureWidth = 8;
    u.textureHeight = 8;
    u.imageWidth = 6;
    u.imageHeight = 6;
    u.offsetX = 5;
    u.offsetY = 4;
    // The 64 bytes after the page are a guard: a copy running past the last row would overwrite
    // their 0xEE.
    std::vector<uint8_t> page(8 * 8 * 4 + 64, 0xEE);
    u.CopyRows(image, page.data(), 8 * 4);
    for (size_t i = 8 * 8 * 4; i < page.size(); ++i) ASSERT_EQ(page[i], 0xEE) << i;
    EXPECT_EQ(Texel(page, 8, 5, 4), std::make_pair(0, 0));
    EXPECT_EQ(Texel(page, 8, 7, 7), std::make_pair(2, 3));
    EXPECT_EQ(Texel(page, 8, 4, 5), std::make_pair(0, 1));  // the clamp border left of the item
    EXPECT_EQ(Texel(page, 8, 3, 4), std::make_pair(0xEE, 0xEE));
    image.Free();
}

// Unlike a test of the pure upload arithmetic, these need a live device, so SetUp goes on through
// CheckAndRestore before caching the device pointer in d.
class TextureDevice : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
    }

    // The default face of -1 is for plain textures; cube maps pass a face from 0 to 5.
    std::vector<uint8_t> LevelBytes(gpu::BaseTexture* base, uint32_t level, int face = -1) {
        return render_test::LevelBytes(base, level, face);
    }

    // The cast holds for two-dimensional textures, so a cube map must not be passed here.
    gpu::Format LevelFormat(gpu::BaseTexture* base) {
        gpu::SurfaceDesc desc = {};
        static_cast<gpu::Texture*>(base)->GetLevelDesc(0, &desc);
        return desc.format;
    }

    // Draws the texture's top level 1:1 at the screen's corner with point
    // sampling and reads the pixels back as 0xAARRGGBB.
    std::vector<uint32_t> DrawAndReadBack(gpu::BaseTexture* texture, uint32_t w, uint32_t h) {
        // The size w x h must fit in the back buffer, because the read loop below doesn't check it
        // against the surface. The render states are set here and not restored.
        d->BeginScene();
        d->Clear(0, nullptr, gpu::kClearTarget, 0xFF000000u, 1.0f, 0);
        d->SetRenderState(gpu::RenderState::Lighting, 0);
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        d->SetTexture(0, texture);
        for (auto s : {gpu::SamplerState::MinFilter, gpu::SamplerState::MagFilter})
            d->SetSamplerState(0, s, uint32_t(gpu::TextureFilter::Point));
        d->SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
        // SelectArg1 with the texture as argument passes the texel through unchanged, with no
        // vertex colour mixed in; disabling stage 1 ends the chain there.
        for (auto op : {gpu::TextureStageState::ColorOp, gpu::TextureStageState::AlphaOp})
            d->SetTextureStageState(0, op, uint32_t(gpu::TextureOp::SelectArg1));
        d->SetTextureStageState(0, gpu::TextureStageState::ColorArg1, gpu::kTaTexture);
        d->SetTextureStageState(0, gpu::TextureStageState::AlphaArg1, gpu::kTaTexture);
        d->SetTextureStageState(1, gpu::TextureStageState::ColorOp,
                                uint32_t(gpu::TextureOp::Disable));
        // With no shaders bound, the fixed-function stages set above decide the pixel.
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);
        d->SetFVF(gpu::kFvfXyzRhw | gpu::kFvfTex1);
        // Direct3D 9 puts pixel centres at whole coordinates. Shifting the quad by half a pixel,
        // from -0.5 to 63.5 for a width of 64, lines texel centres up with pixel centres, so point
        // sampling picks exactly one texel per pixel.
        const float x1 = float(w) - 0.5f, y1 = float(h) - 0.5f;
        const float quad[4][6] = {{-0.5f, -0.5f, 0, 1, 0, 0},
                                  {x1, -0.5f, 0, 1, 1, 0},
                                  {-0.5f, y1, 0, 1, 0, 1},
                                  {x1, y1, 0, 1, 1, 1}};
        d->DrawPrimitiveUP(gpu::PrimitiveType::TriangleStrip, 2, quad, sizeof(quad[0]));
        d->EndScene();
        // Unbinding drops the device's reference, so the caller's release can free the texture.
        d->SetTexture(0, nullptr);

        std::vector<uint32_t> pixels;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        d->GetBackBuffer(0, 0, &back);
        gpu::SurfaceDesc desc = {};
        back->GetDesc(&desc);
        // GetRenderTargetData needs a system memory surface of the same size and format as its
        // source, hence the back buffer's own description.
        d->CreateOffscreenPlainSurface(desc.width, desc.height, desc.format, gpu::Pool::SystemMem,
                                       &copy);
        gpu::LockedRect locked = {};
        // If the copy or the lock fails, the result stays empty, and the caller notices by its
        // size.
        if (gpu::Succeeded(d->GetRenderTargetData(back, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t v;
                    std::memcpy(&v, static_cast<uint8_t*>(locked.bits) + y * locked.pitch + x * 4,
                                4);
                    // Alpha is forced opaque because the comparison concerns colour alone; the
                    // Pillow values get the same treatment.
                    pixels.push_back(v | 0xFF000000u);
                }
            copy->UnlockRect();
        }
        // GetBackBuffer adds a reference, so the back buffer has to be released as well as the
        // copy.
        copy->Release();
        back->Release();
        return pixels;
    }

    gpu::Device* d = nullptr;
};

TEST_F(TextureDevice, ImagesBecomeTexturesByTheirBytesPerPixel) {
    const struct {
        int32_t channels;
        bool alpha;
        gpu::Format format;
        uint32_t texelBytes;
    } cases[] = {{1, false, gpu::Format::A8, 1},
                 {1, true, gpu::Format::A8L8, 2},
                 {3, false, gpu::Format::A8R8G8B8, 4},
                 {3, true, gpu::Format::A8R8G8B8, 4}};
    for (const auto& c : cases) {
        ImageBuffer image;
        image.Init();
        ASSERT_TRUE(image.Create(5, 3, c.alpha, kPixels8, c.channels));
        // Stepping by 7, which is odd, gives no repeated byte within 256, so a shifted or swapped
        // byte shows up. The largest image here has 60 bytes.
        for (size_t i = 0; i < image.StorageBytes(); ++i) image.pixels8[i] = uint8_t(i * 7 + 1);
        std::vector<uint8_t> expected(image.pixels8, image.pixels8 + image.StorageBytes());
        // There is no three-byte texture format in this table: such images are widened to four
        // bytes with alpha 255. The other cases must arrive byte for byte.
        if (c.channels == 3 && !c.alpha) {
            expected.clear();
            for (size_t i = 0; i < 15; ++i) {
                expected.insert(expected.end(), image.pixels8 + i * 3, image.pixels8 + i * 3 + 3);
                expected.push_back(255);
            }
        }
        render::TextureHandle handle;
        TextureUpload u;
        u.SetImageSize(5, 3);
        ASSERT_TRUE(render::CreateTextureFromImage(&handle, device, &image, u));
        EXPECT_EQ(LevelFormat(handle.texture), c.format);
        EXPECT_EQ(handle.memorySize, 15 * c.texelBytes);
        EXPECT_EQ(LevelBytes(handle.texture, 0), expected) << c.channels << c.alpha;
        handle.Release();
        image.Free();
    }

    // Sixteen bits: A4R4G4B4 with opaque alpha nibbles, an odd width read
    // no further than the image.
    device.options.textures16Bit = 1;
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(image.Create(3, 2, false, kPixels8, 3));
    // Multiples of 0x10 have an empty low nibble, so reducing them to four bits loses nothing and
    // the expected texels are exact.
    for (size_t i = 0; i < image.StorageBytes(); ++i) image.pixels8[i] = uint8_t(0x10 * (i % 16));
    render::TextureHandle handle;
    TextureUpload u;
    u.SetImageSize(3, 2);
    ASSERT_TRUE(render::CreateTextureFromImage(&handle, device, &image, u));
    EXPECT_EQ(LevelFormat(handle.texture), gpu::Format::A4R4G4B4);
    EXPECT_EQ(handle.memorySize, 12u);
    const std::vector<uint8_t> texels = LevelBytes(handle.texture, 0);
    ASSERT_EQ(texels.size(), 12u);
    for (int i = 0; i < 6; ++i) {
        const uint16_t t = uint16_t(texels[i * 2] | texels[i * 2 + 1] << 8);
        // The image was created with three bytes per pixel but is read here with four: the check
        // relies on the call having widened the caller's image in place.
        const uint8_t* p = image.pixels8 + i * 4;
        // Bytes are stored blue, green, red, and the shifts bind tighter than the ors. The first
        // pixel, 0x00, 0x10, 0x20, gives 0xF000 | 0x200 | 0x10 | 0 = 0xF210.
        EXPECT_EQ(t, uint16_t(0xF000 | (p[2] >> 4) << 8 | (p[1] >> 4) << 4 | p[0] >> 4)) << i;
    }
    handle.Release();
    image.Free();

    // A wrapped image that is not a power of two wide gets its offset and
    // border columns in sixteen bits too: blue, then red, green, blue, red.
    ASSERT_TRUE(image.Create(3, 1, true, kPixels8, 3));
    // In memory order blue, green, red, alpha, these three pixels are red, green and blue.
    const uint8_t rgb[3][4] = {{0, 0, 0xFF, 0xFF}, {0, 0xFF, 0, 0xFF}, {0xFF, 0, 0, 0xFF}};
    std::memcpy(image.pixels8, rgb, sizeof(rgb));
    TextureUpload wrapped = TextureUpload::FromImageFlags(render::kImageWrapX);
    wrapped.SetImageSize(3, 1);
    // The sixteen-bit option is still set from above. Width 3 grows to 5 with the borders while
    // the unwrapped height stays 1, so the row takes 5 * 2 = 10 bytes.
    ASSERT_TRUE(render::CreateTextureFromImage(&handle, device, &image, wrapped));
    const std::vector<uint8_t> row = LevelBytes(handle.texture, 0);
    ASSERT_EQ(row.size(), 10u);
    const uint16_t red = 0xFF00, green = 0xF0F0, blue = 0xF00F;
    const uint16_t expected[5] = {blue, red, green, blue, red};
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(uint16_t(row[x * 2] | row[x * 2 + 1] << 8), expected[x]) << x;
    handle.Release();
    image.Free();
}

// Writes a DDS file of the format with every level (and face) filled with
// distinct bytes.
std::vector<uint8_t> PatternDds(DdsInfo info) {
    uint8_t header[kDdsHeaderBytes];
    DdsHeader::Build(info, header);
    // The header just built is parsed again to get the level layout. No level data exists yet, so
    // a huge size is passed to keep the length check from rejecting it.
    DdsInfo parsed;
    std::vector<uint8_t> file(header, header + kDdsHeaderBytes);
    parsed.Parse(file.data(), ~size_t(0) >> 1);
    const int faces = (parsed.flags & kDdsCubeMap) != 0 ? 6 : 1;
    // The offset one past the last level is the size of one face's whole chain. A mip count of 0
    // still means one level, hence the max.
    const uint64_t bytes = faces * parsed.LevelOffset(std::max(parsed.mipCount, 1));
    // i * 13 alone repeats every 256 bytes; the i / 251 term shifts each repeat, so data read 256
    // bytes off doesn't match by chance.
    for (uint64_t i = 0; i < bytes; ++i) file.push_back(uint8_t(i * 13 + i / 251));
    return file;
}

// The first file has levels 16 x 8, 8 x 4, 4 x 2, 2 x 1 and 1 x 1: 171 texels, or 684 bytes after
// the header.
TEST_F(TextureDevice, DdsLevelsAndFacesHoldTheFilesBytes) {
    DdsInfo info;
    info.width = 16;
    info.height = 8;
    info.mipCount = 5;
    info.pixelBytes = 4;
    info.format = kD3dA8R8G8B8;
    info.flags = kDdsAlpha;
    std::vector<uint8_t> file = PatternDds(info);
    DdsInfo parsed;
    ASSERT_TRUE(parsed.Parse(file.data(), file.size()));
    render::TextureHandle handle;
    ASSERT_TRUE(render::CreateTextureFromDds(&handle, device, file.data(), file.size()));
    EXPECT_EQ(handle.width, 16u);
    // The recorded memory size is that of the whole file, header included.
    EXPECT_EQ(handle.memorySize, file.size());
    ASSERT_EQ(handle.texture->GetLevelCount(), 5u);
    for (int level = 0; level < 5; ++level) {
        const uint8_t* at = file.data() + kDdsHeaderBytes + parsed.LevelOffset(level);
        EXPECT_EQ(LevelBytes(handle.texture, level),
                  std::vector<uint8_t>(at, at + parsed.LevelBytes(level)))
            << level;
    }
    handle.Release();

    // A cube map: six faces of every level.
    info = DdsInfo();
    info.width = info.height = 8;
    info.mipCount = 4;
    // For block formats this is the bytes per 4 x 4 block, 8 for DXT1. Levels 8, 4, 2 and 1 take
    // 4, 1, 1 and 1 blocks, since small levels still fill a block: 56 bytes per face.
    info.pixelBytes = 8;
    info.format = kFourCcDxt1;
    info.flags = kDdsBlockCompressed | kDdsCubeMap;
    file = PatternDds(info);
    parsed = DdsInfo();
    ASSERT_TRUE(parsed.Parse(file.data(), file.size()));
    ASSERT_TRUE(render::CreateTextureFromDds(&handle, device, file.data(), file.size()));
    ASSERT_EQ(handle.texture->GetType(), gpu::ResourceType::CubeTexture);
    // The file stores each face's full chain before the next face, so face 1 starts 56 bytes after
    // face 0.
    for (int face = 0; face < 6; ++face)
        for (int level = 0; level < 4; ++level) {
            const uint8_t* at = file.data() + kDdsHeaderBytes + parsed.FaceLevelOffset(face, level);
            EXPECT_EQ(LevelBytes(handle.texture, level, face),
                      std::vector<uint8_t>(at, at + parsed.LevelBytes(level)))
                << face << " " << level;
        }
    handle.Release();

    // Cut short: the header's chain lies beyond the data.
    log.lines.clear();
    // One missing byte cuts into the last level of the last face. The call must refuse the file
    // whole and leave the handle without a texture, so nothing is released afterwards.
    EXPECT_FALSE(render::CreateTextureFromDds(&handle, device, file.data(), file.size() - 1));
    EXPECT_EQ(handle.texture, nullptr);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"bad texture format"}));
}

TEST_F(TextureDevice, ImageMagickDdsFilesUploadEveryLevelAndDrawAsPillowDecodes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    TempFolder folder;
    // Prints one line per file: its name, then 64 * 32 = 2048 words of eight hex digits in the
    // order alpha, red, green, blue. Six mipmaps are requested in addition to the top level.
    const char* script = R"(
import subprocess, sys
from PIL import Image
folder = sys.argv[1]
for name, compression in (('dxt1', 'dxt1'), ('dxt5', 'dxt5'), ('none', 'none')):
    path = folder + '/' + name + '.dds'
    subprocess.run(['/usr/bin/convert', '-size', '64x32', 'plasma:fractal', '-seed', '7',
                    '-channel', 'A', '-fx', 'i/w', '+channel',
                    '-define', 'dds:compression=' + compression, '-define', 'dds:mipmaps=6',
                    path], check=True, capture_output=True)
    im = Image.open(path).convert('RGBA')
    print(name, ' '.join('%02x%02x%02x%02x' % (a, r, g, b) for r, g, b, a in im.getdata()))
)";
    bool ok = false;
    const std::string out = RunPython(script, {folder.path()}, &ok);
    if (!ok) GTEST_SKIP() << "ImageMagick or Pillow missing: " << out;
    size_t line = 0;
    int files = 0;
    while (line < out.size()) {
        // A last line without a newline is handled too: substr clamps the oversized length, and
        // line then moves to the end of the output.
        const size_t end = out.find('\n', line);
        const std::string text = out.substr(line, end - line);
        line = end == std::string::npos ? out.size() : end + 1;
        const size_t space = text.find(' ');
        const std::string name = text.substr(0, space);
        std::vector<uint32_t> pillow;
        // Each pixel is eight digits and a space, hence the step of 9; the bound stops before an
        // incomplete word.
        for (size_t p = space + 1; p + 8 <= text.size(); p += 9)
            pillow.push_back(uint32_t(std::stoul(text.substr(p, 8), nullptr, 16)) | 0xFF000000u);
        const std::string bytes = folder.Read(name + ".dds");
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        DdsInfo info;
        ASSERT_TRUE(info.Parse(data, bytes.size())) << name;
        render::TextureHandle handle;
        ASSERT_TRUE(render::CreateTextureFromDds(&handle, device, data, bytes.size())) << name;
        const int32_t levels = std::max(info.mipCount, 1);
        // The chain runs 64 x 32, 32 x 16, 16 x 8, 8 x 4, 4 x 2, 2 x 1, 1 x 1.
        EXPECT_EQ(levels, 7) << name;
        // The header and the computed levels must account for the file exactly, which checks the
        // level sizes against a writer other than PatternDds.
        EXPECT_EQ(kDdsHeaderBytes + info.LevelOffset(levels), bytes.size()) << name;
        for (int32_t level = 0; level < levels; ++level) {
            const uint8_t* at = data + kDdsHeaderBytes + info.LevelOffset(level);
            EXPECT_EQ(LevelBytes(handle.texture, level),
                      std::vector<uint8_t>(at, at + info.LevelBytes(level)))
                << name << " level " << level;
        }
        // The byte comparison above covers every level; drawing covers the top one and shows that
        // the format is interpreted as Pillow interprets it.
        const std::vector<uint32_t> drawn = DrawAndReadBack(handle.texture, 64, 32);
        ASSERT_EQ(drawn.size(), pillow.size()) << name;
        int differing = 0;
        for (size_t i = 0; i < drawn.size(); ++i) {
            // Pillow and the GPU may round the block colours' blends apart by one.
            for (int shift = 0; shift < 24; shift += 8) {
                const int a = int(drawn[i] >> shift & 0xFF), b = int(pillow[i] >> shift & 0xFF);
                if (std::abs(a - b) > 1) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << name;
        handle.Release();
        ++files;
    }
    // Without this count, output with no lines would skip the loop and pass.
    EXPECT_EQ(files, 3);
}

}  // namespace
