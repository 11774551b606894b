/*
 * Exchanges text, bitmaps and JPEG bytes with the system clipboard. ClipboardScope brackets each
 * transfer, so an early return also closes what was opened. Writers assemble the whole block first
 * where the format needs a terminator or header, then pass it on with its size. Readers take their
 * copy while the scope is still open, because clipboard memory may not be used after closing.
 */
#include "runtime/system/clipboard.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/desktop/desktop.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

namespace {

// The 40-byte header of a device-independent bitmap, as it is stored.
struct BitmapInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t colorsUsed;
    uint32_t colorsImportant;
};
// The header is copied into the bitmap byte for byte, so padding would shift its fields: 12 + 4 +
// 24 bytes make exactly 40.
static_assert(sizeof(BitmapInfoHeader) == kBitmapInfoHeaderSize);

constexpr int32_t kImageBytesPerPixel = 4;

// Opens the clipboard for the call when asked to, and closes it again.
class ClipboardScope {
public:
    // Without manage the clipboard counts as open on the caller's word, and the destructor leaves
    // it open. A failed open is not closed either.
    explicit ClipboardScope(bool manage) : manage_(manage) {
        open_ = !manage_ || platform::OpenClipboard(nullptr);
    }
    ~ClipboardScope() {
        if (manage_ && open_) platform::CloseClipboard();
    }
    bool Open() const { return open_; }

private:
    bool manage_;
    bool open_;
};

}  // namespace

bool Clipboard::GetText(String& out) {
    ClipboardScope scope(true);
    if (!scope.Open()) return false;
    size_t size = 0;
    const auto* text =
        static_cast<const char*>(platform::GetClipboardData(platform::kCfText, &size));
    if (text == nullptr) return false;
    // The block's size bounds the search for the terminator, so a text without one ends with the
    // block. A 16-byte block holding "abc" and a zero gives 3 characters.
    out = String(text, static_cast<int32_t>(strnlen(text, size)));
    return true;
}

void Clipboard::SetText(TextRef text, bool manage) {
    ClipboardScope scope(manage);
    if (!scope.Open()) return;
    platform::EmptyClipboard();
    // The extra zero byte is the terminator that the text format requires; an empty text is stored
    // as that single byte.
    std::vector<char> bytes(static_cast<size_t>(text.length) + 1, 0);
    if (text.length > 0) memcpy(bytes.data(), text.data, static_cast<size_t>(text.length));
    platform::SetClipboardData(platform::kCfText, bytes.data(), bytes.size());
}

bool Clipboard::HasImage() {
    return platform::IsClipboardFormatAvailable(platform::kCfDib);
}

void Clipboard::SetImage(const void* pixels, int32_t width, int32_t height, int32_t bytesPerPixel,
                         int32_t pitch, bool manage) {
    // The row size is computed in 64 bits: a width of 0x40000000 times 4 does not fit 32 bits and
    // could otherwise slip past the pitch test.
    if (bytesPerPixel != kImageBytesPerPixel || pixels == nullptr || width <= 0 || height <= 0 ||
        pitch < int64_t{width} * kImageBytesPerPixel)
        return;
    // The bitmap's size field is 32 bits: a larger image has no bitmap.
    if (uint64_t(height) * uint64_t(pitch) > UINT32_MAX - sizeof(BitmapInfoHeader)) return;
    // Opened only after the arguments have passed, so a rejected image does not touch the
    // clipboard.
    ClipboardScope scope(manage);
    if (!scope.Open()) return;
    // Zeroing leaves compression at 0, which means plain uncompressed pixels, and both colour
    // counts at 0, as no palette follows.
    BitmapInfoHeader header{};
    header.size = kBitmapInfoHeaderSize;
    header.width = width;
    // A positive height declares the rows bottom-up, which is why the loop below reverses them.
    header.height = height;
    header.planes = 1;
    header.bitCount = 32;
    header.imageSize = static_cast<uint32_t>(height) * static_cast<uint32_t>(pitch);
    std::vector<uint8_t> dib(sizeof(header) + header.imageSize);
    memcpy(dib.data(), &header, sizeof(header));
    const auto* rows = static_cast<const uint8_t*>(pixels);
    // With height 3, output row 0 takes source row 2 and output row 2 takes source row 0. The
    // offsets are widened to size_t before multiplying, so large images do not overflow an int.
    for (int32_t y = 0; y < height; ++y)
        memcpy(dib.data() + sizeof(header) + static_cast<size_t>(y) * pitch,
               rows + static_cast<size_t>(height - 1 - y) * pitch, static_cast<size_t>(pitch));
    platform::SetClipboardData(platform::kCfDib, dib.data(), dib.size());
}

bool Clipboard::SetJpeg(const void* bytes, uint32_t size) {
    ClipboardScope scope(true);
    if (!scope.Open()) return false;
    platform::EmptyClipboard();
    // Registering the same name gives the same format id each time, so SetJpeg and GetJpeg agree
    // without storing it.
    return platform::SetClipboardData(platform::RegisterClipboardFormat(kJpegClipboardFormat),
                                      bytes, size);
}

bool Clipboard::GetJpeg(void** block, uint32_t* size) {
    *block = nullptr;
    *size = 0;
    ClipboardScope scope(true);
    if (!scope.Open()) return false;
    size_t n = 0;
    const void* data =
        platform::GetClipboardData(platform::RegisterClipboardFormat(kJpegClipboardFormat), &n);
    if (data == nullptr) return false;
    // Empty data still gets a 1-byte block, so a successful call hands back a non-null pointer
    // with size 0. On failure the outputs keep the null and 0 set at the start.
    void* copy = MspaceAlloc(CurrentHeap(), n != 0 ? n : 1);
    if (copy == nullptr) return false;
    memcpy(copy, data, n);
    *block = copy;
    *size = static_cast<uint32_t>(n);
    return true;
}

}  // namespace runtime
