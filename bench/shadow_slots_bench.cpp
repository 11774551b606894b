// Shadow slot allocation: four lights of three cascades each (their light
// cameras, crops and texture matrices), time per slot. Peer: the same chain
// in glm (the slice corners, the light's look-at view, the projection, the
// corner projections and box, the crop and the biased texture matrix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "effects/lights/shadow_slots.h"
#include "peer_ratio.h"

using namespace effects;

namespace {

// Times the engine's shadow slot assignment against a hand-written glm chain that fills the same
// number of slots. Both benchmarks take their input from Eye and Lights and count the slots they
// fill, so their us_per_slot counters can be divided by each other. main passes the two names to
// the ratio reporter, which prints the ratio after the runs.
constexpr int kLights = 4;
constexpr int kCascades = 3;

// The pose is a turn of 0.4 radians about the Y axis, so the axes stay orthonormal. The glm loop
// repeats 1.2 and 0.9 as literals, and they have to change together.
render::Camera Eye() {
    Transform3d pose;
    const double c = std::cos(0.4), s = std::sin(0.4);
    pose.axes.axisX = {c, 0.0, -s};
    pose.axes.axisY = {0.0, 1.0, 0.0};
    pose.axes.axisZ = {s, 0.0, c};
    pose.translation = {3.0, 2.0, -4.0};
    render::Camera eye;
    eye.pose.Set(pose);
    eye.unitWidth = 1.2f;
    eye.unitHeight = 0.9f;
    return eye;
}

std::vector<SceneLight> Lights() {
    std::vector<SceneLight> lights(kLights);
    for (int i = 0; i < kLights; ++i) {
        SceneLight& l = lights[size_t(i)];
        l.flags = kLightCastsShadow;
        l.fogEnd = 80.0f;  // three cascades at the high level
        l.position = {float(40 * i - 60), 200.0f + 10.0f * float(i), float(30 - 20 * i)};
    }
    return lights;
}

void BM_AssignShadowSlots(benchmark::State& state) {
    const render::Camera eye = Eye();
    std::vector<SceneLight> lights = Lights();
    // Holds pointers into lights, so lights must not grow or be reordered while this is in use.
    std::vector<SceneLight*> sorted;
    for (SceneLight& l : lights) sorted.push_back(&l);
    ShadowSlotSet set;
    int64_t slots = 0;
    for (auto _ : state) {
        // Two lights fill the six slots; the other two go through the
        // budget check.
        AssignShadowSlots(set, eye, 1, sorted.data(), kLights, 2);
        // Counts the slots that really got a light, so the reported time is divided by work done
        // and not by an assumed six.
        for (const VisibleLight& slot : set.slots) slots += slot.light != nullptr ? 1 : 0;
        benchmark::DoNotOptimize(set.slots[5].textureMatrix);
    }
    // The rate is slots * 1e-6 per second, and kInvert turns it into microseconds per slot:
    // 6,000,000 slots in 3 s give 6 / 3 = 2, inverted 0.5.
    state.counters["us_per_slot"] = benchmark::Counter(
        double(slots) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AssignShadowSlots);

// The same work in glm: one light's cascade chain per slot, six slots.
void BM_GlmSlotChain(benchmark::State& state) {
    const render::Camera eye = Eye();
    const std::vector<SceneLight> lights = Lights();
    const Transform3d& pose = eye.pose.base;
    const glm::dvec3 eyePos(pose.translation.x, pose.translation.y, pose.translation.z);
    const glm::dmat3 axes(glm::dvec3(pose.axes.axisX.x, pose.axes.axisX.y, pose.axes.axisX.z),
                          glm::dvec3(pose.axes.axisY.x, pose.axes.axisY.y, pose.axes.axisY.z),
                          glm::dvec3(pose.axes.axisZ.x, pose.axes.axisZ.y, pose.axes.axisZ.z));
    // Near and far distance of each cascade. The first near distance is 0, so its four near
    // corners all fall on the eye.
    const float ranges[kCascades][2] = {{0, 15}, {15, 35}, {35, 100}};
    // glm takes the values column by column: x and y go from -1..1 to 0..1 with y flipped (y = 1
    // becomes 0), and depth is left alone.
    const glm::mat4 bias(0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1);
    // w becomes -z and depth (-z - 1) / -z, so a point 1 in front of the light gets depth 0 and
    // one 10 in front gets 0.9. x and y are unscaled, as the crop does the framing.
    const glm::mat4 projection(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -1, 0);
    glm::mat4 out[6];
    int64_t slots = 0;
    for (auto _ : state) {
        int used = 0;
        // A light is taken only if all its cascades fit: used is 0, then 3, and at 6 the third
        // light is refused.
        for (int i = 0; i < kLights && used + kCascades <= 6; ++i) {
            const SceneLight& l = lights[size_t(i)];
            const glm::vec3 lp(l.position.x, l.position.y, l.position.z);
            for (int c = 0; c < kCascades; ++c, ++used) {
                glm::vec3 corners[8];
                glm::dvec3 centre(0.0);
                const float sx[4] = {-0.5f, 0.5f, 0.5f, -0.5f};
                const float sy[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
                for (int k = 0; k < 4; ++k) {
                    const glm::dvec3 d = axes * glm::dvec3(sx[k] * 1.2, sy[k] * 0.9, -1.0);
                    corners[k] = glm::vec3(eyePos + d * double(ranges[c][1]));
                    corners[k + 4] = glm::vec3(eyePos + d * double(ranges[c][0]));
                    // A quarter of each far corner adds up to the middle of the far face, which
                    // the light is aimed at.
                    centre += d * double(ranges[c][1]) * 0.25;
                }
                const glm::vec3 target = glm::vec3(eyePos + centre);
                const glm::vec3 dir = glm::normalize(target - lp);
                // Takes whichever of X and Z the direction leans on less, so the cross product
                // below cannot be zero.
                const glm::vec3 up =
                    std::fabs(dir.x) < std::fabs(dir.z) ? glm::vec3(1, 0, 0) : glm::vec3(0, 0, 1);
                const glm::mat4 view = glm::lookAt(lp, target, glm::cross(up, dir));
                const glm::mat4 pv = projection * view;
                glm::vec2 lo(1e30f), hi(-1e30f);
                for (const glm::vec3& p : corners) {
                    const glm::vec4 q = pv * glm::vec4(p, 1.0f);
                    const glm::vec2 s(q.x / q.w, q.y / q.w);
                    lo = glm::min(lo, s);
                    hi = glm::max(hi, s);
                }
                glm::vec2 size = hi - lo;
                // Keeps the box no narrower than a quarter of its other side: 0.1 by 2 becomes 0.5
                // by 2.
                size.x = std::max(size.x, size.y / 4);
                size.y = std::max(size.y, size.x / 4);
                const glm::vec2 mid = (lo + hi) * 0.5f;
                glm::mat4 crop(1.0f);
                // 1.984 and not 2 leaves a thin border: the edges of the box land at -0.992 and
                // 0.992.
                crop[0][0] = 1.984f / size.x;
                crop[1][1] = 1.984f / size.y;
                // Moves the middle of the box to 0. The offset is multiplied by w, so it still
                // holds after the perspective divide.
                crop[3][0] = -mid.x * 1.984f / size.x;
                crop[3][1] = -mid.y * 1.984f / size.y;
                out[used] = glm::transpose(bias * (crop * projection) * view);
                ++slots;
            }
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["us_per_slot"] = benchmark::Counter(
        double(slots) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GlmSlotChain);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter(std::vector<PeerPair>{{"BM_AssignShadowSlots", "BM_GlmSlotChain"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
