// Beams eight at a time: the camera-facing quads of eight beams built side
// by side in vector lanes, in the widest vectors the processor offers. Each
// lane runs the same IEEE operations in the same order as a beam built
// alone, so a beam's corners depend neither on its neighbours nor on the
// vector width; lanes without a quad compute garbage that is dropped.
//
// The 256- and 512-bit forms live in their own files, compiled for those
// instruction sets and called only when the processor has them; they
// include nothing but this header, the vector intrinsics and the shared
// body, so no inline code built for them can stand in for the baseline's.
#pragma once

#include <cstdint>

namespace effects {

constexpr int kBeamLanes = 8;

// Eight beams: start and end points, coordinate by coordinate, and half
// widths, one lane each.
struct alignas(64) BeamGroup {
    double start[3][kBeamLanes];
    double end[3][kBeamLanes];
    double w[kBeamLanes];
};

// Their corners c0..c3, coordinate by coordinate.
struct alignas(64) BeamGroupCorners {
    double corner[4][3][kBeamLanes];
    uint32_t drawn;  // bit i: lane i has a quad
};

enum class BeamLaneWidth { k128, k256, k512 };

// Whether this processor runs the form of that width (128 always does).
bool BeamLaneWidthAvailable(BeamLaneWidth width);

// The quads of groups[0, groups) as seen from the eye, in the widest form
// available, or in the form given (which must be available).
void BuildBeamGroups(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                     int32_t groups);
void BuildBeamGroups(BeamLaneWidth width, const double (&eye)[3], const BeamGroup* in,
                     BeamGroupCorners* out, int32_t groups);

// The forms themselves.
void BuildBeamGroups128(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups);
void BuildBeamGroups256(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups);
void BuildBeamGroups512(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups);

}  // namespace effects
