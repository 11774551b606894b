/*
 * Decodes a clip's key stream piece by piece and blends between the two keys around the current
 * time. Update turns the phase into a tick position, ReadUntil pulls commands into the per-track
 * key windows, and FindWindow works out the tick range those windows cover, so another Update
 * inside that range reads nothing. The getters use only this state and tickPosition, so they
 * answer for the last Update, not for a time set since. A mode command takes effect as it is read,
 * both for storing later keys and for the getters.
 */
#include "model/clip/curve_cursor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "model/clip/rotation_code.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace model {

namespace {

// Key ticks add up 16-bit deltas; a long stream saturates instead of
// wrapping past the int32 range.
int32_t AddDelta(int32_t tick, uint32_t delta) {
    const int64_t sum = int64_t{tick} + delta;
    return sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

float Dot(const Quaternion& a, const Quaternion& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

Quaternion Negated(const Quaternion& q) {
    return {-q.x, -q.y, -q.z, -q.w};
}

// Shifts a four-key window by one, newest last.
template <typename T>
void Shift(int32_t (&ticks)[kKeyWindow], T (&values)[kKeyWindow], int32_t tick, const T& value) {
    for (int i = 0; i + 1 < kKeyWindow; ++i) {
        ticks[i] = ticks[i + 1];
        values[i] = values[i + 1];
    }
    ticks[kCurrentKey] = tick;
    values[kCurrentKey] = value;
}

// Seconds between two window keys; 0 when they share a tick.
float SlopeTime(int32_t from, int32_t to, float tickLength) {
    return float(to - from) * tickLength;
}

}  // namespace

CurveCursor::~CurveCursor() {
    // The track states are all the cursor owns. The curves and the reference table are borrowed
    // and must stay alive while it is in use.
    MemFree(states_);
}

bool CurveCursor::Init(const CurveBlock* curves, const int16_t* referenceTable,
                       uint32_t referencePairs) {
    // Cleared first, so that after a failed Init TrackCount is 0 and Track gives null instead of
    // states of the previous clip.
    curves_ = nullptr;
    if (curves == nullptr) return false;
    const int32_t tracks = curves->trackCount;
    // The array only grows: a cursor reused for a clip with fewer tracks keeps its allocation.
    if (tracks > capacity_) {
        auto* grown = static_cast<TrackState*>(
            MspaceAlloc(ThreadOwnHeap(), sizeof(TrackState) * size_t(tracks)));
        if (grown == nullptr) return false;
        // The old array goes only once the new one exists, so states_ and capacity_ still match
        // after a failure. Nothing is copied over, since Reset fills each track in use.
        MemFree(states_);
        states_ = grown;
        capacity_ = tracks;
    }
    curves_ = curves;
    stream_ = CurveStream(*curves);
    streamBytes_ = CurveStreamBytes(*curves);
    ticks_ = CurveTickCount(*curves);
    references_ = referenceTable;
    // With no table the pair count is forced to 0, so the range test in SetModes is enough to
    // guard the table read.
    referencePairs_ = referenceTable != nullptr ? referencePairs : 0;
    Reset();
    return true;
}

void CurveCursor::Reset() {
    windowStart = 0;
    // An end of -1 lies below every tick position, so the next Update is sure to read.
    windowEnd = -1;
    read_ = 0;
    if (curves_ == nullptr) return;
    const float* parameters = CurveParameters(*curves_);
    for (int32_t i = 0; i < curves_->trackCount; ++i) {
        TrackState& track = states_[i];
        // Zeroed modes mean hold on all four channels until the track's first mode command.
        memset(&track, 0, sizeof(track));
        track.reference = -1;
        for (int axis = 0; axis < kCurvePositionChannels; ++axis) {
            // Scale and offset alternate by axis: for track 2, axis y, they are words 14 and 15.
            track.axes[axis].scale = parameters[kCurveParameterWords * i + 2 * axis];
            track.axes[axis].offset = parameters[kCurveParameterWords * i + 2 * axis + 1];
        }
    }
}

void CurveCursor::Update() {
    if (curves_ == nullptr) return;
    // NaN reads as 0.
    const double t = time >= 1.0 ? 1.0 : (time > 0.0 ? time : 0.0);
    tickPosition = float(t * ticks_);
    // Older keys have left the windows and the stream cannot be read backwards. With a window of
    // 10 to 20, a position of 8 starts again from the first command.
    if (tickPosition < float(windowStart)) Reset();
    // The end itself still counts as inside, as the current keys give the value there.
    if (float(windowEnd) >= tickPosition) return;
    int32_t last = int32_t(std::floor(tickPosition));
    // With 30 ticks, time 1 gives position 30 but last 29, so a final key at tick 30 counts as
    // past it and reading can stop there.
    if (last >= ticks_) last = ticks_ - 1;
    ReadUntil(last);
    FindWindow();
}

// Reads until every channel's current key lies past lastTick (or the
// stream ends).
void CurveCursor::ReadUntil(int32_t lastTick) {
    const int32_t tracks = curves_->trackCount;
    // Counts the channels whose current key is at or before lastTick. Ticks are whole numbers, so
    // a key past floor(T) is also past T: at T = 15.4 a channel needs a key at 16 or later.
    int32_t pending = 0;
    for (int32_t i = 0; i < tracks; ++i)
        for (int channel = 0; channel < kCurveChannels; ++channel)
            pending += states_[i].CurrentTick(channel) <= lastTick;

    const uint8_t* at = stream_ + read_;
    const uint8_t* const end = stream_ + streamBytes_;
    CurveCommand c;
    while (pending > 0 && at < end) {
        if (!ReadCurveCommand(at, end, c)) {
            // Moving to the end makes the stop permanent, so later Updates do not try the cut-off
            // command again.
            at = end;
            break;
        }
        // Advances before the command is examined, so the skips below still consume it.
        at += c.bytes;
        if (c.track >= tracks) continue;
        TrackState& state = states_[c.track];
        if (c.isMode) {
            SetModes(state, c.value[0], c.value[1]);
            continue;
        }
        const int32_t tick = AddDelta(state.CurrentTick(c.channel), c.delta);
        if (c.channel == kCurveRotationChannel) {
            Quaternion key;
            if (UnpackQuaternion(c.value, key) == 0) continue;
            AddRotation(state, tick, key);
        } else {
            AddPosition(state, c.channel, tick, uint32_t(c.value[0]) | uint32_t(c.value[1]) << 8);
        }
        if (tick > lastTick) --pending;
    }
    read_ = uint32_t(at - stream_);
}

void CurveCursor::SetModes(TrackState& track, uint8_t modes, uint8_t reference) {
    track.modes = modes;
    track.reference = -1;
    // Reference 3 means pair 2, whose first value is at index 4.
    if (reference > 0 && uint32_t(reference) <= referencePairs_)
        track.reference = references_[2 * (reference - 1)];
}

void CurveCursor::AddPosition(TrackState& track, int axis, int32_t tick, uint32_t q) {
    AxisKeys& keys = track.axes[axis];
    // With scale 0.001 and offset 2, a stored 33767 is 1000 above the centre and gives 3.
    const float value = float(int32_t(q) - kCurveValueCentre) * keys.scale + keys.offset;
    switch (track.Mode(axis)) {
        case kCurveModeHold:
            // The getters read only the current value in this mode, so the previous value is not
            // kept up to date. The current slot is what a later linear key takes as its starting
            // value.
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            keys.values[kCurrentKey] = value;
            break;
        case kCurveModeLinear:
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.values[kPreviousKey] = keys.values[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            keys.values[kCurrentKey] = value;
            break;
        case kCurveModeWindow: {
            Shift(keys.ticks, keys.values, tick, value);
            for (int s = 0; s < 2; ++s) {
                const float span =
                    SlopeTime(keys.ticks[s + 1], keys.ticks[s + 2], curves_->tickLength);
                // Slope 0 runs from slot 1 to the previous key, slope 1 from there to the current
                // key, both per second: a change of 0.6 over 3 ticks of 0.1 s gives 2. Keys on one
                // tick get 0 instead of a division by zero.
                keys.slopes[s] =
                    span != 0.0f ? (keys.values[s + 2] - keys.values[s + 1]) / span : 0.0f;
            }
            break;
        }
        default:  // no storage: only the ticks move on
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            break;
    }
}

void CurveCursor::AddRotation(TrackState& track, int32_t tick, const Quaternion& key) {
    RotationKeys& keys = track.rotation;
    switch (track.Mode(kCurveRotationChannel)) {
        case kCurveModeHold:
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            keys.keys[kCurrentKey] = key;
            break;
        case kCurveModeLinear:
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.keys[kPreviousKey] = keys.keys[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            // q and -q are the same rotation. Taking the sign nearer the previous key makes the
            // blend go the short way round.
            keys.keys[kCurrentKey] = Dot(key, keys.keys[kPreviousKey]) < 0.0f ? Negated(key) : key;
            break;
        case kCurveModeWindow: {
            // Compared with the current slot because the shift has not happened yet; that key
            // becomes the previous one.
            const Quaternion aligned = Dot(key, keys.keys[kCurrentKey]) < 0.0f ? Negated(key) : key;
            Shift(keys.ticks, keys.keys, tick, aligned);
            for (int s = 0; s < 2; ++s) {
                const float span =
                    SlopeTime(keys.ticks[s + 1], keys.ticks[s + 2], curves_->tickLength);
                const Quaternion& a = keys.keys[s + 1];
                const Quaternion& b = keys.keys[s + 2];
                keys.slopes[s] = span != 0.0f ? Quaternion{(b.x - a.x) / span, (b.y - a.y) / span,
                                                           (b.z - a.z) / span, (b.w - a.w) / span}
                                              : Quaternion{0, 0, 0, 0};
            }
            break;
        }
        default:
            // The ticks must advance even though the key is dropped, because the next delta counts
            // from here and ReadUntil judges the channel by them.
            keys.ticks[kPreviousKey] = keys.ticks[kCurrentKey];
            keys.ticks[kCurrentKey] = tick;
            break;
    }
}

void CurveCursor::FindWindow() {
    int32_t start = 0;
    int32_t end = INT32_MAX;
    for (int32_t i = 0; i < curves_->trackCount; ++i) {
        const TrackState& track = states_[i];
        for (int channel = 0; channel < kCurveChannels; ++channel) {
            // The latest previous key and the earliest current key bound the range where every
            // channel lies between its own two keys: spans 0 to 10 and 5 to 20 give 5 to 10.
            start = std::max(start, track.PreviousTick(channel));
            end = std::min(end, track.CurrentTick(channel));
        }
    }
    windowStart = start;
    windowEnd = end;
}

// The blend weight of the current key at T; 1 when both keys share a tick.
float CurveCursor::Blend(int32_t previous, int32_t current) const {
    if (current == previous) return 1.0f;
    // Keys at 10 and 20 with T = 12.5 give 0.25.
    return (tickPosition - float(previous)) / float(current - previous);
}

int CurveCursor::GetPosition(int track, Vector3f& out) const {
    const TrackState* state = Track(track);
    if (state == nullptr) return 0;
    float* const components[kCurvePositionChannels] = {&out.x, &out.y, &out.z};
    int written = 0;
    for (int axis = 0; axis < kCurvePositionChannels; ++axis) {
        const AxisKeys& keys = state->axes[axis];
        switch (state->Mode(axis)) {
            case kCurveModeHold:
                *components[axis] = keys.values[kCurrentKey];
                break;
            case kCurveModeLinear: {
                const float x = Blend(keys.ticks[kPreviousKey], keys.ticks[kCurrentKey]);
                *components[axis] =
                    (1.0f - x) * keys.values[kPreviousKey] + x * keys.values[kCurrentKey];
                break;
            }
            default:
                // Skips the bit below, so the caller can tell that this component was left alone.
                continue;
        }
        // Writing x and z but not y returns 5.
        written |= 1 << axis;
    }
    return written;
}

bool CurveCursor::GetRotation(int track, Quaternion& out) const {
    const TrackState* state = Track(track);
    if (state == nullptr) return false;
    const RotationKeys& keys = state->rotation;
    switch (state->Mode(kCurveRotationChannel)) {
        case kCurveModeHold:
            out = keys.keys[kCurrentKey];
            return true;
        case kCurveModeLinear: {
            const float x = Blend(keys.ticks[kPreviousKey], keys.ticks[kCurrentKey]);
            const Quaternion& a = keys.keys[kPreviousKey];
            const Quaternion& b = keys.keys[kCurrentKey];
            Quaternion q = {(1.0f - x) * a.x + x * b.x, (1.0f - x) * a.y + x * b.y,
                            (1.0f - x) * a.z + x * b.z, (1.0f - x) * a.w + x * b.w};
            // A straight blend of unit quaternions comes out shorter than 1: halfway between
            // rotations 90 degrees apart it is about 0.92. The length test avoids dividing by zero
            // when both keys are still zero from Reset.
            const float length = std::sqrt(Dot(q, q));
            if (length > 0.0f) q.Scale(1.0f / length);
            out = q;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace model
