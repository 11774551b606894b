// A clip's compressed curves (`CurveBlock`, runtime/content/model_data.h): a
// 20-byte header, per track six float32 parameters (scale and offset of the
// x, y and z positions) found through the header's offset at +16, and the
// command stream right after the parameters. The byte length at +12 counts
// the parameters and the stream. The packer writes the parameters behind the
// header (offset 4); headers kept in a shared block's record table point
// elsewhere in that block.
//
// Stream commands (little-endian):
//  - mode command, 4 bytes: 0xFF, track, modes byte (two bits per channel:
//    x, y, z, rotation), reference (0 none, r > 0 pair r - 1 of the clip's
//    reference table);
//  - key: one byte with the channel in bits 6-7 and the tick delta in bits
//    0-5 (62: a 16-bit delta follows), the track byte, then a 16-bit
//    position value or a rotation code (rotation_code.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/clip/rotation_code.h"
#include "model/model_namespace.h"
#include "runtime/content/model_data.h"
#include "runtime/files/block_bounds.h"

namespace model {

constexpr uint32_t kCurveHeaderBytes = sizeof(CurveBlock);
constexpr int32_t kCurveMaxTracks = 256;  // tracks are addressed by one byte
constexpr uint32_t kCurveParameterWords = 6;
constexpr uint32_t kCurveParameterBytes = kCurveParameterWords * sizeof(float);
constexpr uint8_t kCurveModeCommand = 0xFF;
constexpr uint32_t kCurveModeCommandBytes = 4;
constexpr int kCurveChannelShift = 6;
constexpr uint8_t kCurveDeltaMask = 0x3F;
constexpr uint8_t kCurveLongDelta = 62;
constexpr int kCurvePositionChannels = 3;
constexpr int kCurveRotationChannel = 3;
constexpr int kCurveChannels = 4;
// A stored position value q stands for (q - this) x scale + offset.
constexpr int32_t kCurveValueCentre = 32767;
// Key modes, two bits per channel.
constexpr int kCurveModeHold = 0;
constexpr int kCurveModeLinear = 1;
constexpr int kCurveModeWindow = 2;
constexpr int kCurveModeNone = 3;
constexpr int kCurveModeBits = 2;

// The header fits the bounds (the block, or the shared block holding it):
// 1 to 256 tracks, a finite tick length above 0, a finite clip length, and
// the parameters (aligned) and the stream inside the bounds.
bool CheckCurveBlock(const CurveBlock& curves, const BlockBounds& bounds);

// The parameters: kCurveParameterWords per track. Only for checked blocks.
inline const float* CurveParameters(const CurveBlock& curves) {
    return curves.parameters.Get<const float>();
}
// The command stream and its length.
inline const uint8_t* CurveStream(const CurveBlock& curves) {
    return reinterpret_cast<const uint8_t*>(CurveParameters(curves)) +
           kCurveParameterBytes * uint32_t(curves.trackCount);
}
inline uint32_t CurveStreamBytes(const CurveBlock& curves) {
    return curves.byteLength - kCurveParameterBytes * uint32_t(curves.trackCount);
}
// The clip's ticks N = trunc(clip length / tick length), at least 1 (a clip
// shorter than a tick reads as one tick) and at most kCurveMaxTicks.
int32_t CurveTickCount(const CurveBlock& curves);
constexpr int32_t kCurveMaxTicks = 1 << 30;

// One command of a stream, as ReadCurveCommand splits it.
struct CurveCommand {
    bool isMode;
    uint8_t track;
    uint8_t channel;       // keys: 0-2 position x, y, z; 3 rotation
    uint32_t delta;        // keys: ticks after the channel's previous key
    const uint8_t* value;  // keys: the value bytes; mode commands: the modes byte
    uint32_t bytes;        // the whole command
    bool longDelta;
};

// Splits the command at at; false when it is cut short by end (the stream
// ends there). The value of a key is 2 bytes for a position and 2 or 4 for
// a rotation (by its first two bytes).
inline bool ReadCurveCommand(const uint8_t* at, const uint8_t* end, CurveCommand& c) {
    if (at >= end) return false;
    const uint8_t first = at[0];
    if (first == kCurveModeCommand) {
        if (end - at < ptrdiff_t{kCurveModeCommandBytes}) return false;
        c = {true, at[1], 0, 0, at + 2, kCurveModeCommandBytes, false};
        return true;
    }
    c.isMode = false;
    c.channel = uint8_t(first >> kCurveChannelShift);
    c.delta = first & kCurveDeltaMask;
    c.longDelta = c.delta == kCurveLongDelta;
    const uint8_t* p = at + 1;
    if (c.longDelta) {
        if (end - p < 2) return false;
        c.delta = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        p += 2;
    }
    // The track byte and the first two bytes of the value.
    if (end - p < 3) return false;
    c.track = p[0];
    c.value = p + 1;
    const ptrdiff_t valueBytes =
        c.channel == kCurveRotationChannel ? RotationCodeBytes(c.value[0], c.value[1]) : 2;
    if (end - c.value < valueBytes) return false;
    c.bytes = uint32_t(c.value + valueBytes - at);
    return true;
}

}  // namespace model
