/*
 * Gives the images of a package their textures, decoded at once or through commands posted to a
 * thread. Use counts and page switches only raise request flags, which UploadPending later turns
 * into work. Pages are loaded before single images, because an image on a page borrows the page's
 * handle; a set atlasItem marks that, and such a handle must not be destroyed through the image.
 * For a posted decode the pending list keeps a reference until TakeFinishedDecodes has uploaded
 * the result.
 */
#include "render/image_package.h"

#include <algorithm>
#include <new>

#include "render/image_buffer.h"
#include "render/render_device.h"
#include "runtime/base/command_thread.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace render {

namespace imagePackage {

using render::TextureDecodeCommand;
using render::TextureHandle;
using render::TextureUpload;

namespace {

// Page pixel types with fewer bytes per pixel.
constexpr int32_t kPixelTypeTwoBytes = 3;
constexpr int32_t kPixelTypeOneByte = 4;

// The flag keeps an image in use whatever its count; UseImage sets it when called with a count of
// 0.
bool IsUsed(const ImageRecord& image) {
    return image.useCount > 0 || (image.flags & kImageUsed) != 0;
}

// Sets or clears the decode-pending flag on every image of the page.
template <typename GetImage>
void MarkPageImages(const AtlasPage& page, bool pending, GetImage image) {
    // The lookup is the caller's and returns null for an index out of range; such items are passed
    // over.
    for (uint32_t i = 0; i < page.itemCount; ++i) {
        ImageRecord* record = image(page.items[i].image);
        if (record == nullptr) continue;
        if (pending)
            record->flags |= kImageDecodePending;
        else
            record->flags &= ~kImageDecodePending;
    }
}

}  // namespace

// Copies what a decode needs, so that DecodeTextureImage works from the plan and not from the
// page's records. The index must be valid. The image data itself is not copied, only its pointer,
// position and size.
void FillPagePlan(Package& package, int32_t index, render::PageDecodePlan& plan) {
    const AtlasPage& page = *package.Page(uint32_t(index));
    plan.width = page.width;
    plan.height = page.height;
    plan.pixelType = page.pixelType;
    plan.fromFile = (package.flags.load() & kPackageAsync) != 0;
    plan.items.clear();
    for (uint32_t i = 0; i < page.itemCount; ++i) {
        const AtlasItem& item = page.items[i];
        if (item.image < 0 || uint32_t(item.image) >= package.ImageCount()) continue;
        const ImageRecord& image = *package.Image(uint32_t(item.image));
        plan.items.push_back({int32_t(i), item.image, item.x, item.y, image.flags, image.data,
                              image.dataPosition, image.dataSize, 0});
    }
}

// Records the placement only for items DecodeTextureImage marked as copied; an image that failed
// to decode keeps its flags.
void StorePlacedFlags(Package& package, const render::PageDecodePlan& plan) {
    for (const render::PageDecodeItem& item : plan.items) {
        if (!item.copied || uint32_t(item.image) >= package.ImageCount()) continue;
        TextureUpload placed;
        placed.offsetX = item.x;
        placed.offsetY = item.y;
        placed.StoreFlags(&package.Image(uint32_t(item.image))->flags);
    }
}

int32_t TextureFormatBytesPerPixel(int32_t pixelType) {
    if (pixelType == kPixelTypeTwoBytes) return 2;
    if (pixelType == kPixelTypeOneByte) return 1;
    return 4;
}

Package::Package() : decodeThread(&g_storageThread) {}

Package::~Package() {
    for (TextureDecodeCommand* c : pending) {
        // Cancel comes first, because Release may drop the last reference and the command must not
        // be touched after it.
        c->Cancel();
        c->Release();
    }
    pending.clear();
}

// A positive count adds uses, a negative one takes them back, and 0 sets the lasting flag instead.
void Package::UseImage(int32_t index, int32_t count) {
    int32_t path[kMaxImageNesting];
    UseImageNested(index, count, path, 0);
}

// Applies the count to the image and, depth first, to the images its parts name. path holds the
// chain from the starting image down to this one. An image reached by two separate branches is
// counted twice, and a matching release takes both away again.
void Package::UseImageNested(int32_t index, int32_t count, int32_t* path, int32_t depth) {
    // The depth limit also keeps the write to path[depth] inside the caller's array.
    if (index < 0 || uint32_t(index) >= ImageCount() || depth >= kMaxImageNesting) return;
    // An image that names itself through its parts is used once on the way.
    for (int32_t k = 0; k < depth; ++k)
        if (path[k] == index) return;
    path[depth] = index;
    ImageRecord& image = *Image(uint32_t(index));
    for (uint32_t i = 0; i < image.itemCount; ++i) {
        const ImageItem& item = image.items[i];
        if (item.image >= 0) UseImageNested(item.image, count, path, depth + 1);
        for (uint32_t k = 0; k < item.imageCount; ++k)
            UseImageNested(item.images[k], count, path, depth + 1);
    }
    if (count != 0)
        image.useCount = std::max(image.useCount + count, 0);
    else
        image.flags |= kImageUsed;
    // The texture of an image on a page follows the page's enabled state, so its own use raises no
    // request.
    if (image.atlasItem != nullptr) return;
    if (IsUsed(image) && image.handle == nullptr && image.dataSize > 0)
        flags.fetch_or(kPackageLoadRequested);
    else if (!IsUsed(image) && image.handle != nullptr)
        flags.fetch_or(kPackageUnloadRequested);
}

// Only notes the wish. The page's texture is created or destroyed when UploadPending next runs.
void Package::EnableSubPackage(int32_t index, bool enable) {
    if (index < 0 || uint32_t(index) >= PageCount()) return;
    Page(uint32_t(index))->enabled = enable ? 1 : 0;
    flags.fetch_or(enable ? kPackageLoadRequested : kPackageUnloadRequested);
}

// True means that asynchronous work is still outstanding. TextureRecord::LoadStatus has the
// opposite sense, where true means loaded.
bool Package::LoadStatus() const {
    const uint32_t f = flags.load();
    return (f & kPackageAsync) != 0 && (pending.count > 0 || (f & kPackageLoadRequested) != 0);
}

// Adds the command to the list before handing it to the thread. After false the list's reference
// is gone, and with it possibly the command, so the caller must not use it again.
bool Package::Post(TextureDecodeCommand* command) {
    command->AddRef();  // the list's: a new command holds no other
    if (pending.Add(command) < 0) {
        command->Release();
        return false;
    }
    if (decodeThread == nullptr || !decodeThread->Post(command)) {
        // Takes back the entry just added at the end of the list.
        pending.count--;
        command->Release();
        return false;
    }
    return true;
}

// Must run before the page's handle is destroyed, or its images would keep a dangling pointer. An
// image whose atlasItem belongs to another page is left alone.
void Package::UnlinkPageImages(const AtlasPage& page) {
    for (uint32_t i = 0; i < page.itemCount; ++i) {
        const int32_t index = page.items[i].image;
        if (index < 0 || uint32_t(index) >= ImageCount()) continue;
        ImageRecord& image = *Image(uint32_t(index));
        if (image.atlasItem != &page.items[i]) continue;
        image.atlasItem = nullptr;
        image.handle = nullptr;
    }
}

TextureDecodeCommand* Package::NewPageCommand(int32_t index) {
    auto* c = new (std::nothrow) TextureDecodeCommand(this);
    if (c == nullptr) return nullptr;
    c->pageIndex = index;
    FillPagePlan(*this, index, c->page);
    return c;
}

// Brings each page's texture in line with its enabled state. A page that already has a handle is
// skipped, whether it is loaded or still being decoded.
void Package::LoadPages(render::dx9::Device& device, bool async) {
    for (uint32_t p = 0; p < PageCount(); ++p) {
        AtlasPage& page = *Page(p);
        if (!page.enabled) {
            if (page.handle != nullptr) {
                UnlinkPageImages(page);
                TextureHandle::Destroy(page.handle);
                page.handle = nullptr;
            }
            continue;
        }
        if (page.handle != nullptr) continue;
        if (TextureHandle::CreateForPage(&page) == nullptr) continue;
        const auto image = [&](int32_t i) {
            return i >= 0 && uint32_t(i) < ImageCount() ? Image(uint32_t(i)) : nullptr;
        };
        // A synchronous load passes false here, which clears marks left by an earlier asynchronous
        // one.
        MarkPageImages(page, async, image);
        for (uint32_t i = 0; i < page.itemCount; ++i) {
            ImageRecord* record = image(page.items[i].image);
            if (record == nullptr) continue;
            // The image's own texture is replaced by the page's. With atlasItem set, the handle is
            // borrowed from a page and is not the image's to destroy.
            if (record->atlasItem == nullptr) TextureHandle::Destroy(record->handle);
            record->atlasItem = &page.items[i];
            record->handle = page.handle;
        }
        if (async) {
            TextureDecodeCommand* c = NewPageCommand(int32_t(p));
            if (c == nullptr || !Post(c)) {
                // Not queued: without a handle the next load request tries again.
                MarkPageImages(page, false, image);
                UnlinkPageImages(page);
                TextureHandle::Destroy(page.handle);
                page.handle = nullptr;
            }
        } else {
            render::DecodePageTexture(page.handle, device, *this, int32_t(p));
        }
    }
}

// Relies on LoadPages having run, so that images on pages are already linked and can be skipped.
// Textures of images no longer in use are destroyed here.
void Package::LoadImages(render::dx9::Device& device, bool async) {
    for (uint32_t i = 0; i < ImageCount(); ++i) {
        ImageRecord& image = *Image(i);
        if (image.atlasItem != nullptr) continue;
        if (!IsUsed(image)) {
            TextureHandle::Destroy(image.handle);
            image.handle = nullptr;
            continue;
        }
        if (image.handle != nullptr || image.dataSize == 0) continue;
        if (TextureHandle::CreateFor(&image) == nullptr) continue;
        if (!async) {
            image.flags &= ~kImageDecodePending;
            TextureHandle::LoadImage(image.handle, device, &image);
            continue;
        }
        auto* c = new (std::nothrow) TextureDecodeCommand(this);
        if (c != nullptr) {
            c->imageIndex = int32_t(i);
            c->size = image.dataSize;
            c->filePosition = image.dataPosition;
        }
        if (c != nullptr && Post(c)) {
            // The decode may already be running or done when this is set. The mark is not lost,
            // because TakeFinishedDecodes, which clears it, runs after LoadImages in
            // UploadPending.
            image.flags |= kImageDecodePending;
        } else {
            // Not queued: without a handle the next load request tries again.
            TextureHandle::Destroy(image.handle);
            image.handle = nullptr;
        }
    }
}

// Commands may finish in any order, so the whole list is scanned and unfinished ones stay in
// place.
void Package::TakeFinishedDecodes(render::dx9::Device& device) {
    for (int32_t k = 0; k < pending.count;) {
        TextureDecodeCommand* c = pending[k];
        if (!c->IsDone()) {
            ++k;
            continue;
        }
        if (c->pageIndex >= 0 && uint32_t(c->pageIndex) < PageCount()) {
            AtlasPage& page = *Page(uint32_t(c->pageIndex));
            // Cleared whether or not the upload succeeds, so that a failed decode does not leave
            // its images pending.
            MarkPageImages(page, false, [&](int32_t i) {
                return i >= 0 && uint32_t(i) < ImageCount() ? Image(uint32_t(i)) : nullptr;
            });
            // The page may have been disabled while its decode ran; its handle is then null and
            // the result is dropped.
            if (page.handle != nullptr && c->image.pixels8 != nullptr) {
                TextureUpload upload;
                upload.SetImageSize(c->image.width, c->image.height);
                if (render::CreateTextureFromImage(page.handle, device, &c->image, upload))
                    page.handle->ready = 1;
                StorePlacedFlags(*this, c->page);
            }
        } else if (c->imageIndex >= 0 && uint32_t(c->imageIndex) < ImageCount()) {
            ImageRecord& image = *Image(uint32_t(c->imageIndex));
            image.flags &= ~kImageDecodePending;
            // While the decode ran, the image may have lost its handle or moved to a page. A
            // page's handle must not receive this image's pixels.
            if (image.handle != nullptr && image.atlasItem == nullptr) {
                if (c->image.pixels8 == nullptr) {
                    LogLine(kLogError, "bad image format");
                } else {
                    TextureUpload upload = TextureUpload::FromImageFlags(image.flags);
                    upload.SetImageSize(c->image.width, c->image.height);
                    if (render::CreateTextureFromImage(image.handle, device, &c->image, upload)) {
                        upload.StoreFlags(&image.flags);
                        image.handle->ready = 1;
                    }
                }
            }
        }
        c->Release();
        // Closes the gap without advancing k: when B of A, B, C is done, C moves to index 1 and is
        // examined next.
        for (int32_t j = k + 1; j < pending.count; ++j) pending[j - 1] = pending[j];
        pending.count--;
    }
}

void Package::UploadPending(render::dx9::Device& device) {
    const uint32_t requests =
        kPackageLoadRequested | kPackageUnloadRequested | kPackageTexturesReleased;
    // Clearing the bits and reading their old values is one atomic step, taken before the work. A
    // request raised during loading therefore survives for the next call.
    if ((flags.fetch_and(~requests) & requests) != 0) {
        const bool async = (flags.load() & kPackageAsync) != 0;
        LoadPages(device, async);
        LoadImages(device, async);
    }
    if ((flags.fetch_and(~render::kPackageResultsWaiting) & render::kPackageResultsWaiting) != 0)
        TakeFinishedDecodes(device);
}

// A second call does nothing until UploadPending has cleared the flag. That flag is one of the
// requests, so the next UploadPending also creates the textures again.
void Package::ReleaseTextures() {
    if ((flags.fetch_or(kPackageTexturesReleased) & kPackageTexturesReleased) != 0) return;
    for (uint32_t i = 0; i < ImageCount(); ++i) {
        ImageRecord& image = *Image(i);
        if (image.atlasItem == nullptr) TextureHandle::Destroy(image.handle);
        // Images on a page only borrow its handle.
        image.handle = nullptr;
        image.atlasItem = nullptr;
    }
    for (uint32_t p = 0; p < PageCount(); ++p) {
        AtlasPage& page = *Page(p);
        TextureHandle::Destroy(page.handle);
        page.handle = nullptr;
    }
    // The handles these decodes were meant for are gone, so their results are given up.
    for (TextureDecodeCommand* c : pending) {
        c->Cancel();
        c->Release();
    }
    pending.clear();
}

void ImagePackageRegistry::UploadPending(render::dx9::Device& device) {
    for (Package* package : packages)
        if (package != nullptr) package->UploadPending(device);
}

void ImagePackageRegistry::ReleaseTextures() {
    for (Package* package : packages)
        if (package != nullptr) package->ReleaseTextures();
}

// Counts handle structures and property tables, not pixel data. A page's handle is counted once,
// with the page, and images that borrow it add nothing for it.
uint64_t MemoryUsage(const ImagePackageRegistry& registry) {
    uint64_t bytes = 0;
    for (Package* package : registry.packages) {
        if (package == nullptr) continue;
        for (uint32_t i = 0; i < package->ImageCount(); ++i) {
            const ImageRecord& image = *package->Image(i);
            if (image.handle != nullptr && image.atlasItem == nullptr)
                bytes += sizeof(TextureHandle);
            if (image.propertiesSize != 0) bytes += image.propertiesSize + kPropertyTableOverhead;
        }
        for (uint32_t p = 0; p < package->PageCount(); ++p)
            if (package->Page(p)->handle != nullptr) bytes += sizeof(TextureHandle);
    }
    return bytes;
}

}  // namespace imagePackage

