/*
 * Turns the text of an animation request into the slots, weight keys and events of a ClipSequence,
 * and shifts the phases of such a sequence to match what a player is running. ResolveAnimation
 * cuts the text into groups at commas and fade separators, looks each named clip up with
 * FindAnimation and appends a slot for each one it finds. ExpandEvents then adds the events stored
 * with those animations, placing them by the phase range of each slot. SyncPhase moves those
 * ranges through MapPhase, so events expanded before it keep the times of the unshifted phases.
 * The small readers at the top work on views into the request and copy no text.
 */
#include "character/animation_request.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "model/animation/clip_sequence_player.h"

namespace character {

namespace {

constexpr int kMaxGroupEvents = 16;
// Occurrences of one event slot in one slot: a runaway phase span must not
// fill the heap.
constexpr int kMaxOccurrences = 1024;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Compares bytes, so case matters. The length test keeps memcmp from being called for empty texts,
// whose data may be null.
bool Same(TextRef a, TextRef b) {
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// The part from from up to, but not including, to, as a view of the same characters. Nothing is
// checked: callers must keep 0 <= from <= to <= length.
TextRef Sub(TextRef text, int from, int to) {
    return TextRef(text.data + from, to - from);
}

// A finite number at the start of text: its length, 0 when none.
int ReadNumber(TextRef text, float& value) {
    if (text.length == 0) return 0;
    const char* first = text.data;
    const char* last = text.data + text.length;
    if (*first == '+') ++first;  // from_chars takes "-" only
    // from_chars would also accept "inf" and "nan", so the first character must already look like
    // a number.
    if (first == last || !(*first == '-' || *first == '.' || (*first >= '0' && *first <= '9')))
        return 0;
    float v = 0.0f;
    // The fixed format takes no exponent: of "1e3" only the "1" is read, and callers see from the
    // returned length that text is left over.
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(v)) return 0;
    value = v;
    // Counted from the start of the text, so a skipped plus is included: "+0.5" gives 4. Callers
    // compare this with the token length to see whether the whole token was a number.
    return int(end - text.data);
}

// The whole text is a number, optionally followed by "s".
bool ReadLength(TextRef text, float& value, bool& seconds) {
    // "0.5" is a length in phase and "0.5s" one in seconds. On failure value may already hold the
    // leading number, so it counts only when the result is true.
    const int n = ReadNumber(text, value);
    if (n == 0) return false;
    if (n == text.length) {
        seconds = false;
        return true;
    }
    seconds = n + 1 == text.length && text[n] == 's';
    return seconds;
}

// Phase of the animation's earliest event of that name at phase >= 0.
bool FindEventPhase(const PackageAnimation& animation, TextRef name, float& phase) {
    // Without a match phase is left as it was, so the caller's default stands. The found flag
    // keeps that default from being compared with the event phases.
    bool found = false;
    for (int i = 0; i < animation.events.count; ++i) {
        const AnimationEventSlot& slot = animation.events[i];
        if (slot.phase >= 0.0f && Same(slot.text, name) && (!found || slot.phase < phase)) {
            phase = slot.phase;
            found = true;
        }
    }
    return found;
}

// A "0.25:step" or "0.5s:step" token: the time is a phase unless seconds is set. The name is a
// view into the request.
struct InlineEvent {
    float time;
    bool seconds;
    TextRef name;
};

// What the tokens of one section of the request add up to, before the clip is looked up. The texts
// point into the request and must not outlive it. A speed of 0 means none was given.
struct Group {
    TextRef clip;
    bool reverse = false;
    bool repeat = false;
    float startPhase = 0.0f;
    float endPhase = 1.0f;
    TextRef startEvent;
    TextRef endEvent;
    bool hasLength = false;
    bool lengthSeconds = false;
    float length = 0.0f;
    float speed = 0.0f;
    int eventCount = 0;
    InlineEvent events[kMaxGroupEvents];
};

// "name", "name:0.25", "name:step+", "name>0.5", "name>step".
void ReadClipToken(TextRef token, Group& group) {
    // A later clip token replaces the earlier one; the other options stay.
    group.reverse = group.repeat = false;
    // With "name:0.25" the end stays at 1, so the clip plays the remaining 0.75 of its phase
    // unless a length token says otherwise.
    group.startPhase = 0.0f;
    group.endPhase = 1.0f;
    group.startEvent = group.endEvent = TextRef();
    int at = 0;
    // Dots in front of a name are skipped, so "...-run" reads as "-run". A token of just three
    // dots does not get here, as ResolveAnimation ends the request on it.
    if (token.length >= 3 && std::memcmp(token.data, "...", 3) == 0) at = 3;
    if (at < token.length && token[at] == '-') {
        group.reverse = true;
        ++at;
    }
    int mark = at;
    while (mark < token.length && token[mark] != ':' && token[mark] != '>') ++mark;
    group.clip = Sub(token, at, mark);
    if (mark == token.length) return;
    const bool hold = token[mark] == '>';
    TextRef rest = Sub(token, mark + 1, token.length);
    // A closing plus means repeat in the ":" form only; after ">" it stays part of the event name.
    // In "walk:+" nothing is left after it, so the clip repeats from phase 0.
    if (!hold && rest.length > 0 && rest[rest.length - 1] == '+') {
        group.repeat = true;
        rest.length -= 1;
    }
    float phase = 0.0f;
    // Only a number that fills the whole rest is a phase; something like "0.5a" is taken as an
    // event name.
    if (rest.length > 0 && ReadNumber(rest, phase) == rest.length) {
        group.startPhase = phase;
        if (hold) group.endPhase = phase;
        return;
    }
    // Kept as a name because the phase depends on the animation, which is looked up only when the
    // group is complete.
    group.startEvent = rest;
    if (hold) group.endEvent = rest;
}

// Written as a positive test so that NaN also becomes 0.
float Clamp0(float value) {
    return value > 0.0f ? value : 0.0f;
}

// Adds the occurrences of the animation's event slots (those of key only
// when key >= 0) within the slot's phase range.
void AddSlotEvents(const PackageAnimation& animation, const ClipSlot& slot, ClipSequence& sequence,
                   int32_t key, bool onlyKey) {
    const float p0 = slot.phaseStart;
    const float p1 = slot.phaseEnd;
    // A held slot covers no phase, so its unit is set to 0 instead of dividing by zero, and its
    // events fall on the slot's start.
    const bool held = p0 == p1;
    const float unit = held ? 0.0f : (slot.end - slot.start) / (p1 - p0);
    for (int i = 0; i < animation.events.count; ++i) {
        const AnimationEventSlot& source = animation.events[i];
        if (onlyKey && source.timedEvent != key) continue;
        const double q0 = source.phase;
        // An event comes round once per whole phase, at q0 + k. For the range 0.5 to 2.5 and an
        // event at 0.25, k runs from ceil(0.25) = 1 to floor(2.25) = 2, giving 1.25 and 2.25. In a
        // slot from 0 to 4 seconds the unit is 2, so they fall at 1.5 and 3.5.
        double k = std::ceil(double(p0) - q0);
        const double kEnd = std::floor(double(p1) - q0);
        for (int n = 0; k <= kEnd && n < kMaxOccurrences; k += 1.0, ++n) {
            const float q = float(q0 + k);
            // The sum has been rounded to float, so the range is tested again on the value that is
            // used below.
            if (q < p0 || q > p1) continue;
            // These two tests keep an event on a cycle boundary from counting twice. Over the
            // range 0 to 1, an event at phase 0 is kept for k = 0 and dropped at 1, where k is 1;
            // an event at phase 1 is kept at 1 and dropped at 0, where k is -1.
            if (q == p0 && k < 0) continue;
            if (q == p1 && k > 0) continue;
            SequenceEvent event;
            event.flags = source.mask;
            event.hitCount = source.reserved;
            event.key = source.timedEvent;
            if (slot.reverse) {
                // Playing in reverse swaps the direction: an event marked for forward alone
                // becomes one for backward alone. Its time is measured from the end of the range,
                // so in a slot of 2 seconds over phase 0 to 1 an event at 0.25 falls at 1.5.
                event.flags ^= kEventForward | kEventBackward;
                event.time = held ? slot.start : slot.start + (p1 - q) * unit;
            } else {
                event.time = held ? slot.start : slot.start + (q - p0) * unit;
            }
            if (!std::isfinite(event.time)) event.time = slot.start;
            event.name.Assign(source.text);
            sequence.AddEvent(event);
        }
    }
}

}  // namespace

// Appends to the sequence and only sets bits in flags, so earlier slots and flags survive. Each
// turn of the outer loop reads one group, then what ends it, then adds the slot. A name that is
// not in the table makes no slot, but the fade separator after it still counts for the next group.
void CharacterPackage::ResolveAnimation(ClipSequence& sequence, uint32_t& flags, TextRef request,
                                        bool fadesOn) const {
    const float defaultFade = fadesOn ? 0.2f : 0.0f;
    int at = 0;
    if (request.length >= 4 && std::memcmp(request.data, "...", 3) == 0 &&
        (request[3] == '|' || request[3] == ',')) {
        // Only the dots are consumed. The separator behind them then closes an empty first group,
        // so in "...|0.3| walk" the 0.3 becomes the fade-in of walk.
        flags |= kRequestFollows;
        at = 3;
    }
    // Lives outside the loop, so an "@" token holds for its own group and the later ones until
    // another replaces it. A name that is not found sets it back to null.
    const JointMask* mask = nullptr;
    // Must be read before slots are added: it decides below whether the weight has to start from
    // 0.
    bool hadSlots = sequence.slots.count > 0;
    bool firstOfRequest = true;
    bool madeSlot = false;
    bool hadSeparator = false;
    float lastSeparator = 0.0f;
    bool fadeInSet = false;
    float fadeIn = 0.0f;
    bool repeat = false;
    float lastFadeOut = 0.0f;
    bool lastFadeOutSet = false;
    bool ended = false;

    while (!ended) {
        Group group;
        bool named = false;
        // Tokens up to "," or "|" or the end.
        while (at < request.length && request[at] != ',' && request[at] != '|') {
            if (IsBlank(request[at])) {
                ++at;
                continue;
            }
            int end = at;
            while (end < request.length && !IsBlank(request[end]) && request[end] != ',' &&
                   request[end] != '|')
                ++end;
            const TextRef token = Sub(request, at, end);
            at = end;
            // Ends the whole request: later text is not read, but a clip already named in this
            // group still gets its slot.
            if (token.length == 3 && std::memcmp(token.data, "...", 3) == 0) {
                flags |= kRequestContinue;
                ended = true;
                break;
            }
            float number = 0.0f;
            const int colon = token.FindChar(':');
            const int numberLength = ReadNumber(token, number);
            // Tested before lengths and clips, because "0.25:step" would otherwise be read as a
            // clip named "0.25" starting at the event step. The number must reach right up to the
            // colon, apart from one "s".
            if (colon > 0 && numberLength > 0 &&
                (numberLength == colon ||
                 (numberLength + 1 == colon && token[numberLength] == 's'))) {
                // Past the sixteenth, such tokens are dropped.
                if (group.eventCount < kMaxGroupEvents)
                    group.events[group.eventCount++] = {number, numberLength + 1 == colon,
                                                        Sub(token, colon + 1, token.length)};
                continue;
            }
            // The rest must be a number to its end, so a clip whose name merely begins with "x"
            // goes on to the clip branch.
            if (token[0] == 'x' &&
                ReadNumber(Sub(token, 1, token.length), number) == token.length - 1) {
                group.speed = number;
                continue;
            }
            if (token[0] == '@') {
                mask = FindJointMask(Sub(token, 1, token.length), jointMasks);
                continue;
            }
            bool seconds = false;
            if (ReadLength(token, number, seconds)) {
                group.hasLength = true;
                group.lengthSeconds = seconds;
                group.length = number;
                continue;
            }
            ReadClipToken(token, group);
            named = true;
        }

        // What ends the group: a fade separator, a comma or the end.
        bool separator = false;
        float fadeOut = defaultFade;
        if (!ended && at < request.length) {
            // The number has to follow the bar directly; otherwise, as in "||", the fade is 0.
            // Without a closing bar the rest of the request belongs to the separator.
            if (request[at] == '|') {
                const int close = request.FindChar('|', at + 1);
                const int end = close < 0 ? request.length : close;
                float number = 0.0f;
                ReadNumber(Sub(request, at + 1, end), number);
                separator = true;
                fadeOut = Clamp0(number);
                at = close < 0 ? request.length : close + 1;
                hadSeparator = true;
                lastSeparator = fadeOut;
            } else {
                ++at;  // ","
            }
        }
        // A separator at the very end opens no further group, so in "walk |0.3|" the 0.3 stays the
        // closing fade of walk.
        if (at >= request.length) ended = true;

        const int index = named ? FindAnimation(group.clip, animations) : -1;
        if (index >= 0) {
            const PackageAnimation& animation = animations[index];
            if (group.startEvent.length > 0)
                FindEventPhase(animation, group.startEvent, group.startPhase);
            if (group.endEvent.length > 0)
                FindEventPhase(animation, group.endEvent, group.endPhase);
            float speed = group.speed;
            // The speed comes from the request, then from the animation, then is 1. The negated
            // tests let NaN fall through to the next choice as well.
            if (!(speed > 0.0f) || !std::isfinite(speed)) speed = animation.speed;
            if (!(speed > 0.0f) || !std::isfinite(speed)) speed = 1.0f;
            const float unit = float(animation.length) / speed;
            // The span is in phase and timeLength in seconds, with unit seconds to a whole phase.
            // With a unit of 2, "walk:0.25" has span 0.75 and lasts 1.5 seconds; adding "3s" makes
            // the span 1.5, and adding "0.5" instead makes it 0.5 and the time 1 second.
            float span = group.hasLength ? group.length : group.endPhase - group.startPhase;
            float timeLength;
            if (group.hasLength && group.lengthSeconds) {
                timeLength = Clamp0(group.length);
                span = unit > 0.0f ? timeLength / unit : 0.0f;
            } else {
                span = Clamp0(span);
                timeLength = unit * span;
            }
            if (!std::isfinite(timeLength)) timeLength = 0.0f;
            if (!std::isfinite(span)) span = 0.0f;

            // A separator before the group wins; without one the animation's own blend time is
            // used, or no fade when fades are off. Each fade is cut to half the clip so that
            // fading in and out cannot overlap.
            float in = fadeInSet ? fadeIn : (fadesOn ? animation.blendTime : defaultFade);
            in = std::fmin(Clamp0(in), timeLength * 0.5f);
            float out = std::fmin(Clamp0(fadeOut), timeLength * 0.5f);
            ClipSlot slot;
            if (sequence.slots.count > 0) {
                const ClipSlot& previous = sequence.slots[sequence.slots.count - 1];
                in = std::fmin(in, previous.Length() * 0.5f);
                // Slots overlap by the fade: after a clip ending at 2.0, a fade of 0.3 starts this
                // one at 1.7. The slot before may come from an earlier request on the same
                // sequence.
                slot.start = previous.end - in;
            } else {
                slot.start = sequence.length;
            }
            // Lengths near the float range could overflow the timeline.
            slot.end = slot.start + timeLength;
            if (!std::isfinite(slot.end)) slot.end = slot.start;
            slot.clip = index;
            slot.mask = mask;
            slot.phaseStart = group.startPhase;
            // May pass 1, or several whole phases, when the length asks for more than one run of
            // the clip.
            slot.phaseEnd = group.startPhase + span;
            if (!std::isfinite(slot.phaseEnd)) slot.phaseEnd = slot.phaseStart;
            // The groups the animation belongs to, as bits; SyncPhase treats 0 as not
            // synchronised.
            slot.sync = int32_t(animation.groupMask);
            slot.blendMatrix = animation.blendMatrix;
            slot.reverse = group.reverse ? 1 : 0;
            sequence.AddSlot(slot);

            for (int i = 0; i < group.eventCount; ++i) {
                const InlineEvent& given = group.events[i];
                SequenceEvent event;
                event.flags = kEventForward;
                if (group.reverse) event.flags ^= kEventForward | kEventBackward;
                // Seconds count from the slot's start, phases from the group's start phase: with a
                // start of 0.5 and a unit of 2, "0.75:step" falls 0.5 seconds into the slot.
                event.time = given.seconds ? slot.start + given.time
                                           : slot.start + (given.time - group.startPhase) * unit;
                event.name = String::FromRef(given.name);
                if (!std::isfinite(event.time)) event.time = slot.start;
                sequence.AddEvent(event);
            }
            if (firstOfRequest) {
                // Only the first slot of the request ramps the weight; later ones blend through
                // their overlap. The key at 0 is left out when nothing came before and there is no
                // fade, so the weight is full from the start.
                if (hadSlots || in > 0.0f) sequence.AddKey(slot.start, 0.0f);
                sequence.AddKey(slot.start + in, 1.0f);
                firstOfRequest = false;
            }
            sequence.length = slot.end;
            repeat = group.repeat;
            madeSlot = true;
            lastFadeOut = out;
            lastFadeOutSet = separator;
        } else if (named) {
            repeat = group.repeat;
        }
        // One separator serves both sides: the fade-out of this group is the fade-in of the next.
        fadeInSet = separator;
        fadeIn = fadeOut;
    }
    if (repeat) flags |= kRequestRepeat;

    if (!madeSlot) {
        if (hadSeparator) {
            // A request of nothing but a separator, such as "|0.5|", gives an empty stretch of 0.5
            // seconds at full weight.
            sequence.AddKey(0.0f, 1.0f);
            sequence.AddKey(lastSeparator, 1.0f);
            sequence.length = lastSeparator;
        }
        return;
    }
    // The layer fades out at the end only when the request says so with a
    // closing fade separator; otherwise it holds the last clip.
    const ClipSlot& last = sequence.slots[sequence.slots.count - 1];
    if (lastFadeOutSet && lastFadeOut > 0.0f) {
        sequence.AddKey(last.end - lastFadeOut, 1.0f);
        sequence.AddKey(last.end, 0.0f);
    }
    sequence.length = last.end;
    // Carries the weight to the end of the sequence; after a closing fade the last key already
    // lies there and none is added.
    if (sequence.keys.count > 0 && sequence.keys[sequence.keys.count - 1].time < sequence.length)
        sequence.AddKey(sequence.length, 1.0f);
}

// The first alignment whose first group holds from and whose second group holds to decides, and
// the reverse direction is not tried. When none fits out is left untouched, which SyncPhase relies
// on.
void CharacterPackage::MapPhase(int from, int to, float phase, float& out) const {
    if (from < 0 || from >= animations.count || to < 0 || to >= animations.count) return;
    const uint32_t fromMask = animations[from].groupMask;
    const uint32_t toMask = animations[to].groupMask;
    for (int i = 0; i < phaseAlignments.count; ++i) {
        const PhaseAlignment& curve = phaseAlignments[i];
        // The masks have 32 bits, and a shift by a negative count or by 32 and more would be
        // undefined.
        if (curve.firstGroup < 0 || curve.firstGroup > 31 || curve.secondGroup < 0 ||
            curve.secondGroup > 31)
            continue;
        if (!(fromMask & (1u << curve.firstGroup)) || !(toMask & (1u << curve.secondGroup)))
            continue;
        // Stands when no segment of the curve covers the phase: it passes through unmapped, whole
        // cycles included.
        out = phase;
        const int keys = curve.from.count < curve.to.count ? curve.from.count : curve.to.count;
        // The curve is looked up by the fraction of the phase: 2.25 gives 0.25, and -0.25 gives
        // 0.75.
        const float f = phase - std::floor(phase);
        for (int k = 0; k + 1 < keys; ++k) {
            const float x0 = curve.from[k];
            const float x1 = curve.from[k + 1];
            if (f < x0 || f > x1) continue;
            // Between the points 0 to 0.2 and 0.5 to 0.6, a fraction of 0.25 gives t = 0.5 and the
            // result 0.4. Two points at the same place give t = 0 instead of a division by zero.
            const float t = x1 > x0 ? (f - x0) / (x1 - x0) : 0.0f;
            out = curve.to[k] + (curve.to[k + 1] - curve.to[k]) * t;
            return;
        }
        return;
    }
}

void ExpandEvents(const CharacterPackage& package, ClipSequence& sequence) {
    for (int i = 0; i < sequence.slots.count; ++i) {
        // A copy, so the slot stays fixed while events are being added to the same sequence.
        const ClipSlot slot = sequence.slots[i];
        if (slot.clip < 0 || slot.clip >= package.animations.count) continue;
        AddSlotEvents(package.animations[slot.clip], slot, sequence, -1, false);
    }
}

void ReloadEventsOfKey(const CharacterPackage& package, ClipSequence& sequence, int32_t key) {
    // Runs backwards so that a removal does not shift events still to be tested.
    for (int i = sequence.events.count - 1; i >= 0; --i)
        if (sequence.events[i].key == key) sequence.RemoveEvents(i, 1);
    for (int i = 0; i < sequence.slots.count; ++i) {
        const ClipSlot slot = sequence.slots[i];
        if (slot.clip < 0 || slot.clip >= package.animations.count) continue;
        AddSlotEvents(package.animations[slot.clip], slot, sequence, key, true);
    }
}

int SyncPhase(const CharacterPackage& package, ClipSequence& sequence,
              const ClipSequencePlayer& player) {
    if (!(player.State() & kPlayerActive) || sequence.slots.count == 0) return 0;
    // During a cross-fade slot B is the one to continue from.
    const ClipSlot* running = player.SlotB() != nullptr ? player.SlotB() : player.SlotA();
    int clip = -1;
    float phase = 0.0f;
    // A slot that holds a frozen pose is not sampled from a clip, so the clip and phase it was
    // captured from are used.
    if (running != nullptr && running->pose != 0) {
        clip = player.CapturedFrom().clip;
        phase = player.CapturedFrom().phaseStart;
    } else if (running != nullptr) {
        clip = running->clip;
        const ClipJointSampler* sampler = running == player.SlotB()
                                              ? const_cast<ClipSequencePlayer&>(player).SamplerB()
                                              : const_cast<ClipSequencePlayer&>(player).SamplerA();
        phase = sampler != nullptr ? float(sampler->Time()) : running->phaseStart;
    }
    if (clip < 0) return -1;
    ClipSlot& first = sequence.slots[0];
    if (first.sync == 0) return clip;
    // The default makes the shift 0 when no alignment joins the two clips.
    float out = first.phaseStart;
    package.MapPhase(clip, first.clip, phase, out);
    float b = out - first.phaseStart;
    // Each slot begins at the phase where the one before it ended. With a shift of 0.25, a slot
    // from 0 to 1 becomes 0.25 to 1.25 and a following one from 0 to 1 becomes 1.25 to 2.25. The
    // first slot outside all groups ends the chain.
    for (int i = 0; i < sequence.slots.count && sequence.slots[i].sync != 0; ++i) {
        ClipSlot& slot = sequence.slots[i];
        if (slot.reverse) b = 1.0f - b;
        slot.phaseStart += b;
        slot.phaseEnd += b;
        b = slot.phaseEnd;
    }
    return clip;
}

// Exact match in table order, so the first of two equal names wins. The index is what
// ClipSlot::clip stores.
int FindAnimation(TextRef name, const baseArray<PackageAnimation>& table) {
    if (name.length == 0) return -1;
    for (int i = 0; i < table.count; ++i)
        if (Same(table[i].name, name)) return i;
    return -1;
}

int ParseAnimationReference(TextRef text, const baseArray<PackageAnimation>& table,
                            uint32_t& mask) {
    // Set before the test for empty text, so callers get a mask even when no animation is found.
    mask = 7;
    if (text.length == 0) return -1;
    if (text[0] == '+' || text[0] == '-') {
        mask = text[0] == '+' ? 3 : 5;
        text = Sub(text, 1, text.length);
    }
    return FindAnimation(text, table);
}

// Null entries in the list are skipped. ResolveAnimation stores a null result as a slot without a
// mask.
const JointMask* FindJointMask(TextRef name, const baseArray<const JointMask*>& list) {
    for (int i = 0; i < list.count; ++i)
        if (list[i] != nullptr && Same(list[i]->name, name)) return list[i];
    return nullptr;
}

int FindEventIndex(const ClipSequence& sequence, TextRef name) {
    for (int i = 0; i < sequence.events.count; ++i)
        if (Same(sequence.events[i].name, name)) return i;
    return -1;
}

// Reads from the left and stops at the first character that starts no option. "|0.3| x2" sets both
// values, while in "x2 |0.3|" reading ends after the speed.
void ParseAnimationOptions(TextRef text, PackageAnimation& animation) {
    int at = 0;
    while (at < text.length) {
        const char c = text[at];
        if (IsBlank(c)) {
            ++at;
            continue;
        }
        if (c == '|') {
            const int close = text.FindChar('|', at + 1);
            const TextRef inside = Sub(text, at + 1, close < 0 ? at + 1 : close);
            bool plain = true;
            for (int i = 0; i + 1 < inside.length; ++i) {
                // The last character before the closing bar is not tested, so "|0.3s|" sets 0.3
                // just as "|0.3|" does.
                const char d = inside[i];
                if (!((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.')) plain = false;
            }
            float number = 0.0f;
            if (close >= 0 && plain && ReadNumber(inside, number) > 0) {
                animation.blendTime = number;
                at = close + 1;
            } else {
                // A bar without a readable number behind it switches the blend off, and reading
                // goes on right after that bar.
                animation.blendTime = 0.0f;
                at = at + 1;
            }
            continue;
        }
        if (c == 'x') {
            float number = 0.0f;
            if (ReadNumber(Sub(text, at + 1, text.length), number) > 0) animation.speed = number;
            return;
        }
        return;
    }
}

}  // namespace character
