// The motion world's contacts: every hull vertex is a sphere and every long
// hull edge a capsule of the body radius. Each keeps a cache from pass to
// pass, so a tree query runs only when it moved further than its clearance
// or a moving partner came near (the broad phase), and a short move slides
// the old contact along its plane.
#include <algorithm>
#include <cmath>
#include <optional>

#include "geometry/geometry_filter.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/motion_world_host.h"
#include "runtime/base/mspace.h"
#include "shell/reports/frame_stats.h"

namespace geometry {

namespace {

// The search margin beyond the radii; a query that finds nothing leaves
// this as the clearance.
constexpr double kSearchMargin = 0.3;
// Nearer than this a vertex or edge makes a contact.
constexpr double kContactRange = 0.1;
// A vertex clearance below this is stored as 0 (it queries every pass).
constexpr double kReuseThreshold = 0.01;
// A vertex that moved less than 0.03 slides its old contact.
constexpr double kSlideSquared = 0.0009;
// Edges shorter than this many radii are covered by their vertex spheres.
constexpr double kShortEdgeRadii = 1.5;
// Edge contacts sit this much deeper than the gap.
constexpr double kEdgeDepthBias = 0.01;
// Material flag bits read by the contacts.
constexpr uint32_t kMaterialRefuseBack = 1;
constexpr uint32_t kMaterialRefuseFront = 2;
constexpr float kNoMovement = -1.0f;
constexpr float kClearanceStart = 100.0f;

// A world box, and a point rounded onto a segment, lie at most this share
// of their coordinates' size away from the exact ones (float rounding of
// the box, the transform and the point).
constexpr double kReachMargin = 1e-4;

// The table of the world that is collecting (the filters' rules are plain
// hooks without a world).
const MaterialTableView* g_contactMaterials = nullptr;

Vector3f WorldVertex(const GeometryShape& shape, const Vector3f& local) {
    const Transform34f* t = shape.transform;
    if (t == nullptr) return local;
    const Matrix3f& a = t->axes;
    const double x = local.x, y = local.y, z = local.z;
    return {RoundToFloat(x * a.axisX.x + y * a.axisY.x + z * a.axisZ.x + t->translation.x),
            RoundToFloat(x * a.axisX.y + y * a.axisY.y + z * a.axisZ.y + t->translation.y),
            RoundToFloat(x * a.axisX.z + y * a.axisY.z + z * a.axisZ.z + t->translation.z)};
}

double DistanceSquared(const Vector3f& a, const Vector3f& b) {
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return dx * dx + dy * dy + dz * dz;
}

Vector3f ToFloat(const Vector3d& v) {
    return {RoundToFloat(v.x), RoundToFloat(v.y), RoundToFloat(v.z)};
}

// -delta normalised; the fallback (a surface normal) when the point lies
// on the surface and delta has no direction.
Vector3f AwayFrom(const Vector3d& delta, const Vector3d& fallback) {
    const double l2 = delta.LengthSquared();
    if (l2 > 0.0) {
        const double k = -1.0 / std::sqrt(l2);
        return ToFloat({delta.x * k, delta.y * k, delta.z * k});
    }
    const double f2 = fallback.LengthSquared();
    if (f2 > 0.0) {
        const double k = 1.0 / std::sqrt(f2);
        return ToFloat({fallback.x * k, fallback.y * k, fallback.z * k});
    }
    return {0.0f, 1.0f, 0.0f};
}

// The material flags of a triangle of the shape's mesh; false when the
// triangle has no material in the table.
bool TriangleMaterialFlags(const GeometryShape& shape, int32_t triangle, uint32_t& flags) {
    if (g_contactMaterials == nullptr || shape.triangleMesh == nullptr) return false;
    const MaterialEntry* entry =
        g_contactMaterials->Entry(shape.triangleMesh->MaterialOf(triangle));
    if (entry == nullptr) return false;
    flags = entry->flags;
    return true;
}

template <class Filter>
bool AcceptContactShape(const Filter& filter, GeometryShape& shape) {
    const ModelPartState& part = *ModelPartState::FromShape(&shape);
    if (part.owner == filter.sourceOwner) return false;
    const ModelBody* body = part.body;
    // Two resting bodies never make contacts with each other.
    if (body != nullptr && body->awake == 0 && filter.sourceAwake == 0) return false;
    if ((part.collisionFlags & kPartCollidesWithBodies) == 0) return false;
    return !(filter.sourceLevelZero && body != nullptr && body->level == 0);
}

bool ContactAcceptShape(DistanceFilter_contact& filter, GeometryShape& shape) {
    return AcceptContactShape(filter, shape);
}

bool ContactOnCandidate(DistanceFilter_contact& filter, GeometryShape& shape, int32_t element,
                        const Vector3d& delta, const Vector3d& normal) {
    uint32_t flags = 0;
    if (TriangleMaterialFlags(shape, element, flags)) {
        const int side = shape.FacingSide(delta, normal);
        if ((flags & kMaterialRefuseBack) != 0 && side == kBackSide) return false;
        if ((flags & kMaterialRefuseFront) != 0 && side == kFrontSide) return false;
    }
    return filter.DistanceFilter::OnCandidate(shape, element, delta, normal);
}

// The segment of the edge query under way, for the reach test: its box,
// its size for the margin, and the distance the reach was last made from.
struct EdgeReach {
    const EdgeDistanceFilter* filter = nullptr;
    double lo[3], hi[3];
    double scale;
    double bestSquared;
    double best;

