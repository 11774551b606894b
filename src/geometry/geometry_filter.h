// The filters that steer geometry tree queries. A filter carries a query's
// input (ray, point or segment), says per shape whether it takes part,
// receives every candidate the traversal finds and keeps the best; its
// current limit (maximum ray distance or best squared distance) prunes the
// traversal while it runs. Results and limits persist across queries, so
// one filter run over several groups keeps the best of all of them.
//
// The named variants belong to users above the geometry library (models,
// lights, characters, visibility, game rules); some of them are built here
// (the camera, the motion world) but take their shape and hit rules from
// those users. Such a rule is a hook the owning subsystem installs at start
// up (FilterHooks<Class>); until it does, the base behaviour stands.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"
#include "runtime/base/thread_memory.h"

namespace geometry {

struct GeometryShape;

// One element taken by a query, for debugging views of the traversal.
struct QueryTraceRecord {
    const GeometryShape* shape;
    int32_t cell;  // leaf number, or -1 for an inner cell
    Vector3f boxMin;
    Vector3f boxMax;  // index frame
};
using QueryTraceList = GeometryArray<QueryTraceRecord>;

// Starting limits: a ray reaches any distance; the distance start is 2e20
// taken through a float.
constexpr double kRayFilterMaxDistance = 2e32;
constexpr double kDistanceFilterStart = double(2e20f);
constexpr int32_t kAllSides = 3;
constexpr int32_t kBackSide = 1;
constexpr int32_t kFrontSide = 2;

class GeometryFilter {
public:
    GeometryShape* bestShape = nullptr;
    int32_t bestElement = -1;
    int32_t elementsTested = 0;
    int32_t repeatsSkipped = 0;
    int32_t visits = 0;
    QueryTraceList* traceList = nullptr;

    GeometryFilter() = default;
    virtual ~GeometryFilter() = default;
    GeometryFilter(const GeometryFilter&) = delete;
    GeometryFilter& operator=(const GeometryFilter&) = delete;

    virtual bool AcceptShape(GeometryShape& shape);
};

class RayFilter : public GeometryFilter {
public:
    Vector3d origin = {};
    Vector3d direction = {};  // distances are multiples of its length
    double maxDistance = kRayFilterMaxDistance;
    int32_t hitSide = 0;  // 0 none, 1 back face, 2 front face
    Vector3d hitNormal = {};
    Vector3d unitDirection = {};
    int32_t sideMask = kAllSides;
    // The character or model whose shapes the query passes by (the
    // attacker of a melee ray); its user says which.
    void* object = nullptr;
    // Set by views that show the walk (the debug pages): the counters then
    // count the walk of the shapes' stored indexes, as a trace does. Else
    // a query whose filter takes hits in any order (HitsInAnyOrder) may
    // walk the shapes' box trees, and the counters count that walk.
    bool countWalk = false;

    // Keeps a hit on an accepted side: side, distance (the new limit),
    // normal, shape and triangle.
    virtual bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& normal);

    void Reset();
    // True when the filter's result is the nearest hit it keeps, whatever
    // order the hits come in: its shape and hit rules judge their arguments
    // alone and a kept hit becomes the limit. The base class and the light
    // variants are, unless an owner installs rules without saying so.
    bool HitsInAnyOrder() const;
    // 2 when the ray meets the normal head on, else 1.
    int HitSide(const Vector3d& normal) const { return direction.Dot(normal) < 0.0 ? 2 : 1; }
};

class DistanceFilter : public GeometryFilter {
public:
    Vector3d point = {};
    double bestSquared = kDistanceFilterStart;
    Vector3d delta = {};  // point to the nearest point of the kept triangle
    Vector3d normal = {};

    virtual bool OnInside(GeometryShape& shape, int32_t element);
    // Keeps a candidate not farther than the best (a tie replaces it).
    virtual bool OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& delta,
                             const Vector3d& normal);

    void Reset();
};

class EdgeDistanceFilter : public GeometryFilter {
public:
    Vector3d segmentA = {};
    Vector3d segmentB = {};
    double bestSquared = kDistanceFilterStart;
    Vector3d pointOnSegment = {};
    Vector3d deltaToEdge = {};
    Vector3d third = {};
    int32_t bestEdge = -1;

    virtual bool OnCandidate(GeometryShape& shape, int32_t triangle, int32_t edge,
                             const Vector3d& point, const Vector3d& delta, const Vector3d& third);
};

