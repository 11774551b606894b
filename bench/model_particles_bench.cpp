// Baked particles sampled and emitted as quads, per emitter kind, against
// the same vertices written from positions computed beforehand: what the
// sampling costs on top of filling the batch.
#include <random>
#include <vector>

#include "effects/model_particles.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"
#include "runtime/content/model_data.h"

namespace {

// Builds one model block holding four emitters of 512 particles and times turning each into quads,
// six vertices a particle. A kind number from 0 to 3 ties the code together: it is the emitter's
// index in the block, and it also picks the sampler and the vertex type. Timing prepares an
// emitter at one fixed moment; Emit then samples and writes inside the timed loop, while Copy
// samples first and times the writing alone. main pairs each sampling run with its copying run.
constexpr int32_t kParticles = 512;
constexpr int32_t kKeys = 24;

struct Emitters {
    Emitters() {
        // The fixed seed gives the same tracks on every run, so timings of separate runs can be
        // compared.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        tools::ModelDesc desc;
        tools::JointDesc joint;
        joint.name = "root";
        desc.joints.push_back(joint);
        desc.order = {0};
        desc.materials.push_back(tools::MaterialDesc());
        tools::RenderPartDesc part;
        part.period = 4.0f;
        part.loop = true;
        // The order here defines the kinds: 0 and 1 have no flags, 2 is the streak emitter and 3
        // the oriented one.
        for (const uint32_t flags : {0u, 0u, runtime::kEmitterStreak, runtime::kEmitterOriented}) {
            tools::ParticleEmitterDesc e;
            e.flags = flags;
            e.keyDuration = 0.1f;
            // An emitter is appended at the end of its pass, so the list is empty for kind 0
            // alone; that kind gets an acceleration and kind 1 does not.
            e.accelerationScale = part.emitters.size() == 0 ? 0.5f : 0.0f;
            for (int32_t i = 0; i < kParticles; ++i) {
                e.particles.push_back({i % 40, kKeys});
                // The keys of the particles lie end to end in shared arrays: particle 2 owns
                // entries 48 to 71.
                e.keyBase.push_back(i * kKeys);
                for (int32_t k = 0; k < kKeys; ++k) {
                    e.positions.push_back({value(random), value(random), value(random)});
                    e.directions.push_back({value(random), value(random), value(random)});
                    e.ups.push_back({value(random), value(random), value(random)});
                    // Sizes stay between 0.5 and 1.5, as the random value lies between -2 and 2.
                    e.sizes.push_back(1.0f + value(random) * 0.25f);
                    e.rotations.push_back(value(random));
                }
            }
            // One life curve of 24 entries serves the whole emitter, falling from 1 at k = 0 to
            // 1/24 at k = 23.
            for (int32_t k = 0; k < kKeys; ++k) e.life.push_back(1.0f - k / float(kKeys));
            part.emitters.push_back(e);
        }
        desc.renderParts.push_back(part);
        bytes = tools::ModelBlockBytes(desc);
    }
    const runtime::ParticleEmitterDef& Emitter(int32_t i) const {
        const auto* block = reinterpret_cast<const runtime::ModelData*>(bytes.data());
        return block->Skeleton()->renderParts[0].particles[uint32_t(i)];
    }
    std::vector<uint8_t> bytes;
};

const Emitters& TheEmitters() {
    static const Emitters emitters;
    return emitters;
}

effects::EmitterTiming Timing(int32_t kind) {
    effects::ParticleClock clock;
    // 2.05 is 20.5 key durations of 0.1, so it falls between multiples of that duration, and it
    // lies within the part's period of 4.
    clock.animationTime = 2.05;
    clock.playTime = 2.05;
    clock.wrap = clock.warm = 1;
    geometry::Transform3d part;
    part.SetScaledIdentity(1.0);
    effects::EmitterTiming t;
    // The period 4 and the loop flag repeat what the render part was given in Emitters and must
    // change together with it.
    effects::PrepareEmitter(TheEmitters().Emitter(kind), clock, 4.0f, true, part, -9.8f, t);
    return t;
}

// The engine's draw loop over every particle of the emitter, into plain
// memory.
void Emit(benchmark::State& state, int32_t kind) {
    const effects::EmitterTiming t = Timing(kind);
    static render::FxVertex fx[kParticles][6];
    static effects::OrientedVertex oriented[kParticles][6];
    void* out = kind == 3 ? static_cast<void*>(oriented) : static_cast<void*>(fx);
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts again at particle 0.
        int32_t particle = 0;
        benchmark::DoNotOptimize(
            effects::WriteParticleQuads(t, nullptr, 1, false, particle, out, kParticles));
        benchmark::DoNotOptimize(fx);
        benchmark::DoNotOptimize(oriented);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
}

// The same quads from positions sampled beforehand.
void Copy(benchmark::State& state, int32_t kind) {
    const effects::EmitterTiming t = Timing(kind);
    std::vector<effects::ParticleSample> samples;
    for (int32_t i = 0; i < kParticles; ++i) {
        effects::ParticleSample s;
        const bool alive = kind == 3   ? effects::SampleParticleOriented(s, t, i)
                           : kind == 2 ? effects::SampleParticleStreak(s, t, i)
                                       : effects::SampleParticleRotated(s, t, i);
        // Particles that are not alive at this moment are dropped, so the timed loop writes quads
        // for the live ones alone, packed from slot 0.
        if (alive) samples.push_back(s);
    }
    static render::FxVertex fx[kParticles][6];
    static effects::OrientedVertex oriented[kParticles][6];
    for (auto _ : state) {
        int32_t n = 0;
        for (const effects::ParticleSample& s : samples) {
            // All six vertices get the sample's one position: the amount of data written is what
            // counts here, not the shape of the quad.
            for (int v = 0; v < 6; ++v) {
                if (kind == 3) {
                    effects::OrientedVertex& o = oriented[n][v];
                    o = {s.position[0], s.position[1], s.position[2], 0xFFFFFFFFu, 0, 0, s.size, 0};
                } else {
                    render::FxVertex& o = fx[n][v];
                    o = {s.position[0],
                         s.position[1],
                         s.position[2],
                         s.direction[0],
                         s.direction[1],
                         s.direction[2],
                         0xFFFFFFFFu,
                         0,
                         0,
                         s.rotationCos,
                         s.rotationSin};
                }
            }
            ++n;
        }
        benchmark::DoNotOptimize(fx);
        benchmark::DoNotOptimize(oriented);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
}

void BM_ParticlesRotated(benchmark::State& state) {
    Emit(state, 0);
}
void BM_ParticlesStill(benchmark::State& state) {
    Emit(state, 1);
}
void BM_ParticlesStreak(benchmark::State& state) {
    Emit(state, 2);
}
void BM_ParticlesOriented(benchmark::State& state) {
    Emit(state, 3);
}
void BM_CopyRotated(benchmark::State& state) {
    Copy(state, 0);
}
void BM_CopyStill(benchmark::State& state) {
    Copy(state, 1);
}
void BM_CopyStreak(benchmark::State& state) {
    Copy(state, 2);
}
void BM_CopyOriented(benchmark::State& state) {
    Copy(state, 3);
}

BENCHMARK(BM_ParticlesRotated);
BENCHMARK(BM_CopyRotated);
BENCHMARK(BM_ParticlesStill);
BENCHMARK(BM_CopyStill);
BENCHMARK(BM_ParticlesStreak);
BENCHMARK(BM_CopyStreak);
BENCHMARK(BM_ParticlesOriented);
BENCHMARK(BM_CopyOriented);

}  // namespace

// The pairs refer to benchmarks by name, so renaming a function above means changing its name here
// too.
int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv,
                             {{"BM_ParticlesRotated", "BM_CopyRotated"},
                              {"BM_ParticlesStill", "BM_CopyStill"},
                              {"BM_ParticlesStreak", "BM_CopyStreak"},
                              {"BM_ParticlesOriented", "BM_CopyOriented"}});
}
