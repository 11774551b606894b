// The renderer's side of the UI's image packages: which images and atlas
// pages are wanted, and turning them into textures once per frame, either
// at once on the main thread or, for packages that load asynchronously,
// through decode commands on the storage thread that are uploaded when done.
//
// The package itself (its file, its records and their names) belongs to the
// UI; it derives from Package and hands out its records through the
// accessors below.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"
#include "render/texture_decode_command.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace runtime {
class CommandThread;
}  // namespace runtime

namespace render {
namespace dx9 {
class Device;
}

namespace imagePackage {

// Package flags (kPackageResultsWaiting is the decode commands' own).
constexpr uint32_t kPackageAsync = 0x2;
constexpr uint32_t kPackageLoadRequested = 0x4;
constexpr uint32_t kPackageUnloadRequested = 0x8;
constexpr uint32_t kPackageTexturesReleased = 0x20;

// Image flags besides those of the upload (render::kImageDds and the wrap
// and offset bits).
constexpr uint32_t kImageTextureBacked = 0x2;
constexpr uint32_t kImageUsed = 0x10;
constexpr uint32_t kImageDecodePending = 0x400;

// What a property table costs besides its own size.
constexpr uint64_t kPropertyTableOverhead = 96;

// Deepest nesting of images made of images that use follows.
constexpr int32_t kMaxImageNesting = 32;

// One part of an image: an optional image and further images.
struct ImageItem {
    int32_t image = -1;
    uint32_t imageCount = 0;
    const int32_t* images = nullptr;
};

// An image's place on an atlas page (16 bytes in the package).
struct AtlasItem {
    int32_t image;  // -1: none
    uint32_t flags;
    int32_t x;
    int32_t y;
};
static_assert(sizeof(AtlasItem) == 16);

struct ImageRecord {
    uint32_t flags = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t dataSize = 0;
    const uint8_t* data = nullptr;  // the encoded image in memory
    uint64_t dataPosition = 0;      // and its position in the package file
    uint32_t itemCount = 0;
    const ImageItem* items = nullptr;
    int32_t useCount = 0;
    render::TextureHandle* handle = nullptr;  // own, or the page's
    AtlasItem* atlasItem = nullptr;           // null: not on a page
    uint32_t propertiesSize = 0;              // 0: no property table
};

struct AtlasPage {
    render::TextureHandle* handle = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelType = 0;
    uint32_t itemCount = 0;
    AtlasItem* items = nullptr;
    uint8_t enabled = 0;
};

// Bytes per pixel of an atlas page's pixel type.
int32_t TextureFormatBytesPerPixel(int32_t pixelType);

class Package : public render::DecodePackage {
public:
    Package();

    // What the UI's package provides.
    virtual uint32_t ImageCount() const = 0;
    virtual ImageRecord* Image(uint32_t index) = 0;
    virtual uint32_t PageCount() const = 0;
    virtual AtlasPage* Page(uint32_t index) = 0;
    // The image of that name flagged as used; null when missing.
    virtual ImageRecord* FindImage(TextRef name) = 0;

    // count other than 0 adds to the use count (never below 0), 0 flags the
    // image as used without counting; the images its parts name first.
    // Requests a load or an unload when the image's texture should change.
    void UseImage(int32_t index, int32_t count);
    void EnableSubPackage(int32_t page, bool enable);
    // The per-frame step on the main thread, while the device is live.
    void UploadPending(render::dx9::Device& device);
    // Releases every texture and cancels the decodes in flight; once until
    // the next upload step, which then makes every wanted texture again.
    void ReleaseTextures();
    // True while an asynchronous package has decodes in flight or a load
    // request not yet taken.
    bool LoadStatus() const;

    // Decode commands in flight, one reference each.
    baseArray<render::TextureDecodeCommand*> pending;
    // Where decodes run.
    CommandThread* decodeThread;

protected:
    // Packages go with their last reference (see DecodePackage::Release);
    // the owner releases the textures first.
    ~Package() override;

private:
    void UseImageNested(int32_t index, int32_t count, int32_t* path, int32_t depth);
    void LoadPages(render::dx9::Device& device, bool async);
    void LoadImages(render::dx9::Device& device, bool async);
    void TakeFinishedDecodes(render::dx9::Device& device);
    render::TextureDecodeCommand* NewPageCommand(int32_t page);
    // Appends and posts; false (the command released) when it could not be
    // queued.
    bool Post(render::TextureDecodeCommand* command);
    // Unlinks the images on the page from it.
    void UnlinkPageImages(const AtlasPage& page);
};

// A page's decode as the package describes it now, and the placement flags
// of the images a finished decode put onto the page.
void FillPagePlan(Package& package, int32_t page, render::PageDecodePlan& plan);
void StorePlacedFlags(Package& package, const render::PageDecodePlan& plan);

// The loaded image packages (null slots are empty).
struct ImagePackageRegistry {
    baseArray<Package*> packages;

    // The device's per-frame step for every loaded package, and its release
    // of the default pool.
    void UploadPending(render::dx9::Device& device);
    void ReleaseTextures();
};

// Heap bytes held by the texture handles and property tables of every
// image and page.
uint64_t MemoryUsage(const ImagePackageRegistry& registry);

}  // namespace imagePackage

namespace TextureRecord {
// False while the image's decode is pending, or while it is texture-backed
// and has no handle.
bool LoadStatus(const imagePackage::ImageRecord& image);
}  // namespace TextureRecord

// Composes an atlas page from its items' images as the command describes
// it; between items it stops when the command is cancelled.
void DecodeTextureImage(ImageBuffer& page, TextureDecodeCommand& command);
// The synchronous page path: composes and uploads the page.
bool DecodePageTexture(TextureHandle* handle, dx9::Device& device, imagePackage::Package& package,
                       int32_t page);

}  // namespace render