    void Begin(const EdgeDistanceFilter& f) {
        filter = &f;
        const double a[3] = {f.segmentA.x, f.segmentA.y, f.segmentA.z};
        const double b[3] = {f.segmentB.x, f.segmentB.y, f.segmentB.z};
        scale = 1.0;
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(a[i], b[i]);
            hi[i] = std::max(a[i], b[i]);
            scale = std::max(scale, 1.0 + std::max(std::fabs(lo[i]), std::fabs(hi[i])));
        }
        bestSquared = f.bestSquared;
        best = std::sqrt(bestSquared);
    }
};
EdgeReach g_edgeReach;

// True when the shape's world box lies farther from the segment than the
// best distance so far, by more than the rounding of the box and of the
// points on the segment: none of its edges could be taken, so the walk
// skips it. NaN never skips.
bool BeyondReach(const EdgeDistanceFilter& filter, const GeometryShape& shape) {
    EdgeReach& r = g_edgeReach;
    if (r.filter != &filter) return false;
    const double lo[3] = {shape.worldMin.x, shape.worldMin.y, shape.worldMin.z};
    const double hi[3] = {shape.worldMax.x, shape.worldMax.y, shape.worldMax.z};
    double gap2 = 0.0, size = r.scale;
    for (int i = 0; i < 3; ++i) {
        double gap = 0.0;
        if (lo[i] > r.hi[i]) {
            gap = lo[i] - r.hi[i];
        } else if (r.lo[i] > hi[i]) {
            gap = r.lo[i] - hi[i];
        }
        gap2 += gap * gap;
        size += std::fabs(lo[i]) + std::fabs(hi[i]);
    }
    if (filter.bestSquared != r.bestSquared) {
        r.bestSquared = filter.bestSquared;
        r.best = std::sqrt(r.bestSquared);
    }
    const double reach = r.best + kReachMargin * size;
    return gap2 > reach * reach;
}

bool EdgeContactAcceptShape(EdgeDistanceFilter_contact& filter, GeometryShape& shape) {
    if (!AcceptContactShape(filter, shape)) return false;
    return !BeyondReach(filter, shape);
}

bool EdgeContactOnCandidate(EdgeDistanceFilter_contact& filter, GeometryShape& shape,
                            int32_t triangle, int32_t edge, const Vector3d& point,
                            const Vector3d& delta, const Vector3d& third) {
    if (filter.group != nullptr && filter.contacts != nullptr) {
        const auto& contacts =
            *static_cast<const MotionWorld::RecordArray<MotionWorld::ContactJoint>*>(
                filter.contacts);
        const ModelBody* body = ModelPartState::FromShape(&shape)->body;
        if (body != nullptr && edge >= 0 && edge < body->edgeCache.count) {
            const int32_t k = body->edgeCache.entries[edge].current;
            if (k >= 0 && k < contacts.count) {
                const MotionWorld::ContactJoint& c = contacts.records[k];
                // That pair of edges made its contact from the other side.
                if (c.shape2 != nullptr && &c.shape2->shape == filter.sourceShape &&
                    c.otherElement == filter.sourceEdge)
                    return false;
            }
        }
    }
    uint32_t flags = 0;
    if (TriangleMaterialFlags(shape, triangle, flags) &&
        (flags & (kMaterialRefuseBack | kMaterialRefuseFront)) != 0) {
        return false;
    }
    return filter.EdgeDistanceFilter::OnCandidate(shape, triangle, edge, point, delta, third);
}

ContactCache* CacheOf(const MotionWorld::ContactJoint& c) {
    ModelBody* body = c.shape1 != nullptr ? c.shape1->body : nullptr;
    if (body == nullptr) return nullptr;
    if (c.vertexIndex >= 0) {
        return c.vertexIndex < body->vertexCache.count ? &body->vertexCache.entries[c.vertexIndex]
                                                       : nullptr;
    }
    if (c.edgeIndex >= 0) {
        return c.edgeIndex < body->edgeCache.count ? &body->edgeCache.entries[c.edgeIndex]
                                                   : nullptr;
    }
    return nullptr;
}

void Invalidate(ContactCache& c) {
    c.clearance = 0.0f;
    c.previous = -1;
}

// Caches of a near a partner's box grown by each entry's clearance + margin.
void InvalidateNear(ModelBody& a, const GeometryShape& partner, float margin) {
    for (int32_t i = 0; i < a.vertexCache.count; ++i) {
        ContactCache& c = a.vertexCache.entries[i];
        if (PointInExpandedBox(c.position1, partner.worldMin, partner.worldMax,
                               c.clearance + margin)) {
            Invalidate(c);
        }
    }
    for (int32_t i = 0; i < a.edgeCache.count; ++i) {
        ContactCache& c = a.edgeCache.entries[i];
        if (SegmentNearBox(c.position1, c.position2, partner.worldMin, partner.worldMax,
                           c.clearance + margin)) {
            Invalidate(c);
        }
    }
}

bool BoxesOverlap(const GeometryShape& s, const GeometryShape& t, float grow) {
    return !(s.worldMax.x < t.worldMin.x - grow || s.worldMin.x > t.worldMax.x + grow ||
             s.worldMax.y < t.worldMin.y - grow || s.worldMin.y > t.worldMax.y + grow ||
             s.worldMax.z < t.worldMin.z - grow || s.worldMin.z > t.worldMax.z + grow);
}

bool ValidEdge(const ShapeTriangleMesh& mesh, const MeshEdge& e) {
    return uint32_t(e.start) < mesh.vertices.count && uint32_t(e.end) < mesh.vertices.count;
}

// The unit normal of a triangle of the shape in world space, zero when it
// has none.
Vector3d TriangleNormal(const GeometryShape& shape, int32_t triangle) {
    const ShapeTriangleMesh* mesh = shape.triangleMesh;
    if (mesh == nullptr || triangle < 0 || triangle >= mesh->TriangleCount()) return {};
    Vector3f p[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t v = uint32_t(mesh->indices[uint32_t(3 * triangle + k)]);
        if (v >= mesh->vertices.count) return {};
        p[k] = WorldVertex(shape, mesh->vertices[v]);
    }
    const Vector3d e1 = {double(p[1].x) - p[0].x, double(p[1].y) - p[0].y, double(p[1].z) - p[0].z};
    const Vector3d e2 = {double(p[2].x) - p[0].x, double(p[2].y) - p[0].y, double(p[2].z) - p[0].z};
    return {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
}

// The body group as an array for the pair search: the shapes in list order
// and, for those with a finite x range, their order by box minimum x. A
// shape S can only overlap the shapes whose minimum x lies within S's x
// range widened by its grow, the widest x range in the group and a margin
// for rounding; those few go through the same tests in list order as the
// walk over the whole list.
class BroadPhaseIndex {
public:
    ~BroadPhaseIndex() {
        MemFree(shapes_);
        MemFree(byX_);
        MemFree(found_);
        MemFree(picked_);
    }

    bool Build(GeometryShape* head) {
        for (GeometryShape* s = head; s != nullptr; s = s->listNext) ++count_;
        if (count_ == 0) return true;
        shapes_ = static_cast<GeometryShape**>(MemResize(nullptr, sizeof(GeometryShape*) * count_));
        byX_ = static_cast<Entry*>(MemResize(nullptr, sizeof(Entry) * count_));
        found_ = static_cast<int32_t*>(MemResize(nullptr, sizeof(int32_t) * count_));
        if (shapes_ == nullptr || byX_ == nullptr || found_ == nullptr) return false;
        int32_t order = 0;
        for (GeometryShape* s = head; s != nullptr; s = s->listNext, ++order) {
            shapes_[order] = s;
            if (std::isfinite(s->worldMin.x) && std::isfinite(s->worldMax.x)) {
                byX_[finite_++] = {s->worldMin.x, order};
                widest_ = std::max(widest_, double(s->worldMax.x) - double(s->worldMin.x));
                for (const Vector3f* v : {&s->worldMin, &s->worldMax}) {
                    largest_ = std::max({largest_, double(std::fabs(v->x)), double(std::fabs(v->y)),
                                         double(std::fabs(v->z))});
                }
            } else {
                // Kept at the end and never left out: a NaN range overlaps
                // everything.
                byX_[count_ - ++unbounded_] = {s->worldMin.x, order};
            }
        }
        std::sort(byX_, byX_ + finite_,
                  [](const Entry& a, const Entry& b) { return a.minX < b.minX; });
        return true;
    }

    // The list positions of the shapes S may overlap, ascending; false when
    // S's own range is not finite (every shape is a candidate then).
    bool Near(const GeometryShape& s, float grow, const int32_t*& orders, int32_t& n) {
        const double lo = s.worldMin.x, hi = s.worldMax.x;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(grow)) return false;
        const double margin = 1e-5 * (1.0 + std::fabs(lo) + std::fabs(hi) + double(grow) + widest_);
        const double from = lo - grow - widest_ - margin;
        const double to = hi + grow + margin;
        const Entry* first = std::lower_bound(byX_, byX_ + finite_, from,
                                              [](const Entry& e, double x) { return e.minX < x; });
        n = 0;
        for (int32_t k = count_ - unbounded_; k < count_; ++k) found_[n++] = byX_[k].order;
        for (const Entry* e = first; e != byX_ + finite_ && e->minX <= to; ++e)
            found_[n++] = e->order;
        std::sort(found_, found_ + n);
        orders = found_;
        return true;
    }

    GeometryShape* At(int32_t order) const { return shapes_[order]; }
    int32_t Count() const { return count_; }

    // The shapes that an edge query of a segment within [lo, hi] could
    // take with the reach test of best (BeyondReach): every shape whose box
    // is not finite and every one within reach of the whole box, so a
    // superset of what the query accepts, less those accept refuses. False
    // when the box is not finite.
    template <class Accept>
    bool WithinReach(const double lo[3], const double hi[3], double best, const Accept& accept,
                     GeometryShape* const*& shapes, int32_t& n) {
        double scale = 1.0;
        for (int i = 0; i < 3; ++i) {
            if (!std::isfinite(lo[i]) || !std::isfinite(hi[i])) return false;
            scale = std::max(scale, 1.0 + std::max(std::fabs(lo[i]), std::fabs(hi[i])));
        }
        if (picked_ == nullptr) {
            picked_ = static_cast<GeometryShape**>(
                MemResize(nullptr, sizeof(GeometryShape*) * size_t(std::max(count_, 1))));
            if (picked_ == nullptr) return false;
        }
        // The widest reach any finite shape gets, then the x window of the
        // shapes' minimum x that it allows, widened for rounding.
        const double widestReach = best + kReachMargin * (scale + 6.0 * largest_);
        const double margin =
            1e-5 * (1.0 + std::fabs(lo[0]) + std::fabs(hi[0]) + widestReach + widest_);
        const double from = lo[0] - widestReach - widest_ - margin;
        const double to = hi[0] + widestReach + margin;
        n = 0;
        for (int32_t k = count_ - unbounded_; k < count_; ++k) {
            GeometryShape* t = shapes_[byX_[k].order];
            if (accept(*t)) picked_[n++] = t;
        }
        const Entry* first = std::lower_bound(byX_, byX_ + finite_, from,
                                              [](const Entry& e, double x) { return e.minX < x; });
        for (const Entry* e = first; e != byX_ + finite_ && e->minX <= to; ++e) {
            GeometryShape* t = shapes_[e->order];
            const double tlo[3] = {t->worldMin.x, t->worldMin.y, t->worldMin.z};
            const double thi[3] = {t->worldMax.x, t->worldMax.y, t->worldMax.z};
            // BeyondReach's test against the whole box: no nearer gap and
            // no wider reach than for any segment within it.
            double gap2 = 0.0, size = scale;
            for (int i = 0; i < 3; ++i) {
                double gap = 0.0;
                if (tlo[i] > hi[i]) {
                    gap = tlo[i] - hi[i];
                } else if (lo[i] > thi[i]) {
                    gap = lo[i] - thi[i];
                }
                gap2 += gap * gap;
                size += std::fabs(tlo[i]) + std::fabs(thi[i]);
            }
            const double reach = best + kReachMargin * size;
            if (!(gap2 > reach * reach) && accept(*t)) picked_[n++] = t;
        }
        shapes = picked_;
        return true;
    }

private:
    struct Entry {
        float minX;
        int32_t order;
    };
    GeometryShape** shapes_ = nullptr;
    Entry* byX_ = nullptr;
    int32_t* found_ = nullptr;
    GeometryShape** picked_ = nullptr;
    int32_t count_ = 0;
    int32_t finite_ = 0;
    int32_t unbounded_ = 0;
    double widest_ = 0.0;
    double largest_ = 0.0;  // the largest coordinate of a finite box
};

// The body group's index while CollectContacts runs the edge queries.
BroadPhaseIndex* g_nearIndex = nullptr;

}  // namespace

