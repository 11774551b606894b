/*
 * Turns sampled transforms into a compact stream of curve keys, and measures such streams. Pack
 * clears the state and calls Build, which makes one node per sample and channel, thins them out
 * and leaves the keys in tracks and the position scales in writer. Pack then writes a header and
 * the scale and offset pairs, and Encode appends commands by replaying a reader's walk through the
 * ticks, so it needs what Build left. Analyse goes the other way, walking a finished block to fill
 * statistics. A tick is a sample's index, not a time.
 */
#include "model/curve_packer/curve_packer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "model/clip/curve_block.h"
#include "model/curve_packer/rotation_packing.h"
#include "runtime/base/mspace.h"

namespace model {

namespace {

constexpr int32_t kNoNode = -1;
constexpr int32_t kPositionSpan = 32767;
constexpr uint32_t kScaleLowBits = 0x7FFF;

float Dot(const Quaternion& a, const Quaternion& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// q and -q are the same rotation, so the sign nearer the reference is taken before components are
// compared or blended.
Quaternion AlignedTo(const Quaternion& q, const Quaternion& reference) {
    return Dot(q, reference) < 0.0f ? Quaternion{-q.x, -q.y, -q.z, -q.w} : q;
}

// What reduction and flattening need of a channel's values.
struct AxisRules {
    static bool Near(float a, float b) { return std::fabs(a - b) <= kPackTolerance; }
    // u is the share of the way from n to p; the line's value there must lie within the tolerance
    // of the sample.
    static bool Fits(float n, float p, double u, float sample) {
        return std::fabs((1.0 - u) * n + u * p - sample) <= kPackTolerance;
    }
    static bool SameHemisphere(float, float, float) { return true; }
};

struct RotationRules {
    static bool Near(const Quaternion& n, const Quaternion& q) {
        const Quaternion m = AlignedTo(q, n);
        return std::fabs(m.x - n.x) <= kPackTolerance && std::fabs(m.y - n.y) <= kPackTolerance &&
               std::fabs(m.z - n.z) <= kPackTolerance && std::fabs(m.w - n.w) <= kPackTolerance;
    }
    // Blends the components linearly and normalises the result, with p first turned to n's side so
    // that the blend takes the short way round.
    static bool Fits(const Quaternion& n, const Quaternion& p, double u, const Quaternion& sample) {
        const Quaternion b = AlignedTo(p, n);
        Quaternion q = {float((1.0 - u) * n.x + u * b.x), float((1.0 - u) * n.y + u * b.y),
                        float((1.0 - u) * n.z + u * b.z), float((1.0 - u) * n.w + u * b.w)};
        const float length = std::sqrt(Dot(q, q));
        // A blend of length zero, or one that is not a number, cannot be normalised, so it counts
        // as no fit and the node stays.
        if (!(length > 0.0f)) return false;
        q.Scale(1.0f / length);
        return Near(q, sample);
    }
    // M and P, aligned with N, must not point into opposite hemispheres.
    static bool SameHemisphere(const Quaternion& n, const Quaternion& m, const Quaternion& p) {
        return Dot(AlignedTo(m, n), AlignedTo(p, n)) >= 0.0f;
    }
};

// One channel's nodes during reduction: one per sample, linked in order.
template <typename Key, typename Rules>
class NodeList {
public:
    // Nodes and times are held by reference and must outlive the list. Removal only relinks next_,
    // so the samples of removed nodes stay readable for the later checks.
    NodeList(std::vector<Key>& nodes, const float* times) : nodes_(nodes), times_(times) {
        next_.resize(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            next_[i] = i + 1 < nodes.size() ? int32_t(i + 1) : kNoNode;
    }

    // Passes until one removes nothing. A pass walks N, its successor M and
    // M's successor P: M goes when its labels agree and every sample from
    // N to P (those removed before included, so the error never adds up
    // past the tolerance) lies on the line from N to P.
    void Reduce() {
        // After a removal the walk goes on from P, so one pass takes at most every second node.
        // Five samples on a line lose 1 and 3 in the first pass and 2 in the second; the third
        // removes nothing and ends the loop with 0 and 4 left. The first and last nodes are never
        // candidates.
        bool removed = true;
        while (removed) {
            removed = false;
            int32_t n = 0;
            while (true) {
                const int32_t m = next_[size_t(n)];
                if (m == kNoNode) break;
                const int32_t p = next_[size_t(m)];
                if (p == kNoNode) break;
                if (!nodes_[size_t(m)].differs && Removable(n, m, p)) {
                    next_[size_t(n)] = p;
                    removed = true;
                    n = p;
                } else {
                    n = m;
                }
            }
        }
    }

    // Neighbours that are both label breaks (or the ends) and hold still
    // within the tolerance become a held key: N's mode out and M's mode in
    // 0, M with N's value.
    void Flatten() {
        // Must follow Reduce, since it looks at surviving neighbours only. As M takes N's value
        // before the walk moves on to M, a chain of held keys is measured against its first value
        // and cannot drift by one tolerance per key.
        for (int32_t n = 0; next_[size_t(n)] != kNoNode; n = next_[size_t(n)]) {
            const int32_t m = next_[size_t(n)];
            Key& from = nodes_[size_t(n)];
            Key& to = nodes_[size_t(m)];
            const bool fromBreak = n == 0 || from.differs;
            const bool toBreak = next_[size_t(m)] == kNoNode || to.differs;
            if (!fromBreak || !toBreak || !Still(n, m)) continue;
            from.modeOut = 0;
            to.value = from.value;
            to.modeIn = 0;
        }
    }

    // The surviving nodes as keys, undecided modes made linear. A first
    // node that was flattened is left out (the reader holds the next key's
    // value from tick 0); any other one stays, ending the linear stretch
    // before it.
    std::vector<Key> Written() const {
        std::vector<Key> keys;
        for (int32_t n = 0; n != kNoNode; n = next_[size_t(n)]) {
            Key key = nodes_[size_t(n)];
            // A channel that never changes and has no label breaks thus ends as one key: of 100
            // samples, nodes 0 and 99 survive reduction, node 0 is dropped here, and the key at
            // tick 99 holds the value.
            if (n == 0 && key.modeOut == 0) continue;
            if (key.modeIn == kKeyUndecided) key.modeIn = kCurveModeLinear;
            if (key.modeOut == kKeyUndecided) key.modeOut = kCurveModeLinear;
            keys.push_back(key);
        }
        return keys;
    }

private:
    bool Removable(int32_t n, int32_t m, int32_t p) const {
        const Key& a = nodes_[size_t(n)];
        const Key& b = nodes_[size_t(p)];
        // Equal sample times leave nothing to interpolate over: M stays.
        const double span = double(times_[p]) - double(times_[n]);
        if (!(span > 0.0)) return false;
        if (!Rules::SameHemisphere(a.value, nodes_[size_t(m)].value, b.value)) return false;
        // Goes by sample index rather than by link, so nodes already removed between N and P are
        // tested too.
        for (int32_t s = n + 1; s < p; ++s) {
            const double u = (double(times_[s]) - double(times_[n])) / span;
            if (!Rules::Fits(a.value, b.value, u, nodes_[size_t(s)].value)) return false;
        }
        return true;
    }

    // Each sample after N up to M is compared with N itself, so a slow drift between close
    // neighbours is still noticed.
    bool Still(int32_t n, int32_t m) const {
        for (int32_t s = n + 1; s <= m; ++s)
            if (!Rules::Near(nodes_[size_t(n)].value, nodes_[size_t(s)].value)) return false;
        return true;
    }

    std::vector<Key>& nodes_;
    const float* times_;
    std::vector<int32_t> next_;
};

// Makes one node per sample, with its index as the tick. The outer sides of the first and last
// node have no stretch, hence kKeyNone; the other sides stay undecided until Flatten or Written
// settles them.
template <typename Key, typename Value>
std::vector<Key> Nodes(const SampledTrack& track, int32_t samples,
                       Value (*valueOf)(const Transform34f&, int), int axis) {
    std::vector<Key> nodes(static_cast<size_t>(samples));
    for (int32_t i = 0; i < samples; ++i) {
        Key& node = nodes[size_t(i)];
        node.value = valueOf(track.samples[i], axis);
        node.tick = i;
        node.modeIn = i == 0 ? kKeyNone : kKeyUndecided;
        node.modeOut = i == samples - 1 ? kKeyNone : kKeyUndecided;
        node.label = track.hasLabels ? track.labels[i] : -1;
        // The first sample is compared with itself, so it never counts as a label break; without
        // labels both sides are -1 and no node differs.
        node.labelBefore = track.hasLabels ? track.labels[i > 0 ? i - 1 : 0] : -1;
        node.differs = node.label != node.labelBefore;
    }
    return nodes;
}

float Translation(const Transform34f& t, int axis) {
    return axis == 0 ? t.translation.x : axis == 1 ? t.translation.y : t.translation.z;
}

// The unused second parameter gives this the signature that Nodes expects of valueOf, shared with
// Translation.
Quaternion Rotation(const Transform34f& t, int) {
    Quaternion q;
    q.SetFromMatrix(t);
    return q;
}

// scale = (hi - lo) / 32767 raised to the next float whose low 15 bits are
// 0; offset = floor(middle / scale) x scale. scale 1 and offset lo when all
// values are equal.
void Quantise(const std::vector<AxisKey>& keys, AxisKeys& state) {
    if (keys.empty()) {
        state.scale = 1.0f;
        state.offset = 0.0f;
        return;
    }
    float lo = keys[0].value, hi = keys[0].value;
    for (const AxisKey& key : keys) {
        lo = std::min(lo, key.value);
        hi = std::max(hi, key.value);
    }
    if (lo == hi) {
        state.scale = 1.0f;
        state.offset = lo;
        return;
    }
    float scale = float((double(hi) - double(lo)) / kPositionSpan);
    uint32_t bits;
    memcpy(&bits, &scale, sizeof(bits));
    // Rounding up, never down, keeps the span within 32767 steps. Values from -1 to 1 give 2 /
    // 32767, just above 2^-14, which becomes 2^-14 x 257/256; the offset is 0 and the ends lie
    // about 16320 steps either side of it.
    bits = (bits + kScaleLowBits) & ~kScaleLowBits;
    memcpy(&scale, &bits, sizeof(bits));
    state.scale = scale;
    state.offset = float(std::floor((double(hi) + double(lo)) / 2.0 / scale) * scale);
}

// Modes are stored in two bits, where a negative marker would turn into an unrelated mode, so it
// becomes hold.
int32_t ClampedMode(int32_t mode) {
    return mode < 0 ? kCurveModeHold : mode;
}

// n more bytes of out; null when memory runs out.
uint8_t* Put(ByteBuffer& out, int32_t n) {
    const int32_t at = out.Append(n);
    return at < 0 ? nullptr : out.data + at;
}

bool PutKeyHeader(ByteBuffer& out, int channel, int32_t delta, uint8_t track) {
    // A delta equal to kCurveLongDelta must take the long form as well, because that value in the
    // short field is the mark announcing a 16-bit delta. The long delta is stored low byte first,
    // and bits above its 16 would be lost.
    const bool shortDelta = delta < kCurveLongDelta;
    uint8_t* p = Put(out, shortDelta ? 2 : 4);
    if (p == nullptr) return false;
    if (shortDelta) {
        p[0] = uint8_t(channel << kCurveChannelShift | delta);
        p[1] = track;
    } else {
        p[0] = uint8_t(channel << kCurveChannelShift | kCurveLongDelta);
        p[1] = uint8_t(delta);
        p[2] = uint8_t(delta >> 8);
        p[3] = track;
    }
    return true;
}

}  // namespace

// Appends the tracks of one animation to those already held. The checks come before the first
// member is changed, so a refused source leaves the packer as it was.
bool CurvePacker::Build(const AnimationSource& source, int32_t index) {
    // Index -1 asks for an entry whose word is 0; the loop does not stop at the first, so the last
    // such entry wins. With none, index stays -1 and is refused below.
    if (index == -1) {
        for (size_t i = 0; i < source.entries.size(); ++i)
            if (source.entries[i].word == 0) index = int32_t(i);
    }
    if (index < 0 || size_t(index) >= source.entries.size()) return false;
    const AnimationEntry& entry = source.entries[size_t(index)];
    if (entry.description == nullptr || entry.sampleSet < 0 ||
        size_t(entry.sampleSet) >= source.sampleSets.size())
        return false;
    const SampleSet& set = source.sampleSets[size_t(entry.sampleSet)];
    const int32_t samples = set.sampleCount;
    if (samples < 1 || samples > kPackMaxSamples || set.times == nullptr || set.trackCount < 1 ||
        set.trackCount > kCurveMaxTracks - trackCount)
        return false;
    const double animationLength = entry.description->length;
    if (!std::isfinite(animationLength) || !(animationLength > 0.0)) return false;
    // The smallest step between samples; equal times (a repeated sample)
    // do not count, or the tick length would be 0.
    float interval = 1.0f;
    for (int32_t i = 1; i < samples; ++i) {
        const float step = set.times[i] - set.times[i - 1];
        // Written as a negated comparison so that a time that is not a number fails along with a
        // falling one.
        if (!(step >= 0.0f)) return false;
        if (step > 0.0f) interval = std::min(interval, step);
    }
    for (int32_t t = 0; t < set.trackCount; ++t)
        if (set.tracks[t].sampleCount != samples || set.tracks[t].samples == nullptr ||
            (set.tracks[t].hasLabels && set.tracks[t].labels == nullptr))
            return false;

    length = animationLength;
    minimumInterval = interval;
    lastTick = samples - 1;
    // New tracks start behind those of earlier calls, which is why the limit above was checked
    // against the room left.
    const int32_t first = trackCount;
    trackCount += set.trackCount;
    tracks.resize(size_t(trackCount));
    writer.resize(size_t(trackCount));
    for (int32_t t = 0; t < set.trackCount; ++t) {
        const SampledTrack& source = set.tracks[t];
        PackedTrack& packed = tracks[size_t(first + t)];
        TrackState& state = writer[size_t(first + t)];
        memset(&state, 0, sizeof(state));
        state.reference = -1;
        for (int axis = 0; axis < kCurvePositionChannels; ++axis) {
            std::vector<AxisKey> nodes = Nodes<AxisKey, float>(source, samples, Translation, axis);
            NodeList<AxisKey, AxisRules> list(nodes, set.times);
            // The order matters: Flatten needs the reduced links, Written needs the modes Flatten
            // set, and Quantise must see the final key values, as its range is taken from them
            // alone.
            list.Reduce();
            list.Flatten();
            packed.axes[axis] = list.Written();
            Quantise(packed.axes[axis], state.axes[axis]);
        }
        std::vector<RotationKey> nodes =
            Nodes<RotationKey, Quaternion>(source, samples, Rotation, 0);
        NodeList<RotationKey, RotationRules> list(nodes, set.times);
        list.Reduce();
        list.Flatten();
        packed.rotation = list.Written();
    }
    return true;
}

// Replays the reader tick by tick. A channel's next key is written when r reaches the tick of its
// current one, so the reader has both ends of a stretch on entering it. Keys at 0, 4 and 9 are
// written at r = 0, again at r = 0, and at r = 4, with deltas 0, 4 and 5.
bool CurvePacker::Encode(ByteBuffer& out) {
    std::vector<size_t> nextKey(size_t(trackCount) * kCurveChannels, 0);
    for (TrackState& state : writer) {
        // Ticks start at 0, which makes the first key of each channel due in the first round.
        // Scale and offset in the same state came from Build and must be kept.
        state.modes = 0;
        for (AxisKeys& axis : state.axes) memset(axis.ticks, 0, sizeof(axis.ticks));
        memset(state.rotation.ticks, 0, sizeof(state.rotation.ticks));
    }
    int32_t r = 0;
    while (true) {
        // Collects the earliest tick at which some channel needs attention again; INT32_MAX means
        // that nothing is left to write.
        int32_t next = INT32_MAX;
        for (int32_t t = 0; t < trackCount; ++t) {
            const PackedTrack& track = tracks[size_t(t)];
            TrackState& state = writer[size_t(t)];
            size_t* const index = &nextKey[size_t(t) * kCurveChannels];
            const size_t counts[kCurveChannels] = {track.axes[0].size(), track.axes[1].size(),
                                                   track.axes[2].size(), track.rotation.size()};
            bool due[kCurveChannels] = {};
            bool changed = false;
            int32_t reference = -1;
            for (int c = 0; c < kCurveChannels; ++c) {
                if (index[c] >= counts[c]) continue;
                if (state.CurrentTick(c) != r) {
                    next = std::min(next, state.CurrentTick(c));
                    continue;
                }
                due[c] = true;
                const bool rotation = c == kCurveRotationChannel;
                const int32_t tick =
                    rotation ? track.rotation[index[c]].tick : track.axes[c][index[c]].tick;
                const int32_t modeIn =
                    rotation ? track.rotation[index[c]].modeIn : track.axes[c][index[c]].modeIn;
                const int32_t modeOut =
                    rotation ? track.rotation[index[c]].modeOut : track.axes[c][index[c]].modeOut;
                // The mode is that of the stretch starting at r. A key lying at r itself begins
                // that stretch, so its outgoing mode counts; a later key ends it, so its incoming
                // mode does.
                const int32_t mode = ClampedMode(tick == r ? modeOut : modeIn) & 3;
                if (state.Mode(c) != mode) {
                    const int shift = kCurveModeBits * c;
                    state.modes = uint8_t((state.modes & ~(3 << shift)) | mode << shift);
                    changed = true;
                }
                // A label break keeps its node in each channel, so reading it from the rotation
                // keys alone is enough and names it once per track.
                if (rotation && track.rotation[index[c]].differs) {
                    changed = true;
                    reference = track.rotation[index[c]].label;
                }
            }
            // The command goes ahead of this round's keys and carries the modes of the track's
            // four channels in one byte. When only a mode changed, the reference byte is 0.
            if (changed) {
                uint8_t* p = Put(out, int32_t(kCurveModeCommandBytes));
                if (p == nullptr) return false;
                // Labels 0..254 become references 1..255; others none.
                const bool named = reference >= 0 && reference < UINT8_MAX;
                p[0] = kCurveModeCommand;
                p[1] = uint8_t(t);
                p[2] = state.modes;
                p[3] = named ? uint8_t(reference + 1) : 0;
                statistics.modeCommands++;
            }
            for (int c = 0; c < kCurveChannels; ++c) {
                if (!due[c]) continue;
                const bool rotation = c == kCurveRotationChannel;
                int32_t* ticks = rotation ? state.rotation.ticks : state.axes[c].ticks;
                const int32_t tick =
                    rotation ? track.rotation[index[c]].tick : track.axes[c][index[c]].tick;
                // The delta is measured from this channel's own last key, so the current tick has
                // to move to the previous slot before the new one is stored.
                ticks[kPreviousKey] = ticks[kCurrentKey];
                ticks[kCurrentKey] = tick;
                // May equal r after a key at tick 0; the loop then runs a second round at the same
                // tick and writes the following key.
                next = std::min(next, tick);
                if (!PutKeyHeader(out, c, tick - ticks[kPreviousKey], uint8_t(t))) return false;
                if (rotation) {
                    uint8_t code[4];
                    const int bytes = PackRotation(track.rotation[index[c]].value, code);
                    uint8_t* p = Put(out, bytes);
                    if (p == nullptr) return false;
                    memcpy(p, code, size_t(bytes));
                } else {
                    const AxisKeys& axis = state.axes[c];
                    // Expresses the value in whole steps of scale from the offset, moved up by
                    // kCurveValueCentre so that values below the offset can be stored unsigned.
                    // The clamp keeps the result within 16 bits before the cast.
                    const double q = std::trunc(
                        (double(track.axes[c][index[c]].value) - axis.offset) / axis.scale +
                        kCurveValueCentre);
                    const uint32_t stored = uint32_t(std::clamp(q, 0.0, double(UINT16_MAX)));
                    uint8_t* p = Put(out, 2);
                    if (p == nullptr) return false;
                    p[0] = uint8_t(stored);
                    p[1] = uint8_t(stored >> 8);
                }
                ++index[c];
            }
        }
        // Once r is lastTick no stretch lies ahead, so no further key is needed.
        if (r == lastTick || next == INT32_MAX) break;
        r = next;
    }
    return true;
}

// Starts from a cleared state, so one packer can be used repeatedly. The caller owns the returned
// block; on failure the result is null and the local buffer frees what it had allocated.
CurveBlock* CurvePacker::Pack(const AnimationSource& source, int32_t index) {
    trackCount = 0;
    tracks.clear();
    writer.clear();
    statistics = CurveStatistics();
    if (!Build(source, index)) return nullptr;
    ByteBuffer buffer;
    if (!buffer.Extend(kByteBufferStep) ||
        buffer.AppendZeroed(int32_t(kCurveHeaderBytes)) == nullptr)
        return nullptr;
    // This pointer must be used up before Encode, whose appends may move the block.
    uint32_t* parameters = buffer.AppendWords(int32_t(kCurveParameterWords) * trackCount);
    if (parameters == nullptr) return nullptr;
    for (int32_t t = 0; t < trackCount; ++t) {
        float pairs[kCurveParameterWords];
        for (int axis = 0; axis < kCurvePositionChannels; ++axis) {
            // Scale and offset alternate, so axis 1 fills entries 2 and 3.
            pairs[2 * axis] = writer[size_t(t)].axes[axis].scale;
            pairs[2 * axis + 1] = writer[size_t(t)].axes[axis].offset;
        }
        memcpy(parameters + kCurveParameterWords * size_t(t), pairs, sizeof(pairs));
    }
    if (!Encode(buffer)) return nullptr;
    // Taken only now, because the buffer may have moved while Encode was appending.
    auto* header = reinterpret_cast<CurveBlock*>(buffer.data);
    header->trackCount = trackCount;
    // The smallest sample step times the clip length: a step of 0.25 in a clip of length 2 makes a
    // tick of 0.5. A single sample keeps the starting step of 1, so its tick spans the clip.
    header->tickLength = float(double(minimumInterval) * length);
    header->clipLength = float(length);
    // Excludes the header, which Analyse adds back to get the full extent.
    header->byteLength = uint32_t(buffer.size) - kCurveHeaderBytes;
    header->parameters.Set(header + 1);
    return reinterpret_cast<CurveBlock*>(buffer.Detach());
}

// Replaces whatever statistics held before, including the counts from Pack, and returns false with
// them empty when the block is null or fails its check.
bool CurvePacker::Analyse(const CurveBlock* curves) {
    statistics = CurveStatistics();
    if (curves == nullptr) return false;
    const BlockBounds bounds(curves, uint64_t{kCurveHeaderBytes} + curves->byteLength);
    if (!CheckCurveBlock(*curves, bounds)) return false;
    const int32_t tracks = curves->trackCount;
    statistics.parameterBytes = kCurveParameterBytes * uint32_t(tracks);
    statistics.channels.assign(size_t(tracks), 0);
    // Running tick per track and channel, needed because the stream holds only deltas.
    std::vector<int64_t> ticks(size_t(tracks) * kCurveChannels, 0);
    const uint8_t* at = CurveStream(*curves);
    const uint8_t* const end = at + CurveStreamBytes(*curves);
    CurveCommand c;
    while (ReadCurveCommand(at, end, c)) {
        at += c.bytes;
        if (c.track >= tracks) continue;
        if (c.isMode) {
            statistics.modeCommands++;
            statistics.modeCommandBytes += c.bytes;
            continue;
        }
        const uint32_t valueBytes =
            c.channel == kCurveRotationChannel ? uint32_t(RotationCodeSize(c.value)) : 2;
        // Splits a command into header, long delta and value so that no byte counts twice: a
        // position key with a long delta has 6 bytes, 2 in each group.
        statistics.keyHeaderBytes += c.bytes - valueBytes - (c.longDelta ? 2 : 0);
        if (c.longDelta) statistics.longDeltaBytes += 2;
        if (c.channel == kCurveRotationChannel) {
            statistics.rotationKeys++;
            statistics.rotationBytes += valueBytes;
            if (valueBytes == kShortRotationBytes) statistics.shortRotations++;
        } else {
            statistics.positionKeys++;
            statistics.positionBytes += valueBytes;
        }
        // One bit per channel that has at least one key in this track.
        statistics.channels[c.track] |= uint8_t(1 << c.channel);
        int64_t& tick = ticks[size_t(c.track) * kCurveChannels + c.channel];
        // Summed in 64 bits and capped, so a long run of deltas cannot overflow and the cast below
        // keeps its value.
        tick = std::min<int64_t>(tick + c.delta, INT32_MAX);
        statistics.lastTick = std::max(statistics.lastTick, int32_t(tick));
    }
    return true;
}

}  // namespace model
