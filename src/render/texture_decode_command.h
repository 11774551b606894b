// Decoding of image data on the "storage" command thread, uploaded as a
// texture on the main thread once done. A command holds a reference to what
// it decodes for, so unloading that while commands are in flight is safe; a
// command cancelled before it finished never reports into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "render/image_buffer.h"
#include "render/texture_handle.h"
#include "runtime/command.h"
#include "runtime/path.h"

namespace render {

namespace dx9 {
class Device;
}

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

class TextureDecodeCommand : public StorageCommand {
public:
    // Takes its own reference to the package.
    explicit TextureDecodeCommand(DecodePackage* package);
    ~TextureDecodeCommand() override;

    // Reads the data from the package file (when data is null) or decodes
    // data in place; each stage first checks for cancellation.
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
};

}  // namespace render