void InstallContactFilterHooks() {
    FilterHooks<DistanceFilter_contact>::acceptShape = &ContactAcceptShape;
    FilterHooks<DistanceFilter_contact>::onCandidate = &ContactOnCandidate;
    FilterHooks<EdgeDistanceFilter_contact>::acceptShape = &EdgeContactAcceptShape;
    FilterHooks<EdgeDistanceFilter_contact>::onEdgeCandidate = &EdgeContactOnCandidate;
}

bool PointInExpandedBox(const Vector3f& p, const Vector3f& boxMin, const Vector3f& boxMax,
                        float margin) {
    return !(p.x < boxMin.x - margin || p.y < boxMin.y - margin || p.z < boxMin.z - margin ||
             p.x > boxMax.x + margin || p.y > boxMax.y + margin || p.z > boxMax.z + margin);
}

bool SegmentNearBox(const Vector3f& a, const Vector3f& b, const Vector3f& boxMin,
                    const Vector3f& boxMax, float margin) {
    const float lo[3] = {boxMin.x - margin, boxMin.y - margin, boxMin.z - margin};
    const float hi[3] = {boxMax.x + margin, boxMax.y + margin, boxMax.z + margin};
    const float pa[3] = {a.x, a.y, a.z};
    const float pb[3] = {b.x, b.y, b.z};
    for (int k = 0; k < 3; ++k) {
        if (pa[k] < lo[k] && pb[k] < lo[k]) return false;
        if (pa[k] > hi[k] && pb[k] > hi[k]) return false;
    }
    return true;
}

