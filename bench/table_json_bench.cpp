// Parsing speed of table text and of JSON into table trees (among them one
// long text full of escapes), with RapidJSON
// parsing the same JSON document into its DOM as the peer, and loading a
// compiled image of the same table for scale. Bytes per second are
// reported for each run; the closing line gives the JSON time ratio. Each
// benchmark parses once untimed first: the first parse in a fresh process
// takes its memory from the system page by page, which on a loaded virtual
// machine costs more than the parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peer_ratio.h"
#include "runtime/files/memory_stream.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

#if TABLE_JSON_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

using namespace runtime;
using namespace script;

namespace {

constexpr size_t kDocumentBytes = 4u << 20;

uint32_t Next(uint32_t* x) {
    *x = *x * 1664525u + 1013904223u;
    return *x >> 8;
}

// Sections of rows with numbers, words, quoted texts and vectors.
std::string MakeTableText() {
    std::string s;
    uint32_t x = 11;
    char line[256];
    for (int section = 0; s.size() < kDocumentBytes; ++section) {
        std::snprintf(line, sizeof line, "[section%d] name damage speed offset\r\n", section);
        s += line;
        for (int row = 0; row < 40; ++row) {
            std::snprintf(line, sizeof line,
                          "row%d: \"item %u\" %u %u.%02u (%u.5, -%u, %u) note = word%u\r\n", row,
                          Next(&x) % 1000, Next(&x) % 500, Next(&x) % 20, Next(&x) % 100,
                          Next(&x) % 9, Next(&x) % 9, Next(&x) % 9, Next(&x) % 50);
            s += line;
        }
    }
    return s;
}

// An object of arrays of small objects, as server replies look.
std::string MakeJson() {
    std::string s = "{\"results\": [";
    uint32_t x = 29;
    char item[256];
    for (int i = 0; s.size() < kDocumentBytes; ++i) {
        std::snprintf(item, sizeof item,
                      "%s\r\n {\"id\": %u, \"name\": \"player \\\"%u\\\"\", \"score\": %u.%02u, "
                      "\"active\": %s, \"tags\": [\"a%u\", \"b\", %u], \"pos\": {\"x\": -%u.5, "
                      "\"y\": %u}}",
                      i == 0 ? "" : ",", Next(&x), Next(&x) % 10000, Next(&x) % 1000,
                      Next(&x) % 100, (Next(&x) & 1) != 0 ? "true" : "false", Next(&x) % 9,
                      Next(&x) % 99, Next(&x) % 200, Next(&x) % 200);
        s += item;
    }
    s += "\r\n]}";
    return s;
}

const std::string& TableText() {
    static const std::string text = MakeTableText();
    return text;
}

const std::string& Json() {
    static const std::string text = MakeJson();
    return text;
}

void BM_TableTextParse(benchmark::State& state) {
    const String text(TableText().data(), int32_t(TableText().size()));
    {
        DataTable warmUp;
        warmUp.ParseText(text);
    }
    for (auto _ : state) {
        DataTable table;
        table.ParseText(text);
        benchmark::DoNotOptimize(table.root.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TableText().size()));
}

void BM_TableImageLoad(benchmark::State& state) {
    DataTable source;
    source.ParseText(String(TableText().data(), int32_t(TableText().size())));
    MemoryStream image;
    WriteTableImage(source.root, image);
    for (auto _ : state) {
        MemoryStream reader(image.data, image.size);
        TableNode node;
        benchmark::DoNotOptimize(ReadTableImage(node, reader));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size));
}

void BM_TableJsonParse(benchmark::State& state) {
    const String text(Json().data(), int32_t(Json().size()));
    {
        DataTable warmUp;
        warmUp.ParseJson(text);
    }
    for (auto _ : state) {
        DataTable table;
        table.ParseJson(text);
        benchmark::DoNotOptimize(table.root.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Json().size()));
}

// One text of the document's size with escapes throughout: its decoding
// should run at about the speed of the rest of the reader, whatever the
// text's length.
void BM_TableJsonLongEscapedText(benchmark::State& state) {
    static const char* const kPieces[] = {"ab",      "\\\"",           "\\n",
                                          "\\u00e9", "\\ud83d\\ude00", "\xe2\x82\xac"};
    std::string json = "{\"long\": \"";
    uint32_t x = 5;
    while (json.size() < kDocumentBytes) json += kPieces[Next(&x) % 6];
    json += "\"}";
    const String text(json.data(), int32_t(json.size()));
    for (auto _ : state) {
        DataTable table;
        table.ParseJson(text);
        benchmark::DoNotOptimize(table.root.Count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}

BENCHMARK(BM_TableTextParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableImageLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableJsonLongEscapedText)->Unit(benchmark::kMillisecond);

#if TABLE_JSON_BENCH_RAPIDJSON
void BM_RapidJsonParse(benchmark::State& state) {
    const std::string& text = Json();
    {
        rapidjson::Document warmUp;
        warmUp.Parse(text.data(), text.size());
    }
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv, {{"BM_TableJsonParse", "BM_RapidJsonParse"}});
}
