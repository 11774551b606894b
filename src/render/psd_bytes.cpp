/*
 * Converts between big-endian bytes and values for PSD data and unpacks its compressed planes. The
 * typed reads of PsdReadCursor go through Bytes, which checks the bounds; the typed writes of
 * PsdWriteBuffer go through Append, which makes room with Reserve. Each class has a failure flag
 * that stays set, so a caller can test it once after a series of calls. A predicted plane goes
 * through InflatePlane first, then UndoRowPrediction.
 */
#include "render/psd_bytes.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace render {

uint8_t* CopyBytes(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    auto* copy = static_cast<uint8_t*>(MemResize(nullptr, size));
    if (copy != nullptr) std::memcpy(copy, data, size);
    return copy;
}

void PutU16BE(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void PutU32BE(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16BE(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint32_t GetU32BE(const uint8_t* in) {
    // Widened before the shift: as a promoted int, a top byte of 0x80 or more would reach the sign
    // bit.
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

// ---------------------------------------------------------------------------
// PsdReadCursor

const uint8_t* PsdReadCursor::Bytes(size_t n) {
    // Compared with the remainder because position_ + n could wrap for a huge n; position_ never
    // exceeds size_, so the subtraction can't.
    if (n > size_ - position_) {
        failed_ = true;
        // From the end, later reads of one byte or more fail too instead of resuming inside a
        // record.
        position_ = size_;
        return nullptr;
    }
    const uint8_t* p = data_ + position_;
    position_ += n;
    return p;
}

uint8_t PsdReadCursor::U8() {
    const uint8_t* p = Bytes(1);
    return p != nullptr ? p[0] : 0;
}

uint16_t PsdReadCursor::U16() {
    const uint8_t* p = Bytes(2);
    return p != nullptr ? GetU16BE(p) : 0;
}

uint32_t PsdReadCursor::U32() {
    const uint8_t* p = Bytes(4);
    return p != nullptr ? GetU32BE(p) : 0;
}

double PsdReadCursor::F64() {
    const uint8_t* p = Bytes(8);
    if (p == nullptr) return 0.0;
    // High word first; the bits are copied, not converted, so 3F F0 and six zero bytes give 1.0.
    const uint64_t bits = uint64_t{GetU32BE(p)} << 32 | GetU32BE(p + 4);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

bool PsdReadCursor::UnicodeString(WString* text) {
    text->Release();
    const uint32_t count = U32();
    if (failed_) return false;
    if (count == 0 || (count & 0x80000000u) != 0) return true;
    // The units are claimed before the text is allocated, so a damaged count can't request more
    // than the data holds. The test above also keeps count within Allocate's int32_t.
    const uint8_t* units = Bytes(size_t{count} * 2);
    if (units == nullptr) return false;
    char16_t* out = text->Allocate(static_cast<int32_t>(count));
    if (out == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(GetU16BE(units + 2 * i));
    return true;
}

bool PsdReadCursor::PascalString(String* text) {
    text->Release();
    const uint8_t n = U8();
    const uint8_t* chars = Bytes(n);
    if (chars == nullptr) return n == 0 && !failed_;
    *text = String(reinterpret_cast<const char*>(chars), n);
    return true;
}

// ---------------------------------------------------------------------------
// PsdWriteBuffer

bool PsdWriteBuffer::Reserve(size_t more) {
    // After one failed allocation even appends that would fit are refused, so the output never has
    // a gap in its middle.
    if (failed_) return false;
    if (size_ + more <= capacity_) return true;
    // Doubling keeps small appends cheap: a first append of 4 bytes gets 256, and needing a 257th
    // byte raises that to 768.
    const size_t capacity = std::max(size_ + more, capacity_ * 2 + 256);
    if (ResizeBlock(&data_, capacity) == nullptr) {
        failed_ = true;
        return false;
    }
    capacity_ = capacity;
    return true;
}

void PsdWriteBuffer::Append(const void* bytes, size_t n) {
    if (n == 0 || !Reserve(n)) return;
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

void PsdWriteBuffer::Zeros(size_t n) {
    if (n == 0 || !Reserve(n)) return;
    std::memset(data_ + size_, 0, n);
    size_ += n;
}

void PsdWriteBuffer::U16(uint16_t v) {
    uint8_t b[2];
    PutU16BE(b, v);
    Append(b, 2);
}

void PsdWriteBuffer::U32(uint32_t v) {
    uint8_t b[4];
    PutU32BE(b, v);
    Append(b, 4);
}

void PsdWriteBuffer::PutU32At(size_t position, uint32_t v) {
    // Overwrites bytes already appended, such as a length known only later; it never grows the
    // buffer.
    if (position + 4 <= size_) PutU32BE(data_ + position, v);
}

uint8_t* PsdWriteBuffer::Take(size_t* size) {
    uint8_t* data = data_;
    *size = size_;
    if (data != nullptr && size_ < capacity_)
        data = static_cast<uint8_t*>(MemResize(data, size_ > 0 ? size_ : 1));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return data;
}

// ---------------------------------------------------------------------------
// PackBits

size_t DecodePackBits(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                      size_t* produced) {
    size_t i = 0, o = 0;
    while (o < outSize && i < inSize) {
        const int n = static_cast<int8_t>(in[i++]);
        if (n >= 0) {
            // n + 1 literal bytes (n = 0 is one literal byte).
            const size_t count = std::min<size_t>(static_cast<size_t>(n) + 1, inSize - i);
            const size_t kept = std::min(count, outSize - o);
            std::memcpy(out + o, in + i, kept);
            // The whole packet is consumed even when its output is cut: with room for 2 bytes, 5
            // literals advance i by 5 and o by 2.
            i += count;
            o += kept;
        } else if (n != -128) {
            if (i >= inSize) break;
            const uint8_t value = in[i++];
            // A header of 0xFE is -2 and gives 1 + 2 = 3 copies; -128 produces nothing and takes
            // no value byte.
            const size_t count = std::min<size_t>(static_cast<size_t>(1 - n), outSize - o);
            std::memset(out + o, value, count);
            o += count;
        }
    }
    if (produced != nullptr) *produced = o;
    return i;
}

// ---------------------------------------------------------------------------
// ZIP planes

bool InflatePlane(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.next_out = out;
    size_t inLeft = inSize, outLeft = outSize;
    int status = Z_OK;
    // zlib counts in 32 bits; larger planes go in pieces.
    while (status == Z_OK && outLeft > 0) {
        const uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
        const uInt outChunk = static_cast<uInt>(std::min<size_t>(outLeft, UINT_MAX));
        stream.avail_in = inChunk;
        stream.avail_out = outChunk;
        status = inflate(&stream, Z_NO_FLUSH);
        // inflate advances next_in and next_out itself, so only the counts are refilled; what it
        // left in avail_in is offered again next round.
        inLeft -= inChunk - stream.avail_in;
        outLeft -= outChunk - stream.avail_out;
        if (status == Z_BUF_ERROR && inLeft == 0) break;
    }
    inflateEnd(&stream);
    // Only the output count decides: a stream that ends early gives false, while a filled plane
    // gives true even if the stream's end was not reached.
    return outLeft == 0;
}

// Works in place from left to right, because each sum needs the restored sample before it. Sums
// wrap at the sample's size: stored bytes 10, 5, 250 become 10, 15, 9. Every row starts afresh
// with its first sample as stored.
void UndoRowPrediction(uint8_t* plane, size_t width, size_t rows, size_t sampleBytes) {
    for (size_t y = 0; y < rows; ++y) {
        uint8_t* row = plane + y * width * sampleBytes;
        if (sampleBytes == 2) {
            for (size_t x = 1; x < width; ++x)
                PutU16BE(row + 2 * x,
                         static_cast<uint16_t>(GetU16BE(row + 2 * x) + GetU16BE(row + 2 * x - 2)));
        } else {
            for (size_t x = 1; x < width; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
        }
    }
}

}  // namespace render