void MotionWorld::CollectContacts() {
    shell::DynamicsScope scope(shell::kDynamicsContact);
    g_contactMaterials = &materials;
    contacts.Swap(previousContacts);
    contacts.count = 0;

    for (int32_t i = 0; i < previousContacts.count; ++i) {
        const ContactJoint& c = previousContacts.records[i];
        ContactCache* entry = CacheOf(c);
        if (entry == nullptr) continue;
        if (c.shape2 != nullptr && c.shape2->body != nullptr) {
            entry->current = entry->previous = -1;
            continue;
        }
        const PhysicsBody* ode = c.shape1->body->odeBody;
        if (ode != nullptr && ode->tickCounter == -1) {
            entry->current = contacts.Append(c);
        } else {
            entry->previous = i;
            entry->current = -1;
        }
    }

    {
        shell::DynamicsScope merge(shell::kDynamicsMerge);
        for (int32_t i = 0; i < bodyContacts.count; ++i) {
            const Contact& k = *bodyContacts[i];
            ModelBody* b = k.bodyB;
            if (k.bodyA == nullptr || b == nullptr || b->odeBody == nullptr || b->shape == nullptr)
                continue;
            if (k.depth > 0.0f && host != nullptr && b->owner != nullptr)
                host->SetPhysicsActive(b->owner, true);
            ContactJoint record;
            record.shape1 = b->shape;
            record.contactPoint = k.pointB;
            record.referencePoint = k.pointA;
            record.normal = {-k.normal.x, -k.normal.y, -k.normal.z};
            record.depth = k.depth;
            contacts.Append(record);
        }
    }
    {
        shell::DynamicsScope validate(shell::kDynamicsValidate);
        BroadPhase();
    }
    if (bodyGroup != nullptr) {
        shell::DynamicsScope geom(shell::kDynamicsGeom);
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelPartState& part = *ModelPartState::FromShape(s);
            if (part.body != nullptr && part.body->candidate != 0) VertexContacts(part);
        }
        // The edge queries ask only the shapes within reach of each hull
        // (shapes do not move while contacts are collected).
        BroadPhaseIndex near;
        if (skipFarShapes && askNearShapes && near.Build(bodyGroup->head)) g_nearIndex = &near;
        for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
            ModelPartState& part = *ModelPartState::FromShape(s);
            if (part.body != nullptr && part.body->candidate != 0) EdgeContacts(part);
        }
        g_nearIndex = nullptr;
    }
    for (int32_t i = 0; i < previousContacts.count; ++i) {
        if (ContactCache* entry = CacheOf(previousContacts.records[i])) entry->previous = -1;
    }
}

