// Character contacts: the probes of a character's spheres against the tree
// and the other characters, the rebuild of the world's body-contact list and
// the grouping of characters joined by contacts.
#include "geometry/physics/character_contacts.h"

#include <cmath>
#include <new>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world_host.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace geometry {

namespace {

double Length(const Vector3d& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// -v / |v|, zero for a zero vector.
Vector3f AwayFrom(const Vector3d& v) {
    const double l = Length(v);
    if (l == 0.0) return {0.0f, 0.0f, 0.0f};
    return {float(-v.x / l), float(-v.y / l), float(-v.z / l)};
}

// A shape without a triangle mesh is looked up as entry -1. When the table gives no entry, the
// index handed back is -1 as well, so a caller that stores it never keeps an index that failed to
// resolve.
const MaterialEntry* HitMaterial(const MaterialTableView& materials, const GeometryShape& shape,
                                 int32_t element, int32_t* index) {
    const int32_t i = shape.triangleMesh != nullptr ? shape.triangleMesh->MaterialOf(element) : -1;
    const MaterialEntry* entry = materials.Entry(i);
    if (index != nullptr) *index = entry != nullptr ? i : -1;
    return entry;
}

// In group-two mode only groups[2] is searched and no distance is noted. Otherwise groups[1] goes
// first, and its distance must be noted before groups[0] is searched with the same filter, because
// that search can replace bestSquared with the distance to something else. A hit from either
// search counts, so the result is read from bestShape and not from the last return value.
bool QueryLevel(GeometryTree& tree, DistanceFilter& filter, bool groupTwo, ModelBody* noteOn) {
    if (groupTwo) return GeometryTree::DistanceQuery(tree.groups[2], filter);
    if (GeometryTree::DistanceQuery(tree.groups[1], filter) && noteOn != nullptr)
        MotionWorld::NoteNearest(*noteOn, filter.bestSquared);
    GeometryTree::DistanceQuery(tree.groups[0], filter);
    return filter.bestShape != nullptr;
}

}  // namespace

// Both transforms must move together, and their rotations stay as they are. Contacts are not
// updated: their points and depths describe the old place until the sphere is probed again.
void MoveSphere(ModelBody& body, const Vector3d& d) {
    Vector3f& p = body.worldTransform.translation;
    p = {float(p.x + d.x), float(p.y + d.y), float(p.z + d.z)};
    Vector3f& q = body.partMatrix.translation;
    q = {float(q.x + d.x), float(q.y + d.y), float(q.z + d.z)};
}

// The comparison is made on squares, so the root is taken only for a closer hit: with nearest at
// 3, a squared distance of 4 stores 2, and 16 changes nothing. The value can only shrink here,
// which is why GatherCharacterContacts resets it before probing.
void MotionWorld::NoteNearest(ModelBody& body, double squared) {
    const double n = body.nearest;
    if (squared < n * n) body.nearest = float(std::sqrt(squared));
}

// A contact from the free list, else a new one on the current heap; null
// when memory runs out or the list cannot take it.
static MotionContact* NewContact(MotionWorld& world) {
    MotionContact* c = nullptr;
    // A recycled block still holds a constructed contact, so it needs no placement new, just the
    // reset before it is handed out.
    if (world.freeContacts.count > 0) {
        c = world.freeContacts[world.freeContacts.count - 1];
        world.freeContacts.SetCount(world.freeContacts.count - 1);
    } else {
        void* block = MspaceAlloc(CurrentHeap(), sizeof(MotionContact));
        if (block == nullptr) return nullptr;
        c = new (block) MotionContact();
    }
    // The contact has to be in bodyContacts before a caller links it, since that list is what the
    // rebuild and the final release walk to find it again.
    if (world.bodyContacts.AppendN(&c, 1) < 0) {
        world.freeContacts.AppendN(&c, 1);
        return nullptr;
    }
    *c = MotionContact();
    return c;
}

// The contact of a geometry probe's result seen from centre a (the sphere
// at c); B is the hit shape's body.
static MotionContact* AddLevelContact(MotionWorld& world, ModelBody& sphere, const Vector3d& c,
                                      const Vector3d& pointB, const DistanceFilter& filter,
                                      uint32_t flags) {
    MotionContact* k = NewContact(world);
    if (k == nullptr) return nullptr;
    const ModelPartState& hit = *ModelPartState::FromShape(filter.bestShape);
    const Vector3d v = {pointB.x - c.x, pointB.y - c.y, pointB.z - c.z};
    k->flags = flags;
    k->pointA = {float(c.x), float(c.y), float(c.z)};
    k->pointB = {float(pointB.x), float(pointB.y), float(pointB.z)};
    k->normal = AwayFrom(v);
    // Depth is the sum of both radii less the distance, so it is positive for overlap and negative
    // for a gap. With a sphere radius of 0.5 and a bodyRadius of 0, a distance of 0.4 gives 0.1
    // and a distance of 0.8 gives -0.3.
    k->depth = float(-(Length(v) - SphereRadius(sphere) - hit.bodyRadius));
    MotionContact::Link(*k, &sphere, hit.body);
    return k;
}

// Makes at most two contacts: one for the nearest hit within reach, and one for a neighbouring
// face looked for from a point shifted off the first. Without a first hit, or without memory for
// its contact, the second probe is not tried.
void MotionWorld::ProbeBodyContacts(MotionCharacter& character, ModelBody& sphere,
                                    bool withMaterials) {
    if (tree == nullptr) return;
    const double r = SphereRadius(sphere);
    const Vector3d c = SphereCentre(sphere);
    const bool groupTwo = (character.PackageFlags() & kPackageGroupTwo) != 0;
    const uint32_t flags = groupTwo ? kContactGroupTwo : 0u;

    DistanceFilter_body first;
    first.object = character.FilterObject();
    first.point = c;
    first.bestSquared = (r + kProbeReach) * (r + kProbeReach);
    // The sphere is passed along so that this search can lower its nearest value. The second
    // search passes null, because its distances start from a shifted point and would not be true
    // for the sphere.
    if (!QueryLevel(*tree, first, groupTwo, &sphere)) return;
    const Vector3d b1 = {c.x + first.delta.x, c.y + first.delta.y, c.z + first.delta.z};
    MotionContact* k1 = AddLevelContact(*this, sphere, c, b1, first, flags);
    if (k1 == nullptr) return;
    if (withMaterials) ApplyMaterialEffects(character, sphere, *k1, first, true);

    // The next face of a corner or an edge the sphere rests against.
    DistanceFilter_body second;
    second.object = first.object;
    second.point = {c.x + kSecondProbeOffset * k1->normal.x,
                    c.y + kSecondProbeOffset * k1->normal.y,
                    c.z + kSecondProbeOffset * k1->normal.z};
    // The numbers keep a flat face from being found twice. At distance 0.5 from it, the shifted
    // point is 0.6 away while the reach is 0.599, so the same plane stays just out of range and a
    // different face closer to the shifted point can win.
    const double reach = Length(first.delta) + kSecondProbeReach;
    second.bestSquared = reach * reach;
    if (!QueryLevel(*tree, second, groupTwo, nullptr)) return;
    const Vector3d b2 = {second.point.x + second.delta.x, second.point.y + second.delta.y,
                         second.point.z + second.delta.z};
    // The hit was found from the shifted point, but the contact is measured from the true centre
    // c, so its normal and depth are on the same footing as those of the first.
    MotionContact* k2 = AddLevelContact(*this, sphere, c, b2, second, flags);
    // Passed as not touching: the second face may mark its contact one-sided, but it neither sets
    // the ground material nor kills.
    if (k2 != nullptr && withMaterials) ApplyMaterialEffects(character, sphere, *k2, second, false);
}

void MotionWorld::ApplyMaterialEffects(MotionCharacter& character, ModelBody& sphere,
                                       MotionContact& contact, const DistanceFilter& filter,
                                       bool touching) {
    int32_t index = -1;
    const MaterialEntry* m = HitMaterial(materials, *filter.bestShape, filter.bestElement, &index);
    const uint32_t f = m != nullptr ? m->flags : 0u;
    const uint32_t sides = f & kMaterialOneSidedBits;
    // Exactly one of the two bits makes the contact one-sided. A value of 1 or 2 sets the flag; 0
    // and 3 do not.
    if (sides != 0 && sides != kMaterialOneSidedBits) contact.flags |= kContactOneSided;
    // Written as a negated comparison so that a NaN depth also stops here. A depth of exactly 0
    // counts as touching.
    if (!touching || !(contact.depth >= 0.0f)) return;
    if ((SphereFlags(sphere) & kSphereReportsGround) != 0) character.GroundMaterial() = index;
    if ((f & kMaterialDeadly) != 0) character.KillDeferred();
}

void MotionWorld::ProbeCharacterContacts(MotionCharacter& character, ModelBody& sphere) {
    if (tree == nullptr || (SphereFlags(sphere) & kSphereProbesCharacters) == 0) return;
    const double r = SphereRadius(sphere);
    const Vector3d c = SphereCentre(sphere);
    DistanceFilter_body_ch filter;
    filter.character = character.FilterObject();
    filter.radius = r;
    filter.bestSquared = (kProbeReach + r) * (kProbeReach + r);
    filter.bestClearance = kCharacterProbeClearance;
    filter.point = c;
    GeometryTree::DistanceQuery(tree->groups[3], filter);
    if (filter.foundCharacter == nullptr) return;
    MotionCharacter* other = nullptr;
    for (int32_t i = 0; i < characterCount && other == nullptr; ++i)
        if (characters[i] != nullptr && characters[i]->FilterObject() == filter.foundCharacter)
            other = characters[i];
    // The lower push rank makes the contact and so gives way. Between ranks 2 and 5, the character
    // of rank 2 gets a contact against the other and the one of rank 5 gets none; equal ranks each
    // make their own.
    if (other == nullptr || other->PushRank() < character.PushRank()) return;
    void* model = other->Model();
    // The body index comes from the tree's filter, so it is checked against the model's body count
    // before the host is asked for the body.
    if (host == nullptr || model == nullptr || filter.foundBody < 0 ||
        filter.foundBody >= host->BodyCount(model))
        return;
    ModelBody* hit = host->Body(model, filter.foundBody);
    if (hit == nullptr) return;
    // Noted only once the hit is accepted, so a character skipped for its lower rank does not
    // shorten this sphere's steps.
    NoteNearest(sphere, filter.bestSquared);
    MotionContact* k = NewContact(*this);
    if (k == nullptr) return;
    k->pointA = {float(c.x), float(c.y), float(c.z)};
    k->pointB = {float(c.x + filter.delta.x), float(c.y + filter.delta.y),
                 float(c.z + filter.delta.z)};
    k->normal = AwayFrom(filter.delta);
    k->depth = float(-filter.bestClearance);
    MotionContact::Link(*k, &sphere, hit);
}

// A character whose model takes part in the resolution: usable, neither
// physics-driven nor hidden.
bool MotionWorld::IsCharacterActive(MotionCharacter& character) {
    void* model = character.Model();
    if (model == nullptr || host == nullptr || !character.IsUsable()) return false;
    return (host->InstanceFlags(model) & (kInstancePhysicsDriven | kInstanceHidden)) == 0;
}

void MotionWorld::GatherCharacterContacts() {
    if (host == nullptr) return;
    // Resets every body of the active characters, including those the probe loop skips.
    // NoteNearest can only lower the value, so without the reset the distances of an earlier
    // rebuild would go on limiting movement.
    for (int32_t i = 0; i < characterCount; ++i) {
        MotionCharacter* ch = characters[i];
        if (ch == nullptr || !IsCharacterActive(*ch)) continue;
        void* model = ch->Model();
        const int32_t n = host->BodyCount(model);
        for (int32_t b = 0; b < n; ++b)
            if (ModelBody* body = host->Body(model, b)) body->nearest = kBodyFarDistance;
    }
    for (int32_t i = 0; i < characterCount; ++i) {
        MotionCharacter* ch = characters[i];
        if (ch == nullptr || !IsCharacterActive(*ch)) continue;
        void* model = ch->Model();
        const int32_t n = host->BodyCount(model);
        for (int32_t b = 0; b < n; ++b) {
            ModelBody* body = host->Body(model, b);
            if (body == nullptr || body->participation == 0 || (body->flags & kBodyExcluded) != 0)
                continue;
            ProbeBodyContacts(*ch, *body, true);
            ProbeCharacterContacts(*ch, *body);
        }
    }
}

void MotionWorld::RebuildCharacterContacts() {
    // The heads are cleared before any block is recycled. Otherwise a body could walk into nodes
    // of a contact that has since been reused for another pair or freed.
    for (int32_t i = 0; i < bodyContacts.count; ++i) {
        MotionContact* c = bodyContacts[i];
        if (c->bodyA != nullptr) c->bodyA->contactHead = nullptr;
        if (c->bodyB != nullptr) c->bodyB->contactHead = nullptr;
    }
    // The list's blocks move to the free list whole; a free list that
    // cannot grow gives them back to the heap.
    for (int32_t i = 0; i < bodyContacts.count; ++i) {
        MotionContact* c = bodyContacts[i];
        if (freeContacts.AppendN(&c, 1) < 0) {
            c->~MotionContact();
            MemFree(c);
        }
    }
    bodyContacts.SetCount(0);
    GatherCharacterContacts();
}

void MotionWorld::FreeCharacterContacts() {
    for (int32_t i = 0; i < bodyContacts.count; ++i) {
        MotionContact* c = bodyContacts[i];
        if (c->bodyA != nullptr) c->bodyA->contactHead = nullptr;
        if (c->bodyB != nullptr) c->bodyB->contactHead = nullptr;
    }
    // A contact is in one of the two lists at a time, so walking both frees each block once. The
    // free list needs no clearing of heads, as its contacts were unlinked when the rebuild moved
    // them there.
    for (GeometryArray<Contact*>* list : {&bodyContacts, &freeContacts}) {
        for (int32_t i = 0; i < list->count; ++i) {
            (*list)[i]->~MotionContact();
            MemFree((*list)[i]);
        }
        list->SetCount(0);
    }
}

// Uses the static filter without a character's filter object and searches groups[0] alone. When
// nothing lies within the radius plus 0.02 the previous ground material stays; a hit without a
// table entry sets it to -1.
void MotionWorld::ProbeGroundMaterial(MotionCharacter& character, ModelBody& sphere) {
    if (tree == nullptr || (character.PackageFlags() & kPackageGroupTwo) != 0) return;
    const double r = SphereRadius(sphere);
    DistanceFilter filter;
    filter.point = SphereCentre(sphere);
    filter.bestSquared = (r + kGroundMaterialReach) * (r + kGroundMaterialReach);
    if (!GeometryTree::DistanceQuery(tree->groups[0], filter)) return;
    int32_t index = -1;
    HitMaterial(materials, *filter.bestShape, filter.bestElement, &index);
    character.GroundMaterial() = index;
}

// A body stamped with the current passStamp means the character already belongs to a group
// collected in this round, so the caller must raise passStamp before starting a new round. A
// single excluded body also rules the whole character out.
bool MotionWorld::IsCharacterFree(MotionCharacter& character) {
    if (!IsCharacterActive(character)) return false;
    void* model = character.Model();
    const int32_t n = host->BodyCount(model);
    for (int32_t b = 0; b < n; ++b) {
        const ModelBody* body = host->Body(model, b);
        if (body != nullptr &&
            (body->groupStamp == passStamp || (body->flags & kBodyExcluded) != 0))
            return false;
    }
    return true;
}

MotionCharacter* MotionWorld::CharacterOfModel(const void* model) const {
    if (model == nullptr) return nullptr;
    for (int32_t i = 0; i < characterCount; ++i)
        if (characters[i] != nullptr && characters[i]->Model() == model) return characters[i];
    return nullptr;
}

// The list doubles as the work queue: characters added while it is walked are expanded in turn. If
// A touches B and B touches C, A brings in B and B brings in C, and C's contact back to B ends at
// the stamp. Members are not tested for being active, so callers do that.
void MotionWorld::CollectCharacterGroup(MotionCharacter& character,
                                        GeometryArray<MotionCharacter*>& list) {
    if (host == nullptr) return;
    const auto add = [&](MotionCharacter* ch) {
        MotionCharacter* entry = ch;
        // A character that does not fit in the list is left unstamped, so it still counts as free
        // and can start a group of its own later in the round.
        if (list.AppendN(&entry, 1) < 0) return;
        void* model = ch->Model();
        const int32_t n = host->BodyCount(model);
        for (int32_t b = 0; b < n; ++b)
            if (ModelBody* body = host->Body(model, b)) body->groupStamp = passStamp;
    };
    // Entries the caller already had in the list are kept but not expanded.
    const int32_t start = list.count;
    add(&character);
    for (int32_t i = start; i < list.count; ++i) {
        void* model = list[i]->Model();
        const int32_t n = host->BodyCount(model);
        for (int32_t b = 0; b < n; ++b) {
            ModelBody* body = host->Body(model, b);
            if (body == nullptr || (body->flags & kBodyExcluded) != 0) continue;
            for (MotionContactNode* node = body->contactHead; node != nullptr; node = node->next) {
                // Contacts with the level have no other body and join nobody, so two characters on
                // the same floor stay in separate groups.
                if (!Live(*node) || node->other == nullptr) continue;
                ModelBody* other = node->other;
                if (other->groupStamp == passStamp) continue;
                MotionCharacter* joined = CharacterOfModel(other->owner);
                if (joined != nullptr) add(joined);
            }
        }
    }
}

}  // namespace geometry
