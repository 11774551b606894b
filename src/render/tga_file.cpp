/*
 * Converts images between raw pixels and TGA data: it builds and parses the header, encodes and
 * decodes run-length packets, and writes images to streams, files and memory. An ImageBuffer holds
 * either raw rows or a packet stream, as pixelType tells; for packets, pitch is the stream's
 * length in bytes instead of a row's. CompressRle and ExpandRle switch between the two forms. The
 * writers take the pixels in the form held, except the bottom-up one, which needs raw rows.
 */
#include "render/tga_file.h"

#include <cstring>

#include "render/image_buffer.h"
#include "runtime/base/mspace.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/file_system.h"
#include "runtime/files/little_endian.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace render {

const uint8_t kTgaFooter[kTgaFooterBytes] = {0,   0,   0,   0,   0,   0,   0,   0,   'T',
                                             'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N',
                                             '-', 'X', 'F', 'I', 'L', 'E', '.', 0};

namespace {

// The description of an image as written: top-left origin, packets when the
// image holds them.
TgaImageInfo InfoOf(const ImageBuffer& image, bool bottomUp) {
    TgaImageInfo info;
    info.width = image.width;
    info.height = image.height;
    info.hasAlpha = image.hasAlpha;
    info.pixelBytes = image.pixelBytes;
    info.bottomUp = bottomUp;
    info.runLength = image.pixelType == kPixelsRle;
    return info;
}

// Width and height are 16-bit header fields; larger images have no TGA.
bool FitsHeader(const ImageBuffer& image) {
    // A width of 65535 fits; 65536 would be stored as 0.
    return image.width >= 0 && image.width <= 0xFFFF && image.height >= 0 && image.height <= 0xFFFF;
}

template <int N>
bool SamePixel(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, N) == 0;
}

// The encoder keeps a remembered pixel that only a raw packet changes, so the
// pixel that ends a run starts a raw packet, and a raw packet stops one pixel
// into a run of three.
template <int N>
size_t EncodeRle(const uint8_t* pixels, size_t count, uint8_t* out) {
    uint8_t* const start = out;
    const uint8_t* remembered = pixels;
    size_t pos = 0;
    // Pixels A B B B become a raw packet of A B and a run of two B: the raw scan meets two repeats
    // of the remembered B and stops with d at 2. A A A B becomes a run of three A and a raw packet
    // of B.
    while (pos < count) {
        const size_t n = count - pos;
        const uint8_t* cur = pixels + pos * N;
        size_t i = 0;
        while (i < n && i < kTgaMaxPacketPixels && SamePixel<N>(cur + i * N, remembered)) ++i;
        // A single match makes a run only at the end of the input; elsewhere it opens a raw
        // packet.
        if (i > 1 || i == n) {
            *out++ = static_cast<uint8_t>((i - 1) | kTgaRunBit);
            std::memcpy(out, remembered, N);
            out += N;
            pos += i;
            continue;
        }
        size_t d = 1;
        int repeats = 0;
        // d reaches up to the last pixel that differed from the remembered one, so trailing
        // repeats are left to the next packet. A lone repeat does not end the scan: A B B C stays
        // one raw packet of four.
        for (size_t j = 0; j < n && j < kTgaMaxPacketPixels && repeats <= 1; ++j) {
            if (SamePixel<N>(cur + j * N, remembered)) {
                ++repeats;
            } else {
                d = j + 1;
                repeats = 0;
                remembered = cur + j * N;
            }
        }
        *out++ = static_cast<uint8_t>(d - 1);
        std::memcpy(out, cur, d * N);
        out += d * N;
        pos += d;
    }
    return static_cast<size_t>(out - start);
}

}  // namespace

size_t EncodeRle8(const uint8_t* pixels, size_t count, uint8_t* out) {
    return EncodeRle<1>(pixels, count, out);
}
size_t EncodeRle16(const uint8_t* pixels, size_t count, uint8_t* out) {
    return EncodeRle<2>(pixels, count, out);
}
size_t EncodeRle24(const uint8_t* pixels, size_t count, uint8_t* out) {
    return EncodeRle<3>(pixels, count, out);
}
size_t EncodeRle32(const uint8_t* pixels, size_t count, uint8_t* out) {
    return EncodeRle<4>(pixels, count, out);
}

