// The file layer's hot paths against their plain peers: a growable memory
// stream against std::string appends, a path parsed and widened against
// std::filesystem::path, a name looked up with the wrong case (through
// the cached folder listing) against the exact name, and a text split into
// lines against splitting it into std::string lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "runtime/files/line_file.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"

using namespace runtime;

namespace {

// Both stream benchmarks write this many four-byte words, so each iteration produces 16384 bytes.
constexpr int kRecords = 4096;

void BM_MemoryStreamWrites(benchmark::State& state) {
    for (auto _ : state) {
        // The stream is created inside the timed loop, so each iteration pays for growing from
        // empty again, as the string peer does.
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
        // Forward slashes and no drive, because on POSIX std::filesystem treats a backslash as an
        // ordinary character and would see one long component.
        const std::filesystem::path path("/game/data/models/characters/hero/hero_body.mdl");
        const std::u16string wide = path.u16string();
        benchmark::DoNotOptimize(wide.data());
    }
}
BENCHMARK(BM_FilesystemPathParse);

// A text of the given number of lines; splitting it must stay linear.
std::string LinesText(int64_t lines) {
    std::string text;
    for (int64_t i = 0; i < lines; ++i) text += "  line " + std::to_string(i) + "\r\n";
    return text;
}

void BM_LineFileSplit(benchmark::State& state) {
    const std::string raw = LinesText(state.range(0));
    const String text(raw.data(), static_cast<int32_t>(raw.size()));
    for (auto _ : state) {
        LineFile file;
        file.SetText(text, false);
        benchmark::DoNotOptimize(file.lines.data);
    }
    // Counting lines as items makes the two sizes comparable: with linear splitting, the rate
    // stays roughly level from 1000 to 100000 lines.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LineFileSplit)->Arg(1000)->Arg(100000);

void BM_StdStringLines(benchmark::State& state) {
    const std::string text = LinesText(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> lines;
        size_t p = 0;
        while (p < text.size()) {
            size_t end = text.find_first_of("\r\n", p);
            if (end == std::string::npos) end = text.size();
            const size_t first = text.find_first_not_of(' ', p);
            // For a line of spaces only, first lands on the line break or beyond, or is npos, so
            // nothing is stored.
            if (first < end) lines.emplace_back(text, first, end - first);
            // CR LF counts as one break. When the text ends without a break, end equals the size,
            // the compare fails and p steps past the end, which stops the loop.
            p = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringLines)->Arg(1000)->Arg(100000);

// A folder of many files, one of which is looked up.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/files-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        if (mkdtemp(pattern) == nullptr) return;
        path = pattern;
        for (int i = 0; i < 2000; ++i) {
            const std::string name = path + "/Texture_" + std::to_string(i) + ".TGA";
            if (FILE* f = fopen(name.c_str(), "w")) fclose(f);
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
    // The file argument brings its own leading slash. Going through unsigned char keeps bytes
    // above 127 from being sign-extended when widened.
    std::u16string Name(const char* file) const {
        std::u16string name = u"C:";
        for (char c : path) name.push_back(static_cast<unsigned char>(c));
        for (const char* p = file; *p != 0; ++p) name.push_back(static_cast<unsigned char>(*p));
        return name;
    }
    std::string path;
};

void LookUp(benchmark::State& state, const char* file) {
    // Static, so the 2000 files are created once, on the first call, and serve both lookup
    // benchmarks and their repeated runs; the destructor removes them at program exit.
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
