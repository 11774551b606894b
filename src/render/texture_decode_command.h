// Decoding of image data on the "storage" command thread, uploaded as a
// texture on the main thread once done. A command holds a reference to what
// it decodes for, so unloading that while commands are in flight is safe; a
// command cancelled before it finished never reports into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "render/texture_handle.h"
#include "runtime/base/command.h"
#include "runtime/files/path.h"

namespace render {

namespace dx9 {
class Device;
}

// How texture images are decoded: alpha 255 added where the format allows,
// run-length packets expanded.
constexpr uint32_t kTextureDecodeFlags = kLoadAddAlpha | kLoadExpandRle;

// Package flag: decode results are waiting for the upload step.
constexpr uint32_t kPackageResultsWaiting = 0x10;

// The image package side of decoding: its file and its flags word, shared
// with the storage thread (an atomic OR and AND keep both sides' bits).
class DecodePackage {
public:
    DecodePackage() = default;
    virtual ~DecodePackage() = default;
    DecodePackage(const DecodePackage&) = delete;
    DecodePackage& operator=(const DecodePackage&) = delete;

    void AddRef() { references.fetch_add(1); }
    // The last reference deletes the package.
    void Release() {
        if (references.fetch_sub(1) == 1) delete this;
    }

    std::atomic<int32_t> references{1};
    std::atomic<uint32_t> flags{0};
    Path path;
};

// What a page decode needs of its package, taken on the main thread when the
// command is made: the storage thread reads no package record.
struct PageDecodeItem {
    int32_t item = 0;   // index on the page
    int32_t image = 0;  // index in the package
    int32_t x = 0;
    int32_t y = 0;
    uint32_t imageFlags = 0;
    const uint8_t* data = nullptr;
    uint64_t filePosition = 0;
    uint32_t size = 0;
    uint8_t copied = 0;  // set by the decode when the image went onto the page
};

struct PageDecodePlan {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelType = 0;
    uint8_t fromFile = 0;  // read each image from the package file
    std::vector<PageDecodeItem> items;
};

// Reads count bytes at position of the package file; false on any shortfall.
bool ReadPackageBytes(const Path& path, uint64_t position, uint8_t* out, size_t count);

class TextureDecodeCommand : public StorageCommand {
public:
    // Takes its own reference to the package.
    explicit TextureDecodeCommand(DecodePackage* package);
    ~TextureDecodeCommand() override;

    // A page: composes it (DecodeTextureImage). An image: reads the data
    // from the package file (when data is null) or decodes data in place;
    // each stage first checks for cancellation.
    void Run() override;
    // Reports results to the package, only when the command is done.
    void Finish() override;

    // Main thread, state done: the decoded image as the handle's texture.
    bool Upload(TextureHandle* handle, dx9::Device& device, uint32_t imageFlags);

    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t filePosition = 0;  // where size bytes are read when data is null
    ImageBuffer image;
    uint8_t dither = 0;
    DecodePackage* package = nullptr;
    int32_t imageIndex = -1;
    int32_t pageIndex = -1;
    uint8_t* readBuffer = nullptr;
    PageDecodePlan page;
};

}  // namespace render
