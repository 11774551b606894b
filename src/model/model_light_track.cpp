/*
 * Plays a model's light keys onto a scene light. Bind picks the definition and rewinds the track,
 * Advance moves a time normalised to one run, and Apply turns that time into a position and a
 * colour. Both come from one key segment and fraction, found once in the shared key times. Bind
 * has to succeed before Advance or the blending in Apply has an effect.
 */
#include "model/model_light_track.h"

#include <cmath>

#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_data.h"

namespace model {

namespace {

// Keys a or a + 1 of an array of its own count (which may be shorter than
// the key times), blended by f; false when the array is empty.
bool BlendKeys(const RelArray<LightKeyVector>& keys, int32_t a, double f, Vector3f& out) {
    const int32_t count = int32_t(keys.count);
    if (count <= 0) return false;
    // Clamping both indices makes a short array hold its last key: with 3 keys and a = 4, both
    // become 2 and the blend returns key 2 whatever f is.
    const int32_t i0 = a < count ? a : count - 1;
    const int32_t i1 = a + 1 < count ? a + 1 : count - 1;
    const float* k0 = keys[uint32_t(i0)].v;
    const float* k1 = keys[uint32_t(i1)].v;
    out.x = float((1.0 - f) * k0[0] + f * k1[0]);
    out.y = float((1.0 - f) * k0[1] + f * k1[1]);
    out.z = float((1.0 - f) * k0[2] + f * k1[2]);
    return true;
}

}  // namespace

void FindKeySegment(const float* times, int32_t count, double t, int32_t& segment, double& f) {
    segment = 0;
    f = 0.0;
    if (times == nullptr || count < 2) return;
    // Keys that do not span 0 .. 1 hold their end values beyond their range.
    const double first = times[0];
    const double last = times[count - 1];
    if (t > last) t = last;
    if (t < first) t = first;
    int32_t lo = 0;
    // The last segment starts at count - 2, so times[mid + 1] stays in range. For times 0, 0.25, 1
    // and t = 0.5, lo moves to 1 and f becomes 0.25 / 0.75, a third.
    int32_t hi = count - 2;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (t < times[mid]) {
            hi = mid;
        } else if (t > times[mid + 1]) {
            lo = mid + 1;
        } else {
            lo = mid;
            break;
        }
    }
    segment = lo;
    const double span = double(times[lo + 1]) - double(times[lo]);
    if (!(span > 0.0)) return;
    f = (t - times[lo]) / span;
    // Keys out of order could put t outside the segment found.
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
}

bool ModelLightTrack::Bind(const ModelInstance& instance, int32_t n) {
    const LightDefinition* def = SkeletonView(instance.Skeleton()).Light(n);
    if (def == nullptr) return false;
    definition = def;
    time = 0.0;
    ended = 0;
    loop = 1;
    // Only an exactly black last colour stops the looping; a definition without colour keys loops.
    const uint32_t colours = def->keyColours.count;
    if (colours > 0) {
        const float* c = def->keyColours[colours - 1].v;
        if (c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f) loop = 0;
    }
    return true;
}

void ModelLightTrack::Advance(double dt) {
    if (definition == nullptr) return;
    const double length = definition->trackLength;
    if (!(length > 0.0)) {
        ended = 1;
        return;
    }
    time += dt / length;
    if (loop != 0) {
        // Keeps the fraction of a run, so 0.9 plus a step of 0.3 goes on at 0.2.
        time -= std::floor(time);
    } else if (time > 1.0) {
        ended = 1;
    }
}

void ModelLightTrack::Apply(SceneLight& light) const {
    if (definition != nullptr) {
        double t = time;
        // Written as a negated test so that a NaN time also becomes 0.
        if (!(t >= 0.0)) t = 0.0;
        if (t > 1.0) t = 1.0;
        int32_t segment = 0;
        double f = 0.0;
        FindKeySegment(definition->keyTimes.Items(), int32_t(definition->keyTimes.count), t,
                       segment, f);
        Vector3f position;
        if (BlendKeys(definition->keyPositions, segment, f, position)) {
            transform.TransformPoint(position);
            light.position = position;
        }
        Vector3f colour;
        if (BlendKeys(definition->keyColours, segment, f, colour)) light.colour = colour;
    }
    // These two run even without a definition, and the blackout comes last so that it overrides
    // the colour just blended.
    if (ended != 0) light.kind = kLightKindFinished;
    if (on == 0) light.colour = {0.0f, 0.0f, 0.0f};
}

}  // namespace model
