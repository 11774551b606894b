#include "render/mesh_instance_renderer.h"

#include <cmath>

namespace render {

namespace {

// i mod n in 0..n-1, also for i below 0.
int32_t Wrap(int64_t i, int32_t n) {
    const int64_t r = i % n;
    return int32_t(r < 0 ? r + n : r);
}

float Lerp(float a, float b, float e) {
    return a + (b - a) * e;
}

}  // namespace

bool MaterialAnimation::Sample(double time, AnimationSample& out) const {
    if (keyCount <= 0 || times == nullptr) return false;
    const float last = times[keyCount - 1];
    const float t = float(time < 0.0 ? 0.0 : (time > last ? last : time));
    int32_t segment = 0;
    float e = 0.0f;
    if (keyCount >= 2) {
        int32_t lo = 0;
        int32_t hi = keyCount - 2;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (t < times[mid]) {
                hi = mid;
            } else if (t > times[mid + 1]) {
                lo = mid + 1;
            } else {
                lo = hi = mid;
            }
        }
        segment = lo;
        const float span = times[segment + 1] - times[segment];
        e = span > 0.0f ? (t - times[segment]) / span : 0.0f;
    }
    const int32_t nextKey = keyCount >= 2 ? segment + 1 : segment;
    out.hasFrames = frameValues != nullptr ? 1 : 0;
    if (out.hasFrames != 0) {
        const float v = Lerp(frameValues[segment], frameValues[nextKey], e);
        out.fraction = v - std::floor(v);
        // Values past any frame list's length wrap alike; keep the
        // conversion defined (a NaN counts as 0).
        const float bounded = v > 1e9f ? 1e9f : (v < -1e9f ? -1e9f : (v == v ? v : 0.0f));
        const int64_t whole = int64_t(bounded);
        if (frames == nullptr || frameCount <= 0) {
            out.current = out.next = 0;
        } else {
            out.current = frames[Wrap(whole, frameCount)];
            out.next = frames[Wrap(whole + 1, frameCount)];
        }
    }
    out.hasOpacity = opacities != nullptr ? 1 : 0;
    if (out.hasOpacity != 0) out.opacity = Lerp(opacities[segment], opacities[nextKey], e);
    return true;
}

void SpriteFrames::Select(int32_t i, AnimationSample& out) const {
    const int32_t frame = frames != nullptr && count > 0 ? frames[Wrap(i, count)] : 0;
    out.current = out.next = frame;
}

void SubsetDrawState::Prepare(MaterialRecord& material, const MaterialEntry* entry,
                              const RenderInstance* instance) {
    for (float& o : atlasOffsets) o = 0.0f;
    frameBlend = 0.0f;
    flags &= ~kMeshBlendFrames;
    if ((material.flags & kMaterialOwnOpacity) == 0 && entry != nullptr) {
        MaterialFields::Opacity(material) = entry->opacity;
    }
    const int32_t track = MaterialFields::AnimationTrack(material);
    if (instance == nullptr || track < 0 || track >= instance->animationSlotCount) return;
    const MaterialAnimationSlot& slot = instance->animationSlots[track];
    AnimationSample sample;
    if (slot.track == nullptr || !slot.track->Sample(slot.time, sample)) return;
    if (sample.hasOpacity != 0) MaterialFields::Opacity(material) = sample.opacity;
    if (sample.hasFrames == 0) return;
    const MaterialAnimation& a = *slot.track;
    const int32_t c = a.columns > 0 ? a.columns : 1;
    atlasOffsets[0] = float(Wrap(sample.current, c)) * a.cellWidth;
    atlasOffsets[1] = float(sample.current / c) * a.cellHeight;
    atlasOffsets[2] = float(Wrap(sample.next, c)) * a.cellWidth;
    atlasOffsets[3] = float(sample.next / c) * a.cellHeight;
    if ((a.flags & 1) != 0) flags |= kMeshBlendFrames;
    frameBlend = sample.fraction;
}

}  // namespace render