void MotionWorld::BroadPhase() {
    pairs.count = 0;
    if (bodyGroup == nullptr) return;
    // Cleared up front: a resting body later in the list keeps the byte an
    // awake one gave it.
    for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
        if (ModelBody* body = ModelPartState::FromShape(s)->body) body->candidate = 0;
    }
    BroadPhaseIndex index;
    const bool indexed = index.Build(bodyGroup->head);
    int32_t position = -1;
    for (GeometryShape* s = bodyGroup->head; s != nullptr; s = s->listNext) {
        ++position;
        ModelPartState& a = *ModelPartState::FromShape(s);
        ModelBody* body = a.body;
        if (body == nullptr || body->odeBody == nullptr || body->odeBody->tickCounter == -1 ||
            body->awake == 0) {
            continue;
        }
        body->candidate = 1;
        const float grow = 2.0f * a.bodyRadius;
        const auto meet = [&](GeometryShape* t, bool passed) {
            ModelPartState& b = *ModelPartState::FromShape(t);
            if (b.owner == a.owner) return;
            if (passed && b.body != nullptr && b.body->awake != 0) return;
            if (!BoxesOverlap(*s, *t, grow)) return;
            pairs.Append({&a, &b, kNoMovement, 0.0f, kNoMovement, 0.0f});
            if (b.body != nullptr) b.body->candidate = 1;
        };
        const int32_t* near = nullptr;
        int32_t nearCount = 0;
        if (indexed && index.Near(*s, grow, near, nearCount)) {
            for (int32_t k = 0; k < nearCount; ++k) {
                if (near[k] != position) meet(index.At(near[k]), near[k] > position);
            }
            continue;
        }
        bool passed = false;
        for (GeometryShape* t = bodyGroup->head; t != nullptr; t = t->listNext) {
            if (t == s) {
                passed = true;
                continue;
            }
            meet(t, passed);
        }
    }
    for (int32_t i = 0; i < pairs.count; ++i) {
        BodyPair& p = pairs.records[i];
        const auto spread = [this, i](ModelPartState* shape, float m, float c) {
            for (int32_t k = i; k < pairs.count; ++k) {
                BodyPair& q = pairs.records[k];
                if (q.a == shape) {
                    q.movementA = m;
                    q.clearanceA = c;
                }
                if (q.b == shape) {
                    q.movementB = m;
                    q.clearanceB = c;
                }
            }
        };
        float m = 0.0f, c = 0.0f;
        if (p.movementA == kNoMovement) {
            ShapeMotionBounds(*p.a, m, c);
            spread(p.a, m, c);
        }
        if (p.movementB == kNoMovement) {
            ShapeMotionBounds(*p.b, m, c);
            spread(p.b, m, c);
        }
        if (p.clearanceA < p.movementB || p.clearanceB < p.movementA) {
            const float margin = 2.0f * p.a->bodyRadius;
            if (p.a->body != nullptr) InvalidateNear(*p.a->body, p.b->shape, margin);
            if (p.b->body != nullptr) InvalidateNear(*p.b->body, p.a->shape, margin);
        }
    }
    stats.largestPairs = std::max(stats.largestPairs, pairs.count);
}

