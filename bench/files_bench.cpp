// The file layer's hot paths against their plain peers: a growable memory
// stream against std::string appends, a path parsed and widened against
// std::filesystem::path, and a name looked up with the wrong case (through
// the cached folder listing) against the exact name.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files/files.h"
#include "runtime/memory_stream.h"
#include "runtime/path.h"

namespace {

constexpr int kRecords = 4096;

void BM_MemoryStreamWrites(benchmark::State& state) {
    for (auto _ : state) {
        MemoryStream stream;
        for (int i = 0; i < kRecords; ++i) stream.WriteU32(static_cast<uint32_t>(i));
        benchmark::DoNotOptimize(stream.data);
    }
}
BENCHMARK(BM_MemoryStreamWrites);

void BM_StringAppends(benchmark::State& state) {
    for (auto _ : state) {
        std::string out;
        for (int i = 0; i < kRecords; ++i) {
            const auto word = static_cast<uint32_t>(i);
            out.append(reinterpret_cast<const char*>(&word), sizeof(word));
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StringAppends);

const char kPathText[] = "C:\\game\\data\\models\\characters\\hero\\hero_body.mdl";

void BM_PathParseToWide(benchmark::State& state) {
    for (auto _ : state) {
        const Path path(kPathText);
        const WString wide = path.ToWide();
        benchmark::DoNotOptimize(wide.Data());
    }
}
BENCHMARK(BM_PathParseToWide);

void BM_FilesystemPathParse(benchmark::State& state) {
    for (auto _ : state) {
        const std::filesystem::path path("/game/data/models/characters/hero/hero_body.mdl");
        const std::u16string wide = path.u16string();
        benchmark::DoNotOptimize(wide.data());
    }
}
BENCHMARK(BM_FilesystemPathParse);

// A folder of many files, one of which is looked up.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/files-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        path = pattern;
        for (int i = 0; i < 2000; ++i) {
            const std::string name = path + "/Texture_" + std::to_string(i) + ".TGA";
            if (FILE* f = fopen(name.c_str(), "w")) fclose(f);
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::u16string Name(const char* file) const {
        std::u16string name = u"C:";
        for (char c : path) name.push_back(static_cast<unsigned char>(c));
        for (const char* p = file; *p != 0; ++p) name.push_back(static_cast<unsigned char>(*p));
        return name;
    }
    std::string path;
};

void LookUp(benchmark::State& state, const char* file) {
    static const Folder folder;
    const std::u16string name = folder.Name(file);
    for (auto _ : state) {
        const uint32_t attributes =
            platform::GetFileAttributes(platform::FileName(name.data(), name.size()));
        benchmark::DoNotOptimize(attributes);
    }
}

void BM_LookUpExactName(benchmark::State& state) {
    LookUp(state, "/Texture_1234.TGA");
}
BENCHMARK(BM_LookUpExactName);

void BM_LookUpOtherCase(benchmark::State& state) {
    LookUp(state, "/texture_1234.tga");
}
BENCHMARK(BM_LookUpOtherCase);

}  // namespace

BENCHMARK_MAIN();
