// One solver call of 100 characters whose package has 200 links (sub-steps
// of 1/64 s and 0.125 s): every call gathers the inputs and walks every
// link, since a wanted state is held that no link takes. Peer: a plain loop
// over the same links comparing std::bitset<256> sources and command
// tests. Items are characters x sub-steps.
#include <benchmark/benchmark.h>

#include <bitset>
#include <cstdlib>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/state_table_reader.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "peer_ratio.h"
#include "runtime/files/path.h"
#include "script/table/table_node.h"

using namespace character;

namespace {

// Measures transition solving on a generated state table against a bitset loop over the same
// links. TableText writes the table, World parses it into a package and puts the characters on it,
// and both benchmarks use the single World from TheWorld. The peer turns the parsed links into
// bitsets before its timing starts, so both sides see the same link order and sets.
constexpr int kCharacters = 100;
constexpr int kRanges = 20;
constexpr int kLinksPerRange = 10;

std::string TableText() {
    std::string text = "[mode]\r\nactions: move jump fall turn\r\n[group]\r\n";
    for (int i = 0; i < kLinksPerRange; ++i) text += "s" + std::to_string(i) + ":\r\n";
    for (int r = 0; r < kRanges; ++r) {
        text += "[link.range]\r\nrange: ";
        // The first range is idle; the others name a state and fw. The state number wraps at 10,
        // so ranges 3 and 13 both use s3.
        text += r == 0 ? "idle" : "{s" + std::to_string(r % kLinksPerRange) + " + fw}";
        text += "\r\n";
        for (int l = 0; l < kLinksPerRange; ++l)
            text += "[link]\r\nevent: +s" + std::to_string(l) + "\r\n";
    }
    return text;
}

struct World {
    World() {
        const std::string text = TableText();
        DataTable table;
        table.ParseText(String(text.data(), int32_t(text.size())));
        const baseArray<Path> folders;
        ReadStateTable(package, table, TextRef("script\\bench.state.table"), folders);
        // Stops the program if the reader did not yield exactly 20 x 10 = 200 links, as the
        // timings would then describe another load.
        if (package.stateLinks.count != kRanges * kLinksPerRange) std::abort();
        for (int i = 0; i < kCharacters; ++i) {
            auto* body = new ModelInstance;
            body->scene = &scene;
            bodies.push_back(body);
            auto* c = new Character(&package, body);
            c->AddToScene();
            // The wanted state that keeps the solver walking; the peer sets the same bit 0 in its
            // wanted sets.
            c->state.forcedStates.Set(0);
            characters.push_back(c);
        }
    }
    // Characters go before the bodies they were built on; the package and scene are members and
    // outlive both.
    ~World() {
        for (Character* c : characters) delete c;
        for (ModelInstance* m : bodies) delete m;
    }
    CharacterPackage package;
    model::ModelScene scene;
    std::vector<ModelInstance*> bodies;
    std::vector<Character*> characters;
};

World& TheWorld() {
    // Built on the first call and then shared, so whatever the characters' state has become
    // carries over from one benchmark run to the next.
    static World world;
    return world;
}

void BM_RunTransitions(benchmark::State& state) {
    World& world = TheWorld();
    const double step = state.range(0) == 0 ? 1.0 / 64.0 : 0.125;
    for (auto _ : state) {
        for (Character* c : world.characters) {
            // Filled anew for each call, so nothing a call does to it can reach the next
            // character.
            double budget[3] = {step, step, step};
            benchmark::DoNotOptimize(c->RunTransitions(budget));
        }
    }
    state.SetItemsProcessed(state.iterations() * kCharacters);
}
BENCHMARK(BM_RunTransitions)->Arg(0)->Arg(1);

// The peer's links: a source set, a kind and a target set.
struct PeerLink {
    std::bitset<256> source;
    std::bitset<256> target;
    int kind;
};

// Copies bit by bit. kStateBitCount must not exceed 256, since std::bitset::set throws for a
// position out of range.
std::bitset<256> ToBitset(const StateBits& bits) {
    std::bitset<256> set;
    for (int32_t b = 0; b < kStateBitCount; ++b)
        if (bits.Test(b)) set.set(size_t(b));
    return set;
}

void BM_PeerBitsetLoop(benchmark::State& state) {
    World& world = TheWorld();
    std::vector<PeerLink> links;
    for (const StateLink& link : world.package.stateLinks)
        links.push_back({ToBitset(link.source->bits), ToBitset(link.target->bits), link.kind});
    std::vector<std::bitset<256>> current(kCharacters);
    std::vector<std::bitset<256>> wanted(kCharacters);
    for (auto& w : wanted) w.set(0);
    std::bitset<256> commands;
    for (auto _ : state) {
        // The sets are read afresh every pass, as the characters' are.
        benchmark::DoNotOptimize(current.data());
        benchmark::DoNotOptimize(wanted.data());
        benchmark::DoNotOptimize(links.data());
        benchmark::DoNotOptimize(&commands);
        benchmark::ClobberMemory();
        for (int c = 0; c < kCharacters; ++c) {
            int found = -1;
            // current is empty and wanted holds bit 0, so the two differ and each character enters
            // the link loop.
            if (current[size_t(c)] != wanted[size_t(c)] || commands.any()) {
                for (size_t i = 0; i < links.size() && found < 0; ++i) {
                    const PeerLink& link = links[i];
                    // The source has to equal the current set exactly; containing it is not
                    // enough.
                    if (link.source != current[size_t(c)]) continue;
                    const std::bitset<256>& t = link.target;
                    bool passes = false;
                    // Kind 1 needs every target bit among the commands. Kind 2 needs them all
                    // wanted and none of them current, kind 3 all current and none wanted. With
                    // current empty and wanted {0}, a kind 2 target {0} passes and {3} fails. An
                    // empty target passes all three, and another kind never passes.
                    if (link.kind == 1) passes = (t & ~commands).none();
                    if (link.kind == 2)
                        passes = (t & current[size_t(c)]).none() && (t & ~wanted[size_t(c)]).none();
                    if (link.kind == 3)
                        passes = (t & ~current[size_t(c)]).none() && (t & wanted[size_t(c)]).none();
                    if (passes) found = int(i);
                }
            }
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCharacters);
}
BENCHMARK(BM_PeerBitsetLoop);

}  // namespace

int main(int argc, char** argv) {
    // Both step lengths are compared with the one peer, which has no notion of a time step.
    return RunWithPeerRatios(argc, argv,
                             {{"BM_RunTransitions/0", "BM_PeerBitsetLoop"},
                              {"BM_RunTransitions/1", "BM_PeerBitsetLoop"}});
}
