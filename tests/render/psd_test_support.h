// Builders of PSD bytes for the PSD tests: big-endian fields appended to a
// byte vector, and whole documents from their sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/psd_document.h"
#include "runtime/files/memory_stream.h"

using namespace runtime;
using namespace render;

class BigEndian {
public:
    BigEndian& U8(uint32_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    BigEndian& U16(uint32_t v) { return U8(v >> 8).U8(v); }
    BigEndian& U32(uint32_t v) { return U16(v >> 16).U16(v); }
    BigEndian& Text(const std::string& s) {
        // Byte by byte: GCC 12 takes a range insert into the empty vector
        // for an overflow.
        for (const char c : s) bytes.push_back(static_cast<uint8_t>(c));
        return *this;
    }
    BigEndian& Bytes(const std::vector<uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    BigEndian& Zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // A 4-byte count of 16-bit units, then the units.
    BigEndian& Unicode(const std::u16string& s) {
        U32(static_cast<uint32_t>(s.size()));
        for (char16_t c : s) U16(c);
        return *this;
    }
    // A 4-byte length, then the section.
    BigEndian& Section(const std::vector<uint8_t>& section) {
        U32(static_cast<uint32_t>(section.size()));
        return Bytes(section);
    }
    size_t size() const { return bytes.size(); }

    std::vector<uint8_t> bytes;
};

// Header and empty colour mode data.
inline BigEndian PsdHead(int32_t width, int32_t height, int channels, int depth = 8) {
    BigEndian b;
    b.Text("8BPS").U16(1).Zeros(6).U16(static_cast<uint32_t>(channels));
    b.U32(static_cast<uint32_t>(height)).U32(static_cast<uint32_t>(width));
    b.U16(static_cast<uint32_t>(depth)).U16(3).U32(0);
    return b;
}

// One image resource as stored.
inline std::vector<uint8_t> PsdResourceBytes(int id, const std::string& name,
                                             const std::vector<uint8_t>& data) {
    BigEndian b;
    b.Text("8BIM").U16(static_cast<uint32_t>(id)).U8(static_cast<uint32_t>(name.size())).Text(name);
    if (name.size() % 2 == 0) b.U8(0);
    b.U32(static_cast<uint32_t>(data.size())).Bytes(data);
    if (data.size() % 2 != 0) b.U8(0);
    return b.bytes;
}

// A document read from memory.
inline bool ReadPsd(PsdDocument& doc, std::vector<uint8_t> bytes, bool layers = true,
                    uint32_t flags = 0) {
    MemoryStream stream(bytes.data(), bytes.size());
    const bool ok = doc.Read(stream, layers, flags);
    if (ok) doc.ReadSlices();
    return ok;
}

// A document written to memory.
inline std::vector<uint8_t> WritePsd(PsdDocument& doc) {
    MemoryStream stream;
    if (!doc.Write(stream)) return {};
    return std::vector<uint8_t>(stream.data, stream.data + stream.size);
}