// The rules a subsystem supplies for one filter class; a null one keeps the
// base behaviour.
template <class Filter>
struct FilterHooks {
    static inline bool (*acceptShape)(Filter& filter, GeometryShape& shape) = nullptr;
    static inline bool (*onHit)(Filter& filter, GeometryShape& shape, int32_t element, double t,
                                const Vector3d& normal) = nullptr;
    static inline bool (*onCandidate)(Filter& filter, GeometryShape& shape, int32_t element,
                                      const Vector3d& delta, const Vector3d& normal) = nullptr;
    static inline bool (*onEdgeCandidate)(Filter& filter, GeometryShape& shape, int32_t triangle,
                                          int32_t edge, const Vector3d& point,
                                          const Vector3d& delta, const Vector3d& third) = nullptr;
    // Set by an owner whose rules judge a shape or hit by their arguments
    // alone and keep a hit as the base OnHit does (RayFilter::HitsInAnyOrder).
    static inline bool anyOrder = false;
};

// A variant whose AcceptShape comes from its owner.
template <class Self, class Base>
class ShapeHookedFilter : public Base {
public:
    bool AcceptShape(GeometryShape& shape) override {
        const auto hook = FilterHooks<Self>::acceptShape;
        return hook != nullptr ? hook(static_cast<Self&>(*this), shape) : Base::AcceptShape(shape);
    }
};

// A ray variant whose AcceptShape and OnHit come from its owner.
template <class Self, class Base>
class RayHookedFilter : public ShapeHookedFilter<Self, Base> {
public:
    bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& normal) override {
        const auto hook = FilterHooks<Self>::onHit;
        return hook != nullptr ? hook(static_cast<Self&>(*this), shape, element, t, normal)
                               : Base::OnHit(shape, element, t, normal);
    }
};

// A distance variant whose AcceptShape and OnCandidate come from its owner.
template <class Self, class Base>
class DistanceHookedFilter : public ShapeHookedFilter<Self, Base> {
public:
    bool OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& delta,
                     const Vector3d& normal) override {
        const auto hook = FilterHooks<Self>::onCandidate;
        return hook != nullptr ? hook(static_cast<Self&>(*this), shape, element, delta, normal)
                               : Base::OnCandidate(shape, element, delta, normal);
    }
};

// Variants that carry one object their AcceptShape consults.
class DistanceFilter_envelope : public ShapeHookedFilter<DistanceFilter_envelope, DistanceFilter> {
public:
    void* object = nullptr;
};
class DistanceFilter_body : public DistanceHookedFilter<DistanceFilter_body, DistanceFilter> {
public:
    void* object = nullptr;
};
class DistanceFilter_view : public ShapeHookedFilter<DistanceFilter_view, DistanceFilter_body> {};
class RayFilter_view : public RayHookedFilter<RayFilter_view, RayFilter> {};

// Variants whose rules belong to characters and combat.
class RayFilter_body : public RayHookedFilter<RayFilter_body, RayFilter> {};
// The motion family tests whole models against a sphere (centre and
// radius): its filters count or collect what reaches it and take no shape.
class DistanceFilter_motion : public ShapeHookedFilter<DistanceFilter_motion, DistanceFilter> {
public:
    int32_t hitCount = 0;
    float radius = 0.0f;
    void* object = nullptr;   // the ignored model or the attacking character
    void* payload = nullptr;  // the result list, or the attacker's weapon

    void SetSphere(const Vector3d& centre, float r) {
        point = centre;
        radius = r;
        bestSquared = double(r) * double(r);
    }
};
class DistanceFilter_body_melee
    : public ShapeHookedFilter<DistanceFilter_body_melee, DistanceFilter_motion> {};
class RayFilter_melee : public RayHookedFilter<RayFilter_melee, RayFilter> {};
class RayFilter_aim : public RayHookedFilter<RayFilter_aim, RayFilter> {
public:
    bool maskSwitch = false;  // on: models shown in view bit 32 are passed by
    // The one model instance whose own shapes the ray passes by, before the
    // owner's rule is asked (an effect's ray from the model playing it);
    // null: none.
    const void* ignoredInstance = nullptr;