void MotionWorld::ShapeMotionBounds(ModelPartState& shape, float& movement,
                                    float& clearance) const {
    double largest = 0.0, smallest = kClearanceStart;
    const ModelBody* body = shape.body;
    const ShapeTriangleMesh* mesh = shape.shape.triangleMesh;
    if (body != nullptr && mesh != nullptr) {
        const int32_t vertices = std::min(body->vertexCache.count, int32_t(mesh->vertices.count));
        for (int32_t i = 0; i < vertices; ++i) {
            const ContactCache& c = body->vertexCache.entries[i];
            if (c.previous != -1) continue;
            const Vector3f p = WorldVertex(shape.shape, mesh->vertices[uint32_t(i)]);
            const double move = std::sqrt(DistanceSquared(p, c.position1));
            largest = std::max(largest, move);
            smallest = std::min(smallest, c.clearance - move);
        }
        const int32_t edges = std::min(body->edgeCache.count, int32_t(mesh->edges.count));
        for (int32_t i = 0; i < edges; ++i) {
            const ContactCache& c = body->edgeCache.entries[i];
            const MeshEdge& e = mesh->edges[uint32_t(i)];
            if (c.previous != -1 || !ValidEdge(*mesh, e)) continue;
            const Vector3f a = WorldVertex(shape.shape, mesh->vertices[uint32_t(e.start)]);
            const Vector3f b = WorldVertex(shape.shape, mesh->vertices[uint32_t(e.end)]);
            const double move = std::sqrt(
                std::max(DistanceSquared(a, c.position1), DistanceSquared(b, c.position2)));
            largest = std::max(largest, move);
            smallest = std::min(smallest, c.clearance - move);
        }
    }
    movement = float(largest);
    clearance = float(smallest);
}

