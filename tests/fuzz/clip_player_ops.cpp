// Drives a clip sequence player with a random run of calls on small
// sequences built from the bytes: SetSequence, Start, Play, Queue,
// FadeOut, Stop, Advance (with huge and non-finite steps), SetTime and
// TransitionToPose, the skeleton evaluated after each. Every call must
// end (a hang shows as a timeout), and the clock, the blend, the weights
// and every joint transform must stay finite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "../model/animation/clip_fixture.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/animation/clip_sequence_player.h"

using namespace model;

namespace {

// The default argument is evaluated where Check is called, so the message names the failing check
// rather than this function. The trap then ends the process, which is how the fuzzer notices the
// input.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

TrackPose Walk(double t) {
    return {{float(2.0 * t), 0.0f, 0.0f}, AxisAngle(0, 0, 1, 0.6 * t)};
}
TrackPose Bend(double t) {
    return {{0.0f, 1.0f, float(0.25 * t)}, AxisAngle(1, 0, 0, 0.8 * std::sin(3.0 * t))};
}

// Clips: 0 walk (loops), 1 once, 2 mapped onto joint 1, 3 not loaded.
tools::ModelDesc Walker() {
    tools::ModelDesc m;
    // The second value is the parent's index, so the three joints form one chain.
    m.joints = {{"hips", -1, RestAt(0, 0, 0), 0},
                {"spine", 0, RestAt(0, 1, 0), 0},
                {"tail", 1, RestAt(0, 2, 0), kJointDetached}};
    m.subElements = {"shared\\walk", "shared\\away"};
    m.clips = {{"walk", 0, 0, 0, 1.0f, true, 0, {}},
               {"once", 0, 0, 0, 0.5f, false, 0, {}},
               {"mapped", 0, 0, 0, 1.0f, true, 0, {-1, 1, -1}},
               {"away", 1, 0, 0, 1.0f, true, 0, {}}};
    return m;
}

struct Rig {
    // Members are built in declaration order, whatever the order here, so curves must stay
    // declared before rig, whose constructor takes it. The matrix points into this object's own
    // arrays, so a copied Rig would still refer to the original.
    Rig() : curves({Walk, Bend}, 33, 1.0), rig(Walker(), curves) {
        Check(curves.Valid());
        // The points span a right triangle with corners (0,0), (1,0) and (0,1). The default inputs
        // (0.25, 0.5) lie inside it, as they add up to 0.75.
        points[0] = {0, 0.0f, 0.0f};
        points[1] = {1, 1.0f, 0.0f};
        points[2] = {2, 0.0f, 1.0f};
        matrix.pointCount = 3;
        matrix.points = points;
        matrix.triangleIndexCount = 3;
        matrix.triangles = triangles;
        matrix.maxX = matrix.maxY = 1.0f;
    }
    PackedCurves curves;
    ClipRig rig;
    BlendPoint points[3];
    const int32_t triangles[3] = {0, 1, 2};
    BlendMatrix matrix;
    float inputs[2] = {0.25f, 0.5f};
    float weights[3] = {0.5f, 1.0f, 0.0f};
    JointMask mask;
};

Rig& TheRig() {
    // Built on first use and never deleted, so the pointers that slots take to its inputs, matrix
    // and mask stay valid across inputs.
    static Rig* rig = new Rig();
    return *rig;
}

// Reads the input a byte at a time; zeros once it runs out.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    // Times on a grid of eighths, so slots meet and overlap exactly.
    float Time() { return float(Byte() % 40) / 8.0f; }
    // A step or a fade: mostly small, sometimes huge or not finite.
    double Step() {
        const uint8_t b = Byte();
        switch (b) {
            case 250:
                return NAN;
            case 251:
                return INFINITY;
            case 252:
                return -INFINITY;
            case 253:
                // A double holds the quarter exactly, but a cast to float drops it, as floats near
                // 1e9 are 64 apart.
                return 1e9 + 0.25;
            case 254:
                return -1e9;
            case 255:
                return 1e30;
            default:
                // Bytes 0 to 249 give -1.5625 to 2.328125, and 100 gives exactly zero. An
                // exhausted input reads as byte 0, so it steps back by 1.5625.
                return (double(b) - 100.0) / 64.0;
        }
    }
    int Direction() { return int(Byte() % 3) - 1; }
};

