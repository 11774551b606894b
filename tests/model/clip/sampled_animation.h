// Sampled animations for the packer tests: uniform sample times, per track
// a transform per sample built from a position and a quaternion, optional
// segment labels, and the AnimationSource that points at all of it.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/transform34f.h"
#include "model/clip/rotation_code.h"
#include "model/curve_packer/curve_packer.h"

using namespace model;

struct SampledAnimation {
    int32_t samples = 0;
    double length = 1.0;
    std::vector<float> times;
    // Per track and sample: the position and the rotation the packer sees
    // (the quaternion of the stored axes).
    std::vector<std::vector<Vector3f>> positions;
    std::vector<std::vector<Quaternion>> rotations;
    std::vector<std::vector<Transform34f>> transforms;
    std::vector<std::vector<int32_t>> labels;  // empty: no labels

    SampledAnimation(int32_t sampleCount, int32_t trackCount, double clipLength = 1.0)
        : samples(sampleCount),
          length(clipLength),
          positions(size_t(trackCount)),
          rotations(size_t(trackCount)),
          transforms(size_t(trackCount)),
          labels(size_t(trackCount)) {
        for (int32_t k = 0; k < samples; ++k)
            times.push_back(samples > 1 ? float(k) / float(samples - 1) : 0.0f);
    }

    int32_t Tracks() const { return int32_t(positions.size()); }

    // Appends one sample to a track.
    void Add(int32_t track, const Vector3f& position, const Quaternion& rotation) {
        Basis3d axes;
        rotation.ToMatrix(axes);
        Transform34f t;
        axes.axisX.ToFloat(t.axes.axisX);
        axes.axisY.ToFloat(t.axes.axisY);
        axes.axisZ.ToFloat(t.axes.axisZ);
        t.translation = position;
        Quaternion seen;
        seen.SetFromMatrix(t);
        positions[size_t(track)].push_back(position);
        rotations[size_t(track)].push_back(seen);
        transforms[size_t(track)].push_back(t);
    }

    // The source of one primary entry over everything above. It points into
    // this object (which must outlive it).
    AnimationSource Source() {
        tracks_.clear();
        for (int32_t t = 0; t < Tracks(); ++t) {
            SampledTrack track;
            track.sampleCount = int32_t(transforms[size_t(t)].size());
            track.samples = transforms[size_t(t)].data();
            track.hasLabels = !labels[size_t(t)].empty();
            track.labels = labels[size_t(t)].data();
            tracks_.push_back(track);
        }
        description_.length = length;
        AnimationSource source;
        source.sampleSets.push_back({samples, times.data(), Tracks(), tracks_.data()});
        source.entries.push_back({&description_, 0, 0});
        return source;
    }

private:
    std::vector<SampledTrack> tracks_;
    AnimationDescription description_;
};

inline Quaternion AxisAngle(double x, double y, double z, double angle) {
    const double n = std::sqrt(x * x + y * y + z * z);
    const double s = std::sin(angle / 2) / n;
    return {float(x * s), float(y * s), float(z * s), float(std::cos(angle / 2))};
}

// A random animation with every kind of channel the packer meets: smooth
// curves, flat channels, straight stretches whose kept keys lie 61 and 62
// ticks apart, label changes with jumps, smooth rotations and canonical
// rotations held for stretches.
inline SampledAnimation RandomAnimation(std::mt19937& random, int32_t samples, int32_t tracks) {
    SampledAnimation a(samples, tracks, 0.5 + 3.0 * std::uniform_real_distribution<>(0, 1)(random));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int32_t t = 0; t < tracks; ++t) {
        int positionKind[3], rotationKind = kind(random);
        double amplitude[3], frequency[3], phase[3], slope[3][3];
        for (int c = 0; c < 3; ++c) {
            positionKind[c] = kind(random);
            amplitude[c] = 2.0 * unit(random);
            frequency[c] = 1.0 + 3.0 * std::fabs(unit(random));
            phase[c] = 3.0 * unit(random);
            for (double& s : slope[c]) s = 0.05 * unit(random);
        }
        const bool labelled = kind(random) < 2;
        std::vector<int32_t> labels;
        int32_t label = 0;
        const Vector3f axis = {float(unit(random)), float(unit(random)), float(unit(random) + 2)};
        const int canonical[2] = {int(random() % kCanonicalRotationCount),
                                  int(random() % kCanonicalRotationCount)};
        for (int32_t k = 0; k < samples; ++k) {
            if (labelled && k > 0 && random() % 23 == 0) label = int32_t(random() % 4);
            labels.push_back(label);
            const double s = a.times[size_t(k)];
            double p[3];
            for (int c = 0; c < 3; ++c) {
                switch (positionKind[c]) {
                    case 0:
                        p[c] = amplitude[c] * std::sin(frequency[c] * 6.28 * s + phase[c]);
                        break;
                    case 1:
                        p[c] = amplitude[c];
                        break;
                    case 2: {
                        // Straight between ticks 0, 61 and 123: keys 61 and
                        // 62 ticks apart.
                        const int piece = k < 61 ? 0 : k < 123 ? 1 : 2;
                        const int start = piece == 0 ? 0 : piece == 1 ? 61 : 123;
                        double base = amplitude[c];
                        if (piece > 0) base += slope[c][0] * 61;
                        if (piece > 1) base += slope[c][1] * 62;
                        p[c] = base + slope[c][piece] * (k - start);
                        break;
                    }
                    default:
                        // Jumps where the label changes.
                        p[c] = amplitude[c] + 0.5 * label + 0.01 * std::sin(9.0 * s);
                        break;
                }
            }
            Quaternion q;
            switch (rotationKind) {
                case 0:
                case 3:
                    q = AxisAngle(axis.x, axis.y, axis.z, 4.0 * s + phase[0] + 0.3 * label);
                    break;
                case 1:
                    q = kCanonicalRotations[canonical[0]];
                    break;
                default:
                    q = kCanonicalRotations[canonical[k * 3 < samples ? 0 : 1]];
                    break;
            }
            a.Add(t, {float(p[0]), float(p[1]), float(p[2])}, q);
        }
        if (labelled) a.labels[size_t(t)] = labels;
    }
    return a;
}