void MotionWorld::VertexContacts(ModelPartState& shape) {
    ModelBody* body = shape.body;
    const ShapeTriangleMesh* mesh = shape.shape.triangleMesh;
    if (body == nullptr || mesh == nullptr || bodyGroup == nullptr) return;
    const double r = shape.bodyRadius;
    const int32_t count = std::min(body->vertexCache.count, int32_t(mesh->vertices.count));
    for (int32_t i = 0; i < count; ++i) {
        ContactCache& c = body->vertexCache.entries[i];
        const Vector3f p = WorldVertex(shape.shape, mesh->vertices[uint32_t(i)]);
        const double m2 = DistanceSquared(p, c.position1);
        const bool hasPrevious = c.previous >= 0 && c.previous < previousContacts.count;

        if (double(c.clearance) * c.clearance > m2) {
            ++stats.vertexReuses;
            if (hasPrevious) c.current = contacts.Append(previousContacts.records[c.previous]);
            continue;
        }
        if (m2 < kSlideSquared && hasPrevious) {
            ++stats.vertexSlides;
            ContactJoint copy = previousContacts.records[c.previous];
            const Vector3f n = copy.normal;
            const Vector3f C = copy.contactPoint;
            const double np = double(n.x) * p.x + double(n.y) * p.y + double(n.z) * p.z;
            const double nC = double(n.x) * C.x + double(n.y) * C.y + double(n.z) * C.z;
            copy.referencePoint = p;
            copy.contactPoint =
                ToFloat({p.x + n.x * (nC - np), p.y + n.y * (nC - np), p.z + n.z * (nC - np)});
            copy.depth = RoundToFloat(r - (np - nC));
            c.current = contacts.Append(copy);
            continue;
        }

        ++stats.vertexQueries;
        const Vector3d point = {p.x, p.y, p.z};
        DistanceFilter_contact bodies;
        bodies.point = point;
        bodies.bestSquared = (2.0 * r + kSearchMargin) * (2.0 * r + kSearchMargin);
        bodies.sourceOwner = shape.owner;
        bodies.sourceLevelZero = body->level == 0;
        bodies.sourceAwake = body->awake;
        GeometryTree::DistanceQuery(*bodyGroup, bodies);
        double a = std::sqrt(bodies.bestSquared) - 2.0 * r;
        const DistanceFilter* found = bodies.bestShape != nullptr ? &bodies : nullptr;

        DistanceFilter_contact level;
        if (body->awake != 0 && tree != nullptr) {
            level.point = point;
            level.bestSquared = (r + kSearchMargin) * (r + kSearchMargin);
            level.sourceOwner = shape.owner;
            level.sourceLevelZero = body->level == 0;
            level.sourceAwake = body->awake;
            GeometryTree::DistanceQuery(tree->groups[0], level);
            if (level.bestShape != nullptr) {
                const double b = std::sqrt(level.bestSquared) - r;
                if (b < a) {
                    a = b;
                    found = &level;
                }
            }
        }
        c.position1 = p;
        c.clearance = a > kReuseThreshold ? float(a) : 0.0f;
        if (found == nullptr || !(a < kContactRange)) continue;
        ContactJoint record;
        record.shape1 = &shape;
        record.shape2 = ModelPartState::FromShape(found->bestShape);
        record.contactPoint =
            ToFloat({p.x + found->delta.x, p.y + found->delta.y, p.z + found->delta.z});
        record.referencePoint = p;
        record.normal = AwayFrom(found->delta, found->normal);
        record.depth = float(-a);
        record.vertexIndex = i;
        c.current = contacts.Append(record);
    }
}

