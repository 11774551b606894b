// Animation requests parsed per second: ResolveAnimation into a clip
// sequence against a package of 24 animations, and as its peer a minimal
// splitter over the same texts (std::string_view tokens, std::from_chars
// numbers, an std::unordered_map of names) that fills plain slots. The
// closing lines print ours / peer.
#include <benchmark/benchmark.h>

#include <charconv>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "character/animation_request.h"
#include "peer_ratio.h"

using namespace character;

namespace {

// Both benchmarks walk this same array, so one iteration handles six texts on either side. The
// texts mix bare names, events, speeds, spans, masks and waits between bars, so one pass touches
// many branches of the parsers.
const char* const kRequests[] = {
    "walk",
    "walk, run",
    "idle |0.3| walk:0.25 x1.5, run 2",
    "-turn_left 0.5:step 0.75:step, walk>0.5",
    "...|0.2|run_fast:step+ 0.25s:kick @upper, jump_start, jump_air 2s, land |0.4|",
    "attack_1 0.3:hit 0.6:hit2 x1.2, attack_2 @upper, ...",
};

// The first ten names are the ones the requests use, and the loop fills up with extra_0 to
// extra_13. Package and BM_PeerSplitter both build from this list, so a name has the same position
// in both.
std::vector<std::string> Names() {
    std::vector<std::string> names = {"walk",       "run",      "idle", "turn_left", "run_fast",
                                      "jump_start", "jump_air", "land", "attack_1",  "attack_2"};
    for (int i = 0; names.size() < 24; ++i) names.push_back("extra_" + std::to_string(i));
    return names;
}

// names is filled before any TextRef is taken from it and is not changed afterwards, so the
// character pointers stay valid. It is also declared before package, so package is destroyed
// first.
struct Package {
    Package() {
        names = Names();
        for (const std::string& name : names) {
            const int at = package.animations.Grow(1);
            // The entry is constructed in place at the index Grow returned, before its name and
            // length are assigned.
            PackageAnimation& a = *new (&package.animations.data[at]) PackageAnimation();
            a.name = TextRef(name.data(), int32_t(name.size()));
            a.length = 1.0 + 0.1 * at;
        }
        package.jointMasks.Add(NewJointMask(TextRef("upper"), 0));
    }
    std::vector<std::string> names;
    CharacterPackage package;
};

void BM_ResolveAnimation(benchmark::State& state) {
    Package p;
    for (auto _ : state) {
        for (const char* request : kRequests) {
            // A fresh sequence for each request puts its construction and destruction into the
            // measured time, as the peer's fresh vectors do.
            ClipSequence s;
            uint32_t flags = 0;
            p.package.ResolveAnimation(s, flags, TextRef(request), true);
            benchmark::DoNotOptimize(s.length);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(std::size(kRequests)));
}
BENCHMARK(BM_ResolveAnimation);

// The peer: groups at "," or "|", tokens at blanks, a number, an "x"
// speed, an "@" mask, an event "n:name", else the clip.
struct PeerSlot {
    int clip;
    // start and end lie on the running time of the whole request, while phaseStart and phaseEnd
    // count rounds of the clip: "run 2" gives phases 0 to 2.
    float start, end, phaseStart, phaseEnd;
};
struct PeerEvent {
    float time;
    std::string name;
};

float PeerNumber(std::string_view t, bool& ok) {
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    ok = ec == std::errc() && end == t.data() + t.size();
    return v;
}

void PeerParse(std::string_view text, const std::unordered_map<std::string_view, int>& names,
               const std::vector<float>& lengths, std::vector<PeerSlot>& slots,
               std::vector<PeerEvent>& events) {
    float time = 0.0f;
    size_t at = 0;
    // The test includes at == text.size(), so an empty text, or one ending in a separator, gives
    // one last empty group, which adds no slot.
    while (at <= text.size()) {
        size_t end = text.find_first_of(",|", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view group = text.substr(at, end - at);
        int clip = -1;
        float speed = 1.0f, span = 1.0f, phase = 0.0f;
        while (!group.empty()) {
            const size_t blank = group.find(' ');
            std::string_view token = group.substr(0, blank);
            group = blank == std::string_view::npos ? std::string_view() : group.substr(blank + 1);
            // The blank after a comma makes an empty first token, and reading token[0] below needs
            // at least one character.
            if (token.empty()) continue;
            bool ok = false;
            const size_t colon = token.find(':');
            if (token[0] == 'x') {
                speed = PeerNumber(token.substr(1), ok);
            } else if (token[0] == '@') {
            } else if (colon != std::string_view::npos && token[0] >= '0' && token[0] <= '9') {
                // Event times count from the start of their group, so the end of the slots before
                // it is added. ok is ignored here, which lets "0.25s:kick" keep its 0.25.
                events.push_back({PeerNumber(token.substr(0, colon), ok) + time,
                                  std::string(token.substr(colon + 1))});
            } else if (float n = PeerNumber(token, ok); ok) {
                span = n;
            } else {
                const size_t mark = token.find_first_of(":>");
                if (mark != std::string_view::npos) {
                    // "walk:0.25" becomes the name "walk" with phase 0.25; a mark followed by a
                    // word, as in "run_fast:step+", leaves the phase at 0.
                    phase = PeerNumber(token.substr(mark + 1), ok);
                    token = token.substr(0, mark);
                }
                const auto found = names.find(token);
                clip = found == names.end() ? -1 : found->second;
            }
        }
        if (clip >= 0) {
            // In the third request idle (1.2) runs from 0 to 1.2, walk takes 1.0 / 1.5 = 0.667 and
            // ends at 1.867, and run takes 1.1 * 2 = 2.2 and ends at 4.067.
            const float length = lengths[size_t(clip)] / speed * span;
            slots.push_back({clip, time, time + length, phase, phase + span});
            time += length;
        }
        if (end < text.size() && text[end] == '|') {
            // The text between two bars is skipped and adds no time. Without a closing bar the
            // rest of the text is dropped.
            const size_t close = text.find('|', end + 1);
            end = close == std::string_view::npos ? text.size() : close;
        }
        at = end + 1;
    }
}

void BM_PeerSplitter(benchmark::State& state) {
    const std::vector<std::string> names = Names();
    std::unordered_map<std::string_view, int> index;
    std::vector<float> lengths;
    for (size_t i = 0; i < names.size(); ++i) {
        // The keys are views into the strings of names, so names must outlive index and must not
        // change.
        index.emplace(names[i], int(i));
        lengths.push_back(1.0f + 0.1f * float(i));
    }
    for (auto _ : state) {
        for (const char* request : kRequests) {
            std::vector<PeerSlot> slots;
            std::vector<PeerEvent> events;
            PeerParse(request, index, lengths, slots, events);
            benchmark::DoNotOptimize(slots.data());
            benchmark::DoNotOptimize(events.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(std::size(kRequests)));
}
BENCHMARK(BM_PeerSplitter);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv, {{"BM_ResolveAnimation", "BM_PeerSplitter"}});
}
