/*
 * Validates a model block, ties it to its textures and makes per-instance copies of it. A block is
 * one piece of memory whose records reach each other through relative offsets, so a record copied
 * elsewhere must have its offsets set again. ModelData::Check establishes the bounds and index
 * rules that the other functions rely on when they index without testing. After it, ClearRunTime
 * zeroes the run-time words, BindTextures attaches packages by name, and ResolveLinks reads
 * texture handles out of those packages, so it finds nothing for a reference that isn't bound yet.
 * CloneForInstance duplicates only the records an instance may change and leaves the rest in the
 * source, which must therefore outlive the copy.
 */
#include "runtime/content/model_data.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/content_services.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/little_endian.h"

namespace runtime {

namespace {

// Lightmap record fields read by LinkMeshData (per surface, 48 bytes).
constexpr uint32_t kLightmapSurfaceSize = 48;
constexpr uint32_t kLightmapFirstArray = 36;
constexpr uint32_t kLightmapSecondArray = 44;

// Copies the bytes as they are, relative offsets included. An offset measured from the old place
// is wrong in the new one, so each caller follows this with CopyFrom on the offset fields of the
// record.
template <typename T>
void CopyRaw(T* destination, const T* source) {
    memcpy(static_cast<void*>(destination), source, sizeof(T));
}

// The raw copy also brings over the resolved texture words, so a copied slot starts with the same
// handles as its source and needs no new ResolveLinks.
void CopyTextureSlot(TextureSlot* d, const TextureSlot* s) {
    CopyRaw(d, s);
    d->array.CopyFrom(s->array);
}

void CopyRecord24(Record24* d, const Record24* s) {
    CopyRaw(d, s);
    d->array.CopyFrom(s->array);
}

// After this the slots and the 24-byte record still lead to the source's records. CloneForInstance
// moves them to the copy's own records with Repoint.
void CopyMaterial(MaterialRecord* d, const MaterialRecord* s) {
    CopyRaw(d, s);
    for (int k = 0; k < 4; ++k) d->slots[k].CopyFrom(s->slots[k]);
    d->record24.CopyFrom(s->record24);
    d->array.CopyFrom(s->array);
}

// The damage and fragment data aren't duplicated: the copied capsule refers to the source's.
void CopyCapsule(MeshCapsule* d, const MeshCapsule* s) {
    CopyRaw(d, s);
    d->damage.CopyFrom(s->damage);
    d->fragment.CopyFrom(s->fragment);
}

// Only the subset record is new. Palette, light groups and triangle order stay shared, but each
// copy has its own fields for them, so LinkMeshData can redirect one instance without touching
// another.
void CopySubset(MeshSubset* d, const MeshSubset* s) {
    CopyRaw(d, s);
    d->material.CopyFrom(s->material);
    d->palette.CopyFrom(s->palette);
    d->groups.CopyFrom(s->groups);
    d->triangleOrder.CopyFrom(s->triangleOrder);
}

// Vertex and index data stay in the source. The subsets and capsules fields also lead there at
// first, and CloneForInstance then replaces the subsets, and the capsules when asked to. A new
// offset field in ModelMesh needs a line here, or the copy will read from a wrong address.
void CopyMesh(ModelMesh* d, const ModelMesh* s) {
    CopyRaw(d, s);
    d->attachPoints.CopyFrom(s->attachPoints);
    d->capsules.CopyFrom(s->capsules);
    d->array16.CopyFrom(s->array16);
    d->positions.CopyFrom(s->positions);
    d->normals.CopyFrom(s->normals);
    d->tangents.CopyFrom(s->tangents);
    d->colours.CopyFrom(s->colours);
    d->uv0.CopyFrom(s->uv0);
    d->uv1.CopyFrom(s->uv1);
    d->skin.CopyFrom(s->skin);
    d->indices.CopyFrom(s->indices);
    // The bone count and the word after it copy as an array would.
    if (s->boneCount == 0) {
        d->boneWord.Clear();
    } else {
        d->boneWord.CopyFrom(s->boneWord);
    }
    d->subsets.CopyFrom(s->subsets);
    d->placement.CopyFrom(s->placement);
}

// Points the whole header at the source's arrays. CloneForInstance then overrides textureSlots,
// records24, materials and meshes. The skeleton, texture references, parts, parameters and mesh
// effects stay shared for the life of the copy.
void CopyHeader(ModelData* d, const ModelData* s) {
    CopyRaw(d, s);
    d->skeleton.CopyFrom(s->skeleton);
    d->offset20.CopyFrom(s->offset20);
    d->parts.CopyFrom(s->parts);
    d->meshes.CopyFrom(s->meshes);
    d->parameters.CopyFrom(s->parameters);
    d->textureSlots.CopyFrom(s->textureSlots);
    d->records24.CopyFrom(s->records24);
    d->meshEffects.CopyFrom(s->meshEffects);
    d->materials.CopyFrom(s->materials);
    d->textures.CopyFrom(s->textures);
}

// The copy's record that stands for the source's target (same index word).
template <typename T>
void Repoint(RelOffset& field, const RelArray<T>& copies) {
    // The field must still lead to the source's record here, since its index word picks the copy.
    // A slot field whose target has index 5 ends up at copies[5]. Check has made sure that the
    // index is below the array's count, and a null field stays null.
    const T* target = field.Get<T>();
    if (target != nullptr) field.Set(&copies[target->index]);
}

void RepointMaterial(RelOffset& field, const RelArray<MaterialRecord>& copies) {
    Repoint(field, copies);
}

// Looks up an entry by number and gives null for a missing package, a negative number or one past
// the end, so callers need only test the result. With 8 entries, 7 is found and 8 gives null.
uint8_t* TextureEntry(const TexturePackageRecord* package, int32_t entry) {
    if (package == nullptr || entry < 0 || static_cast<uint32_t>(entry) >= package->EntryCount())
        return nullptr;
    return package->Entry(static_cast<uint32_t>(entry));
}

// Whether a shape's geometry (header and arrays) lies apart from w.
bool ShapeApart(const ByteSpan& w, const RelOffset& field) {
    const auto* shape = field.Get<const StoredShapeMesh>();
    if (shape == nullptr) return true;
    const ByteSpan spans[] = {
        SpanAt(shape, kShapeMeshBlockSize), SpanOf(shape->vertices), SpanOf(shape->indices),
        SpanOf(shape->materials),           SpanOf(shape->pieces),   SpanOf(shape->edges),
        SpanOf(shape->references),          SpanOf(shape->leaves),   SpanOf(shape->cells),
    };
    for (const ByteSpan& span : spans)
        if (w.Overlaps(span)) return false;
    return true;
}

// Loading writes run-time words into the records of the texture references,
// the part states and the sub-element references and attachments. Those
// arrays must lie apart from each other and from every record the checks
// follow (the header, the sub-element table, the mesh, 24- and 84-byte
// records, each mesh's header and surface records, the shapes' geometry),
// or a write would change what was checked. The arrays themselves are
// already inside the block.
bool WrittenRecordsApart(const ModelData* block) {
    const SkeletonData* table = block->Skeleton();
    // Without a skeleton the last two spans are empty, and the loop below skips them.
    const ByteSpan written[] = {
        SpanOf(block->textures),
        SpanOf(block->textureSlots),
        table != nullptr ? SpanOf(table->subElements) : ByteSpan{},
        table != nullptr ? SpanOf(table->clips) : ByteSpan{},
    };
    const auto start = reinterpret_cast<uintptr_t>(block);
    const ByteSpan fixed[] = {
        {start, start + kModelDataHeaderSize},
        table != nullptr ? SpanAt(table, sizeof(SkeletonData)) : ByteSpan{},
        SpanOf(block->meshes),
        SpanOf(block->records24),
        SpanOf(block->materials),
    };
    for (size_t i = 0; i < std::size(written); ++i) {
        const ByteSpan& w = written[i];
        if (w.begin == w.end) continue;
        // Starting at i + 1 compares each pair of written arrays once: with four arrays that makes
        // six comparisons.
        for (size_t k = i + 1; k < std::size(written); ++k)
            if (w.Overlaps(written[k])) return false;
        for (const ByteSpan& f : fixed)
            if (w.Overlaps(f)) return false;
        for (const ModelMesh& mesh : block->meshes)
            if (w.Overlaps(SpanOf(mesh.capsules)) || w.Overlaps(SpanOf(mesh.subsets))) return false;
        // Bodies and part states exist only in a skeleton, so the shape tests end here without
        // one.
        if (table == nullptr) continue;
        for (const BodyDefinition& body : table->bodies)
            if (!ShapeApart(w, body.shapeMesh)) return false;
        for (const PartStateDefinition& state : table->partStates)
            if (!ShapeApart(w, state.shapeMesh)) return false;
    }
    return true;
}

// Tells the content services that an entry is in use, if they have installed a hook and the
// package has an object. The package must not be null and the entry must be in range, which
// callers establish with TextureEntry.
void UseEntry(const TexturePackageRecord* package, int32_t entry) {
    if (package->object != nullptr && Content().useTextureEntry != nullptr)
        Content().useTextureEntry(package->object, static_cast<uint32_t>(entry));
}

// True when a reference lands on the start of one of the array's records
// (not between two, where a field would be read as the record's index).
template <typename T>
bool LandsOnRecord(const T* target, const RelArray<T>& array) {
    // The range test comes first, so the remainder below is taken only for an address inside the
    // array. With 24-byte records, an offset of 48 is the third record and passes, while 50 falls
    // inside it and fails.
    if (array.count == 0 || target < array.Items() || target >= array.Items() + array.count) {
        return false;
    }
    const auto offset =
        reinterpret_cast<const uint8_t*>(target) - reinterpret_cast<const uint8_t*>(array.Items());
    return offset % static_cast<ptrdiff_t>(sizeof(T)) == 0;
}

// An index that names one of count records, or none (-1).
bool IndexOrNone(int32_t index, uint32_t count) {
    return index == -1 || (index >= 0 && static_cast<uint32_t>(index) < count);
}

bool IndexIn(int32_t index, uint32_t count) {
    // The sign is tested before the cast, because -1 as unsigned would be 4294967295. Unlike
    // IndexOrNone, this leaves no way to say "none".
    return index >= 0 && static_cast<uint32_t>(index) < count;
}

bool IndicesIn(const RelArray<int32_t>& list, uint32_t count) {
    for (const int32_t index : list)
        if (!IndexIn(index, count)) return false;
    return true;
}

// Every parent is a joint or none, and following parents from any joint
// ends at a root.
bool ParentsAcyclic(const RelArray<SkeletonJoint>& joints) {
    const uint32_t n = joints.count;
    // The range of each parent is settled before the walk, which uses parents as indexes into
    // state and joints without further tests.
    for (const SkeletonJoint& joint : joints)
        if (!IndexOrNone(joint.parent, n)) return false;
    // 0 unvisited, 1 on the current path, 2 known to reach a root.
    std::vector<uint8_t> state(n, 0);
    std::vector<uint32_t> path;
    for (uint32_t start = 0; start < n; ++start) {
        path.clear();
        int32_t at = static_cast<int32_t>(start);
        // Climbs until it meets a root or a joint seen before. As a joint is marked once, the
        // total work grows with the number of joints, however deep the chains are.
        while (at != -1 && state[static_cast<uint32_t>(at)] == 0) {
            state[static_cast<uint32_t>(at)] = 1;
            path.push_back(static_cast<uint32_t>(at));
            at = joints[static_cast<uint32_t>(at)].parent;
        }
        // Meeting a joint of the current path means a loop. With parents {1, 0}, starting at 0
        // marks 0 and 1 and comes back to 0, still in state 1, so the skeleton is refused. With
        // {-1, 0, 1} each walk ends at -1 or at a joint in state 2.
        if (at != -1 && state[static_cast<uint32_t>(at)] == 1) return false;
        for (const uint32_t j : path) state[j] = 2;
    }
    return true;
}

// The order list names joints, each at most once, and a listed parent comes
// before its children. A joint left out keeps its transform.
bool OrderValid(const RelArray<int32_t>& order, const RelArray<SkeletonJoint>& joints) {
    // Parents are used as indexes here, so ParentsAcyclic has to pass first. It also rules out a
    // joint that is its own parent, which the comparison of positions below would let through.
    const uint32_t n = joints.count;
    if (order.count > n) return false;
    std::vector<int32_t> position(n, -1);
    for (uint32_t p = 0; p < order.count; ++p) {
        const int32_t j = order[p];
        if (!IndexIn(j, n) || position[static_cast<uint32_t>(j)] != -1) return false;
        position[static_cast<uint32_t>(j)] = static_cast<int32_t>(p);
    }
    for (uint32_t p = 0; p < order.count; ++p) {
        const int32_t parent = joints[static_cast<uint32_t>(order[p])].parent;
        // A parent missing from the list has position -1 and passes. If joint 2 has parent 0, the
        // order {2, 0} gives the parent position 1 against the child's 0 and fails, while {0, 2}
        // passes.
        if (parent != -1 && position[static_cast<uint32_t>(parent)] > static_cast<int32_t>(p))
            return false;
    }
    return true;
}

bool CheckNames(const BlockBounds& bounds, const ResourceNameTable& table) {
    return bounds.CheckTexts(table.names);
}

bool CheckParticles(const BlockBounds& bounds, const ParticleEmitterDef& e) {
    return bounds.CheckArray(e.particles) && bounds.CheckArray(e.keyBase) &&
           bounds.CheckArray(e.positions) && bounds.CheckArray(e.directions) &&
           bounds.CheckArray(e.ups) && bounds.CheckArray(e.sizes) &&
           bounds.CheckArray(e.rotations) && bounds.CheckArray(e.life);
}

// A run of count references from first, each naming one of limit records.
bool ReferencesIn(const RelArray<int32_t>& references, uint32_t first, uint32_t count,
                  uint32_t limit) {
    // The sum first + count can't wrap, and references[r] stays in range, because the caller has
    // already compared the whole run with the array's count in 64 bits.
    for (uint32_t r = first; r < first + count; ++r)
        if (!IndexIn(references[r], limit)) return false;
    return true;
}

// A child code of cell number cell: none, a leaf (the walks pass over a leaf
// number past the leaves), or a later cell, so that every walk from the root
// ends.
bool ChildCodeValid(int32_t code, uint32_t cell, uint32_t cells) {
    // Codes that lead to no cell need no further test. For the rest, cell 2 of 5 may lead to 3 or
    // 4 but not to 2 or 1, so a walk goes strictly forward and can't loop.
    if (code == -1 || (code & kStoredShapeLeafBit) != 0) return true;
    const auto next = static_cast<uint32_t>(code);
    return next > cell && next < cells;
}

// A shape's geometry (none passes): its arrays inside the block, every
// vertex, triangle and edge number in them naming one that exists, each
// leaf's run inside the references, and cells that split on an axis and
// lead only forward.
bool CheckShapeMesh(const BlockBounds& bounds, const RelOffset& field) {
    // Only the header is proved to be inside the block here. Its array fields may be read after
    // this, and the contents of the arrays only after the CheckArray calls below.
    if (!bounds.CheckOffset(field, kShapeMeshBlockSize, true)) return false;
    const auto* shape = field.Get<const StoredShapeMesh>();
    if (shape == nullptr) return true;
    if (!bounds.CheckArray(shape->vertices) || !bounds.CheckArray(shape->indices) ||
        !bounds.CheckArray(shape->materials) || !bounds.CheckArray(shape->pieces) ||
        !bounds.CheckArray(shape->edges) || !bounds.CheckArray(shape->references) ||
        !bounds.CheckArray(shape->leaves) || !bounds.CheckArray(shape->cells))
        return false;
    const uint32_t vertices = shape->vertices.count;
    // Three indices make a triangle, so a count of 10 is refused and 12 gives four triangles. That
    // number is the limit for the triangle references in edges and leaves.
    if (shape->indices.count % 3 != 0 || !IndicesIn(shape->indices, vertices)) return false;
    const uint32_t triangles = shape->indices.count / 3;
    // Materials and pieces are optional, but when present they hold one entry per triangle, so a
    // triangle number can index them directly.
    for (const uint32_t perTriangle : {shape->materials.count, shape->pieces.count})
        if (perTriangle != 0 && perTriangle != triangles) return false;
    // Both ends of an edge must exist, while either neighbouring triangle may be -1.
    for (const StoredShapeEdge& edge : shape->edges)
        if (!IndexIn(edge.start, vertices) || !IndexIn(edge.end, vertices) ||
            !IndexOrNone(edge.firstTriangle, triangles) ||
            !IndexOrNone(edge.secondTriangle, triangles))
            return false;
    const RelArray<int32_t>& references = shape->references;
    for (const StoredShapeLeaf& leaf : shape->leaves) {
        // The negative tests come first so that the casts keep the values, and the sum is taken in
        // 64 bits so that it can't wrap back into range.
        if (leaf.firstReference < 0 || leaf.triangleCount < 0 || leaf.edgeCount < 0 ||
            uint64_t(leaf.firstReference) + uint64_t(leaf.triangleCount) +
                    uint64_t(leaf.edgeCount) >
                references.count)
            return false;
        const auto first = static_cast<uint32_t>(leaf.firstReference);
        const auto ownTriangles = static_cast<uint32_t>(leaf.triangleCount);
        // A leaf's run lists its triangles first and its edges after them. With firstReference 4,
        // two triangles and three edges, references 4 and 5 name triangles, 6 to 8 name edges, and
        // the array needs at least 9 entries.
        if (!ReferencesIn(references, first, ownTriangles, triangles) ||
            !ReferencesIn(references, first + ownTriangles, static_cast<uint32_t>(leaf.edgeCount),
                          shape->edges.count))
            return false;
    }
    const uint32_t cells = shape->cells.count;
    for (uint32_t c = 0; c < cells; ++c) {
        const StoredShapeCell& cell = shape->cells[c];
        // The walks index three-element arrays with the axis.
        if (static_cast<uint32_t>(cell.axis) > 2 || !ChildCodeValid(cell.low, c, cells) ||
            !ChildCodeValid(cell.high, c, cells))
            return false;
    }
    return true;
}

// The attach points and capsules of every mesh: inside the block, on a
// joint of the skeleton or none, their frames, damage lists and fragment
// groups inside too and naming records that exist.
bool CheckMeshRecords(const BlockBounds& bounds, const ModelData* block) {
    // Without a skeleton both limits are 0: a joint can then only be -1, and a capsule that names
    // a fragment group is refused. The skeleton, the mesh array and each mesh's capsules and
    // subsets must have been checked before, since they are walked here.
    const SkeletonData* skeleton = block->Skeleton();
    const uint32_t joints = skeleton != nullptr ? skeleton->joints.count : 0;
    const uint32_t groups = skeleton != nullptr ? skeleton->fragmentGroups.count : 0;
    for (const ModelMesh& mesh : block->meshes) {
        if (!bounds.CheckArray(mesh.attachPoints)) return false;
        // What the drawing reads: the vertex arrays, the indices and every
        // subset's palette, light groups and id list (a scene's lightmap
        // record replaces the last two later, outside the block).
        if (!bounds.CheckArray(&mesh.array16, sizeof(int32_t)) ||
            !bounds.CheckArray(mesh.positions) || !bounds.CheckArray(mesh.normals) ||
            !bounds.CheckArray(mesh.tangents) || !bounds.CheckArray(mesh.colours) ||
            !bounds.CheckArray(mesh.uv0) || !bounds.CheckArray(mesh.uv1) ||
            !bounds.CheckArray(mesh.skin) || !bounds.CheckArray(mesh.indices))
            return false;
        for (const MeshSubset& subset : mesh.subsets)
            if (!bounds.CheckArray(subset.palette) || !bounds.CheckArray(subset.groups) ||
                !bounds.CheckArray(subset.triangleOrder))
                return false;
        for (const MeshAttachPoint& point : mesh.attachPoints)
            if (!IndexOrNone(point.joint, joints) ||
                !bounds.CheckOffset(point.frame, kAttachFrameSize, true))
                return false;
        for (const MeshCapsule& capsule : mesh.capsules) {
            if (!IndexOrNone(capsule.joint, joints) ||
                !bounds.CheckOffset(capsule.damage, sizeof(CapsuleDamage), true) ||
                !bounds.CheckOffset(capsule.fragment, sizeof(int32_t), true))
                return false;
            // A capsule without damage data is accepted. When there is some, its material numbers
            // are indexes into the block's own materials.
            if (const auto* damage = capsule.damage.Get<const CapsuleDamage>())
                if (!bounds.CheckArray(damage->materials) ||
                    !IndicesIn(damage->materials, block->materials.count))
                    return false;
            // The group number has no "none" value: a capsule without a group leaves the offset
            // null instead, so a stored -1 fails.
            if (const auto* group = capsule.fragment.Get<const int32_t>())
                if (!IndexIn(*group, groups)) return false;
        }
    }
    return true;
}

}  // namespace

// A number outside the table gives an empty text instead of an error, so an index of -1 can be
// passed straight in.
TextRef ResourceNameTable::Name(int32_t i) const {
    if (!IndexIn(i, names.count)) return TextRef();
    return names[static_cast<uint32_t>(i)].View();
}

int32_t ResourceNameTable::Find(TextRef name, int32_t start) const {
    return FindText(name.length, name.data, start);
}

// Returns the first match at or after start, or -1. A negative start means 0, and passing the last
// result plus one finds the next entry with the same name. The comparison is byte for byte, so
// case matters.
int32_t ResourceNameTable::FindText(int32_t length, const char* text, int32_t start) const {
    if (length < 0) return -1;
    for (uint32_t i = start < 0 ? 0 : static_cast<uint32_t>(start); i < names.count; ++i) {
        const StrRef& entry = names[i];
        if (entry.length != static_cast<uint32_t>(length)) continue;
        // Lengths are equal at this point. An empty name matches an empty entry without memcmp, so
        // its text pointer is never read.
        if (length == 0 || memcmp(entry.Data(), text, entry.length) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t SkeletonData::FindJoint(TextRef name) const {
    const int32_t found = jointNames.Find(name);
    // The names in the table win. Only when "root" isn't among them does it stand for joint 0.
    if (found < 0) return name.length == 4 && memcmp(name.data, "root", 4) == 0 ? 0 : -1;
    // The position in the name table isn't the joint number: jointIndices translates it. A name
    // found at position 3 with jointIndices[3] equal to 7 gives joint 7. Check has made sure that
    // there is an entry for each name and that it is a joint.
    return jointIndices.Get<const int32_t>()[found];
}

// Works for an element that is null, has no block or has a block without a skeleton: each gives
// -1, the same result as an unknown name.
int32_t SkeletonData::FindJoint(const LoadedElement* element, TextRef name) {
    const SkeletonData* skeleton =
        element != nullptr && element->block != nullptr ? element->block->Skeleton() : nullptr;
    return skeleton != nullptr ? skeleton->FindJoint(name) : -1;
}

// Accepts a missing skeleton. Otherwise it proves the record, then its arrays, then what the
// entries hold, and each stage reads only what an earlier one has proved to be inside the block.
// It also uses the count of the block's materials, so ModelData::Check tests that array before
// calling.
bool SkeletonData::Check(const SkeletonData* s, const void* data, uint32_t size) {
    if (s == nullptr) return true;
    const BlockBounds bounds(data, size);
    const auto* block = static_cast<const ModelData*>(data);
    if (!bounds.HasRecord(s)) return false;
    const uint32_t joints = s->joints.count;
    if (!bounds.CheckArray(s->subElements) || !bounds.CheckArray(s->joints) ||
        !bounds.CheckArray(s->order) || !bounds.CheckArray(s->bodies) ||
        !bounds.CheckArray(s->bodyJoints) || !bounds.CheckArray(s->spheres) ||
        !bounds.CheckArray(s->slots) || !bounds.CheckArray(s->links) ||
        !bounds.CheckArray(s->fragmentGroups) || !bounds.CheckArray(s->namedSlots) ||
        !bounds.CheckArray(s->clips) || !bounds.CheckArray(s->renderParts) ||
        !bounds.CheckArray(s->lights) || !bounds.CheckArray(s->actions) ||
        !bounds.CheckArray(s->tracks) || !bounds.CheckArray(s->partStates))
        return false;
    // The tables are listed by address because their offsets are relative: a table copied into the
    // list would no longer lead to its names.
    for (const ResourceNameTable* table :
         {&s->jointNames, &s->materialNames, &s->slotModelNames, &s->clipNames, &s->effectNames,
          &s->namedSlotNames, &s->actionNames, &s->meshEffectNames, &s->partGroupNames})
        if (!CheckNames(bounds, *table)) return false;

    // The order matters: OrderValid indexes by parent and counts on the parents being in range and
    // free of loops.
    if (!ParentsAcyclic(s->joints) || !OrderValid(s->order, s->joints)) return false;
    const uint32_t names = s->jointNames.names.count;
    // FindJoint reads jointIndices without a null test, so a null is allowed only when there are
    // no names.
    if (names > 0 && s->jointIndices.IsNull()) return false;
    // The product is taken in 64 bits. In 32 bits, 1073741824 names times 4 would wrap to 0 and
    // pass as an empty table.
    if (!bounds.CheckOffset(s->jointIndices, uint64_t{4} * names, true)) return false;
    for (uint32_t i = 0; i < names; ++i)
        if (!IndexIn(s->jointIndices.Get<const int32_t>()[i], joints)) return false;

    for (const SubElementRef& ref : s->subElements) {
        // A reference is held by this very block, when it names its holder.
        if (!bounds.CheckText(ref.name) ||
            (!ref.block.IsNull() && ref.block.Get<const void>() != data))
            return false;
    }
    for (const BodyDefinition& body : s->bodies) {
        if (!IndexOrNone(body.joint, joints) || !bounds.CheckArray(body.shapes) ||
            !CheckShapeMesh(bounds, body.shapeMesh))
            return false;
    }
    const uint32_t bodies = s->bodies.count;
    // Either side of a body joint may be -1, but a number that is given must name a body.
    for (const BodyJoint& joint : s->bodyJoints)
        if (!IndexOrNone(joint.firstBody, bodies) || !IndexOrNone(joint.secondBody, bodies))
            return false;
    for (const SphereRecord& sphere : s->spheres)
        if (!IndexOrNone(sphere.joint, joints)) return false;
    for (const LightDefinition& light : s->lights) {
        if (!bounds.CheckText(light.name) || !bounds.CheckText(light.flare) ||
            !bounds.CheckArray(light.keyTimes) || !bounds.CheckArray(light.keyPositions) ||
            !bounds.CheckArray(light.keyColours))
            return false;
    }
    for (const AttachmentSlot& slot : s->slots) {
        if (!IndexOrNone(slot.modelName, s->slotModelNames.names.count) ||
            !IndexOrNone(slot.joint, joints) || !bounds.CheckText(slot.name))
            return false;
        // The joints the slot's model drives: a range of the owner's.
        if (slot.jointCount < 0 ||
            (slot.jointCount > 0 &&
             (!IndexIn(slot.firstJoint, joints) ||
              uint64_t(slot.firstJoint) + uint64_t(slot.jointCount) > joints)))
            return false;
    }
    for (const LinkDefinition& link : s->links) {
        if (!bounds.CheckText(link.name) || !IndexOrNone(link.joint, joints) ||
            !bounds.CheckOffset(link.points, 6 * sizeof(float), true) ||
            !bounds.CheckOffset(link.third, 3 * sizeof(float), true) ||
            !bounds.CheckOffset(link.values, 2 * sizeof(float), true))
            return false;
    }
    // Neighbours are numbers in this same array of groups, so a group may name one that comes
    // later. That is why the limit is the full count and not the current position.
    const uint32_t groups = s->fragmentGroups.count;
    for (const FragmentGroup& group : s->fragmentGroups) {
        if (!bounds.CheckArray(group.materials) || !bounds.CheckArray(group.neighbours) ||
            !bounds.CheckArray(group.bodies) ||
            !IndicesIn(group.materials, block->materials.count) ||
            !IndicesIn(group.neighbours, groups) || !IndicesIn(group.bodies, bodies))
            return false;
    }
    if (!bounds.CheckOffset(s->referencePoint, sizeof(ReferencePoint), true)) return false;
    if (const auto* point = s->referencePoint.Get<const ReferencePoint>())
        if (!IndexOrNone(point->joint, joints)) return false;
    for (const ClipRecord& clip : s->clips) {
        // The source is required: a clip must name one of the sub-elements, and -1 is refused. The
        // reference table may be null.
        if (!IndexIn(clip.source, s->subElements.count) || !bounds.CheckArray(clip.jointMap) ||
            !bounds.CheckOffset(clip.referenceTable, sizeof(uint32_t), true))
            return false;
    }
    for (const RenderPartDefinition& part : s->renderParts) {
        if (!IndexOrNone(part.joint, joints) || !bounds.CheckArray(part.subsets) ||
            !bounds.CheckArray(part.particles))
            return false;
        for (const ParticleEmitterDef& emitter : part.particles)
            if (!CheckParticles(bounds, emitter)) return false;
    }
    for (const ActionRecord& action : s->actions) {
        // The run of tracks has to end inside the track array. An action with no tracks passes
        // even when firstTrack equals the number of tracks.
        if (action.firstTrack < 0 || action.trackCount < 0 ||
            uint64_t(action.firstTrack) + uint64_t(action.trackCount) > s->tracks.count)
            return false;
    }
    for (const PartStateDefinition& state : s->partStates) {
        if (!bounds.CheckArray(state.indices) || !CheckShapeMesh(bounds, state.shapeMesh) ||
            !bounds.CheckArray(state.copied) || !bounds.CheckArray(state.rebased[0]) ||
            !bounds.CheckArray(state.rebased[1]) || !IndexOrNone(state.joint, joints))
            return false;
        // The state gets a flag byte per index up to the largest.
        for (const int32_t index : state.indices)
            if (index < 0) return false;
    }
    return true;
}

// Builds the copy in a single allocation: header, texture slots, 24-byte records, materials,
// meshes, then for each mesh its subsets and, with kCloneMeshHeaders, its capsules. Returns null
// if the size, the allocation or the distance to the source rules it out. The copy's texture
// references and skeleton are the source's own, so ReleaseRunTime on a copy would clear the
// handles of the source.
ModelData* ModelData::CloneForInstance(const ModelData* source, uint32_t flags) {
    const bool withHeaders = (flags & kCloneMeshHeaders) != 0;
    // This sum must match the take calls below exactly, as they don't test for the end of the
    // allocation. A record type added to one has to be added to the other.
    uint64_t size = kModelDataHeaderSize +
                    uint64_t{sizeof(TextureSlot)} * source->textureSlots.count +
                    uint64_t{sizeof(Record24)} * source->records24.count +
                    uint64_t{sizeof(MaterialRecord)} * source->materials.count +
                    uint64_t{sizeof(ModelMesh)} * source->meshes.count;
    for (const ModelMesh& mesh : source->meshes) {
        size += uint64_t{sizeof(MeshSubset)} * mesh.subsets.count;
        if (withHeaders) size += uint64_t{sizeof(MeshCapsule)} * mesh.capsules.count;
    }
    if (size > UINT32_MAX) return nullptr;
    auto* copy = static_cast<ModelData*>(MemResize(nullptr, size));
    if (copy == nullptr) return nullptr;
    // Every field of the copy reaches into the source: both must lie within
    // a 32-bit offset of each other.
    const int64_t distance =
        int64_t(reinterpret_cast<intptr_t>(copy)) - int64_t(reinterpret_cast<intptr_t>(source));
    // The distance between the starts plus both sizes is an upper bound for the offset between two
    // places in the blocks. Blocks 2147000000 bytes apart with 500000 bytes each give 2148000000,
    // above INT32_MAX (2147483647), and are refused. This must come before CopyHeader, which
    // writes the first such offsets.
    const int64_t reach = (distance < 0 ? -distance : distance) + int64_t(size) + source->size;
    if (reach > INT32_MAX) {
        MemFree(copy);
        LogLine(kLogError, "model copy: too far from its block");
        return nullptr;
    }
    CopyHeader(copy, source);
    // The raw header copy brought over the source's size and count, so both are set again. With a
    // count of 0 the first ReleaseModelData frees the copy.
    copy->size = static_cast<uint32_t>(size);
    copy->word = 0;

    auto* cursor = reinterpret_cast<uint8_t*>(copy) + kModelDataHeaderSize;
    // Hands out the next piece of the allocation and moves on, so the order of the calls decides
    // the layout.
    auto take = [&cursor](uint64_t bytes) {
        uint8_t* at = cursor;
        cursor += bytes;
        return at;
    };

    auto* states =
        reinterpret_cast<TextureSlot*>(take(sizeof(TextureSlot) * source->textureSlots.count));
    for (uint32_t i = 0; i < source->textureSlots.count; ++i)
        CopyTextureSlot(&states[i], &source->textureSlots[i]);
    // Setting the array here, before the materials are copied, is what lets Repoint find the new
    // slots through copy->textureSlots. The same goes for records24 below.
    copy->textureSlots.Set(source->textureSlots.count, states);

    auto* records24 = reinterpret_cast<Record24*>(take(sizeof(Record24) * source->records24.count));
    for (uint32_t i = 0; i < source->records24.count; ++i)
        CopyRecord24(&records24[i], &source->records24[i]);
    copy->records24.Set(source->records24.count, records24);

    auto* materials =
        reinterpret_cast<MaterialRecord*>(take(sizeof(MaterialRecord) * source->materials.count));
    for (uint32_t i = 0; i < source->materials.count; ++i) {
        CopyMaterial(&materials[i], &source->materials[i]);
        // Each material now uses the copy's slots, so a texture changed in this instance doesn't
        // show in the source or in other copies.
        for (RelOffset& slot : materials[i].slots) Repoint(slot, copy->textureSlots);
        Repoint(materials[i].record24, copy->records24);
    }
    copy->materials.Set(source->materials.count, materials);

    auto* meshes = reinterpret_cast<ModelMesh*>(take(sizeof(ModelMesh) * source->meshes.count));
    // The mesh records are copied in one go because they form one array. The subsets and capsules
    // of the individual meshes come after it in the allocation.
    for (uint32_t i = 0; i < source->meshes.count; ++i) CopyMesh(&meshes[i], &source->meshes[i]);
    copy->meshes.Set(source->meshes.count, meshes);

    for (uint32_t i = 0; i < source->meshes.count; ++i) {
        const ModelMesh& from = source->meshes[i];
        ModelMesh& to = meshes[i];
        auto* subsets =
            reinterpret_cast<MeshSubset*>(take(sizeof(MeshSubset) * from.subsets.count));
        for (uint32_t j = 0; j < from.subsets.count; ++j) {
            CopySubset(&subsets[j], &from.subsets[j]);
            // The materials must already be set in the copy, since the subset's material is looked
            // up there by its index.
            RepointMaterial(subsets[j].material, copy->materials);
        }
        to.subsets.Set(from.subsets.count, subsets);
        // Without the flag the capsules field keeps leading to the source's capsules, and a write
        // through it would change them for the source too.
        if (withHeaders) {
            const RelArray<MeshCapsule>& headers = from.capsules;
            auto* copies =
                reinterpret_cast<MeshCapsule*>(take(sizeof(MeshCapsule) * headers.count));
            for (uint32_t k = 0; k < headers.count; ++k) CopyCapsule(&copies[k], &headers[k]);
            to.capsules.Set(headers.count, copies);
        }
    }
    return copy;
}

// Follows each slot from its reference to the bound package and the entry in it. With textureRef 1
// and textureEntry 4 the handle comes from entry 4 of the package of textures[1]. Slots without a
// link or a bound package are skipped and keep their old words. The result is the number of slots,
// not the number resolved.
int32_t ModelData::ResolveLinks(ModelData* block) {
    for (TextureSlot& state : block->textureSlots) {
        if (state.textureRef == kNoTextureLink || state.textureEntry == kNoTextureLink) continue;
        if (state.textureRef < 0 ||
            static_cast<uint32_t>(state.textureRef) >= block->textures.count)
            continue;
        const TexturePackageRecord* package =
            block->textures[static_cast<uint32_t>(state.textureRef)].package.Get();
        if (package == nullptr) continue;
        const uint8_t* entry = TextureEntry(package, state.textureEntry);
        if (entry == nullptr) continue;
        // The hook runs before the handle is read, so whatever it leaves in the entry is what the
        // slot stores.
        UseEntry(package, state.textureEntry);
        state.texture = GetU32LE(entry + kTextureEntryHandleOffset);
        const auto linked = static_cast<int32_t>(GetU32LE(entry + kTextureEntryLinkedOffset));
        // The linked number refers to an entry of the same package. If there is none,
        // linkedTexture is left as it was.
        const uint8_t* linkedEntry =
            linked == kNoTextureLink ? nullptr : TextureEntry(package, linked);
        if (linkedEntry != nullptr) {
            UseEntry(package, linked);
            state.linkedTexture = GetU32LE(linkedEntry + kTextureEntryHandleOffset);
        }
    }
    return static_cast<int32_t>(block->textureSlots.count);
}

// The record must hold one array per mesh, in mesh order, each null or with an entry for every
// subset: the counts stored in it aren't read here. The subsets then refer into the record, so it
// must stay in memory as long as they are used.
void ModelData::LinkMeshData(ModelData* block, const void* record) {
    const auto* perMesh = static_cast<const RelArray<uint8_t>*>(record);
    for (uint32_t i = 0; i < block->meshes.count; ++i) {
        ModelMesh& mesh = block->meshes[i];
        const uint8_t* lightmaps = perMesh[i].items.Get<const uint8_t>();
        for (uint32_t j = 0; lightmaps != nullptr && j < mesh.subsets.count; ++j) {
            // The entry of subset 2 starts at byte 96, so its groups array is at 132 and its id
            // array at 140.
            const uint8_t* from = lightmaps + size_t{j} * kLightmapSurfaceSize;
            // The scene's record holds the subset's light groups and the id
            // list their triangle ranges index.
            const auto& groups =
                *reinterpret_cast<const RelArray<MeshLightGroup>*>(from + kLightmapFirstArray);
            const auto& ids =
                *reinterpret_cast<const RelArray<uint32_t>*>(from + kLightmapSecondArray);
            mesh.subsets[j].groups.CopyFrom(groups);
            mesh.subsets[j].triangleOrder.CopyFrom(ids);
        }
        // Nothing to mark for a mesh without a marker word.
        if (int32_t* marker = mesh.placement.Get<int32_t>()) *marker = -1;
    }
}

// Adds to the totals without resetting them, so several blocks can be summed and the caller clears
// them beforehand. Textures count once per slot: two slots that use the same entry add its size
// twice, and a slot whose package isn't bound adds nothing.
void ModelData::Statistics(const ModelData* block, Totals* totals) {
    for (const TextureSlot& state : block->textureSlots) {
        if (state.textureRef < 0 ||
            static_cast<uint32_t>(state.textureRef) >= block->textures.count)
            continue;
        const uint8_t* entry =
            TextureEntry(block->textures[static_cast<uint32_t>(state.textureRef)].package.Get(),
                         state.textureEntry);
        if (entry != nullptr) totals->textureBytes += GetU32LE(entry + kTextureEntrySizeOffset);
    }
    for (const ModelMesh& mesh : block->meshes) {
        totals->meshWord24 += mesh.positions.count;
        totals->surfaces += mesh.subsets.count;
        for (const MeshSubset& surface : mesh.subsets) {
            totals->surfaceWord4 += surface.indexCount;
            // This total is the largest palette met so far, not a sum.
            if (surface.palette.count > totals->surfaceWord24Max)
                totals->surfaceWord24Max = surface.palette.count;
        }
    }
}

// Proves the block from the outside in: the header's size, the arrays named by the header, then
// the records and what they refer to. It writes nothing. The order has to stay, because a later
// step reads records that an earlier one has shown to be inside the block.
bool ModelData::Check(const void* data, uint32_t size) {
    if (size < kModelDataHeaderSize) return false;
    const BlockBounds bounds(data, size);
    const auto* block = static_cast<const ModelData*>(data);
    if (!bounds.CheckArray(block->meshes) || !bounds.CheckArray(block->parameters) ||
        !bounds.CheckArray(block->textureSlots) || !bounds.CheckArray(block->records24) ||
        !bounds.CheckArray(block->materials) || !bounds.CheckArray(block->textures))
        return false;
    for (const TextureSlot& state : block->textureSlots) {
        // CloneForInstance uses these index words to find the copied record, so one outside the
        // array would send a reference past its end. The 24-byte records and the materials follow
        // the same rule.
        if (state.index >= block->textureSlots.count) return false;
        if (state.textureRef != kNoTextureLink &&
            (state.textureRef < 0 ||
             static_cast<uint32_t>(state.textureRef) >= block->textures.count))
            return false;
    }
    for (const Record24& record : block->records24)
        if (record.index >= block->records24.count) return false;
    for (const MaterialRecord& record : block->materials) {
        if (record.index >= block->materials.count) return false;
        for (const RelOffset& part : record.slots) {
            if (!bounds.CheckOffset(part, sizeof(TextureSlot), true)) return false;
            const TextureSlot* state = part.Get<const TextureSlot>();
            // A reference must land on a part state of the block's own array.
            if (state != nullptr && !LandsOnRecord(state, block->textureSlots)) return false;
        }
        if (!bounds.CheckOffset(record.record24, sizeof(Record24), true)) return false;
        if (const Record24* r = record.record24.Get<const Record24>()) {
            if (!LandsOnRecord(r, block->records24)) return false;
        }
    }
    for (const ModelMesh& mesh : block->meshes) {
        if (!bounds.CheckArray(mesh.capsules) || !bounds.CheckArray(mesh.subsets)) return false;
        for (const MeshSubset& surface : mesh.subsets) {
            // The material may be null, but otherwise it must be the start of a record in the
            // block's own array, as a copy finds its counterpart through the index word there.
            if (!bounds.CheckOffset(surface.material, sizeof(MaterialRecord), true)) return false;
            if (const MaterialRecord* r = surface.material.Get<const MaterialRecord>()) {
                if (!LandsOnRecord(r, block->materials)) return false;
            }
        }
        // LinkMeshData writes an int32 through this offset, so all four bytes must be inside the
        // block. Null means that there is no marker.
        if (!bounds.CheckOffset(mesh.placement, sizeof(int32_t), true)) return false;
    }
    for (const TexturePackageRef& ref : block->textures)
        if (!bounds.CheckText(ref.name)) return false;
    if (!bounds.CheckOffset(block->skeleton, sizeof(SkeletonData), true)) return false;
    // Comes after the materials array has been checked, because fragment groups are tested against
    // its count.
    if (!SkeletonData::Check(block->Skeleton(), data, size)) return false;
    if (!bounds.CheckArray(block->parts) || !bounds.CheckArray(block->meshEffects)) return false;
    for (const PartRecord& part : block->parts)
        if (!bounds.CheckText(part.name)) return false;
    if (!CheckMeshRecords(bounds, block)) return false;
    // Comes last, as it reads mesh records and shape headers that the steps above have proved to
    // be inside the block.
    return WrittenRecordsApart(block);
}

// Clears every run-time word of a block read from a file.
void model_block::ClearRunTime(ModelData* block) {
    // The handles are overwritten with zero and not released with Clear, since the bytes read from
    // a file aren't references that this process holds. This has to happen before BindTextures,
    // which reads the handle first.
    for (TexturePackageRef& ref : block->textures) ref.package.handle = 0;
    for (TextureSlot& state : block->textureSlots) {
        state.texture = 0;
        state.linkedTexture = 0;
    }
    if (SkeletonData* table = block->Skeleton()) {
        for (SubElementRef& ref : table->subElements) {
            ref.owner.handle = 0;
            ref.next.handle = 0;
        }
        for (ClipRecord& attachment : table->clips) attachment.bound.handle = 0;
    }
}

// Frees every run-time handle a loaded block holds.
void model_block::ReleaseRunTime(ModelData* block) {
    // ReleaseModelData frees only the memory, so the handles have to be dropped before it, while
    // the block can still be read. The texture words in the slots aren't reset here.
    for (TexturePackageRef& ref : block->textures) ref.package.Clear();
    if (SkeletonData* table = block->Skeleton()) {
        for (SubElementRef& ref : table->subElements) {
            ref.owner.Clear();
            ref.next.Clear();
        }
        for (ClipRecord& attachment : table->clips) attachment.bound.Clear();
    }
}

// Stops with false at the first name that the catalog doesn't have. References bound before that
// stay bound, so the caller still has to release them. A null catalog fails only if some reference
// has a name.
bool model_block::BindTextures(ModelData* block, const TextureCatalog* catalog) {
    if (block == nullptr) return false;
    for (TexturePackageRef& ref : block->textures) {
        if (ref.name.length == 0) continue;
        TexturePackageRecord* package =
            catalog != nullptr ? catalog->Find(ref.name.View()) : nullptr;
        if (package == nullptr) return false;
        // Binding again to the same package changes nothing, so the function can be repeated on a
        // block that is already bound.
        if (ref.package.Get() != package) ref.package.Set(package);
    }
    return true;
}

void ReleaseModelData(ModelData*& block) {
    if (block == nullptr) return;
    // Counts of 0 and 1 both mean that this is the last holder. A count of 3 drops to 2 and the
    // memory stays, and a count of 1 frees it. The caller's pointer becomes null either way, so it
    // can't be released twice through the same variable.
    if (block->word <= 1)
        MemFree(block);
    else
        --block->word;
    block = nullptr;
}

}  // namespace runtime
