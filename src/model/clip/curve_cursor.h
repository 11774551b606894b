// The reader of a clip's compressed curves: one cursor per clip player.
//
// Use: Init with the clip's checked curves (and its reference table), then
// for each frame set `time` (the clip phase, 0..1) and call Update; then ask
// GetPosition and GetRotation for each track. Update reads the stream
// forward only, and only the keys that became due since the last call; a
// time before the current key windows re-reads the stream from its start.
//
// Each track has four channels: position x, y, z and the rotation. Each
// keeps a window of its latest keys: in modes 0 (hold) and 1 (linear) only
// the previous and the current key count; mode 2 keeps four keys with two
// slopes but gives no value here, and mode 3 stores nothing (the packer
// writes neither).
//
// The stream is not trusted: a command for a track at or above the track
// count is skipped, a truncated command ends the stream, a reference past
// the clip's table reads as none, and reading stops at the byte length.
#pragma once

#include <cstdint>

#include "geometry/vector3.h"
#include "geometry/vector4f.h"
#include "model/clip/curve_block.h"
#include "model/model_namespace.h"

namespace model {

// Window slots: keys shift towards slot 0 as new ones arrive.
constexpr int kKeyWindow = 4;
constexpr int kPreviousKey = 2;
constexpr int kCurrentKey = 3;

struct AxisKeys {
    int32_t ticks[kKeyWindow];
    float values[kKeyWindow];
    float slopes[2];
    float scale;
    float offset;
};

struct RotationKeys {
    int32_t ticks[kKeyWindow];
    Quaternion keys[kKeyWindow];
    Quaternion slopes[2];
};

// One track's reader state (zero-filled on reset, reference -1).
struct TrackState {
    uint8_t modes;      // two bits per channel: x, y, z, rotation
    int16_t reference;  // first value of the reference pair, -1 none
    AxisKeys axes[kCurvePositionChannels];
    RotationKeys rotation;

    int Mode(int channel) const { return (modes >> (kCurveModeBits * channel)) & 3; }
    // The channel's current key tick.
    int32_t CurrentTick(int channel) const {
        return channel == kCurveRotationChannel ? rotation.ticks[kCurrentKey]
                                                : axes[channel].ticks[kCurrentKey];
    }
    int32_t PreviousTick(int channel) const {
        return channel == kCurveRotationChannel ? rotation.ticks[kPreviousKey]
                                                : axes[channel].ticks[kPreviousKey];
    }
};

class CurveCursor {
public:
    CurveCursor() = default;
    ~CurveCursor();
    CurveCursor(const CurveCursor&) = delete;
    CurveCursor& operator=(const CurveCursor&) = delete;

    // Takes checked curves (CheckCurveBlock) and the clip's reference table
    // of referencePairs pairs of 16-bit values (may be null with 0); sizes
    // the track states and resets. False (and no curves) when curves is null
    // or the states cannot be allocated.
    bool Init(const CurveBlock* curves, const int16_t* referenceTable = nullptr,
              uint32_t referencePairs = 0);
    // Window start 0, window end -1, every track zeroed with its scales and
    // offsets, reading from the start of the stream.
    void Reset();
    // Reads up to `time`: T = clamp(time, 0, 1) x N; T = N reads as N - 1.
    void Update();

    // The axes of the track's position whose channel gives a value (modes
    // 0 and 1) are written into out, the others left alone. Returns the
    // written axes as bits 0-2 (0 for a track that does not exist).
    int GetPosition(int track, Vector3f& out) const;
    // Writes the rotation when its channel gives one (mode 0 or 1).
    bool GetRotation(int track, Quaternion& out) const;

    int32_t TrackCount() const { return curves_ != nullptr ? curves_->trackCount : 0; }
    int32_t TickCount() const { return ticks_; }
    const CurveBlock* Curves() const { return curves_; }
    const TrackState* Track(int track) const {
        return track >= 0 && track < TrackCount() ? &states_[track] : nullptr;
    }
    // Bytes of the stream read so far.
    uint32_t ReadPosition() const { return read_; }

    double time = 0.0;          // the clip phase, 0..1
    float tickPosition = 0.0f;  // T of the last Update
    int32_t windowStart = 0;    // largest previous key tick over every channel
    int32_t windowEnd = -1;     // smallest current key tick

private:
    void ReadUntil(int32_t lastTick);
    void AddPosition(TrackState& track, int axis, int32_t tick, uint32_t q);
    void AddRotation(TrackState& track, int32_t tick, const Quaternion& key);
    void SetModes(TrackState& track, uint8_t modes, uint8_t reference);
    void FindWindow();
    float Blend(int32_t previous, int32_t current) const;

    const CurveBlock* curves_ = nullptr;
    const uint8_t* stream_ = nullptr;
    uint32_t streamBytes_ = 0;
    uint32_t read_ = 0;
    int32_t ticks_ = 1;
    const int16_t* references_ = nullptr;
    uint32_t referencePairs_ = 0;
    TrackState* states_ = nullptr;
    int32_t capacity_ = 0;
};

}  // namespace model
