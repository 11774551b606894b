/*
 * Compresses generated data with ZipDeflater and lets zlib judge the result: its raw inflate must
 * return the input, and the size at the default level must stay close to zlib's own at level 8. A
 * Pipe is the context of both callbacks, so ReadInput feeds the compressor from it and WriteOutput
 * gathers the packed bytes in it. The inputs come from a fixed generator, so a failure repeats
 * with the same data.
 */
#include "shell/zip/zip_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

using namespace shell;

namespace {

// Only points at its input, so the string must outlive the compression.
struct Pipe {
    const std::string* input;
    size_t position = 0;
    uint32_t chunk = 0xFFFFFFFF;  // largest read handed out at once
    std::string output;
};

bool ReadInput(void* context, uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
    auto* pipe = static_cast<Pipe*>(context);
    size_t n = pipe->input->size() - pipe->position;
    // A read is cut to the buffer, then to the chunk. Once the input is used up n is 0 and the
    // call still succeeds, so a delivery of nothing marks the end, while false would mean a
    // failure.
    if (n > capacity) n = capacity;
    if (n > pipe->chunk) n = pipe->chunk;
    std::memcpy(buffer, pipe->input->data() + pipe->position, n);
    pipe->position += n;
    *delivered = static_cast<uint32_t>(n);
    return true;
}

bool WriteOutput(void* context, const uint8_t* data, uint32_t count) {
    static_cast<Pipe*>(context)->output.append(reinterpret_cast<const char*>(data), count);
    return true;
}

std::string Deflate(const std::string& input, int level = kZipDeflateLevel,
                    uint32_t chunk = 0xFFFFFFFF) {
    ZipDeflater deflater;
    Pipe pipe{&input};
    pipe.chunk = chunk;
    // The ASSERT macros need a function that returns void, so this helper uses EXPECT and returns
    // whatever was written.
    EXPECT_TRUE(deflater.Compress(level, ReadInput, WriteOutput, &pipe));
    EXPECT_EQ(deflater.error(), nullptr);
    return pipe.output;
}

// zlib's raw inflate, the outside reference.
bool Inflate(const std::string& packed, size_t expected, std::string* out) {
    z_stream z = {};
    // Negative window bits select a raw deflate stream without zlib's header and checksum, the
    // form zip entries hold.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    // The spare byte gives an empty result some room and lets a stream that is one byte too long
    // show up as a wrong size.
    out->assign(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = inflate(&z, Z_FINISH);
    out->resize(z.total_out);
    // Input left over means that the stream ended before the packed data did.
    const bool consumedAll = z.avail_in == 0;
    inflateEnd(&z);
    return rc == Z_STREAM_END && consumedAll;
}

size_t ZlibSize(const std::string& input, int level) {
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound leaves room for the worst case, so the single Z_FINISH call below completes and
    // total_out is the full size.
    std::string out(deflateBound(&z, input.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const size_t size = z.total_out;
    deflateEnd(&z);
    return size;
}

// Inputs of different kinds: text-like, noisy, runs, binary records.
std::string MakeInput(int kind, size_t size) {
    std::string s;
    s.reserve(size);
    uint32_t x = 12345 + static_cast<uint32_t>(kind);
    const char* words[] = {"frame ", "scene ",  "model ",     "0.125 ",     "error: ",
                           "\n",     "script ", "loadScene ", "character ", "weapon "};
    while (s.size() < size) {
        x = x * 1664525u + 1013904223u;
        switch (kind) {
            case 0:
                // The low bits of such a generator repeat after short periods, so the higher ones
                // are used.
                s += words[(x >> 16) % 10];
                break;
            case 1:
                s += static_cast<char>(x >> 24);
                break;
            case 2:
                // Runs are 1 to 300 bytes long, and so can exceed 258, the longest match deflate
                // can code.
                s.append((x >> 20) % 300 + 1, static_cast<char>('a' + (x >> 8) % 3));
                break;
            default: {
                const uint32_t record[4] = {x >> 28, 7, (x >> 8) & 0xFF, 0x3F800000};
                s.append(reinterpret_cast<const char*>(record), sizeof record);
            }
        }
    }
    // The last piece may overshoot, so the text is cut to the exact size.
    s.resize(size);
    return s;
}

}  // namespace

TEST(ZipDeflateTest, ConfigurationTableAndFlags) {
    const DeflateConfig& eight = DeflateConfigOf(8);
    EXPECT_EQ(eight.goodLength, 32);
    EXPECT_EQ(eight.maxLazy, 128);
    EXPECT_EQ(eight.niceLength, 258);
    EXPECT_EQ(eight.maxChain, 1024);
    EXPECT_EQ(DeflateConfigOf(1).maxChain, 4);
    EXPECT_EQ(DeflateConfigOf(9).maxChain, 4096);
    EXPECT_EQ(DeflateLevelFlags(1), 4);
    EXPECT_EQ(DeflateLevelFlags(2), 4);
    EXPECT_EQ(DeflateLevelFlags(6), 0);
    EXPECT_EQ(DeflateLevelFlags(8), 2);
}

TEST(ZipDeflateTest, ZlibInflatesEveryKindAndSize) {
    // The sizes lie around deflate's limits: below and at the shortest match of 3, the longest
    // match of 258, the 32 KB window, and inputs of several windows.
    const size_t sizes[] = {0, 1, 2, 3, 258, 4095, 32768, 65536 + 17, 300000};
    for (int kind = 0; kind < 4; ++kind) {
        for (size_t size : sizes) {
            const std::string input = MakeInput(kind, size);
            const std::string packed = Deflate(input);
            std::string back;
            ASSERT_TRUE(Inflate(packed, input.size(), &back)) << kind << " " << size;
            EXPECT_TRUE(back == input) << kind << " " << size;
        }
    }
}

TEST(ZipDeflateTest, EveryLevelRoundTripsWithShortReads) {
    // Three kinds in a row make the data change its character in mid-stream; 330000 bytes in reads
    // of at most 1000 take at least 330 calls.
    const std::string input = MakeInput(0, 200000) + MakeInput(1, 50000) + MakeInput(2, 80000);
    for (int level = kDeflateMinLevel; level <= kDeflateLevelLimit; ++level) {
        const std::string packed = Deflate(input, level, 1000);
        std::string back;
        ASSERT_TRUE(Inflate(packed, input.size(), &back)) << level;
        EXPECT_TRUE(back == input) << level;
    }
    ZipDeflater deflater;
    Pipe pipe{&input};
    // Level 9 has a row in the configuration table, yet Compress refuses it.
    EXPECT_FALSE(deflater.Compress(9, ReadInput, WriteOutput, &pipe));
    EXPECT_STREQ(deflater.error(), "bad pack level");
}

TEST(ZipDeflateTest, SizeWithinFewPercentOfZlibLevel8) {
    for (int kind = 0; kind < 4; ++kind) {
        const std::string input = MakeInput(kind, 1 << 20);
        const double ours = static_cast<double>(Deflate(input).size());
        const double zlib = static_cast<double>(ZlibSize(input, 8));
        // The 64 bytes keep the limit fair for inputs that pack very small: 1000 bytes from zlib
        // allow 1094, where 3 percent alone would allow 1030.
        EXPECT_LE(ours, zlib * 1.03 + 64) << kind;
    }
}

TEST(ZipDeflateTest, FailedWriteStopsTheCompression) {
    const std::string input = MakeInput(1, 100000);
    Pipe pipe{&input};
    ZipDeflater deflater;
    const auto failing = [](void*, const uint8_t*, uint32_t) { return false; };
    EXPECT_FALSE(deflater.Compress(8, ReadInput, failing, &pipe));
}
