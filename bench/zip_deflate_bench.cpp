// The zip writer's deflate against zlib at the same level (8), on log-like
// text and on binary records: throughput and compressed size per run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "shell/zip/zip_deflate.h"

using namespace shell;

namespace {

// A fixed seed makes the input the same for both compressors. Kind 0 joins words picked at random,
// and other kinds append 16-byte records in which two of the four numbers never change.
std::string MakeInput(int kind, size_t size) {
    std::string s;
    s.reserve(size);
    uint32_t x = 2024;
    const char* words[] = {"frame ", "scene ",  "model ",     "0.125 ",     "error: ",
                           "\n",     "script ", "loadScene ", "character ", "weapon "};
    while (s.size() < size) {
        x = x * 1664525u + 1013904223u;
        if (kind == 0) {
            // Takes the upper bits because the low bits of a generator of this kind repeat after a
            // short cycle.
            s += words[(x >> 16) % 10];
        } else {
            const uint32_t record[4] = {x >> 28, 7, (x >> 8) & 0xFF, 0x3F800000};
            s.append(reinterpret_cast<const char*>(record), sizeof record);
        }
    }
    // The loop stops at the first piece that reaches the size, so the last word or record may be
    // cut off here.
    s.resize(size);
    return s;
}

// The state handed through the callbacks' untyped context: where reading stands and how much has
// come out. The input is borrowed and must outlive it.
struct Pipe {
    const std::string* input;
    size_t position;
    size_t produced;
};

// Hands out the next piece, up to the capacity. With 100 bytes left and room for 64 it delivers
// 64, then 36, then 0; it still returns true at the end, so a count of zero is what marks the end
// of input.
bool ReadInput(void* context, uint8_t* buffer, uint32_t capacity, uint32_t* delivered) {
    auto* pipe = static_cast<Pipe*>(context);
    size_t n = pipe->input->size() - pipe->position;
    if (n > capacity) n = capacity;
    std::memcpy(buffer, pipe->input->data() + pipe->position, n);
    pipe->position += n;
    *delivered = static_cast<uint32_t>(n);
    return true;
}

// Drops the compressed bytes and keeps only their number.
bool CountOutput(void* context, const uint8_t*, uint32_t count) {
    static_cast<Pipe*>(context)->produced += count;
    return true;
}

void BM_ZipDeflate(benchmark::State& state) {
    const std::string input = MakeInput(static_cast<int>(state.range(0)), 4 << 20);
    ZipDeflater deflater;
    size_t produced = 0;
    for (auto _ : state) {
        // A new pipe starts reading at the beginning again, while the deflater itself is kept from
        // one iteration to the next.
        Pipe pipe{&input, 0, 0};
        deflater.Compress(kZipDeflateLevel, ReadInput, CountOutput, &pipe);
        produced = pipe.produced;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["compressed"] = static_cast<double>(produced);
}

void BM_ZlibDeflateLevel8(benchmark::State& state) {
    const std::string input = MakeInput(static_cast<int>(state.range(0)), 4 << 20);
    // Room for the worst case, so that one deflate call can finish the whole stream.
    std::string out(compressBound(static_cast<uLong>(input.size())), '\0');
    size_t produced = 0;
    for (auto _ : state) {
        z_stream z = {};
        // Negative window bits ask zlib for a raw deflate stream, without its header and checksum,
        // which is the form zip entries hold. Setup and teardown are timed in each iteration.
        deflateInit2(&z, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        produced = z.total_out;
        deflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["compressed"] = static_cast<double>(produced);
}

}  // namespace

// Argument: 0 text, 1 binary records.
BENCHMARK(BM_ZipDeflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflateLevel8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
