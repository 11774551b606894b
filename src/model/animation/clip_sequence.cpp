/*
 * Keeps a layer's timeline as three arrays on one time axis: clip slots, weight keys and events.
 * FindSpan and RampAt look up the slots and the weight ramp at a time by scanning from the front,
 * so slots and keys must stay in time order. TrimBefore and CutAt sample the weight through RampAt
 * and ValueAt before they drop keys, then put the samples back as new keys so the curve keeps its
 * value at the edges. Additions may move an array's storage, so a reference to an item must not be
 * used after one.
 */
#include "model/animation/clip_sequence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace model {

namespace {

// The arrays keep exactly their items; dropping some leaves the storage as
// it is until the next change of size or clear().
template <typename T>
void RemoveItems(baseArray<T>& a, int first, int n) {
    if (first < 0 || n <= 0 || first >= a.count) return;
    // Clamping n lets a caller ask for more than is left: first 2, n 10 in an array of 5 removes
    // 3.
    n = std::min(n, a.count - first);
    for (int i = first; i < first + n; ++i) baseArrayItem<T>::Release(a.data[i]);
    // The items slide down as raw bytes, with no constructor or assignment run. The stale copies
    // left past the new count must therefore not be released again.
    memmove(static_cast<void*>(a.data + first), static_cast<const void*>(a.data + first + n),
            sizeof(T) * size_t(a.count - first - n));
    a.count -= n;
    if (a.count == 0) a.clear();
}

bool SameAdjust(const Transform34f& a, const Transform34f& b) {
    const float va[12] = {a.axes.axisX.x, a.axes.axisX.y,  a.axes.axisX.z,  a.axes.axisY.x,
                          a.axes.axisY.y, a.axes.axisY.z,  a.axes.axisZ.x,  a.axes.axisZ.y,
                          a.axes.axisZ.z, a.translation.x, a.translation.y, a.translation.z};
    const float vb[12] = {b.axes.axisX.x, b.axes.axisX.y,  b.axes.axisX.z,  b.axes.axisY.x,
                          b.axes.axisY.y, b.axes.axisY.z,  b.axes.axisZ.x,  b.axes.axisZ.y,
                          b.axes.axisZ.z, b.translation.x, b.translation.y, b.translation.z};
    // Compared number by number rather than as bytes, so 0 equals -0 and a NaN makes the two
    // differ.
    for (int i = 0; i < 12; ++i)
        if (va[i] != vb[i]) return false;
    return true;
}

}  // namespace

float WeightRamp::ValueAt(float t) const {
    // Together with the next test this keeps the division away from t0 == t1: two keys at one time
    // give a step, y0 up to and including that time and y1 after it.
    if (t <= t0 || y0 == y1) return y0;
    if (t >= t1) return y1;
    const float u = (t - t0) / (t1 - t0);
    // From 0 at time 0 to 1 at time 2, t = 0.5 gives u = 0.25 and a weight of 0.0625 * 2.5 =
    // 0.15625.
    return y0 + (y1 - y0) * (u * u * (3.0f - 2.0f * u));
}

bool ClipSequence::CopyFrom(const ClipSequence& other) {
    // Without this test Clear would empty the source before it is read.
    if (&other == this) return true;
    Clear();
    name = other.name;
    length = other.length;
    const bool ok =
        (other.slots.count == 0 || slots.AddRange(other.slots.count, other.slots.data) >= 0) &&
        (other.keys.count == 0 || keys.AddRange(other.keys.count, other.keys.data) >= 0);
    if (!ok) {
        Clear();
        return false;
    }
    for (const SequenceEvent& event : other.events)
        if (!AddEvent(event)) {
            Clear();
            return false;
        }
    return true;
}

void ClipSequence::Clear() {
    name.Release();
    length = 0.0f;
    slots.clear();
    keys.clear();
    events.clear();
}

bool ClipSequence::AddEvent(const SequenceEvent& event) {
    const SequenceEvent copy = event;  // event may lie in the array
    const int at = events.Grow(1);
    if (at < 0) return false;
    // Constructed in place, because an assignment would treat the bytes of the new element as an
    // existing String.
    new (&events.data[at]) SequenceEvent(copy);
    return true;
}

bool ClipSequence::InsertKey(int at, float time, float value) {
    // An index outside the array becomes an insertion at the nearer end. The caller picks the
    // index that keeps the keys in time order.
    at = std::clamp(at, 0, keys.count);
    if (keys.Grow(1) < 0) return false;
    // The count already includes the new key here: inserting at 1 among 3 keys moves 4 - 1 - 1 = 2
    // of them.
    memmove(keys.data + at + 1, keys.data + at, sizeof(WeightKey) * size_t(keys.count - 1 - at));
    keys.data[at] = {time, value};
    return true;
}

void ClipSequence::RemoveKeys(int first, int n) {
    RemoveItems(keys, first, n);
}
void ClipSequence::RemoveSlots(int first, int n) {
    RemoveItems(slots, first, n);
}
void ClipSequence::RemoveEvents(int first, int n) {
    RemoveItems(events, first, n);
}