void BuildSequence(Reader& in, ClipSequence& s) {
    Rig& rig = TheRig();
    const int slots = in.Byte() % 5;
    float at = in.Time();
    for (int i = 0; i < slots; ++i) {
        ClipSlot slot;
        const uint8_t flags = in.Byte();
        // An overlapping slot may begin before the previous one did, or before zero: with at = 0
        // and a time of 2 it starts at -2.
        slot.start = (flags & 0x80) != 0 ? at - in.Time() : at;  // overlap
        slot.end = slot.start + ((flags & 0x40) != 0 ? 0.0f : in.Time());
        // Gives -1 to 3, so a slot may name no clip at all or the one that is not loaded.
        slot.clip = int32_t(in.Byte() % 5) - 1;
        // Both phases run from -1 to 1 in quarters and are drawn independently, so the start may
        // equal or exceed the end.
        slot.phaseStart = float(in.Byte() % 9) / 4.0f - 1.0f;
        slot.phaseEnd = float(in.Byte() % 9) / 4.0f - 1.0f;
        slot.reverse = flags & 1;
        slot.loop = (flags >> 1) & 1;
        slot.sync = (flags >> 2) & 1;
        // Flag bits are shared between options, so some come only together. Flags 0x1c set sync,
        // pose, the blend matrix and the mask at once, while a slot with hasAdjust never gets the
        // matrix.
        slot.pose = (flags >> 3) & (flags >> 4) & 1;
        slot.hasAdjust = (flags >> 5) & 1;
        slot.adjust.translation.x = float(slot.hasAdjust);
        if ((flags & 0x30) == 0x10) {
            slot.blendInputs = rig.inputs;
            slot.blendMatrix = &rig.matrix;
        }
        if ((flags & 0x0c) == 0x0c) slot.mask = &rig.mask;
        slot.turn = float(flags % 7);
        s.AddSlot(slot);
        at = slot.end;
    }
    const int keys = in.Byte() % 5;
    float t = in.Time() - 1.0f;
    for (int i = 0; i < keys; ++i) {
        // Key times never decrease, but a zero step repeats one, and the first can lie as early as
        // -1.
        t += in.Time() / 2.0f;
        s.AddKey(t, float(in.Byte() % 5) / 4.0f);
    }
    const int events = in.Byte() % 4;
    for (int i = 0; i < events; ++i) {
        SequenceEvent e;
        e.flags = in.Byte() & 0x3f;
        e.time = in.Time();
        // Names alternate from "step", so a sequence with fewer than two events has no "hit" to
        // find.
        e.name = String::FromCString(i % 2 != 0 ? "hit" : "step");
        s.AddEvent(e);
    }
    // This is the end of the last slot added, not the latest end. A slot from 0 to 4 followed by
    // one from 1 to 2 gives a length of 2.
    s.length = at;
    if (in.Byte() % 4 == 0) s.ExtendLastSlot(in.Byte() % 2 != 0);
}

void CheckFinite(const Transform3d& t) {
    const double v[12] = {t.axes.axisX.x, t.axes.axisX.y,  t.axes.axisX.z,  t.axes.axisY.x,
                          t.axes.axisY.y, t.axes.axisY.z,  t.axes.axisZ.x,  t.axes.axisZ.y,
                          t.axes.axisZ.z, t.translation.x, t.translation.y, t.translation.z};
    for (double x : v) Check(std::isfinite(x));
}

void CheckPlayer(ClipSequencePlayer& player, SkeletonEvaluator& skeleton) {
    Check(std::isfinite(player.Clock()));
    if (player.IsReady()) {
        skeleton.EvaluateInIndexOrder(player);
        skeleton.EvaluateRoot(player);
    }
    // A NaN fails both comparisons, so this needs no separate finite test.
    Check(player.Blend() >= 0.0 && player.Blend() <= 1.0);
    Check(std::isfinite(player.WeightNow()));
    for (int j = 0; j < skeleton.JointCount(); ++j) {
        Check(std::isfinite(player.JointWeight(j)));
        Check(std::isfinite(player.MotionWeight(j)));
        CheckFinite(skeleton.Joints()[j]);
        // The result is dropped because either answer is valid; the call only has to return.
        player.IsJointActive(j);
    }
    Check(std::isfinite(player.CurrentTurn()) && std::isfinite(player.TimeToFullWeight()));
    const int found = player.FindEventForward("hit", 0);
    Check(found >= -1 && found < player.Sequence().events.count);
    for (const PoseEntry& e : player.Pose().entries) {
        Transform3d from, to;
        from.FromFloat(e.from);
        to.FromFloat(e.to);
        CheckFinite(from);
        CheckFinite(to);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Rig& rig = TheRig();
    rig.mask.count = 3;
    rig.mask.weights = rig.weights;
    SkeletonEvaluator skeleton;
    Check(skeleton.SetSkeleton(rig.rig.Skeleton()));
    // Declared after the skeleton it points to, so the player is destroyed first.
    auto player = std::make_unique<ClipSequencePlayer>(&skeleton);
    Reader in{data, size};
    // The cap bounds the work per input, since each operation also evaluates and checks the whole
    // skeleton.
    for (int op = 0; op < 64 && in.More(); ++op) {
        switch (in.Byte() % 12) {
            case 0:
            case 1: {
                ClipSequence s;
                BuildSequence(in, s);
                player->SetSequence(s);
                player->Start(in.Time());
                break;
            }
            case 2: {
                ClipSequence s;
                BuildSequence(in, s);
                // Read in its own statement because the order in which arguments are evaluated is
                // unspecified; two reads inside one call could swap delay and fade between
                // compilers.
                const double delay = in.Step();
                player->Play(s, float(delay), float(in.Step()));
                break;
            }
            case 3: {
                ClipSequence s;
                BuildSequence(in, s);
                player->Queue(s, float(in.Step()));
                break;
            }
            case 4:
                player->FadeOut(float(in.Step()));
                break;
            case 5:
                player->Stop();
                break;
            case 6:
            case 7:
                player->Advance(in.Step());
                break;
            case 8:
                player->SetTime(in.Time(), in.Direction());
                break;
            case 9:
                player->TransitionToPose(float(in.Time()));
                break;
            case 10:
                player->SetPaused(in.Byte() % 2 != 0);
                break;
            case 11:
                player->AdvanceUnlessPaused(in.Step());
                break;
        }
        // Moves the blend point between operations while slots still refer to the array. With the
        // second input at 0.5, values above 0.5 fall outside the triangle, and 4/8 lands on its
        // edge.
        rig.inputs[0] = float(in.Byte() % 9) / 8.0f;
        CheckPlayer(*player, skeleton);
    }
    return 0;
}
