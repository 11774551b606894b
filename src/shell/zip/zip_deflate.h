// The zip writer's own deflate (RFC 1951): a 32 KB window with hash chains
// and lazy matching, and per block the smallest of stored, fixed and dynamic
// Huffman coding. It pulls its input through a read routine and pushes its
// output through a write routine, so whole files never sit in memory.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

// {good length, maximum lazy match, nice length, maximum chain} per level.
struct DeflateConfig {
    uint16_t goodLength;
    uint16_t maxLazy;
    uint16_t niceLength;
    uint16_t maxChain;
};

constexpr int kDeflateMinLevel = 1;
constexpr int kDeflateMaxLevel = 9;
// The compressor accepts levels up to this one.
constexpr int kDeflateLevelLimit = 8;
// The level every deflated zip entry is written with.
constexpr int kZipDeflateLevel = 8;

// The configuration of a level (1 to 9).
const DeflateConfig& DeflateConfigOf(int level);

// General-purpose flag bits a level implies: bit 2 up to level 2 (fast),
// bit 1 from level 8 on (maximum).
uint16_t DeflateLevelFlags(int level);

// Both return false to stop the compression.
using DeflateRead = bool (*)(void* context, uint8_t* buffer, uint32_t capacity,
                             uint32_t* delivered);
using DeflateWrite = bool (*)(void* context, const uint8_t* data, uint32_t count);

class ZipDeflater {
public:
    ZipDeflater();
    ~ZipDeflater();
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    // False when the tables could not be allocated.
    bool Ready() const { return state_ != nullptr; }

    // Compresses everything read until the read routine delivers nothing.
    // False when a routine failed or an internal check did (error() then
    // holds its text).
    bool Compress(int level, DeflateRead read, DeflateWrite write, void* context);

    // The text of the failed internal check, null when none failed.
    const char* error() const;

private:
    struct State;
    State* state_;
};

}  // namespace shell
