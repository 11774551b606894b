// Curve blocks for the clip tests: a block assembled from its header values,
// parameters and stream bytes (held in aligned words), a cursor's pose as
// text lines in the form the Python reader prints, and the comparison of
// the two.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/clip/curve_block.h"
#include "model/clip/curve_cursor.h"
#include "support/python_reference.h"

using namespace model;

// A curve block in aligned memory, parameters behind the header.
class CurveBytes {
public:
    CurveBytes(int32_t tracks, float tickLength, float clipLength,
               const std::vector<float>& parameters, const std::vector<uint8_t>& stream) {
        const uint32_t byteLength = uint32_t(parameters.size() * 4 + stream.size());
        words_.assign((kCurveHeaderBytes + byteLength + 3) / 4, 0);
        CurveBlock* header = Block();
        header->trackCount = tracks;
        header->tickLength = tickLength;
        header->clipLength = clipLength;
        header->byteLength = byteLength;
        header->parameters.Set(header + 1);
        memcpy(header + 1, parameters.data(), parameters.size() * 4);
        memcpy(reinterpret_cast<uint8_t*>(header + 1) + parameters.size() * 4, stream.data(),
               stream.size());
    }
    // Packer output: a whole block of header, parameters and stream.
    explicit CurveBytes(const CurveBlock* packed) {
        const uint32_t size = kCurveHeaderBytes + packed->byteLength;
        words_.assign((size + 3) / 4, 0);
        memcpy(words_.data(), packed, size);
    }

    CurveBlock* Block() { return reinterpret_cast<CurveBlock*>(words_.data()); }
    uint32_t Size() const { return kCurveHeaderBytes + Block()->byteLength; }
    const CurveBlock* Block() const { return reinterpret_cast<const CurveBlock*>(words_.data()); }
    BlockBounds Bounds() const { return BlockBounds(words_.data(), Size()); }
    std::string Hex() const {
        return HexBytes(reinterpret_cast<const char*>(words_.data()), Size());
    }

private:
    std::vector<uint32_t> words_;
};

// One pose: per track three position values and a quaternion, NaN where the
// channel gives none.
using Pose = std::vector<std::vector<double>>;

inline Pose CursorPose(const CurveCursor& cursor) {
    Pose pose;
    for (int32_t track = 0; track < cursor.TrackCount(); ++track) {
        Vector3f p = {NAN, NAN, NAN};
        Quaternion q = {NAN, NAN, NAN, NAN};
        cursor.GetPosition(track, p);
        cursor.GetRotation(track, q);
        pose.push_back({p.x, p.y, p.z, q.x, q.y, q.z, q.w});
    }
    return pose;
}

// The Python reader's poses at these phases.
inline std::vector<Pose> ReaderPoses(const CurveBytes& curves, const std::string& referencesHex,
                                     const std::vector<double>& phases) {
    std::vector<std::string> arguments = {"tests/model/clip/curve_reader.py", curves.Hex(),
                                          referencesHex};
    for (double phase : phases) {
        std::ostringstream text;
        text.precision(17);
        text << phase;
        arguments.push_back(text.str());
    }
    bool ok = false;
    const std::string out = RunPython(
        "import runpy, sys\nsys.argv = sys.argv[1:]\n"
        "runpy.run_path(sys.argv[0], run_name='__main__')\n",
        arguments, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<Pose> poses;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Pose pose(1);
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word == "|") {
                pose.emplace_back();
            } else {
                pose.back().push_back(word == "-" ? NAN : std::stod(word));
            }
        }
        poses.push_back(pose);
    }
    return poses;
}

// The angle of the rotation between two unit quaternions (either sign),
// well conditioned near 0: 4 atan2(|a - b|, |a + b|) with b sign-aligned.
inline double RotationAngle(const double* a, const double* b) {
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += a[i] * b[i];
    const double sign = dot < 0 ? -1 : 1;
    double minus = 0, plus = 0;
    for (int i = 0; i < 4; ++i) {
        minus += (a[i] - sign * b[i]) * (a[i] - sign * b[i]);
        plus += (a[i] + sign * b[i]) * (a[i] + sign * b[i]);
    }
    return 4 * std::atan2(std::sqrt(minus), std::sqrt(plus));
}

// Positions within tolerance; rotations within an angle (radians).
inline void ExpectPose(const Pose& ours, const Pose& reference, double tolerance, double angle,
                       const std::string& where) {
    ASSERT_EQ(ours.size(), reference.size()) << where;
    for (size_t track = 0; track < ours.size(); ++track) {
        const std::vector<double>& a = ours[track];
        const std::vector<double>& b = reference[track];
        ASSERT_EQ(b.size(), 7u) << where;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::isnan(a[i]), std::isnan(b[i])) << where << " track " << track;
            if (!std::isnan(b[i])) {
                EXPECT_NEAR(a[i], b[i], tolerance) << where << " track " << track;
            }
        }
        EXPECT_EQ(std::isnan(a[3]), std::isnan(b[3])) << where << " track " << track;
        if (std::isnan(b[3])) continue;
        EXPECT_LE(RotationAngle(&a[3], &b[3]), angle) << where << " track " << track;
    }
}
