/*
 * Loads a texture package's block, keeps it in memory beside a mapping of its file, and makes
 * managed device textures for the entries in use. Load voids the data size of entries whose data
 * lies outside the file, and later steps take 0 as no data. The package's device object publishes
 * one handle per entry; it makes a texture with CreateEntryTexture and then fills it with MapFile,
 * in that order. UseEntry counts uses in the block and, on a restored object, requests a reload,
 * which ReloadPackageObjects carries out through LoadPending.
 */
#include "render/texture_package.h"

#include <algorithm>
#include <cstring>

#include "render/check_result.h"
#include "render/dds_header.h"
#include "render/render_device.h"
#include "render/texture_handle.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/file_system.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/versioned_block.h"

namespace render {

namespace gpu = platform::gpu;

namespace {

constexpr uint32_t kCubeFaceCount = 6;

// ReadTaggedBlock gets this check from Load. Equal counts of names and entries let one index serve
// both arrays, which Name and Find rely on.
bool CheckBlock(const void* data, uint32_t size) {
    if (size < sizeof(TexturePackageBlock)) return false;
    const BlockBounds bounds(data, size);
    const auto* block = static_cast<const TexturePackageBlock*>(data);
    if (!bounds.CheckArray(block->entries) || !bounds.CheckTexts(block->names) ||
        block->names.count != block->entries.count)
        return false;
    if (block->entries.count == 0) return true;
    // Entries take run-time values in place (use counts, times, data sizes):
    // they lie past the header and apart from the name records.
    const auto* entries = reinterpret_cast<const uint8_t*>(block->entries.Items());
    const auto* entriesEnd = reinterpret_cast<const uint8_t*>(block->entries.end());
    const auto* names = reinterpret_cast<const uint8_t*>(block->names.Items());
    const auto* namesEnd = reinterpret_cast<const uint8_t*>(block->names.end());
    return entries >= static_cast<const uint8_t*>(data) + sizeof(TexturePackageBlock) &&
           (entriesEnd <= names || namesEnd <= entries);
}

// The entry's shape as a parsed DDS header.
DdsInfo EntryInfo(const TexturePackageEntry& e) {
    DdsInfo info;
    info.width = e.width;
    info.height = e.height;
    info.mipCount = e.levels;
    info.pixelBytes = e.pixelBytes;
    info.format = e.format;
    info.flags = e.flags & (kEntryBlockCompressed | kEntryCubeMap);
    return info;
}

// A shape the device can be asked for, whose levels (every face) the
// entry's data holds, laid out in the rows of the texture made for it: rows
// of blocks for a block format only, and a cube's faces square (its edge is
// the height).
bool EntryFitsItsData(const TexturePackageEntry& e) {
    if (e.width <= 0 || e.height <= 0 || e.levels < 1 || e.levels > kDdsMaxMipCount ||
        e.pixelBytes <= 0 || e.dataSize == 0)
        return false;
    const gpu::Format format = gpu::Format(e.format);
    const bool blockFormat =
        format == gpu::Format::Dxt1 || format == gpu::Format::Dxt3 || format == gpu::Format::Dxt5;
    // The texture's rows follow the format while LevelRows goes by the flag; if the two disagreed,
    // MapFile would copy the wrong number of rows.
    if (blockFormat != ((e.flags & kEntryBlockCompressed) != 0)) return false;
    if ((e.flags & kEntryCubeMap) != 0 && e.width != e.height) return false;
    const DdsInfo info = EntryInfo(e);
    const uint64_t faces = (e.flags & kEntryCubeMap) != 0 ? kCubeFaceCount : 1;
    // The offset just past the last level is the size of one face's chain, and a cube needs six of
    // them.
    return faces * info.LevelOffset(e.levels) <= e.dataSize;
}

// The entry's name on one line, what went wrong on the next.
void LogEntryError(const TexturePackage& package, uint32_t entry, const char* what) {
    const TextRef name = package.Name(entry);
    const String line(name.data, name.length);
    LogLine(0, line.Data());
    LogLine(kLogError, what);
}

// A partial block counts as a whole row: a compressed level 5 high has (5 + 3) / 4 = 2 rows, and
// one 1 high has 1.
uint32_t LevelRows(const DdsInfo& info, int32_t level) {
    const uint32_t h = info.LevelHeight(level);
    return (info.flags & kDdsBlockCompressed) != 0 ? (h + 3) / 4 : h;
}

}  // namespace

// ---------------------------------------------------------------------------
// The package

TexturePackage::~TexturePackage() {
    // The object goes first, because its destructor still reads and writes the entries in the
    // block.
    if (object != nullptr) delete object;
    if (mapping != nullptr) platform::CloseMapping(mapping);
    if (block != nullptr) MemFree(block);
}

TexturePackage* TexturePackage::Load(const Path& path) {
    void* data = ReadTaggedBlock(path, kTexturePackageBlockVersion, &CheckBlock);
    if (data == nullptr) return nullptr;
    platform::FileHandle file =
        platform::CreateFile(FileNameOf(path.ToWide()), platform::kGenericRead,
                             platform::kShareRead, platform::kOpenExisting, 0);
    if (file == nullptr) {
        // No package owns the block yet, so it is freed by hand.
        MemFree(data);
        return nullptr;
    }
    auto* p = new TexturePackage;
    p->block = static_cast<TexturePackageBlock*>(data);
    p->path = path;
    platform::GetFileSizeEx(file, &p->fileSize);
    p->mapping = platform::CreateFileMapping(file, false);
    platform::CloseHandle(file);
    // Added to an address inside the block, this gives a file position: the byte at data + 100
    // lies at 100 + 4 = 104 in the file.
    p->positionDelta = kBlockFileOffset - int64_t(reinterpret_cast<intptr_t>(data));
    for (uint32_t i = 0; i < p->EntryCount(); ++i) {
        TexturePackageEntry& e = p->Entry(i);
        e.lastUse = kTextureNeverUsed;
        e.useCount = 0;
        // Data that does not lie wholly inside the file is no data.
        const int64_t position =
            int64_t(reinterpret_cast<intptr_t>(e.data.GetUnchecked<uint8_t>())) + p->positionDelta;
        // The position is compared with the file size first, so the subtraction cannot wrap. In a
        // file of 1000 bytes, data at 900 may be 100 long; a size of 101 becomes 0.
        if (e.data.IsNull() || position < 0 || uint64_t(position) > p->fileSize ||
            e.dataSize > p->fileSize - uint64_t(position))
            e.dataSize = 0;
    }
    return p;
}

TextRef TexturePackage::Name(uint32_t i) const {
    return block->names[i].View();
}

uint64_t TexturePackage::DataPosition(uint32_t i) const {
    return uint64_t(int64_t(reinterpret_cast<intptr_t>(Entry(i).data.GetUnchecked<uint8_t>())) +
                    positionDelta);
}

// A linear search; among duplicate names the first one wins.
int32_t TexturePackage::Find(TextRef name) const {
    for (uint32_t i = 0; i < EntryCount(); ++i)
        if (block->names[i].Equals(name)) return int32_t(i);
    return -1;
}

// For a 64 x 16 entry of 7 levels and an option of 3, level 3 would be 8 x 2, so s drops to 2,
// where 16 x 4 passes. The clamp leaves at least one level, and level 0 is accepted however small
// it is.
int32_t LevelSkip(const TexturePackageEntry& entry, int32_t mipSkip) {
    int32_t s = entry.levels <= 1 ? 0 : std::clamp(mipSkip, 0, entry.levels - 1);
    while (s > 0 && (std::max(entry.width >> s, 1) <= 3 || std::max(entry.height >> s, 1) <= 3))
        --s;
    return s;
}

// ---------------------------------------------------------------------------
// The package's device object

namespace dx9 {

// The run-time references are set to the addresses of elements of handles, so the vector gets its
// full size here and must not be resized while the object lives.
TexturePackageObject::TexturePackageObject(Device& d, TexturePackage* p, uint32_t f)
    : device(d),
      package(p),
      flags(f),
      textures(p->EntryCount(), nullptr),
      handles(p->EntryCount()) {
    for (uint32_t i = 0; i < p->EntryCount(); ++i) {
        runtime::RunTimeRef<TextureHandle> ref{0};
        ref.Set(&handles[i]);
        p->Entry(i).runTimeTexture = ref.handle;
    }
}

TexturePackageObject::~TexturePackageObject() {
    ReleaseDeviceResources();
    for (uint32_t i = 0; package != nullptr && i < package->EntryCount(); ++i) {
        runtime::RunTimeRef<TextureHandle> ref{package->Entry(i).runTimeTexture};
        // Cleared only while the reference still leads to this object's handle, so one that leads
        // elsewhere is left alone.
        if (ref.Get() == &handles[i]) ref.Clear();
        package->Entry(i).runTimeTexture = 0;
    }
    if (package != nullptr && package->object == this) package->object = nullptr;
}

// The size is the entry's own even when levels are skipped: a 256 x 256 entry with a skip of 1 has
// a 128 x 128 texture but a handle of 256 x 256.
void TexturePackageObject::SetHandle(uint32_t entry) {
    TextureHandle& h = handles[entry];
    h.texture = textures[entry];
    const TexturePackageEntry& e = package->Entry(entry);
    h.width = h.texture != nullptr ? uint32_t(e.width) : 0;
    h.height = h.texture != nullptr ? uint32_t(e.height) : 0;
    h.ready = h.texture != nullptr ? 1 : 0;
}

// An existing object is returned as it is and the flags argument is then ignored. The package owns
// the object and deletes it in its destructor.
TexturePackageObject* TexturePackageObject::Create(Device& device, TexturePackage* package,
                                                   uint32_t flags) {
    if (package == nullptr || package->EntryCount() == 0 || package->object != nullptr)
        return package != nullptr ? package->object : nullptr;
    auto* object = new TexturePackageObject(device, package, flags);
    package->object = object;
    device.AddObject(object);
    return object;
}

// Only the first use asks for a load. Before a restore no request is needed, as
// RestoreDeviceResources makes the textures of entries with a use count.
void TexturePackageObject::UseEntry(TexturePackage* package, uint32_t entry) {
    if (package == nullptr || entry >= package->EntryCount()) return;
    TexturePackageEntry& e = package->Entry(entry);
    ++e.useCount;
    TexturePackageObject* o = package->object;
    if (e.useCount == 1 && o != nullptr && o->Texture(entry) == nullptr &&
        (o->flags & kPackageRestored) != 0)
        o->flags |= kPackageReloadRequested;
}

// Makes the texture without its texels, so MapFile must follow. After a failed creation the slot
// is null, and a later LoadPending tries the entry again.
bool TexturePackageObject::CreateEntryTexture(uint32_t entry) {
    gpu::Device* d = device.GetDevice();
    const TexturePackageEntry& e = package->Entry(entry);
    // An entry without data (none stored, or none inside the file) simply
    // has no texture.
    if (d == nullptr || e.dataSize == 0) return false;
    if (!EntryFitsItsData(e)) {
        LogEntryError(*package, entry, "  damaged");
        return false;
    }
    const gpu::Format format = gpu::Format(e.format);
    gpu::Result r;
    if ((e.flags & kEntryCubeMap) != 0) {
        gpu::CubeTexture* cube = nullptr;
        // The mip skip applies to 2D textures alone; a cube asks for all of its entry's levels.
        r = d->CreateCubeTexture(uint32_t(e.height), uint32_t(e.levels), 0, format,
                                 gpu::Pool::Managed, &cube);
        CheckResult(&device, r, "CreateCubeTexture");
        textures[entry] = cube;
    } else {
        const int32_t s = LevelSkip(e, device.options.textureMipSkip);
        gpu::Texture* texture = nullptr;
        r = d->CreateTexture(uint32_t(std::max(e.width >> s, 1)),
                             uint32_t(std::max(e.height >> s, 1)), uint32_t(e.levels - s), 0,
                             format, gpu::Pool::Managed, &texture);
        CheckResult(&device, r, "CreateTexture");
        textures[entry] = texture;
    }
    if (gpu::Failed(r) || textures[entry] == nullptr) {
        textures[entry] = nullptr;
        LogEntryError(*package, entry, "  failed");
        return false;
    }
    SetHandle(entry);
    return true;
}

// Repeating the fit check keeps the level reads within the mapped data. A level that cannot be
// locked is passed over, and the result is still true.
bool TexturePackageObject::MapFile(uint32_t entry) {
    gpu::BaseTexture* base = Texture(entry);
    const TexturePackageEntry& e = package->Entry(entry);
    if (base == nullptr || !EntryFitsItsData(e) || package->mapping == nullptr) return false;
    const uint64_t position = package->DataPosition(entry);
    // The view starts on a multiple of the granularity and the data pointer steps over the
    // difference. If the granularity were 65536, 1000 bytes at 70000 would give a start of 65536
    // and a length of 5464.
    const uint64_t start = position / platform::kMappingGranularity * platform::kMappingGranularity;
    const uint64_t length = position + e.dataSize - start;
    const void* view = platform::MapViewOfFileRange(package->mapping, start, length);
    if (view == nullptr) return false;
    const uint8_t* data = static_cast<const uint8_t*>(view) + (position - start);
    const DdsInfo info = EntryInfo(e);
    if ((e.flags & kEntryCubeMap) != 0) {
        auto* cube = static_cast<gpu::CubeTexture*>(base);
        for (uint32_t face = 0; face < kCubeFaceCount; ++face)
            for (int32_t level = 0; level < e.levels; ++level) {
                gpu::LockedRect locked = {};
                if (gpu::Failed(
                        cube->LockRect(gpu::CubeFace(face), uint32_t(level), &locked, nullptr, 0)))
                    continue;
                CopyLevel(data + info.FaceLevelOffset(int32_t(face), level), info.LevelBytes(level),
                          LevelRows(info, level), locked);
                cube->UnlockRect(gpu::CubeFace(face), uint32_t(level));
            }
    } else {
        auto* texture = static_cast<gpu::Texture*>(base);
        // The texture starts at the skipped level; its count can be below
        // the entry's after that, when the entry has levels past the chain
        // down to 1 x 1, and those last levels are left out.
        const int32_t s = LevelSkip(e, device.options.textureMipSkip);
        // The skip must be the one the texture was created with, or level k would receive texels
        // of another size. With a skip of 1, texture level 0 takes entry level 1.
        for (uint32_t k = 0; k < texture->GetLevelCount() && int32_t(k) + s < e.levels; ++k) {
            gpu::LockedRect locked = {};
            if (gpu::Failed(texture->LockRect(k, &locked, nullptr, 0))) continue;
            const int32_t level = int32_t(k) + s;
            CopyLevel(data + info.LevelOffset(level), info.LevelBytes(level),
                      LevelRows(info, level), locked);
            texture->UnlockRect(k);
        }
    }
    platform::UnmapViewOfFileRange(view, length);
    return true;
}

void TexturePackageObject::RestoreDeviceResources() {
    // The old pointers are dropped without a release, so ReleaseDeviceResources must have run
    // first or the textures would leak.
    std::fill(textures.begin(), textures.end(), nullptr);
    bool any = false;
    for (uint32_t i = 0; i < package->EntryCount(); ++i)
        if (package->Entry(i).useCount > 0 && CreateEntryTexture(i)) any = true;
    if (any)
        for (uint32_t i = 0; i < package->EntryCount(); ++i)
            if (textures[i] != nullptr) MapFile(i);
    flags |= kPackageRestored;
}

void TexturePackageObject::ReleaseDeviceResources() {
    for (uint32_t i = 0; i < textures.size(); ++i) {
        if (textures[i] != nullptr) textures[i]->Release();
        textures[i] = nullptr;
        // Empties the handle as well, so that its holders do not bind a released texture. The use
        // count stays, which tells the next restore what to make.
        SetHandle(i);
    }
    flags &= ~(kPackageRestored | kPackageReloadRequested);
}

void TexturePackageObject::LoadPending() {
    for (uint32_t i = 0; i < package->EntryCount(); ++i)
        if (package->Entry(i).useCount > 0 && textures[i] == nullptr && CreateEntryTexture(i))
            MapFile(i);
    // Cleared even if an entry failed, so a damaged one is not tried again until another request
    // comes.
    flags &= ~kPackageReloadRequested;
}

bool ReloadPackageObjects(Device& device) {
    bool ran = false;
    for (AllocObject* o = device.objects.head; o != nullptr; o = o->Next()) {
        auto* p = dynamic_cast<TexturePackageObject*>(o);
        if (p != nullptr && (p->flags & kPackageReloadRequested) != 0) {
            p->LoadPending();
            ran = true;
        }
    }
    return ran;
}

}  // namespace dx9

}  // namespace render
