// Skeletons with playable clips for the sampler and player tests: a model
// block from the model block writer whose clips share one packed curve
// block, bound the way the catalog binds a loaded shared block (a shared
// entry behind the sub-element, the curves behind each clip's handle).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../clip/sampled_animation.h"
#include "model/curve_packer/curve_packer.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/base/mspace.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"

using namespace model;

// One track's pose at a phase: position and rotation.
struct TrackPose {
    Vector3f position;
    Quaternion rotation;
};
using TrackFunction = std::function<TrackPose(double phase)>;

// The walking root: forward 2 units and a turn of 0.6 rad about z per cycle.
inline TrackPose WalkRoot(double t) {
    return {{float(2.0 * t), 0.0f, 0.0f}, AxisAngle(0, 0, 1, 0.6 * t)};
}
// A spine that rises slowly and nods.
inline TrackPose Spine(double t) {
    return {{0.0f, 1.0f, float(0.25 * t)}, AxisAngle(1, 0, 0, 0.8 * std::sin(3.0 * t))};
}

inline Transform3d ToTransform(const TrackPose& p) {
    Transform3d t;
    p.rotation.ToMatrix(t.axes);
    t.translation.SetFromFloat(p.position);
    return t;
}

// Tracks sampled at `samples` uniform phases and packed.
class PackedCurves {
public:
    PackedCurves(const std::vector<TrackFunction>& tracks, int32_t samples, double length) {
        SampledAnimation a(samples, int32_t(tracks.size()), length);
        for (int32_t k = 0; k < samples; ++k)
            for (size_t t = 0; t < tracks.size(); ++t) {
                const TrackPose p = tracks[t](double(a.times[size_t(k)]));
                a.Add(int32_t(t), p.position, p.rotation);
            }
        const AnimationSource source = a.Source();
        CurvePacker packer;
        CurveBlock* block = packer.Pack(source, 0);
        if (block == nullptr) return;
        bytes_.resize(kCurveHeaderBytes + block->byteLength);
        memcpy(bytes_.data(), block, bytes_.size());
        MemFree(block);
    }
    bool Valid() const { return !bytes_.empty(); }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// The model block and its bound shared block. Sub-element 0 holds the
// curves; any further sub-element stays unloaded.
class ClipRig {
public:
    ClipRig(const tools::ModelDesc& model, const PackedCurves& curves) {
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(model);
        model_.assign((bytes.size() + 7) / 8, 0);
        memcpy(model_.data(), bytes.data(), bytes.size());
        const uint32_t sharedSize = uint32_t(sizeof(SharedBlock) + curves.Bytes().size());
        shared_.assign((sharedSize + 7) / 8, 0);
        auto* block = reinterpret_cast<SharedBlock*>(shared_.data());
        block->size = sharedSize;
        memcpy(block + 1, curves.Bytes().data(), curves.Bytes().size());
        entry_.data = block;
        SkeletonData* skeleton = Skeleton();
        if (skeleton->subElements.count > 0) skeleton->subElements[0].owner.Set(&entry_);
        for (ClipRecord& clip : skeleton->clips)
            if (clip.source == 0) clip.bound.Set(reinterpret_cast<CurveBlock*>(block + 1));
    }
    ~ClipRig() {
        SkeletonData* skeleton = Skeleton();
        for (SubElementRef& ref : skeleton->subElements) ref.owner.Clear();
        for (ClipRecord& clip : skeleton->clips) clip.bound.Clear();
    }
    ClipRig(const ClipRig&) = delete;
    ClipRig& operator=(const ClipRig&) = delete;

    SkeletonData* Skeleton() {
        return const_cast<SkeletonData*>(reinterpret_cast<ModelData*>(model_.data())->Skeleton());
    }
    ModelData* Model() { return reinterpret_cast<ModelData*>(model_.data()); }

private:
    std::vector<uint64_t> model_;
    std::vector<uint64_t> shared_;
    SharedEntry entry_;
};

inline tools::Transform RestAt(float x, float y, float z) {
    return {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z};
}

inline Transform3d Identity3d() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

// Largest difference over the twelve values.
inline double Difference(const Transform3d& a, const Transform3d& b) {
    const double va[12] = {a.axes.axisX.x, a.axes.axisX.y,  a.axes.axisX.z,  a.axes.axisY.x,
                           a.axes.axisY.y, a.axes.axisY.z,  a.axes.axisZ.x,  a.axes.axisZ.y,
                           a.axes.axisZ.z, a.translation.x, a.translation.y, a.translation.z};
    const double vb[12] = {b.axes.axisX.x, b.axes.axisX.y,  b.axes.axisX.z,  b.axes.axisY.x,
                           b.axes.axisY.y, b.axes.axisY.z,  b.axes.axisZ.x,  b.axes.axisZ.y,
                           b.axes.axisZ.z, b.translation.x, b.translation.y, b.translation.z};
    double d = 0;
    for (int i = 0; i < 12; ++i) d = std::fmax(d, std::fabs(va[i] - vb[i]));
    return d;
}

// Numbers to and from the Python references.
inline std::vector<double> ReadNumbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

inline std::string Number(double v) {
    char text[40];
    snprintf(text, sizeof text, "%.9g", v);
    return text;
}
