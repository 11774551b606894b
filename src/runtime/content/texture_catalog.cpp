/*
 * Loads the texture packages listed in a table image and finds them by name. Each block comes
 * either from the renderer's service, which also returns an object that owns it, or from a direct
 * file read, and FreePackage picks the matching way to release it. Load stamps every entry as
 * never used, then adds the name and the record to two parallel lists. Records returned by Find
 * belong to the catalog and last until Unload.
 */
#include "runtime/content/texture_catalog.h"

#include <cstring>
#include <new>

#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/content_services.h"
#include "runtime/content/table_image_names.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"

namespace runtime {

namespace {

// The element type only gives access to the count and the start. The count is in entries, not
// bytes, so callers scale by kTextureEntrySize themselves.
const RelArray<uint8_t>& Entries(const uint8_t* block) {
    return *reinterpret_cast<const RelArray<uint8_t>*>(block + kTexturePackageEntriesOffset);
}

// Frees a loaded package: the renderer's object owns the block when there
// is one.
void FreePackage(TexturePackageRecord* package) {
    if (package->object != nullptr) {
        if (Content().destroyTexturePackage != nullptr)
            Content().destroyTexturePackage(package->object);
    } else {
        MemFree(package->block);
    }
    delete package;
}

}  // namespace

uint32_t TexturePackageRecord::EntryCount() const {
    return block == nullptr ? 0 : Entries(block).count;
}

// There is no range check: i must be below EntryCount and the block must not be null. Entry 3
// starts 3 * 56 = 168 bytes after the first.
uint8_t* TexturePackageRecord::Entry(uint32_t i) const {
    return Entries(block).items.GetUnchecked<uint8_t>() + size_t{i} * kTextureEntrySize;
}

bool texture_package::CheckBlock(const void* block, uint32_t size) {
    if (size < kTexturePackageHeaderSize) return false;
    const BlockBounds bounds(block, size);
    const auto* start = static_cast<const uint8_t*>(block);
    // The real entry size is passed because the array's element type would account for just one
    // byte per entry.
    if (!bounds.CheckArray(start + kTexturePackageEntriesOffset, kTextureEntrySize)) return false;
    // Loading writes each entry's last-use time in place: the entries lie
    // past the header, whose entry array the write would change.
    const RelArray<uint8_t>& entries = Entries(start);
    return PastHeader(block, kTexturePackageHeaderSize, entries.Items(), entries.count);
}

TexturePackageRecord* texture_package::Load(TextRef name) {
    Path path;
    {
        // Only the path is built on the thread's own heap; the package is read below with LoadHeap
        // current.
        HeapScope scope(ThreadOwnHeap());
        String file = String::FromRef(name);
        file.AppendText(TextRef(kTexturePackageExtension));
        path = Path::CombineString(g_projectFolders.dataFolder, file);
    }
    void* block = nullptr;
    void* object = nullptr;
    {
        HeapScope scope(LoadHeap);
        if (Content().loadTexturePackage != nullptr) {
            object = Content().loadTexturePackage(path, &block);
            // Without an object any block the service set is ignored, so a record with a null
            // object always means a block that FreePackage must free itself.
            if (object == nullptr) block = nullptr;
        } else {
            block = ReadTaggedBlock(path, kTexturePackageBlockVersion, &CheckBlock);
        }
    }
    if (block == nullptr) return nullptr;
    auto* record = new (std::nothrow) TexturePackageRecord;
    if (record == nullptr) {
        if (object != nullptr)
            Content().destroyTexturePackage(object);
        else
            MemFree(block);
        return nullptr;
    }
    record->object = object;
    record->block = static_cast<uint8_t*>(block);
    return record;
}

TextureCatalog* CreateTextureCatalog() {
    auto* catalog = new (std::nothrow) TextureCatalog;
    // A missing list file or bad packages still give a catalog, possibly an empty one.
    if (catalog != nullptr) catalog->Load();
    return catalog;
}

void TextureCatalog::Load() {
    void* image = nullptr;
    uint32_t size = 0;
    {
        HeapScope scope(ThreadOwnHeap());
        image = ReadTableImageFile(
            Path::CombineCStr(g_projectFolders.dataFolder, kTextureCatalogFileName), &size);
    }
    if (image == nullptr) return;
    const TableImageNames children = RootChildNames(image, size);
    for (uint32_t i = 0; i < children.count; ++i) {
        // The name is a view into the image, which is why the image is freed only after the loop.
        const TextRef name = children.names[i].View();
        TexturePackageRecord* package = texture_package::Load(name);
        if (package == nullptr) continue;
        package->owner = this;
        package->name = String::FromRef(name);
        // Runs before the package can be found, so no entry is seen with the time stored in the
        // file. CheckBlock made sure for blocks read here that these writes miss the header.
        for (uint32_t e = 0; e < package->EntryCount(); ++e) {
            const float never = kTextureEntryNeverUsed;
            memcpy(package->Entry(e) + kTextureEntryLastUseOffset, &never, sizeof(never));
        }
        // The names and the packages stay in step: Find takes one index for both.
        if (names.Add(package->name) < 0) {
            FreePackage(package);
            continue;
        }
        if (packages.Add(package) < 0) {
            // Takes back the name just added, which is the last one; otherwise every later name
            // would lead to the wrong package.
            names.RemoveAt(names.count - 1);
            FreePackage(package);
            continue;
        }
        // Reached only when both adds succeeded, so a name that was taken back is not hashed.
        names.UpdateHashes();
    }
    MemFree(image);
}

TexturePackageRecord* TextureCatalog::Find(TextRef name) const {
    const int32_t index = names.Find(name);
    return index >= 0 && index < packages.count ? packages[index] : nullptr;
}

// The records found earlier are dead after this. Both lists end up empty, so the destructor can
// call it again without effect.
void TextureCatalog::Unload() {
    for (int32_t i = 0; i < packages.count; ++i) FreePackage(packages[i]);
    packages.clear();
    names.Clear();
}

}  // namespace runtime
