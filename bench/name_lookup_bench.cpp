// Name lookups of the catalogs: a block-resident NameIndex (hashes first,
// text at a hit) and a HashedStringArray, against std::unordered_map as the
// peer, over a catalog of a few thousand names; the closing lines give the
// ratios to the peer.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "peer_ratio.h"
#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/name_index.h"

using namespace runtime;

namespace {

// The modulus in NameOf must stay above this count, or names would start to repeat.
constexpr int kNames = 4000;

std::string NameOf(int i) {
    // The multiplier and the modulus share no factor, so the numbers are distinct and out of
    // order: i = 13 gives 102947 % 100003 = 2944. The largest product, 3999 * 7919, still fits an
    // int.
    return "scenes\\props\\crate_" + std::to_string(i * 7919 % 100003);
}

struct Catalog {
    HashedStringArray names;
    void* block = nullptr;
    std::unordered_map<std::string, int> map;
    std::vector<std::string> keys;

    Catalog() {
        for (int i = 0; i < kNames; ++i) {
            const std::string name = NameOf(i);
            names.Add(String(name.data(), static_cast<int32_t>(name.size())));
            map.emplace(name, i);
            keys.push_back(name);
        }
        names.UpdateHashes();
        BlobBuilder blob;
        // The index is written at offset 4 of the block, and Index() adds the same 4, so both must
        // change together. TakeBlock passes the block to this object, whose destructor frees it.
        if (blob.Start(16) && blob.PutHashedNames(blob.At(4), names)) block = blob.TakeBlock();
    }
    ~Catalog() { MemFree(block); }
    const NameIndex& Index() const {
        return *reinterpret_cast<const NameIndex*>(static_cast<const char*>(block) + 4);
    }
};

// Built at the first call and shared by the three benchmarks; each calls it before its timed loop,
// so building is not measured.
Catalog& TheCatalog() {
    static Catalog catalog;
    return catalog;
}

void BM_NameIndexFind(benchmark::State& state) {
    Catalog& catalog = TheCatalog();
    size_t i = 0;
    for (auto _ : state) {
        // Walks the keys in insertion order and wraps after the last, so each lookup is for a name
        // in the catalog.
        const std::string& key = catalog.keys[i++ % kNames];
        benchmark::DoNotOptimize(
            catalog.Index().Find(TextRef(key.data(), static_cast<int32_t>(key.size()))));
    }
}
BENCHMARK(BM_NameIndexFind);

void BM_HashedStringArrayFind(benchmark::State& state) {
    Catalog& catalog = TheCatalog();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& key = catalog.keys[i++ % kNames];
        benchmark::DoNotOptimize(
            catalog.names.Find(TextRef(key.data(), static_cast<int32_t>(key.size()))));
    }
}
BENCHMARK(BM_HashedStringArrayFind);

void BM_UnorderedMapFind(benchmark::State& state) {
    Catalog& catalog = TheCatalog();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalog.map.find(catalog.keys[i++ % kNames]));
    }
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace

int main(int argc, char** argv) {
    // Both runs are divided by the same peer. The strings must equal the registered benchmark
    // names, or the pair is reported as not both run.
    return RunWithPeerRatios(argc, argv,
                             {{"BM_NameIndexFind", "BM_UnorderedMapFind"},
                              {"BM_HashedStringArrayFind", "BM_UnorderedMapFind"}});
}
