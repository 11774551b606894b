// The clipboard as the engine uses it: text, 32-bit images as a device-
// independent bitmap, and JPEG files in a private format. Each operation
// opens and closes the clipboard itself unless manage is false (then the
// caller has it open).
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

constexpr char kJpegClipboardFormat[] = "jpeg_file";
constexpr uint32_t kBitmapInfoHeaderSize = 40;

class Clipboard {
public:
    // False when the clipboard cannot be opened or holds no text.
    static bool GetText(String& out);
    static void SetText(TextRef text, bool manage = true);
    static bool HasImage();
    // Only 4 bytes per pixel; the rows go bottom-up after the bitmap header.
    static void SetImage(const void* pixels, int32_t width, int32_t height, int32_t bytesPerPixel,
                         int32_t pitch, bool manage = true);
    static bool SetJpeg(const void* bytes, uint32_t size);
    // A copy of the bytes in a new block of the current heap (free with MemFree).
    static bool GetJpeg(void** block, uint32_t* size);
};

}  // namespace runtime
