/*
 * Decides per view which lights are seen and ranks them for shadows, and separately advances the
 * lights' flares and tracks. UpdateLights tests each light, links the visible point lights into
 * one shared list, sorts it by shadow score and passes the sorted lights to the shadow slots. The
 * sort leaves the list's links in place and permutes listSelf, the light a node holds, so readers
 * must go through listSelf to see the order. UpdateLightEffects also frees finished runtime
 * lights. InitVisibility binds the lights to the scene and creates the shadow slots' views.
 */
#include "effects/light_update.h"

#include <algorithm>
#include <cmath>

#include "effects/lights/light_flare.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "effects/lights/shadow_slots.h"
#include "effects/water_renderer.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "model/model_scene.h"
#include "render/camera.h"
#include "render/spot_frustum.h"
#include "runtime/base/mspace.h"

namespace effects {

namespace {

// Shared by all views and rebuilt by each UpdateLights call, so its contents belong to the view
// updated last.
VisibleLightList g_visible;

// The sorted lights handed to the shadow slots; grows, never shrinks.
SceneLight** g_sorted = nullptr;
int32_t g_sortedCapacity = 0;

float Score(const SceneLight* node) {
    // Reads the score of the light the node holds, which after a swap may differ from the node
    // itself.
    return node->listSelf->shadowScore;
}

void SwapHeld(SceneLight* a, SceneLight* b) {
    SceneLight* held = a->listSelf;
    a->listSelf = b->listSelf;
    b->listSelf = held;
}

SceneLight* Advance(SceneLight* node, int32_t steps) {
    while (steps-- > 0) node = node->listNext;
    return node;
}

// Three-way partition around the middle node's score (equal scores, such
// as the zeros of lights without shadows, stay in the middle); then the
// smaller side recursively, the larger in the loop.
void SortRange(SceneLight* first, int32_t count) {
    while (count > 1) {
        // With scores 0, 5, 0, 2 the pivot is the third, 0. The 5 and then the 2 are swapped to
        // the front, giving 5, 2, 0, 0 with a high side of two and an empty low side.
        const float pivot = Score(Advance(first, count / 2));
        SceneLight* lt = first;  // before it: higher than the pivot
        int32_t ltIndex = 0;
        SceneLight* at = first;
        int32_t atIndex = 0;
        SceneLight* gt = Advance(first, count - 1);  // after it: lower
        int32_t gtIndex = count - 1;
        while (atIndex <= gtIndex) {
            const float s = Score(at);
            if (s > pivot) {
                SwapHeld(lt, at);
                lt = lt->listNext;
                ++ltIndex;
                at = at->listNext;
                ++atIndex;
            } else if (s < pivot) {
                // The light swapped in from the back has not been compared yet, so at stays where
                // it is for the next round.
                SwapHeld(at, gt);
                gt = gt->listPrevious;
                --gtIndex;
            } else {
                at = at->listNext;
                ++atIndex;
            }
        }
        const int32_t highCount = ltIndex;
        const int32_t lowCount = count - 1 - gtIndex;
        // The pivot's own score stays in the middle, so gt ends on a node of the range. When gt is
        // the list's tail, low is null, which is harmless because its count is then 0.
        SceneLight* low = gt->listNext;
        // Recursing into the smaller side keeps the depth near log2 of the count even when the
        // partitions are uneven.
        if (highCount < lowCount) {
            SortRange(first, highCount);
            first = low;
            count = lowCount;
        } else {
            SortRange(low, lowCount);
            count = highCount;
        }
    }
}

// A held light's score and its place in the list before sorting: the
// record the array sort moves, eight bytes so each move is one word.
struct ScoredLight {
    float score;
    int32_t place;
};

// The sort's scratch records; grows, never shrinks.
ScoredLight* g_scored = nullptr;
int32_t g_scoredCapacity = 0;

template <typename T>
bool GrowBuffer(T*& buffer, int32_t& capacity, int32_t n) {
    if (n <= capacity) return true;
    // Doubling keeps repeated growth rare: from capacity 8, a need of 9 gives 16 and a need of 40
    // gives 40. The buffer and its capacity change just on success, and a failure is left to the
    // caller.
    const int32_t grownCapacity = std::max(n, capacity * 2);
    void* grown = MemResize(buffer, sizeof(T) * size_t(grownCapacity));
    if (grown == nullptr) return false;
    buffer = static_cast<T*>(grown);
    capacity = grownCapacity;
    return true;
}

bool GrowSorted(int32_t n) {
    return GrowBuffer(g_sorted, g_sortedCapacity, n);
}

// The same three-way partition as SortRange, over an array: the records
// end in the order the list sort leaves the held lights in.
void SortScored(ScoredLight* first, int32_t count) {
    while (count > 1) {
        // The pivot is copied out as a value because the swaps below may move the record it came
        // from.
        const float pivot = first[count / 2].score;
        int32_t lt = 0;
        int32_t at = 0;
        int32_t gt = count - 1;
        while (at <= gt) {
            const float s = first[at].score;
            if (s > pivot) {
                std::swap(first[lt], first[at]);
                ++lt;
                ++at;
            } else if (s < pivot) {
                std::swap(first[at], first[gt]);
                --gt;
            } else {
                ++at;
            }
        }
        const int32_t highCount = lt;
        const int32_t lowCount = count - 1 - gt;
        ScoredLight* low = first + gt + 1;
        if (highCount < lowCount) {
            SortScored(first, highCount);
            first = low;
            count = lowCount;
        } else {
            SortScored(low, lowCount);
            count = highCount;
        }
    }
}

float DistanceSquared(const Vector3f& a, const Vector3f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// The four far corners of the view and the eye, against the light's cone.
bool SpotSeesView(const SceneLight& light, const render::Camera* camera, const Vector3d& eye) {
    // Room for four corners and the eye; without a camera the eye is the sole point tested.
    Vector3f points[5];
    int32_t n = 0;
    if (camera != nullptr) {
        static constexpr float kCorners[4][2] = {
            {-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        for (const auto& c : kCorners) {
            Vector3d d = camera->ScreenToWorldDirection({c[0], c[1]});
            const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // A direction of zero length puts its corner at the eye instead of dividing by zero.
            const double k = length > 0.0 ? kSpotCornerDistance / length : 0.0;
            points[n++] = {float(eye.x + d.x * k), float(eye.y + d.y * k), float(eye.z + d.z * k)};
        }
    }
    points[n++] = {float(eye.x), float(eye.y), float(eye.z)};
    return render::SpotFrustumContains(light, points, n);
}

bool IsEffectLight(const SceneLightState& state, const SceneLight* light) {
    return light == state.effectLights[0] || light == state.effectLights[1];
}

void StepTrack(SceneLight& light, double dt) {
    // The caller must have checked that the light has a track. Advancing comes first so that Apply
    // writes the values of the new time.
    model::ModelLightTrack* track = TrackOf(light);
    track->Advance(dt);
    track->Apply(light);
}

}  // namespace

void VisibleLightList::Append(SceneLight& light) {
    // The links live in the light itself, so a light can be in one list at a time and must be
    // appended once per rebuild. Each node starts by holding itself, which undoes the permutation
    // of an earlier sort.
    light.listSelf = &light;
    light.listPrevious = tail;
    light.listNext = nullptr;
    if (tail != nullptr)
        tail->listNext = &light;
    else
        head = &light;
    tail = &light;
    ++count;
}

void VisibleLightList::SortByScore() {
    // Without memory for the scratch arrays the list is sorted in place, which needs none but
    // follows links for each step.
    if (!GrowBuffer(g_scored, g_scoredCapacity, count) || !GrowSorted(count)) {
        SortRange(head, count);
        return;
    }
    int32_t n = 0;
    for (SceneLight* node = head; node != nullptr; node = node->listNext, ++n) {
        // The held lights are copied out first because the last loop overwrites listSelf while
        // later nodes still need the old values. Scores 1, 4, 2 sort to places 1, 2, 0, so the
        // first node ends up holding the second light.
        g_sorted[n] = node->listSelf;
        g_scored[n] = {node->listSelf->shadowScore, n};
    }
    SortScored(g_scored, n);
    n = 0;
    for (SceneLight* node = head; node != nullptr; node = node->listNext)
        node->listSelf = g_sorted[g_scored[n++].place];
}

const VisibleLightList& VisibleLights() {
    return g_visible;
}

Vector3d LightUpdateEye(SceneLightState& state, const model::SceneView& view) {
    Vector3d eye = view.position;
    if (state.scene != nullptr) {
        Vector3d player;
        // The player's eye replaces the view's position when the scene can give one, so culling
        // and scores then follow the player even if the camera stands elsewhere.
        if (state.scene->PlayerEye(player)) eye = player;
    }
    return eye;
}

float ShadowScore(const SceneLight& light, const Vector3f& eye) {
    if ((light.flags & kLightCastsShadow) == 0) return 0.0f;
    const float l = Luminance(light.colour);
    float score = l * Attenuation(light, eye, kShadowScoreRadius);
    // This term grows with distance: a luminance of 0.5 at distance 6 adds 3. Closer than 1 the
    // factor stays at 1.
    if ((light.flags & kLightRangeFalloff) != 0)
        score += l * std::max(1.0f, std::sqrt(DistanceSquared(eye, light.position)));
    return score;
}

void UpdateLights(SceneLightState& state, const model::SceneView& view, int32_t detailLevel,
                  bool shadows) {
    g_visible.Clear();
    const Vector3d eye = LightUpdateEye(state, view);
    const Vector3f eyeF = {float(eye.x), float(eye.y), float(eye.z)};
    model::ModelScene* scene = state.scene;
    const uint32_t bit = view.bit;

    for (SceneLight& light : state.lights) {
        const auto* owner = static_cast<const model::ModelInstance*>(light.instance);
        // A light without an owning instance passes; one with an owner is hidden while the owner's
        // flags2 is nonzero.
        bool visible = owner == nullptr || owner->flags2 == 0;
        visible = visible && (light.zoneMask & bit) != 0;
        if (visible && detailLevel == 0 && (light.flags & kLightRangeFalloff) != 0) {
            const float margin = (light.flags & kLightSurfaceCombined) != 0
                                     ? kLowDetailCullMarginCombined
                                     : kLowDetailCullMargin;
            // The reach is the middle of the falloff range plus the margin: 4 and 10 give 7 plus
            // the margin. Both sides are compared squared, which saves the root.
            const float reach = (light.fogStart + light.fogEnd) * 0.5f + margin;
            visible = DistanceSquared(eyeF, light.position) <= reach * reach;
        }
        if (visible && scene != nullptr) {
            const Vector3d centre = {light.position.x, light.position.y, light.position.z};
            visible = scene->IsLightSphereVisible(view, light, centre, light.fogEnd);
        }
        // The cone test comes last, as it is needed just for lights that passed the others; cones
        // of 180 degrees or more and lights with border light skip it.
        if (visible && light.coneAngle < 180.0f && light.borderLight == 0.0f)
            visible = SpotSeesView(light, view.camera, eye);
        // Just this view's bit changes, so the results of other views stay in the mask.
        if (visible)
            light.visibleMask |= bit;
        else
            light.visibleMask &= ~bit;

        // Other kinds get their visibility bit but take no part in the list, the scores or the
        // shadow slots.
        if (light.kind != kLightKindPoint) continue;
        light.strength = 1.0f;
        light.shadowSlot = nullptr;
        if (visible) g_visible.Append(light);
        // Computed after the light is linked, which works because scores are first read by the
        // sort after the loop.
        light.shadowScore = ShadowScore(light, eyeF);
    }

    g_visible.SortByScore();
    ShadowSlotSet& set = state.shadows;
    // Slots are cleared before the early return, so an update without shadows leaves none from the
    // previous call.
    for (VisibleLight& slot : set.slots) slot.Reset();
    set.ordinal = 0;
    if (!shadows || view.camera == nullptr || !GrowSorted(g_visible.count)) return;
    int32_t n = 0;
    // The array still holds the order from before the sort, so it is refilled from the nodes with
    // the highest score first.
    for (SceneLight* node = g_visible.head; node != nullptr; node = node->listNext)
        g_sorted[n++] = node->listSelf;
    AssignShadowSlots(set, *view.camera, bit, g_sorted, n, detailLevel);
}

void UpdateLightEffects(SceneLightState& state, double dt) {
    UpdateWater(state.water, dt);
    for (SceneLight& light : state.lights) {
        if (LightFlare* flare = FlareOf(light)) {
            // The editor's images may have been reloaded with the tables.
            flare->SetDefinition(flare->definition);
            flare->Update(dt);
        }
        if (TrackOf(light) != nullptr) StepTrack(light, dt);
    }
    for (int32_t i = 0; i < state.runtimeCount;) {
        SceneLight* light = state.runtimeLights[i];
        if (model::ModelLightTrack* track = TrackOf(*light)) {
            // The end is tested before stepping, so a track that ends during a step still has its
            // last values applied and is deleted on the next call.
            if (track->ended != 0) {
                delete track;
                light->animation = nullptr;
            } else {
                StepTrack(*light, dt);
            }
        }
        // The two effect lights stay in the array even when finished, since the state keeps its
        // own pointers to them.
        if (light->kind == model::kLightKindFinished && !IsEffectLight(state, light)) {
            Release(*light);
            delete light;
            // The count drops first so that k + 1 stops at the old last entry. Removing index 1 of
            // 4 moves entries 2 and 3 down by one and keeps their order.
            --state.runtimeCount;
            for (int32_t k = i; k < state.runtimeCount; ++k)
                state.runtimeLights[k] = state.runtimeLights[k + 1];
            continue;  // the next light moved into this index
        }
        ++i;
    }
}

void InitVisibility(SceneLightState& state) {
    model::ModelScene* scene = state.scene;
    if (scene == nullptr) return;
    scene->BindLights(state.lights.data, state.lights.count);
    scene->SyncViews();
    ShadowSlotSet& set = state.shadows;
    for (int32_t i = 0; i < kShadowSlots; ++i) {
        // CreateView works on a copy of the bit, and the copy is stored back when a view was made,
        // so a failed slot keeps its old bit and a null view.
        uint32_t bit = set.viewBits[i];
        set.views[i] = scene->CreateView(bit);
        if (set.views[i] != nullptr) set.viewBits[i] = bit;
    }
}

}  // namespace effects
