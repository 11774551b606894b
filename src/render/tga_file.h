// TGA (Truevision, with the 2.0 footer): the engine's lossless image format.
// Only uncompressed and run-length true-colour and grey images without a
// colour map or image ID are read; 8-, 16-, 24- and 32-bit pixels are taken
// and written exactly as the image holds them (B, G, R, A is TGA's own order).
//
// Run-length packets: a header byte h, count = (h & 0x7F) + 1; with h & 0x80
// one pixel repeated count times follows, otherwise count literal pixels.
#pragma once

#include "render/render_namespace.h"

#include <cstddef>
#include <cstdint>

namespace render {

constexpr size_t kTgaHeaderBytes = 18;
constexpr size_t kTgaFooterBytes = 26;
// Extension and developer offsets (0), the signature and its terminator.
extern const uint8_t kTgaFooter[kTgaFooterBytes];

// Image types.
constexpr uint8_t kTgaTrueColour = 2;
constexpr uint8_t kTgaGrey = 3;
constexpr uint8_t kTgaTrueColourRle = 10;
constexpr uint8_t kTgaGreyRle = 11;

// Image descriptor: attribute (alpha) bits and the top-left origin bit.
constexpr uint8_t kTgaAlphaBits = 0x08;
constexpr uint8_t kTgaRightToLeft = 0x10;
constexpr uint8_t kTgaTopLeft = 0x20;

constexpr uint8_t kTgaRunBit = 0x80;
constexpr int32_t kTgaMaxPacketPixels = 128;

struct TgaImageInfo {
    int32_t width = 0;
    int32_t height = 0;
    bool hasAlpha = false;
    int32_t pixelBytes = 3;
    bool bottomUp = false;  // lower-left origin, the TGA default
    const uint8_t* pixels = nullptr;
    bool runLength = false;
    bool rightToLeft = false;  // descriptor bit 4: each row runs from the right
};

struct TgaHeader {
    // Writes the 18 header bytes from pixelBytes, hasAlpha, runLength and
    // bottomUp; returns the address behind them.
    static uint8_t* Build(const TgaImageInfo& info, uint8_t* out18);
};

// Bytes of the packet stream at data (at most size) that hold exactly
// pixelCount pixels; 0 when the stream ends first. The last packet may run
// past pixelCount (decoding cuts it there).
size_t TgaPacketStreamBytes(const uint8_t* data, size_t size, size_t pixelCount,
                            int32_t pixelBytes);
// Decodes pixelCount pixels; false when the stream ends first (out then
// holds what was decoded).
bool DecodeTgaPackets(const uint8_t* data, size_t size, size_t pixelCount, int32_t pixelBytes,
                      uint8_t* out);

// Packet encoders by pixel size; out needs room for 2 x count x pixel bytes.
// They return the bytes written.
size_t EncodeRle8(const uint8_t* pixels, size_t count, uint8_t* out);
size_t EncodeRle16(const uint8_t* pixels, size_t count, uint8_t* out);
size_t EncodeRle24(const uint8_t* pixels, size_t count, uint8_t* out);
size_t EncodeRle32(const uint8_t* pixels, size_t count, uint8_t* out);

}  // namespace render