bool ClipSequence::Append(const ClipSequence& other) {
    if (other.slots.count > 0 && slots.AddRange(other.slots.count, other.slots.data) < 0)
        return false;
    if (other.keys.count > 0 && keys.AddRange(other.keys.count, other.keys.data) < 0) return false;
    // By index: other may be this sequence, whose events move as they grow.
    const int n = other.events.count;
    for (int i = 0; i < n; ++i)
        if (!AddEvent(other.events[i])) return false;
    return true;
}

int ClipSequence::FindSpan(double time, int direction, SequenceSpan& span) const {
    span = SequenceSpan();
    for (int i = 0; i < slots.count; ++i) {
        const ClipSlot& s = slots[i];
        const bool holds =
            direction >= 0 ? (s.start <= time && time < s.end) : (s.start < time && time <= s.end);
        if (!holds) continue;
        // With slots 0..2 and 1.5..4, time 1 gives the span 0..1.5 on slot 0 alone, time 1.7 adds
        // slot 1 as slotB, and time 3 gives 2..4 on slot 1. The first slot that holds the time
        // wins.
        span.start = i > 0 ? std::max(s.start, slots[i - 1].end) : s.start;
        span.end = s.end;
        span.slotA = i;
        if (i + 1 < slots.count && slots[i + 1].start < s.end) {
            if (time < slots[i + 1].start)
                span.end = slots[i + 1].start;
            else
                span.slotB = i + 1;
        }
        return 0;
    }
    // A slot of zero length fails both half-open tests above, so it is matched by equality. The
    // return value still says that no slot holds the time.
    if (slots.count == 1 && slots[0].start == time && slots[0].end == time) {
        span.start = span.end = float(time);
        span.slotA = 0;
    }
    return direction;
}

WeightRamp ClipSequence::RampAt(double time, int direction) const {
    WeightRamp r;
    // Without keys the ramp is all zeros, so its value is 0 at every time.
    if (keys.count == 0) return r;
    // The last key at or before time (before it, going backwards); key 0
    // when there is none.
    int d = 0;
    // With keys at 0, 1 and 3, time 1 selects the ramp 1..3 going forwards and 0..1 going
    // backwards.
    for (int i = 1; i < keys.count; ++i) {
        const bool before = direction < 0 ? keys[i].time < time : keys[i].time <= time;
        if (!before) break;
        d = i;
    }
    // On the last key both ends of the ramp are that key, so ValueAt returns its value for every
    // time.
    const int next = std::min(d + 1, keys.count - 1);
    r.t0 = keys[d].time;
    r.y0 = keys[d].value;
    r.t1 = keys[next].time;
    r.y1 = keys[next].value;
    return r;
}

void ClipSequence::ShiftTo(float time) {
    if (slots.count == 0) return;
    // Slots, events and keys move by the same amount, which keeps their positions relative to each
    // other.
    const float shift = time - slots[0].start;
    for (ClipSlot& s : slots) {
        s.start += shift;
        s.end += shift;
    }
    for (SequenceEvent& e : events) e.time += shift;
    for (WeightKey& k : keys) k.time += shift;
}

int ClipSequence::CountSlotsOverlapping(double a, double b) const {
    int n = 0;
    // Closed at both ends, unlike FindSpan: slots 0..1 and 1..2 both count for a = b = 1.
    for (const ClipSlot& s : slots)
        if (s.start <= b && s.end >= a) ++n;
    return n;
}

void ClipSequence::TrimBefore(double time) {
    int gone = 0;
    while (gone < slots.count && slots[gone].start < time && slots[gone].end < time) ++gone;
    RemoveSlots(0, gone);
    gone = 0;
    while (gone < events.count && events[gone].time < time) ++gone;
    RemoveEvents(0, gone);
    if (slots.count == 0) {
        keys.clear();
        return;
    }
    const float first = slots[0].start;
    // Read before any key goes. With keys (0, 0) and (2, 1), a first remaining slot at 1 and time
    // 1.5, the value is 0.5; key 0 is then dropped and (1, 0.5) takes its place.
    const float value = RampAt(first, 1).ValueAt(first);
    gone = 0;
    while (gone < keys.count && keys[gone].time < time) ++gone;
    RemoveKeys(0, gone);
    if (keys.count == 0 || keys[0].time != first) InsertKey(0, first, value);
}

void ClipSequence::RemoveLeadingZeroKey(float& fade) {
    if (keys.count == 0 || keys[0].value != 0.0f) return;
    // The fade grows to at least the length of the ramp being removed. Afterwards the next key's
    // value holds from the start, and a lone zero key leaves the fade as it was.
    if (keys.count > 1) fade = std::max(fade, keys[1].time - keys[0].time);
    RemoveKeys(0, 1);
}

void ClipSequence::RemoveTrailingZeroKey(float& fade) {
    const int last = keys.count - 1;
    if (last < 0 || keys[last].value != 0.0f) return;
    // The same for a fade-out: its length is kept in fade, and the curve then stays at the value
    // of the key before it.
    if (last > 0) fade = std::max(fade, keys[last].time - keys[last - 1].time);
    RemoveKeys(last, 1);
}

