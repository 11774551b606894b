// A stream over a memory block: fixed (a view or a buffer owned by someone
// else; transfers stop at its end) or growable (owned by the stream and
// grown in multiples of 4096 bytes, by at least half its capacity).
//
// The position may be set anywhere. Past the end, a read moves nothing and a
// fixed stream's write moves nothing; a growable stream's write fills the
// gap with zeros before its bytes.
#pragma once

#include "runtime/files/data_stream.h"

namespace runtime {

// Growable streams allocate in multiples of this.
constexpr uint64_t kMemoryStreamStep = 4096;

class MemoryStream : public DataStream {
public:
    // An empty growable stream.
    MemoryStream() = default;
    // A fixed stream over size bytes at data, which it does not own.
    MemoryStream(void* block, uint64_t blockSize)
        : capacity(blockSize),
          growable(false),
          data(static_cast<uint8_t*>(block)),
          size(blockSize) {}
    ~MemoryStream() override;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    uint64_t Write(const void* source, int64_t count) override;
    uint64_t Read(void* destination, int64_t count) override;
    uint64_t Tell() override { return position; }
    // Unchecked; returns the new position.
    uint64_t SetPosition(uint64_t newPosition) override { return position = newPosition; }
    uint64_t Size() override { return size; }

    // Reserves count bytes at the position without copying and returns
    // where they go (the position moves past them). A fixed stream gives null
    // when fewer than count bytes are left.
    uint8_t* Claim(uint64_t count);

    uint64_t position = 0;
    uint64_t capacity = 0;  // bytes allocated (the size for a fixed stream)
    bool growable = true;
    uint8_t* data = nullptr;
    uint64_t size = 0;  // bytes of content

private:
    // Makes [position, position + count) part of the content of a growable
    // stream, zero-filling any gap; false when memory runs out.
    bool Extend(uint64_t count);
};

}  // namespace runtime