// An image without a texture behind it counts as loaded. For the others a handle is enough, as its
// ready mark is not looked at.
bool TextureRecord::LoadStatus(const imagePackage::ImageRecord& image) {
    if ((image.flags & imagePackage::kImageDecodePending) != 0) return false;
    return (image.flags & imagePackage::kImageTextureBacked) == 0 || image.handle != nullptr;
}

// Draws every image of the plan onto one page, for posted and direct decodes alike. If the page
// cannot be created it returns early, and callers recognise this by pixels8 being null. An image
// that fails is logged and skipped, leaving its place cleared.
void DecodeTextureImage(ImageBuffer& page, TextureDecodeCommand& command) {
    PageDecodePlan& plan = command.page;
    TextureUpload upload;
    upload.SetImageSize(plan.width, plan.height);
    const int32_t bytes = imagePackage::TextureFormatBytesPerPixel(plan.pixelType);
    const bool alpha = bytes != 1;
    {
        // Pages are freed on the main thread: a shared heap.
        HeapScope scope;
        if (DecodeHeap != nullptr) scope.Enter(DecodeHeap);
        // Alpha is passed separately from the other bytes: a 4-byte type asks for 3 plus alpha, a
        // 2-byte type for 1 plus alpha, a 1-byte type for 1 alone.
        if (!page.Create(int32_t(upload.textureWidth), int32_t(upload.textureHeight), alpha,
                         kPixels8, alpha ? bytes - 1 : bytes))
            return;
        page.Clear();
    }
    uint32_t largest = 0;
    // One buffer, sized for the largest item, serves all reads in turn.
    for (const PageDecodeItem& item : plan.items) largest = std::max(largest, item.size);
    if (plan.fromFile && largest > 0) {
        command.readBuffer = static_cast<uint8_t*>(MemResize(command.readBuffer, largest));
        if (command.readBuffer == nullptr) return;
    }
    for (PageDecodeItem& item : plan.items) {
        // Cancelling takes effect between images, so the page may be left partly filled.
        if (command.IsCancelled()) break;
        const uint8_t* data = item.data;
        if (plan.fromFile) {
            if (item.size == 0 || !ReadPackageBytes(command.package->path, item.filePosition,
                                                    command.readBuffer, item.size)) {
                LogLine(kLogError, "bad image format");
                continue;
            }
            data = command.readBuffer;
        }
        ImageBuffer image;
        image.Init();
        if (data == nullptr || !image.LoadFromMemory(data, item.size, kTextureDecodeFlags)) {
            LogLine(kLogError, "bad image format");
            image.Free();
            continue;
        }
        // Matches the page's layout; an image that had no alpha becomes opaque.
        image.SetAlpha(alpha, 255);
        // No other conversion is made. An image of another layout is left out and stays unmarked,
        // so StorePlacedFlags passes over it.
        if (image.pixelBytes == bytes && image.pixelType == kPixels8) {
            TextureUpload placed;
            placed.textureWidth = uint32_t(plan.width);
            placed.textureHeight = uint32_t(plan.height);
            placed.imageWidth = image.width;
            placed.imageHeight = image.height;
            placed.offsetX = item.x;
            placed.offsetY = item.y;
            placed.wrapX = (item.imageFlags & kImageWrapX) != 0;
            placed.wrapY = (item.imageFlags & kImageWrapY) != 0;
            placed.CopyRows(image, page.pixels8, page.pitch);
            item.copied = 1;
        }
        image.Free();
    }
    if (command.readBuffer != nullptr) MemFree(command.readBuffer);
    // Cleared so that the command does not keep a pointer to freed memory.
    command.readBuffer = nullptr;
}

bool DecodePageTexture(TextureHandle* handle, dx9::Device& device, imagePackage::Package& package,
                       int32_t index) {
    if (handle == nullptr || index < 0 || uint32_t(index) >= package.PageCount()) return false;
    // A local command that only carries the plan and the decoded image. It is not posted, so it
    // needs no reference.
    TextureDecodeCommand command(&package);
    imagePackage::FillPagePlan(package, index, command.page);
    DecodeTextureImage(command.image, command);
    if (command.image.pixels8 == nullptr) return false;
    TextureUpload upload;
    upload.SetImageSize(command.image.width, command.image.height);
    if (!CreateTextureFromImage(handle, device, &command.image, upload)) return false;
    // Set only once the texture exists; the earlier returns leave the handle not ready.
    handle->ready = 1;
    imagePackage::StorePlacedFlags(package, command.page);
    return true;
}

}  // namespace render