void ClipSequence::CutAt(double a, double b, float fade) {
    SequenceSpan span;
    int keepA = -1, keepB = -1;
    // When no slot holds the clock but the weight curve ends above zero, the last slot is kept so
    // that there is something to fade out. Otherwise the span decides, and an empty span keeps no
    // slot.
    if (FindSpan(a, 1, span) != 0 && slots.count > 0 && keys.count > 0 &&
        keys[keys.count - 1].value > 0.0f) {
        keepA = slots.count - 1;
    } else {
        keepA = span.slotA;
        keepB = span.slotB;
    }
    // Only the kept slots remain, in order.
    int kept = 0;
    for (int i = 0; i < slots.count; ++i)
        if (i == keepA || i == keepB) slots[kept++] = slots[i];
    RemoveSlots(kept, slots.count - kept);

    // Events out of the cut no longer fire.
    for (SequenceEvent& e : events) {
        // The whole flag word is replaced, so the direction and repeat bits go too.
        if (e.time > b)
            e.flags = kEventAhead;
        else if (e.time < a)
            e.flags = kEventPassed;
    }

    if (slots.count == 0) {
        keys.clear();
        return;
    }
    const float start = slots[0].start;
    const float cut = float(b);
    // Both values have to be sampled before the keys are thinned out below.
    const float valueAtStart = RampAt(start, 1).ValueAt(start);
    const float valueAtCut = RampAt(b, 1).ValueAt(cut);
    int kept_keys = 0;
    for (int i = 0; i < keys.count; ++i)
        if (!(keys[i].time < start || keys[i].time >= b)) keys[kept_keys++] = keys[i];
    RemoveKeys(kept_keys, keys.count - kept_keys);
    if (keys.count == 0 || keys[0].time != start) InsertKey(0, start, valueAtStart);
    // A start at or after b already has its own key, and a cut key there would not come later than
    // it.
    if (start < b) AddKey(cut, valueAtCut);
    const float end = cut + fade;
    AddKey(end, 0.0f);
    for (ClipSlot& s : slots) {
        if (!(s.start <= b && s.end >= a)) continue;
        // The slot now has a fixed end at b + fade, and its phase is carried on at the old rate.
        // For a slot 0..1 with phase 0..1, b = 0.5 and fade 0.25, both the end and phaseEnd become
        // 0.75.
        s.loop = 0;
        // A slot without length has no rate to carry its phase along.
        if (s.end != s.start)
            s.phaseEnd =
                s.phaseStart + (s.phaseEnd - s.phaseStart) / (s.end - s.start) * (end - s.start);
        s.end = end;
    }
}

void ClipSequence::ExtendLastSlot(bool repeat) {
    if (slots.count == 0) return;
    ClipSlot& last = slots[slots.count - 1];
    const WeightRamp ramp = RampAt(last.start, 1);
    const float range = last.phaseEnd - last.phaseStart;
    const float length = last.end - last.start;
    // A slot that covers the whole phase 0..1 at full weight can loop by itself. Any other is
    // played out once and followed by a new looping slot, so that its partial phase or its fade-in
    // is not repeated.
    const bool extend = last.phaseStart != 0.0f || last.phaseEnd != 1.0f || repeat ||
                        ramp.y0 < 1.0f || ramp.y1 < 1.0f;
    // A held phase or a slot without length has no rate to repeat at: it
    // loops where it stands.
    if (!extend || !(range > 0.0f) || !(length > 0.0f)) {
        last.loop = 1;
    } else {
        // Time per unit of phase. A slot 0..1 with phase 0..0.5 has rate 2: it is lengthened to
        // end at 2 with phase 1, and the looping slot takes 2..4.
        const float rate = length / range;
        if (last.phaseEnd != 1.0f) {
            const float raised = std::ceil(last.phaseEnd);
            last.end += (raised - last.phaseEnd) * rate;
            last.phaseEnd = raised;
        }
        ClipSlot next = last;
        next.phaseStart = 0.0f;
        next.phaseEnd = 1.0f;
        next.start = last.end;
        next.end = last.end + rate;
        next.loop = 1;
        // The copy must not share the sampler that belongs to the slot before it.
        next.sampler = nullptr;
        AddSlot(next);
    }
    // Read from the array again, since AddSlot may have moved the storage that last refers to.
    const float end = slots[slots.count - 1].end;
    if (keys.count == 0)
        AddKey(end, 1.0f);
    else
        keys[keys.count - 1] = {end, 1.0f};
}

bool SameClipContinues(const ClipSequence& next, const ClipSequence& current) {
    if (next.slots.count == 0 || current.slots.count == 0) return false;
    const ClipSlot& first = next.slots[0];
    const ClipSlot& last = current.slots[current.slots.count - 1];
    // The adjust transforms must match exactly, and a sync of 0 on the new slot rules out
    // continuing.
    return first.sync != 0 && first.clip == last.clip && SameAdjust(first.adjust, last.adjust);
}

}  // namespace model
