// The texture catalog: the ".t000" texture packages that "textures.table"
// lists (its root's child names, in order), found by name. A package is a
// tagged block of version 6 whose 56-byte entries the renderer owns; the
// renderer's object for it (and the package file it reads texels from) is
// made and destroyed through the content services.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "runtime/files/self_relative.h"

namespace runtime {

class Path;
class TextureCatalog;

constexpr char kTextureCatalogFileName[] = "textures.table";
constexpr char kTexturePackageExtension[] = ".t000";
// Block offset of the texture entries' RelArray.
constexpr uint32_t kTexturePackageEntriesOffset = 32;
// Block bytes up to the end of the run-time words.
constexpr uint32_t kTexturePackageHeaderSize = 80;
constexpr uint32_t kTextureEntrySize = 56;
// Texture entry fields read here.
constexpr uint32_t kTextureEntryLinkedOffset = 24;   // i32, -1 for none
constexpr uint32_t kTextureEntrySizeOffset = 28;     // u32 bytes
constexpr uint32_t kTextureEntryLastUseOffset = 36;  // f32, the renderer's
constexpr uint32_t kTextureEntryHandleOffset = 40;   // run-time texture handle
// The renderer's "never used" stamp that every entry gets at load.
constexpr float kTextureEntryNeverUsed = -2e20f;

// One loaded package: its block, the renderer's object for it (null when
// the catalog read the block itself), its name and owner.
struct TexturePackageRecord {
    TextureCatalog* owner = nullptr;
    String name;
    void* object = nullptr;
    uint8_t* block = nullptr;

    uint32_t EntryCount() const;
    uint8_t* Entry(uint32_t i) const;
};

class TextureCatalog {
public:
    TextureCatalog() = default;
    ~TextureCatalog() { Unload(); }
    TextureCatalog(const TextureCatalog&) = delete;
    TextureCatalog& operator=(const TextureCatalog&) = delete;

    // Reads the packages "textures.table" names; missing or bad ones are
    // left out.
    void Load();
    // The package of that name, null when absent.
    TexturePackageRecord* Find(TextRef name) const;
    // Frees every package and both lists.
    void Unload();

    baseArray<TexturePackageRecord*> packages;
    HashedStringArray names;
};

TextureCatalog* CreateTextureCatalog();

namespace texture_package {
// The package of that name under the data folder (".t000" appended), null
// when missing, of another version or malformed.
TexturePackageRecord* Load(TextRef name);
// Checks a texture package block read whole (the entries lie inside it).
bool CheckBlock(const void* block, uint32_t size);
}  // namespace texture_package

}  // namespace runtime
