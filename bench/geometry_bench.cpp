// Transform composition and point transformation against Eigen's affine
// transforms (the same arithmetic in doubles and in floats); prints how many
// times slower (>1) or faster (<1) ours is for each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry/transform3d.h"

#if __has_include(<Eigen/Geometry>)
#include <Eigen/Geometry>

using namespace geometry;
#define GEOMETRY_BENCH_EIGEN 1
#endif

namespace {

// Number of transforms and of points, and so the number of items each pass over the data counts.
// The composition benchmarks index (i + 1) % kCount, so the last transform, 1023, is paired with
// transform 0.
constexpr int kCount = 1024;

// The two transform lists run in step: floatTransforms[i] is transforms[i] narrowed to float, so
// the double and the float benchmarks work on the same transform.
struct Inputs {
    std::vector<Transform3d> transforms;
    std::vector<Transform34f> floatTransforms;
    std::vector<Vector3f> points;
};

// Builds the data once, on the first call, and hands the same read-only object to each benchmark.
// The seed is fixed, so both sides of a ratio, and repeated runs of the program, see the same
// numbers.
const Inputs& SharedInputs() {
    static const Inputs inputs = [] {
        Inputs in;
        std::mt19937 random(5);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int i = 0; i < kCount; ++i) {
            // Adding 2 puts z in 1 to 3, so the vector is at least 1 long and the reciprocal taken
            // next stays finite. The braces also fix the order of the random draws: x, then y,
            // then z.
            Vector3d axis = {value(random), value(random), value(random) + 2.0};
            axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
            Transform3d t;
            t.axes.SetAxisAngleVector(3.0 * value(random), axis);
            t.translation = {10 * value(random), 10 * value(random), 10 * value(random)};
            in.transforms.push_back(t);
            Transform34f f;
            f.FromDouble(t);
            in.floatTransforms.push_back(f);
            in.points.push_back({float(100 * value(random)), float(100 * value(random)),
                                 float(100 * value(random))});
        }
        return in;
    }();
    return inputs;
}

// ApplyTo changes its argument in place, so each step first copies transform i + 1 into out[i] and
// then applies transform i to it. The copy is part of the timed work; the inputs stay untouched
// for the next pass.
void BM_Transform3dApplyTo(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    std::vector<Transform3d> out(kCount);
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i) {
            out[i] = in.transforms[(i + 1) % kCount];
            in.transforms[i].ApplyTo(out[i]);
        }
        // Makes the compiler treat the buffer as read and memory as changed, so it can't drop the
        // stores or carry results over from one pass to the next.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Transform3dApplyTo);

void BM_Transform3dTransformPoint(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    const Transform3d& t = in.transforms[0];
    std::vector<Vector3f> points = in.points;
    for (auto _ : state) {
        for (Vector3f& p : points) t.TransformPoint(p);
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
        // The points were transformed in place, so they are reset here; otherwise the same
        // transform would pile up pass after pass. The copy is inside the timed loop, and the
        // Eigen point benchmarks make the same copy.
        points = in.points;
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Transform3dTransformPoint);

void BM_Transform34fTransformPoint(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    // The narrowed form of the transform that the double benchmark uses, so the two differ in
    // arithmetic and not in data.
    const Transform34f& t = in.floatTransforms[0];
    std::vector<Vector3f> points = in.points;
    for (auto _ : state) {
        for (Vector3f& p : points) t.TransformPoint(p);
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
        points = in.points;
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Transform34fTransformPoint);

#ifdef GEOMETRY_BENCH_EIGEN

// Puts axisX, axisY and axisZ into columns 0, 1 and 2 of the linear part, so a point's x scales
// axisX, its y axisY and its z axisZ before the translation is added.
Eigen::Affine3d ToEigen(const Transform3d& t) {
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    const Vector3d* axes[3] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ};
    for (int c = 0; c < 3; ++c) a.linear().col(c) << axes[c]->x, axes[c]->y, axes[c]->z;
    a.translation() << t.translation.x, t.translation.y, t.translation.z;
    return a;
}

void BM_EigenAffine3dProduct(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    std::vector<Eigen::Affine3d> transforms;
    // Conversion happens before the timed loop, so only the products are measured.
    for (const Transform3d& t : in.transforms) transforms.push_back(ToEigen(t));
    std::vector<Eigen::Affine3d> out(kCount);
    for (auto _ : state) {
        for (int i = 0; i < kCount; ++i) out[i] = transforms[i] * transforms[(i + 1) % kCount];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_EigenAffine3dProduct);

// Double transform, float points: widen, transform, narrow.
void BM_EigenAffine3dPoint(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    const Eigen::Affine3d t = ToEigen(in.transforms[0]);
    std::vector<Eigen::Vector3f> points;
    for (const Vector3f& p : in.points) points.emplace_back(p.x, p.y, p.z);
    // Kept apart because the loop overwrites points; each pass ends by copying these back.
    const std::vector<Eigen::Vector3f> original = points;
    for (auto _ : state) {
        for (Eigen::Vector3f& p : points) p = (t * p.cast<double>()).cast<float>();
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
        points = original;
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_EigenAffine3dPoint);

void BM_EigenAffine3fPoint(benchmark::State& state) {
    const Inputs& in = SharedInputs();
    // The matrix is built in doubles and narrowed once, outside the loop, so no widening or
    // narrowing is timed here.
    const Eigen::Affine3f t = ToEigen(in.transforms[0]).cast<float>();
    std::vector<Eigen::Vector3f> points;
    for (const Vector3f& p : in.points) points.emplace_back(p.x, p.y, p.z);
    const std::vector<Eigen::Vector3f> original = points;
    for (auto _ : state) {
        for (Eigen::Vector3f& p : points) p = t * p;
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
        points = original;
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_EigenAffine3fPoint);

#endif

// Remembers each run's CPU time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class still prints the normal table. Aggregates are left out because they share the
    // run's name and would overwrite its time; with repetitions, the last one is kept.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
    }
    // Prints nothing when either name has no stored time, for example when a command-line filter
    // left it out. Times of 30 and 20 give 1.50, meaning ours takes half as long again.
    void PrintRatio(const char* label, const std::string& ours, const std::string& theirs) const {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a != times_.end() && b != times_.end() && b->second > 0.0) {
            std::printf("%s time ratio: %.2f\n", label, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The strings have to match the function names given to BENCHMARK exactly, since the reporter
    // finds times by name; a renamed benchmark would silently lose its ratio line.
    reporter.PrintRatio("Transform3d::ApplyTo / Eigen Affine3d product", "BM_Transform3dApplyTo",
                        "BM_EigenAffine3dProduct");
    reporter.PrintRatio("Transform3d::TransformPoint / Eigen Affine3d on float points",
                        "BM_Transform3dTransformPoint", "BM_EigenAffine3dPoint");
    reporter.PrintRatio("Transform34f::TransformPoint / Eigen Affine3f",
                        "BM_Transform34fTransformPoint", "BM_EigenAffine3fPoint");
    benchmark::Shutdown();
    return 0;
}
