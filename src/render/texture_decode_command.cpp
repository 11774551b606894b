/*
 * Decodes image data on the storage thread and makes a texture of the result on the main thread.
 * Run either composes a page or reads and decodes a single image into the command's own buffer.
 * Finish then raises a flag on the package, and Upload creates the texture. The done state hands
 * the buffer from one thread to the other, so the main thread must not touch the image before it.
 */
#include "render/texture_decode_command.h"

#include "platform/files/files.h"
#include "render/image_package.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/files/file_system.h"

namespace render {

bool ReadPackageBytes(const Path& path, uint64_t position, uint8_t* out, size_t count) {
    platform::FileHandle file =
        platform::CreateFile(FileNameOf(path.ToWide()), platform::kGenericRead,
                             platform::kShareRead, platform::kOpenExisting, 0);
    if (file == nullptr) return false;
    uint32_t got = 0;
    // ReadFile takes a 32-bit count, so a larger request is refused rather than cut short. A read
    // past the end of the file can succeed with fewer bytes, hence the comparison with got.
    const bool ok =
        count <= UINT32_MAX &&
        platform::SetFilePointerEx(file, int64_t(position), platform::kFileBegin, nullptr) &&
        platform::ReadFile(file, out, uint32_t(count), &got) && got == count;
    platform::CloseHandle(file);
    return ok;
}

TextureDecodeCommand::TextureDecodeCommand(DecodePackage* p) : package(p) {
    image.Init();
    if (package != nullptr) package->AddRef();
}

TextureDecodeCommand::~TextureDecodeCommand() {
    image.Free();
    if (readBuffer != nullptr) MemFree(readBuffer);
    if (package != nullptr) package->Release();
}

void TextureDecodeCommand::Run() {
    if (IsCancelled()) return;
    if (pageIndex >= 0) {
        DecodeTextureImage(image, *this);
        return;
    }
    const uint8_t* source = data;
    if (source == nullptr) {
        if (package == nullptr || size == 0) return;
        readBuffer = static_cast<uint8_t*>(MemResize(nullptr, size));
        if (readBuffer == nullptr ||
            !ReadPackageBytes(package->path, filePosition, readBuffer, size)) {
            if (readBuffer != nullptr) MemFree(readBuffer);
            readBuffer = nullptr;
            // The image is still empty here, and Upload recognises that by its null pixels8.
            return;
        }
        source = readBuffer;
    }
    if (!IsCancelled()) {
        // Decoded images are freed on the main thread: a shared heap.
        HeapScope scope;
        if (DecodeHeap != nullptr) scope.Enter(DecodeHeap);
        if (!image.LoadFromMemory(source, size, kTextureDecodeFlags)) {
            // Drops whatever a failed decode left behind, so the command still completes but
            // Upload returns false.
            image.Free();
            image.Init();
        }
    }
    if (!IsCancelled()) {
        // Images of one byte per pixel have no room for an alpha channel.
        if (image.pixelBytes > 1) image.SetAlpha(true, 255);
        if (dither) image.DitherTo4444();
    }
    if (readBuffer != nullptr) MemFree(readBuffer);
    readBuffer = nullptr;
}

void TextureDecodeCommand::Finish() {
    // The OR leaves the other package flags as they are.
    if (IsDone() && package != nullptr) package->flags.fetch_or(kPackageResultsWaiting);
}

bool TextureDecodeCommand::Upload(TextureHandle* handle, dx9::Device& device, uint32_t imageFlags) {
    if (!IsDone() || image.pixels8 == nullptr || handle == nullptr) return false;
    TextureUpload upload = TextureUpload::FromImageFlags(imageFlags);
    upload.SetImageSize(image.width, image.height);
    if (!CreateTextureFromImage(handle, device, &image, upload)) return false;
    handle->ready = 1;
    return true;
}

}  // namespace render