// Returns the bytes taken by the packets for pixelCount pixels, or 0 when the stream ends early.
// No pixels also give 0, so ExpandRle tests the count first. With 3-byte pixels, header 0x84 means
// 5 pixels from 3 more bytes, and 0x04 means 5 pixels from 15.
size_t TgaPacketStreamBytes(const uint8_t* data, size_t size, size_t pixelCount,
                            int32_t pixelBytes) {
    const size_t pb = static_cast<size_t>(pixelBytes);
    size_t pos = 0;
    size_t produced = 0;
    while (produced < pixelCount) {
        if (pos >= size) return 0;
        const uint8_t h = data[pos++];
        const size_t n = (h & 0x7Fu) + 1;
        const size_t bytes = (h & kTgaRunBit) != 0 ? pb : n * pb;
        if (size - pos < bytes) return 0;
        pos += bytes;
        produced += n;
    }
    return pos;
}

// Writes exactly pixelCount pixels on success; a short stream returns false and can leave out
// partly written.
bool DecodeTgaPackets(const uint8_t* data, size_t size, size_t pixelCount, int32_t pixelBytes,
                      uint8_t* out) {
    const size_t pb = static_cast<size_t>(pixelBytes);
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    size_t left = pixelCount;
    while (left > 0) {
        if (p >= end) return false;
        const uint8_t h = *p++;
        size_t n = (h & 0x7Fu) + 1;
        // The last packet may run past the image: with 3 pixels left, a packet of 5 yields 3.
        if (n > left) n = left;
        if ((h & kTgaRunBit) != 0) {
            if (static_cast<size_t>(end - p) < pb) return false;
            if (pb == 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                for (size_t i = 0; i < n; ++i) std::memcpy(out + i * 4, &v, 4);
            } else if (pb == 1) {
                std::memset(out, *p, n);
            } else {
                for (size_t i = 0; i < n; ++i) std::memcpy(out + i * pb, p, pb);
            }
            p += pb;
        } else {
            const size_t bytes = n * pb;
            if (static_cast<size_t>(end - p) < bytes) return false;
            std::memcpy(out, p, bytes);
            p += bytes;
        }
        out += n * pb;
        left -= n;
    }
    return true;
}

// Needs room for the whole header at out18 and returns the address just after it, where
// EncodeTgaToMemory puts the pixels. Sizes must have passed FitsHeader, as the fields hold 16
// bits.
uint8_t* TgaHeader::Build(const TgaImageInfo& info, uint8_t* out18) {
    std::memset(out18, 0, kTgaHeaderBytes);
    uint8_t type;
    uint8_t depth;
    uint8_t descriptor;
    // One and two bytes per pixel are written as grey. The alpha bits are set for one byte too,
    // and ReadTgaHeader ignores them at that size.
    if (info.pixelBytes == 1 || info.pixelBytes == 2) {
        type = info.runLength ? kTgaGreyRle : kTgaGrey;
        depth = static_cast<uint8_t>(info.pixelBytes * 8);
        descriptor = kTgaAlphaBits;
    } else {
        // The depth names the bytes the pixels hold: a 4-byte pixel without
        // alpha is still 32 bits (its fourth byte unused), and a 3-byte pixel
        // has no place for alpha. Any other size goes by the alpha flag.
        const bool alpha = info.hasAlpha && info.pixelBytes != 3;
        type = info.runLength ? kTgaTrueColourRle : kTgaTrueColour;
        depth = info.pixelBytes == 3 || info.pixelBytes == 4
                    ? static_cast<uint8_t>(info.pixelBytes * 8)
                    : (alpha ? 32 : 24);
        descriptor = alpha ? kTgaAlphaBits : 0;
    }
    if (!info.bottomUp) descriptor |= kTgaTopLeft;
    out18[2] = type;
    PutU16LE(out18 + 12, info.width);
    PutU16LE(out18 + 14, info.height);
    out18[16] = depth;
    out18[17] = descriptor;
    return out18 + kTgaHeaderBytes;
}

