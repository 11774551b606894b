// Opening the model catalog: its element names arrive with the hashes the
// data compiler stored, so opening a catalog of thousands of elements copies
// names and hashes and hashes nothing. The peer is the same open followed by
// hashing every name, as a catalog without stored hashes would have to; and
// a hashed name lookup against a linear one over the same names.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/heap_regions.h"
#include "runtime/base/name_hash.h"
#include "runtime/content/model_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

// Writes one catalog of 5000 names into a temporary folder, then times loading it and finding a
// name in it. CatalogFile builds the file on its first call and returns the same path afterwards;
// the benchmarks ask for it before their loops start, so the writing is not timed. Each one loads
// its catalog through that path and frees it again. main deletes the folder once the benchmarks
// have run.
constexpr int kElements = 5000;

std::filesystem::path g_folder;

std::string ElementName(int i) {
    char name[64];
    snprintf(name, sizeof(name), "elements\\props\\harbour\\item_%05d", i);
    return name;
}

// Takes an offset and not a pointer because the block can move in memory as names are appended.
// The four bytes from that offset must already lie inside the block.
void Put(std::vector<uint8_t>& block, uint32_t at, uint32_t value) {
    memcpy(block.data() + at, &value, sizeof(value));
}

// "model.m000" with only element names: {size; ...; names at 32}.
std::string WriteCatalog() {
    std::vector<uint8_t> block(kModelCatalogHeaderSize, 0);
    const auto refs = static_cast<uint32_t>(block.size());
    block.resize(block.size() + 8 * kElements);
    const auto hashes = static_cast<uint32_t>(block.size());
    block.resize(block.size() + 4 * kElements);
    for (int i = 0; i < kElements; ++i) {
        const std::string name = ElementName(i);
        const auto text = static_cast<uint32_t>(block.size());
        block.insert(block.end(), name.begin(), name.end());
        while (block.size() % 4 != 0) block.push_back(0);
        // A reference is a size followed by an offset counted from the offset's own position: for
        // i = 2 the size goes to refs + 16, and refs + 20 receives text - (refs + 20).
        const uint32_t ref = refs + 8 * uint32_t(i);
        Put(block, ref, uint32_t(name.size()));
        Put(block, ref + 4, text - (ref + 4));
        Put(block, hashes + 4 * uint32_t(i), NameHash(name.data(), int32_t(name.size())));
    }
    // Taken once the last name is in. It counts the block alone, without the version word that is
    // written ahead of it.
    Put(block, 0, uint32_t(block.size()));
    Put(block, 32, kElements);
    Put(block, 36, refs - 36);
    Put(block, 40, hashes - 40);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("model_catalog_bench_" + std::to_string(getpid()));
    // Kept for main, which removes the folder; it stays empty when no benchmark has asked for the
    // file.
    g_folder = folder;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "model.m000";
    std::ofstream out(file, std::ios::binary);
    const uint32_t version = kModelCatalogBlockVersion;
    out.write(reinterpret_cast<const char*>(&version), 4);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    // The stream closes as the function returns, so the file is complete before the caller can
    // open it.
    return "C:" + file.string();
}

const std::string& CatalogFile() {
    static const std::string file = [] {
        // The regions are reserved ahead of the first load, since the benchmarks get their path
        // here before they call ModelCatalog::Load.
        ReserveHeapRegions();
        std::string written = WriteCatalog();
        return written;
    }();
    return file;
}

void BM_OpenWithStoredHashes(benchmark::State& state) {
    const Path path(CatalogFile().c_str());
    for (auto _ : state) {
        ModelCatalog* catalog = ModelCatalog::Load(path);
        benchmark::DoNotOptimize(catalog);
        FreeModelCatalog(catalog);
    }
}
BENCHMARK(BM_OpenWithStoredHashes);

void BM_OpenAndHashEveryName(benchmark::State& state) {
    const Path path(CatalogFile().c_str());
    for (auto _ : state) {
        ModelCatalog* catalog = ModelCatalog::Load(path);
        catalog->Lists()->names.Rehash(true);
        benchmark::DoNotOptimize(catalog);
        FreeModelCatalog(catalog);
    }
}
BENCHMARK(BM_OpenAndHashEveryName);

void BM_FindNameHashed(benchmark::State& state) {
    ModelCatalog* catalog = ModelCatalog::Load(Path(CatalogFile().c_str()));
    // 5000 * 3 / 4 gives item_03750, a name that is present and differs from the others in its
    // last five characters alone.
    const std::string name = ElementName(kElements * 3 / 4);
    const TextRef key(name.data(), int32_t(name.size()));
    for (auto _ : state) benchmark::DoNotOptimize(catalog->Lists()->names.Find(key));
    FreeModelCatalog(catalog);
}
BENCHMARK(BM_FindNameHashed);

void BM_FindNameLinear(benchmark::State& state) {
    ModelCatalog* catalog = ModelCatalog::Load(Path(CatalogFile().c_str()));
    const std::string name = ElementName(kElements * 3 / 4);
    const TextRef key(name.data(), int32_t(name.size()));
    const HashedStringArray& names = catalog->Lists()->names;
    for (auto _ : state) benchmark::DoNotOptimize(names.FindInRange(key, 0, names.count - 1));
    FreeModelCatalog(catalog);
}
BENCHMARK(BM_FindNameLinear);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder);
    return 0;
}
