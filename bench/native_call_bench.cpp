// The lookup a script call makes at every call: a unique name, a name with
// several overloads where the last one fits, and a match that needs an
// argument converted to the parameter's class. The peer is a plain
// std::unordered_map from name to function, which knows no overloads.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/base/name_hash.h"
#include "script/vm/native_function.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"

using namespace runtime;
using namespace script;

namespace {

// Any two different ids would not do on their own: kTargetType is also the parameter type of
// "open" and the one type CanConvert accepts.
constexpr int32_t kSourceType = 0x50000;
constexpr int32_t kTargetType = 0x60000;

// Only kSource carries this function, which lets a kSourceType object fit a parameter of
// kTargetType.
bool CanConvert(int32_t target) {
    return target == kTargetType;
}
const ScriptObjectClass kSource{kSourceType, "Source", nullptr,    nullptr, nullptr,
                                nullptr,     nullptr,  CanConvert, nullptr};
const ScriptObjectClass kTarget{kTargetType, "Target", nullptr, nullptr, nullptr,
                                nullptr,     nullptr,  nullptr, nullptr};

int32_t Nothing(NativeCall*) {
    return 0;
}

struct Natives {
    NativeModuleTable table;
    std::vector<std::string> names;
    std::unordered_map<std::string, NativeFunction> map;
    int object = 0;

    Natives() {
        RegisterCoreScriptClasses();
        RegisterScriptObjectClass(&kSource);
        RegisterScriptObjectClass(&kTarget);
        // A global table the size of the built-in library.
        for (int i = 0; i < 140; ++i) names.push_back("function" + std::to_string(i));
        std::vector<NativeFunctionRecord> records;
        for (const std::string& name : names) {
            // The record borrows the characters of the string in names. That is why names is
            // filled completely first: a push_back that reallocates would move the short strings
            // and leave earlier pointers dangling.
            records.push_back({Nothing, 0, name.c_str(), {kArgAny}});
            map[name] = Nothing;
        }
        // Five records share this name. The string one is registered last, and BM_OverloadedName
        // passes a string.
        records.push_back({Nothing, 0, "length", {kScriptBinary}});
        records.push_back({Nothing, 0, "length", {kScriptArray}});
        records.push_back({Nothing, 0, "length", {kScriptVector}});
        records.push_back({Nothing, 0, "length", {kScriptWString}});
        records.push_back({Nothing, 0, "length", {kScriptString}});
        records.push_back({Nothing, 0, "open", {uint32_t(kTargetType)}});
        table.RegisterFunctions(TextRef(""), records.data(), int32_t(records.size()));
    }
};

void Lookup(benchmark::State& state, const char* name, ScriptValue& argument) {
    // One table serves the three benchmarks that call this function, built at the first call and
    // outside the timed loop.
    static Natives natives;
    const TextRef key(name);
    // The hash is computed once, before the loop, so the timing covers Resolve alone and not the
    // hashing of the name.
    const uint32_t hash = NameHash(key);
    NativeCall frame;
    frame.arguments = &argument;
    frame.argumentCount = 1;
    for (auto _ : state) {
        natives.table.Resolve(frame, nullptr, 0, key, hash);
        benchmark::DoNotOptimize(frame.record);
    }
    // A null record after the last pass turns the run into an error, so the time of a failed
    // lookup is not taken for a result.
    if (frame.record == nullptr) state.SkipWithError("no record found");
}

void BM_UniqueName(benchmark::State& state) {
    ScriptValue argument;
    argument.SetNumber(1.0f);
    Lookup(state, "function77", argument);
}
BENCHMARK(BM_UniqueName);

void BM_OverloadedName(benchmark::State& state) {
    ScriptValue argument;
    argument.SetString(TextRef("abc"));
    Lookup(state, "length", argument);
    // Cleared only after Lookup returns, because the call frame there points at this argument.
    argument.Clear();
}
BENCHMARK(BM_OverloadedName);

void BM_ConvertingMatch(benchmark::State& state) {
    // Only the address is handed on; the value is not read here.
    static int object;
    ScriptValue argument;
    argument.SetObject(kSourceType, &object);
    Lookup(state, "open", argument);
}
BENCHMARK(BM_ConvertingMatch);

void BM_PeerUnorderedMap(benchmark::State& state) {
    static Natives natives;
    const std::string key = "function77";
    for (auto _ : state) {
        // Unlike Lookup, which hashes the name beforehand, find hashes the key in each pass, so
        // this time includes the hashing.
        auto it = natives.map.find(key);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_PeerUnorderedMap);

}  // namespace

BENCHMARK_MAIN();