    bool AcceptShape(GeometryShape& shape) override;
};
class RayFilter_aim_envelope : public ShapeHookedFilter<RayFilter_aim_envelope, RayFilter> {
public:
    void* hitOwner = nullptr;  // the model whose capsule was hit
    int32_t partCode = -1;
    const void* capsule = nullptr;  // the hit capsule record
    float hitRadius = 0.0f;
};
// The result list grows on the heap that was current when the filter was
// made, whichever heap the query runs under.
class DistanceFilter_explosion
    : public ShapeHookedFilter<DistanceFilter_explosion, DistanceFilter_motion> {
public:
    Mspace* heap = CurrentHeap();
};
class DistanceFilter_body_ch : public ShapeHookedFilter<DistanceFilter_body_ch, DistanceFilter> {
public:
    void* character = nullptr;  // the querying one
    double radius = 0.0;
    void* foundCharacter = nullptr;
    int32_t foundBody = -1;
    double bestClearance = 2e20;
};
class DistanceFilter_motion2
    : public ShapeHookedFilter<DistanceFilter_motion2, DistanceFilter_motion> {};

// Variants of lights and effects. RayFilter_light keeps every shape and
// takes its hit rule from its owner; RayFilter_light2 adds a shape rule
// that compares the object it carries.
class RayFilter_light : public RayFilter {
public:
    bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& normal) override {
        const auto hook = FilterHooks<RayFilter_light>::onHit;
        return hook != nullptr ? hook(*this, shape, element, t, normal)
                               : RayFilter::OnHit(shape, element, t, normal);
    }
};
class RayFilter_light2 : public ShapeHookedFilter<RayFilter_light2, RayFilter_light> {
public:
    const void* ignoredObject = nullptr;
};
class RayFilter_blood : public ShapeHookedFilter<RayFilter_blood, RayFilter> {};

// Variants of the visibility sets and the game rules.
namespace pvsLink {
class DistanceFilter_closed : public ShapeHookedFilter<DistanceFilter_closed, DistanceFilter> {};
class DistanceFilter_external : public ShapeHookedFilter<DistanceFilter_external, DistanceFilter> {
};
}  // namespace pvsLink
class RayFilter_bullet : public RayHookedFilter<RayFilter_bullet, RayFilter> {};
class RayFilter_bullet_envelope : public ShapeHookedFilter<RayFilter_bullet_envelope, RayFilter> {};
class DistanceFilter_explosion2
    : public ShapeHookedFilter<DistanceFilter_explosion2, DistanceFilter_explosion> {};

// The motion world's contact filters; their rules come with the contacts.
class DistanceFilter_contact : public DistanceHookedFilter<DistanceFilter_contact, DistanceFilter> {
public:
    void* sourceOwner = nullptr;  // the querying body's model; its shapes never count
    bool sourceLevelZero = false;
    uint8_t sourceAwake = 0;
};
class EdgeDistanceFilter_contact
    : public ShapeHookedFilter<EdgeDistanceFilter_contact, EdgeDistanceFilter> {
public:
    void* sourceOwner = nullptr;
    const void* contacts = nullptr;  // the current contact array
    const void* group = nullptr;     // non-null: skip edge pairs met from the other side
    GeometryShape* sourceShape = nullptr;
    int32_t sourceEdge = -1;
    bool sourceLevelZero = false;
    uint8_t sourceAwake = 0;

    bool OnCandidate(GeometryShape& shape, int32_t triangle, int32_t edge, const Vector3d& point,
                     const Vector3d& delta, const Vector3d& third) override {
        const auto hook = FilterHooks<EdgeDistanceFilter_contact>::onEdgeCandidate;
        return hook != nullptr
                   ? hook(*this, shape, triangle, edge, point, delta, third)
                   : EdgeDistanceFilter::OnCandidate(shape, triangle, edge, point, delta, third);
    }
};

// A distance filter that can ignore what lies behind a plane through the
// point and can keep only one facing side.
class DistanceFilter1 : public DistanceFilter {
public:
    int32_t directionSet = 0;
    Vector3d* direction = nullptr;  // owned
    int32_t sideMask = kAllSides;
    void* extra = nullptr;

    DistanceFilter1() = default;
    ~DistanceFilter1() override;

    // Sets the plane direction (the block is kept until destruction); false
    // when memory runs out.
    bool SetDirection(const Vector3d& d);
    bool OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& delta,
                     const Vector3d& normal) override;
};

// Collects the triangles of one shape and material near a point that face
// a reference direction. The limit stays where the caller set it.
class DistanceFilter_t : public DistanceFilter1 {
public:
    GeometryArray<int32_t> elements;  // owned
    const GeometryShape* targetShape = nullptr;
    int32_t material = -1;
    Vector3d reference = {};

    // The minimum dot product of a unit triangle normal with the reference.
    static constexpr double kFacingLimit = 0.2;

    ~DistanceFilter_t() override;
    bool OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& delta,
                     const Vector3d& normal) override;
};

}  // namespace geometry
