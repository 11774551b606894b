// Texture packages: ".t000" tagged blocks whose entries describe DDS-like
// images (every level of every face, packed) stored in the package file
// after the block. The block stays in memory; the texel data is read from
// the file through short-lived mapped views when a texture is made. A
// package's textures are made for the entries in use, by its
// TexturePackageObject, at every restore of the device objects and, for
// entries first used while the device is live, at the next frame.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/files/files.h"
#include "platform/gpu/gpu.h"
#include "render/alloc_object.h"
#include "render/render_namespace.h"
#include "render/texture_handle.h"
#include "runtime/files/path.h"
#include "runtime/files/self_relative.h"

namespace render {

namespace dx9 {
class Device;
class TexturePackageObject;
}  // namespace dx9

constexpr int32_t kNoLinkedEntry = -1;
// TexturePackageEntry flags (those of a parsed DDS header).
constexpr int32_t kEntryBlockCompressed = 2;
constexpr int32_t kEntryCubeMap = 4;

// The stored 56-byte entry.
struct TexturePackageEntry {
    int32_t width;
    int32_t height;
    int32_t levels;
    int32_t pixelBytes;  // per 4x4 block for block-compressed formats
    uint32_t format;
    int32_t flags;
    int32_t linked;
    uint32_t dataSize;
    RelOffset data;  // target + the package's position delta = file position
    float lastUse;
    uint32_t runTimeTexture;  // run time: the handle of its texture (the object's)
    int32_t useCount;
    uint32_t reserved[2];
};
static_assert(sizeof(TexturePackageEntry) == 56);

// The stored block (offsets from its start, the first two words being the
// tagged block's tag and size).
struct TexturePackageBlock {
    uint32_t tag;
    uint32_t size;
    RelArray<StrRef> names;
    int32_t displacement;  // run time: stored 0
    uint32_t reserved[3];
    RelArray<TexturePackageEntry> entries;
    uint32_t runTimeWords[10];
};
static_assert(sizeof(TexturePackageBlock) == 80);

// The file's version word precedes the block, so block offset k lies at
// file position k + 4.
constexpr int64_t kBlockFileOffset = 4;

class TexturePackage {
public:
    TexturePackage() = default;
    ~TexturePackage();
    TexturePackage(const TexturePackage&) = delete;
    TexturePackage& operator=(const TexturePackage&) = delete;

    // Null for a missing file, another version or a block that fails its
    // checks (every entry's data within the file, names within the block).
    static TexturePackage* Load(const Path& path);

    uint32_t EntryCount() const { return block->entries.count; }
    TexturePackageEntry& Entry(uint32_t i) const { return block->entries[i]; }
    TextRef Name(uint32_t i) const;
    uint64_t DataPosition(uint32_t i) const;
    // Entry index of that name, -1 when missing.
    int32_t Find(TextRef name) const;

    TexturePackageBlock* block = nullptr;
    Path path;
    platform::MappingHandle mapping = nullptr;
    uint64_t fileSize = 0;
    // Turns the address of a RelOffset target in the block into a file
    // position.
    int64_t positionDelta = 0;
    dx9::TexturePackageObject* object = nullptr;
};

// The level skip of an entry: the option, 0 for a single level, lowered
// while level s would have a dimension of 3 or less.
int32_t LevelSkip(const TexturePackageEntry& entry, int32_t mipSkip);

namespace dx9 {

// TexturePackageObject flags.
constexpr uint32_t kPackageRestored = 0x10;
constexpr uint32_t kPackageReloadRequested = 0x20;
constexpr uint32_t kTexturePackageKind = 2;

class TexturePackageObject : public AllocObject {
public:
    TexturePackageObject(Device& device, TexturePackage* package, uint32_t flags);
    ~TexturePackageObject() override;

    // Makes the package's object when it has entries and none yet, and adds
    // it to the device (restored at once when the device is live).
    static TexturePackageObject* Create(Device& device, TexturePackage* package, uint32_t flags);
    static void UseEntry(TexturePackage* package, uint32_t entry);

    void ReleaseDeviceResources() override;
    void RestoreDeviceResources() override;
    uint32_t Kind() const { return kTexturePackageKind; }

    void LoadPending();
    bool CreateEntryTexture(uint32_t entry);
    // Fills the entry's texture from the file; false when the data cannot
    // be mapped or does not hold the levels the texture needs.
    bool MapFile(uint32_t entry);

    platform::gpu::BaseTexture* Texture(uint32_t entry) const {
        return entry < textures.size() ? textures[entry] : nullptr;
    }

    Device& device;
    TexturePackage* package;
    uint32_t flags;
    std::vector<platform::gpu::BaseTexture*> textures;
    // One handle per entry, named by the entry's run-time word for as long
    // as the object lives: what a model's texture slot links to. Each holds
    // the entry's texture while it exists, none otherwise.
    std::vector<TextureHandle> handles;

private:
    void SetHandle(uint32_t entry);
};

// LoadPending on every package object whose reload was requested; true
// when any ran.
bool ReloadPackageObjects(Device& device);

}  // namespace dx9

}  // namespace render