// Writes info only once the checks have passed. Its pixels pointer leads into data, so data must
// outlive it; whether enough pixel bytes follow is not checked here.
bool ImageBuffer::ReadTgaHeader(const uint8_t* data, size_t size, TgaImageInfo* info) {
    if (data == nullptr || size < kTgaHeaderBytes) return false;
    // An ID field or a colour map would sit between the header and the pixels, so files that
    // declare either are refused.
    if (data[0] != 0 || data[1] != 0 || data[3] != 0 || data[4] != 0 || data[5] != 0 ||
        data[6] != 0) {
        return false;
    }
    const uint8_t type = data[2];
    if (type != kTgaTrueColour && type != kTgaGrey && type != kTgaTrueColourRle &&
        type != kTgaGreyRle) {
        return false;
    }
    // Pixels of 1 to 4 whole bytes are all the image code can hold (a depth
    // of 15 bits is stored in 2 bytes, which would be read as two pixels).
    const int32_t pixelBytes = data[16] >> 3;
    if (pixelBytes < 1 || pixelBytes > 4 || (data[16] & 7) != 0) return false;
    const uint8_t descriptor = data[17];
    // Two-byte true colour is 5 bits a channel with at most one attribute
    // bit, which no pixel here holds; two bytes with 8 attribute bits are
    // read as grey and alpha.
    const bool trueColour = type == kTgaTrueColour || type == kTgaTrueColourRle;
    if (trueColour && pixelBytes == 2 && (descriptor & 0x0F) != kTgaAlphaBits) return false;
    info->runLength = type == kTgaTrueColourRle || type == kTgaGreyRle;
    info->width = GetU16LE(data + 12);
    info->height = GetU16LE(data + 14);
    info->pixelBytes = pixelBytes;
    // A depth of 32 counts as alpha whatever the descriptor says, so a 4-byte image written
    // without alpha reads back with it.
    info->hasAlpha = (descriptor & 0x0F) == kTgaAlphaBits || data[16] == 32;
    // Only pixels of 2 and 4 bytes have a place for alpha: a 3-byte pixel
    // that claims alpha bits is colour alone.
    if (pixelBytes == 1 || pixelBytes == 3) info->hasAlpha = false;
    info->bottomUp = (descriptor & kTgaTopLeft) == 0;
    info->rightToLeft = (descriptor & kTgaRightToLeft) != 0;
    info->pixels = data + kTgaHeaderBytes;
    return true;
}

// Without a source the image unpacks its own packets. When the result is false, the image is
// unchanged.
bool ImageBuffer::ExpandRle(const uint8_t* source, size_t sourceSize) {
    if (pixelType != kPixelsRle) return false;
    if (source == nullptr) {
        source = pixels8;
        sourceSize = pixels8 != nullptr && pitch > 0 ? static_cast<size_t>(pitch) : 0;
    }
    if (pixelBytes < 1 || pixelBytes > 4) return false;
    const size_t count = PixelCount();
    // The stream is measured in full before anything is allocated, which is why the result of
    // DecodeTgaPackets can be ignored below.
    if (count > 0 &&
        (source == nullptr || TgaPacketStreamBytes(source, sourceSize, count, pixelBytes) == 0)) {
        return false;
    }
    const size_t bytes = count * static_cast<size_t>(pixelBytes);
    uint8_t* out = bytes > 0 ? static_cast<uint8_t*>(MemResize(nullptr, bytes)) : nullptr;
    if (bytes > 0 && out == nullptr) return false;
    if (bytes > 0) DecodeTgaPackets(source, sourceSize, count, pixelBytes, out);
    // Freed only after decoding, since source may be this same memory.
    MemFree(pixels8);
    pixels8 = out;
    pitch = width * pixelBytes;
    pixelType = kPixels8;
    return true;
}

