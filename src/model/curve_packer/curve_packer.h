// The curve packer: turns a sampled animation (per track one rigid
// transform per sample) into a `CurveBlock` (model/clip/curve_block.h). It
// removes the keys that linear interpolation rebuilds within kPackTolerance,
// turns flat stretches into held keys, quantises positions to 16 bits per
// axis and rotations to 2 or 4 bytes, and writes every key into one stream
// in the order a forward reader needs them.
//
// Data side only: tools and tests pack clips, the game reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/transform34f.h"
#include "geometry/vector4f.h"
#include "model/clip/curve_cursor.h"
#include "model/curve_packer/byte_buffer.h"
#include "model/model_namespace.h"

namespace model {

constexpr float kPackTolerance = 0.001f;
// Key ticks are sample indices and deltas are 16-bit: a pack takes at most
// this many samples.
constexpr int32_t kPackMaxSamples = 65536;

// The sampled animation a pack reads (prepared by the caller, who owns all
// of it).
struct AnimationDescription {
    double length = 0;  // in animation time units
};

struct SampledTrack {
    int32_t sampleCount = 0;
    const Transform34f* samples = nullptr;
    bool hasLabels = false;
    const int32_t* labels = nullptr;  // one segment label per sample when hasLabels
};

struct SampleSet {
    int32_t sampleCount = 0;
    const float* times = nullptr;  // ascending, 0 at the first sample and 1 at the last
    int32_t trackCount = 0;
    const SampledTrack* tracks = nullptr;
};

struct AnimationEntry {
    const AnimationDescription* description = nullptr;
    uint32_t word = 0;  // 0 for a primary entry
    int32_t sampleSet = 0;
};

struct AnimationSource {
    std::vector<AnimationEntry> entries;
    std::vector<SampleSet> sampleSets;
};

// Key modes during reduction: undecided until written, then linear; none
// before the first and after the last key.
constexpr int32_t kKeyUndecided = 3;
constexpr int32_t kKeyNone = -1;

struct AxisKey {
    float value;
    int32_t tick;
    int32_t modeIn;
    int32_t modeOut;
    int32_t labelBefore;
    int32_t label;
    uint8_t differs;
};

struct RotationKey {
    Quaternion value;
    int32_t tick;
    int32_t modeIn;
    int32_t modeOut;
    int32_t labelBefore;
    int32_t label;
    uint8_t differs;
};

struct PackedTrack {
    std::vector<AxisKey> axes[kCurvePositionChannels];
    std::vector<RotationKey> rotation;
};

// What a packed stream holds (CurvePacker::Analyse).
struct CurveStatistics {
    uint32_t positionKeys = 0;
    uint32_t rotationKeys = 0;
    uint32_t shortRotations = 0;  // keys with the 2-byte code
    uint32_t modeCommands = 0;
    uint32_t parameterBytes = 0;
    uint32_t modeCommandBytes = 0;
    uint32_t keyHeaderBytes = 0;
    uint32_t longDeltaBytes = 0;  // the 2 extra bytes of each long delta
    uint32_t positionBytes = 0;
    uint32_t rotationBytes = 0;
    int32_t lastTick = 0;           // the largest key tick
    std::vector<uint8_t> channels;  // per track: bit c set when channel c has keys
};

class CurvePacker {
public:
    // The entry's sampled animation reduced to keys; its tracks are added
    // after any built before. Index -1 picks the last primary entry. False
    // for an entry or sample set that does not exist or cannot be packed
    // (no samples, more than kPackMaxSamples, a track of another sample
    // count, times that are not ascending, a length that is not above 0).
    bool Build(const AnimationSource& source, int32_t index);
    // The command stream of the built keys, appended to out.
    bool Encode(ByteBuffer& out);
    // Build (from empty) and Encode into one block: header, parameters,
    // stream. Null when the build fails. The caller frees it (MemFree).
    CurveBlock* Pack(const AnimationSource& source, int32_t index);
    // Walks a packed stream (checked against its own bytes) into
    // statistics; false when the header fails the check.
    bool Analyse(const CurveBlock* curves);

    int32_t trackCount = 0;
    std::vector<PackedTrack> tracks;
    std::vector<TrackState> writer;  // the reader state the stream leads to
    int32_t lastTick = 0;
    float minimumInterval = 1.0f;
    double length = 0;
    CurveStatistics statistics;
};

}  // namespace model
