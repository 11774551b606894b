// Feeds arbitrary bytes as a clip's curve block: the header check against
// the bytes there are, then, for what passes, a cursor reading the stream
// at a sequence of times forwards and backwards (every track's position and
// rotation asked each time, and one track past the end), and the packer's
// analysis of the same stream. Every value read must be safe to use, the
// read position never passes the stream, and a second cursor taken through
// the same times gives the same poses.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "model/clip/curve_block.h"
#include "model/clip/curve_cursor.h"
#include "model/curve_packer/curve_packer.h"

using namespace model;

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

volatile float g_sink;

// Every track's values at the cursor's time, bit for bit.
std::vector<uint32_t> Pose(const CurveCursor& cursor) {
    std::vector<uint32_t> words;
    for (int32_t track = -1; track <= cursor.TrackCount(); ++track) {
        Vector3f p = {0, 0, 0};
        Quaternion q = {0, 0, 0, 0};
        const int axes = cursor.GetPosition(track, p);
        const bool rotation = cursor.GetRotation(track, q);
        Check(axes >= 0 && axes <= 7);
        Check((track >= 0 && track < cursor.TrackCount()) || (axes == 0 && !rotation));
        const float values[7] = {p.x, p.y, p.z, q.x, q.y, q.z, q.w};
        for (float v : values) {
            uint32_t bits;
            memcpy(&bits, &v, 4);
            words.push_back(bits);
            g_sink = v;
        }
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint32_t> words((size + 3) / 4 + 1, 0);
    if (size > 0) memcpy(words.data(), data, size);
    const auto* curves = reinterpret_cast<const CurveBlock*>(words.data());
    const BlockBounds bounds(words.data(), size);
    if (size < kCurveHeaderBytes || !CheckCurveBlock(*curves, bounds)) return 0;

    const int16_t references[4] = {3, 4, -1, 9};
    CurveCursor cursor;
    Check(cursor.Init(curves, references, 2));
    Check(cursor.TickCount() >= 1);
    const double times[] = {0.0, 0.1, 0.35, 0.5, 0.9, 1.0, 2.0, 0.2, -1.0, 0.6, NAN, 0.99, 0.4};
    std::vector<std::vector<uint32_t>> forward;
    for (const double t : times) {
        cursor.time = t;
        cursor.Update();
        Check(cursor.ReadPosition() <= CurveStreamBytes(*curves));
        forward.push_back(Pose(cursor));
    }
    CurveCursor again;
    Check(again.Init(curves, references, 2));
    for (size_t i = 0; i < forward.size(); ++i) {
        again.time = times[i];
        again.Update();
        Check(Pose(again) == forward[i]);
    }

    // The analysis reads the stream as the header says it lies behind it.
    if (curves->parameters.value == int32_t(kCurveHeaderBytes - 16) &&
        kCurveHeaderBytes + uint64_t{curves->byteLength} <= size) {
        CurvePacker packer;
        Check(packer.Analyse(curves));
        Check(packer.statistics.channels.size() == size_t(curves->trackCount));
    }
    return 0;
}