// Gives no result: an image that does not qualify, or a failed allocation, leaves the pixels as
// they were, and pixelType shows which form is held.
void ImageBuffer::CompressRle() {
    if (pixelType != kPixels8 || pixels8 == nullptr || pixelBytes < 1 || pixelBytes > 4) return;
    const size_t count = PixelCount();
    const size_t raw = count * static_cast<size_t>(pixelBytes);
    // The costliest packet holds one 1-byte pixel and takes 2 bytes, so 2 * raw is enough. An
    // empty image still asks for one byte, which keeps pixels8 non-null.
    uint8_t* scratch = static_cast<uint8_t*>(MemResize(nullptr, 2 * raw > 0 ? 2 * raw : 1));
    if (scratch == nullptr) return;
    // Packets never span two rows: TGA readers may decode row by row.
    using Encoder = size_t (*)(const uint8_t*, size_t, uint8_t*);
    // Indexed by pixelBytes - 1, which the check at the top keeps within 0 to 3.
    const Encoder encoders[4] = {EncodeRle8, EncodeRle16, EncodeRle24, EncodeRle32};
    const Encoder encode = encoders[pixelBytes - 1];
    size_t length = 0;
    for (int32_t y = 0; y < height && width > 0; ++y)
        length += encode(Pixel(0, y), static_cast<size_t>(width), scratch + length);
    if (length > 0) {
        if (void* shrunk = MemRealloc(scratch, length)) scratch = static_cast<uint8_t*>(shrunk);
    }
    MemFree(pixels8);
    pixels8 = scratch;
    pitch = static_cast<int32_t>(length);
    pixelType = kPixelsRle;
}

bool ImageBuffer::WriteTga(DataStream& stream) const {
    if (pixels8 == nullptr || !FitsHeader(*this)) return false;
    uint8_t header[kTgaHeaderBytes];
    TgaHeader::Build(InfoOf(*this, false), header);
    const size_t bytes = pixelType == kPixelsRle ? static_cast<size_t>(pitch) : StorageBytes();
    bool ok = stream.Write(header, kTgaHeaderBytes) == kTgaHeaderBytes;
    ok = ok && stream.Write(pixels8, static_cast<int64_t>(bytes)) == bytes;
    // Packet streams kept from a file carry its footer already.
    const bool hasFooter =
        bytes >= kTgaFooterBytes &&
        std::memcmp(pixels8 + bytes - kTgaFooterBytes, kTgaFooter, kTgaFooterBytes) == 0;
    if (!hasFooter) ok = ok && stream.Write(kTgaFooter, kTgaFooterBytes) == kTgaFooterBytes;
    return ok;
}

bool ImageBuffer::WriteTgaFile(const Path& path) const {
    WinFileStream* stream = CreateWriteStream(path);
    if (stream == nullptr) return false;
    bool ok = WriteTga(*stream);
    // Closing can fail as well, so its result decides success; after a failed write the stream is
    // abandoned instead.
    if (ok) {
        ok = stream->Close();
    } else {
        stream->Abandon();
    }
    delete stream;
    return ok;
}

// On success the caller owns the buffer, which comes from MemResize. Unlike WriteTga, this appends
// no footer.
bool ImageBuffer::EncodeTgaToMemory(uint8_t** data, size_t* size) const {
    *data = nullptr;
    *size = 0;
    if (pixels8 == nullptr || !FitsHeader(*this)) return false;
    const size_t bytes = pixelType == kPixelsRle ? static_cast<size_t>(pitch) : StorageBytes();
    uint8_t* out = static_cast<uint8_t*>(MemResize(nullptr, kTgaHeaderBytes + bytes));
    if (out == nullptr) return false;
    std::memcpy(TgaHeader::Build(InfoOf(*this, false), out), pixels8, bytes);
    *data = out;
    *size = kTgaHeaderBytes + bytes;
    return true;
}

// Raw pixels are required because rows inside a packet stream cannot be addressed one by one in
// reverse. No footer is written.
bool ImageBuffer::WriteTgaBottomUp(DataStream& stream) const {
    if (pixels8 == nullptr || pixelType != kPixels8 || (pixelBytes != 3 && pixelBytes != 4) ||
        !FitsHeader(*this)) {
        return false;
    }
    TgaImageInfo info = InfoOf(*this, true);
    info.hasAlpha = hasAlpha && pixelBytes == 4;
    uint8_t header[kTgaHeaderBytes];
    TgaHeader::Build(info, header);
    // This layout always names 32 bits with alpha and 24 without.
    header[16] = static_cast<uint8_t>(pixelBytes * 8);
    bool ok = stream.Write(header, kTgaHeaderBytes) == kTgaHeaderBytes;
    // A height of 3 writes rows 2, 1, 0. The header has no field for a row stride, so pitch must
    // equal width * pixelBytes for the rows to line up.
    for (int32_t y = height - 1; ok && y >= 0; --y) {
        ok = stream.Write(Pixel(0, y), pitch) == static_cast<uint64_t>(pitch);
    }
    return ok;
}

}  // namespace render