void MotionWorld::EdgeContacts(ModelPartState& shape) {
    ModelBody* body = shape.body;
    const ShapeTriangleMesh* mesh = shape.shape.triangleMesh;
    if (body == nullptr || mesh == nullptr || bodyGroup == nullptr) return;
    const double r = shape.bodyRadius;
    const double shortest = kShortEdgeRadii * r;
    const double searchSquared = (2.0 * r + kSearchMargin) * (2.0 * r + kSearchMargin);
    const int32_t count = std::min(body->edgeCache.count, int32_t(mesh->edges.count));
    // The hull's vertices in world space, each taken once (small hulls).
    constexpr uint32_t kHeldVertices = 64;
    Vector3f world[kHeldVertices];
    const bool held = mesh->vertices.count <= kHeldVertices;
    if (held) {
        for (uint32_t v = 0; v < mesh->vertices.count; ++v)
            world[v] = WorldVertex(shape.shape, mesh->vertices[v]);
    }
    const auto worldVertex = [&](int32_t v) {
        return held ? world[v] : WorldVertex(shape.shape, mesh->vertices[uint32_t(v)]);
    };
    // The shapes within reach of every hull vertex, found at the first
    // query; null when the tree is to be walked.
    GeometryShape* const* near = nullptr;
    int32_t nearCount = 0;
    bool nearAsked = false;
    for (int32_t i = 0; i < count; ++i) {
        ContactCache& c = body->edgeCache.entries[i];
        const MeshEdge& e = mesh->edges[uint32_t(i)];
        if (!ValidEdge(*mesh, e)) continue;
        const Vector3f& la = mesh->vertices[uint32_t(e.start)];
        const Vector3f& lb = mesh->vertices[uint32_t(e.end)];
        if (DistanceSquared(la, lb) < shortest * shortest) continue;
        const Vector3f a = worldVertex(e.start);
        const Vector3f b = worldVertex(e.end);
        const double c2 = double(c.clearance) * c.clearance;
        if (c2 > DistanceSquared(a, c.position1) && c2 > DistanceSquared(b, c.position2)) {
            ++stats.edgeReuses;
            if (c.previous >= 0 && c.previous < previousContacts.count)
                c.current = contacts.Append(previousContacts.records[c.previous]);
            continue;
        }
        ++stats.edgeQueries;
        if (!nearAsked && g_nearIndex != nullptr && skipFarShapes) {
            nearAsked = true;
            double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
            for (uint32_t v = 0; v < mesh->vertices.count; ++v) {
                const Vector3f w = worldVertex(int32_t(v));
                const double p[3] = {w.x, w.y, w.z};
                for (int k = 0; k < 3; ++k) {
                    lo[k] = v == 0 ? p[k] : std::min(lo[k], p[k]);
                    hi[k] = v == 0 ? p[k] : std::max(hi[k], p[k]);
                }
            }
            // What the contact rules refuse does not change while contacts
            // are collected (AcceptShape would refuse it in every query).
            EdgeDistanceFilter_contact source;
            source.sourceOwner = shape.owner;
            source.sourceLevelZero = body->level == 0;
            source.sourceAwake = body->awake;
            const auto accept = [&source](GeometryShape& t) {
                return AcceptContactShape(source, t);
            };
            if (!g_nearIndex->WithinReach(lo, hi, std::sqrt(searchSquared), accept, near,
                                          nearCount))
                near = nullptr;
        }
        const auto setUp = [&](EdgeDistanceFilter_contact& f) {
            f.segmentA = {a.x, a.y, a.z};
            f.segmentB = {b.x, b.y, b.z};
            f.bestSquared = searchSquared;
            f.sourceOwner = shape.owner;
            f.sourceLevelZero = body->level == 0;
            f.sourceAwake = body->awake;
            f.contacts = &contacts;
            f.group = bodyGroup;
            f.sourceShape = &shape.shape;
            f.sourceEdge = i;
            if (skipFarShapes) g_edgeReach.Begin(f);
        };
        EdgeDistanceFilter_contact asked;
        setUp(asked);
        bool settled = false;
        if (near != nullptr)
            GeometryTree::EdgeDistanceQueryAmong(*bodyGroup, asked, near, nearCount, settled);
        g_edgeReach.filter = nullptr;
        // Where the order of the walk could decide, the tree's walk answers.
        std::optional<EdgeDistanceFilter_contact> walked;
        if (!settled) {
            ++stats.edgeTreeWalks;
            walked.emplace();
            setUp(*walked);
            GeometryTree::EdgeDistanceQuery(*bodyGroup, *walked);
            g_edgeReach.filter = nullptr;
        }
        const EdgeDistanceFilter_contact& filter = settled ? asked : *walked;
        const double gap = std::sqrt(filter.bestSquared) - 2.0 * r;
        c.position1 = a;
        c.position2 = b;
        c.clearance = gap > 0.0 ? float(gap) : 0.0f;
        if (filter.bestShape == nullptr || !(gap < kContactRange)) continue;
        const Vector3d& s = filter.pointOnSegment;
        ContactJoint record;
        record.shape1 = &shape;
        record.shape2 = ModelPartState::FromShape(filter.bestShape);
        record.contactPoint = ToFloat(
            {s.x + filter.deltaToEdge.x, s.y + filter.deltaToEdge.y, s.z + filter.deltaToEdge.z});
        record.referencePoint = ToFloat(s);
        record.normal =
            AwayFrom(filter.deltaToEdge, TriangleNormal(*filter.bestShape, filter.bestElement));
        record.depth = float(-gap - kEdgeDepthBias);
        record.edgeIndex = i;
        record.otherElement = filter.bestEdge;
        c.current = contacts.Append(record);
    }
}

}  // namespace geometry
