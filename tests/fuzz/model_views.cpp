// Feeds arbitrary bytes as a model element block to the load check, then
// walks every view over what passed the way the model system does: every
// record, index and name the check accepted must be safe to follow, and
// every shape's geometry as the physics and ray queries follow it. The
// same bytes also go through the hit-decal damage definition view, and
// every particle emitter the emitter check accepts is sampled the five
// ways at a few part times.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "effects/model_particles.h"
#include "geometry/damage_definition.h"
#include "geometry/shape_mesh_block.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "runtime/content/model_data.h"

using namespace model;

namespace {

// Takes the sum of everything the walks read. A volatile store must be kept by the compiler, so
// the reads that lead to it cannot be dropped as dead code.
volatile uint32_t g_sink;

// Copies the float's bits into an integer, so a NaN or infinity in arbitrary bytes adds up like
// any other value: 1.0f counts as 0x3F800000. A float cast to an integer would be undefined for
// such values.
uint32_t Bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Asks one index below the first and one past the last: with three names, -1, 0, 1, 2 and 3. The
// table has to answer the outer two without reading outside its records. The walks below probe
// their views in the same way.
uint32_t Names(const ResourceNameTable& table) {
    uint32_t sum = 0;
    for (int32_t i = -1; i <= table.Count(); ++i) {
        const TextRef name = table.Name(i);
        sum += uint32_t(name.length) + uint32_t(table.Find(name, i));
        // The last byte is the first to fall outside the block if the length is too large; an
        // empty name has no byte to read.
        if (name.length > 0) sum += uint8_t(name.data[name.length - 1]);
    }
    return sum;
}

// A shape's triangles and edges by their vertices, each leaf's references,
// and the index depth-first from its root, each cell once: no child may lead
// back to a cell on the current path.
uint32_t WalkShape(const RelOffset& field) {
    // A null field means there is no shape here, which is allowed and adds nothing.
    const auto* shape = field.Get<const geometry::ShapeMeshBlock>();
    if (shape == nullptr) return 0;
    const geometry::ShapeTriangleMesh& mesh = shape->mesh;
    const geometry::ShapeMeshIndex& index = shape->index;
    uint32_t sum = 0;
    for (int t = 0; t < mesh.TriangleCount(); ++t)
        sum += Bits(mesh.Corner(t, 2).z) + uint32_t(mesh.PieceOf(t) + mesh.MaterialOf(t));
    // Vertex numbers index the array directly. They are signed, and -1 would turn into 4294967295
    // in the cast, so this relies on the check having refused numbers out of range.
    for (const geometry::MeshEdge& edge : mesh.edges)
        sum += Bits(mesh.vertices[uint32_t(edge.start)].x) +
               Bits(mesh.vertices[uint32_t(edge.end)].y) +
               uint32_t(mesh.PieceOf(edge.firstTriangle));
    // A leaf owns one run of references, triangles first and edges after them. With firstReference
    // 10, triangleCount 2 and edgeCount 1, entries 10 and 11 are triangle numbers and entry 12 is
    // an edge number.
    for (const geometry::MeshIndexLeaf& leaf : index.leaves) {
        const int32_t* run = index.references.Items() + leaf.firstReference;
        for (int r = 0; r < leaf.triangleCount; ++r) sum += Bits(mesh.Corner(run[r], 0).x);
        for (int r = 0; r < leaf.edgeCount; ++r)
            sum += uint32_t(mesh.edges[uint32_t(run[leaf.triangleCount + r])].end);
    }
    // The walk starts at cell 0 and marks it at once, so an index without cells has to leave
    // before that.
    if (index.IsEmpty()) return sum;
    std::vector<uint8_t> state(index.cells.count, 0);  // 1 on the path, 2 done
    // Each entry is a cell and the number of its children already taken. Keeping the path in a
    // vector lets a very deep index grow the heap instead of overflowing the call stack.
    std::vector<std::pair<uint32_t, int>> path = {{0, 0}};
    state[0] = 1;
    while (!path.empty()) {
        const uint32_t c = path.back().first;
        const geometry::MeshIndexCell& cell = index.cells[c];
        const float box[3] = {index.boxMin.x, index.boxMin.y, index.boxMin.z};
        // The axis picks one of three box values, so it must be 0, 1 or 2.
        sum += Bits(box[cell.axis] - cell.split);
        // The same cell is visited three times: at 0 its low child is taken, at 1 its high child,
        // and at 2 it is finished. The count is raised before any push, because a push may move
        // the entries of the path.
        const int taken = path.back().second++;
        if (taken == 2) {
            state[c] = 2;
            path.pop_back();
            continue;
        }
        const int32_t code = taken == 0 ? cell.low : cell.high;
        // -1 stands for no child; the next pass returns to the same cell for what is left.
        if (code == -1) continue;
        if (geometry::IsIndexLeaf(code)) {
            const auto leaf = uint32_t(geometry::IndexLeafNumber(code));
            // The leaf number is compared with the count first, so a number past the end is passed
            // over here and not followed.
            if (leaf < index.leaves.count) sum += uint32_t(index.leaves[leaf].edgeCount);
            continue;
        }
        const auto next = uint32_t(code);
        // State 1 means the child is this cell or one above it, so following it would never end:
        // cell 0 leading to 1 and 1 back to 0 traps. A child in state 2 was reached through
        // another parent and is not walked again, which keeps the work linear in the number of
        // cells.
        if (state[next] == 1) __builtin_trap();
        if (state[next] == 0) {
            state[next] = 1;
            path.push_back({next, 0});
        }
    }
    return sum;
}

uint32_t WalkSkeleton(const SkeletonView& s) {
    uint32_t sum = 0;
    for (int32_t j = -1; j <= s.JointCount(); ++j) {
        sum += uint32_t(s.Parent(j)) + s.JointFlags(j);
        if (const SkeletonJoint* joint = s.Joint(j)) sum += Bits(joint->rest[11]);
        // Following parents ends at a root within the joint count.
        int32_t steps = 0;
        // With three joints in the chain 2, 1, 0, starting at joint 2 takes two steps. If 0 and 1
        // were each other's parent, the count would reach 4 and trap. The outer indices start here
        // too, so their parent chain must also end at -1.
        for (int32_t at = s.Parent(j); at != -1; at = s.Parent(at))
            if (++steps > s.JointCount()) __builtin_trap();
    }
    for (int32_t k = -1; k <= s.OrderCount(); ++k) sum += uint32_t(s.OrderEntry(k));
    for (int32_t i = 0; i < s.JointNames().Count(); ++i)
        sum += uint32_t(s.FindJoint(s.JointName(i)));
    // A fixed name that the block need not contain, so the search is also run where it may find
    // nothing.
    sum += uint32_t(s.FindJoint(TextRef("root")));
    for (int32_t i = -1; i <= s.SubElementCount(); ++i)
        if (const SubElementRef* ref = s.SubElement(i)) sum += ref->name.length;
    for (int32_t i = -1; i <= s.BodyCount(); ++i) {
        if (const BodyDefinition* body = s.Body(i))
            sum += uint32_t(body->joint) + WalkShape(body->shapeMesh);
        // Shape numbers -1 to 3 are asked whatever the body holds, even for the two body indices
        // outside the range; a null answer is simply skipped.
        for (int32_t k = -1; k < 4; ++k)
            if (const BodyShape* shape = s.Shape(i, k)) sum += Bits(shape->mass);
    }
    for (int32_t i = -1; i <= s.BodyJointCount(); ++i)
        if (const BodyJoint* joint = s.BodyJointAt(i))
            sum += uint32_t(joint->firstBody + joint->secondBody);
    for (int32_t i = -1; i <= s.SphereCount(); ++i)
        if (const SphereRecord* sphere = s.Sphere(i)) sum += uint32_t(sphere->joint);
    for (int32_t i = -1; i <= s.SlotCount(); ++i) {
        sum += uint32_t(s.SlotModelName(i).length);
        if (const AttachmentSlot* slot = s.Slot(i))
            sum += uint32_t(s.FindSlot(slot->name.View())) + uint32_t(slot->firstJoint);
    }
    for (int32_t i = -1; i <= s.LinkCount(); ++i) {
        const LinkDefinition* link = s.Link(i);
        if (link == nullptr) continue;
        // Each of the three arrays may be absent. Where one is present, the element read requires
        // at least six floats in the first, three in the second and two in the last.
        if (const auto* p = link->points.Get<const float>()) sum += Bits(p[5]);
        if (const auto* p = link->third.Get<const float>()) sum += Bits(p[2]);
        if (const auto* p = link->values.Get<const float>()) sum += Bits(p[1]);
        sum += link->name.length;
    }
    for (int32_t i = -1; i <= s.FragmentGroupCount(); ++i)
        if (const FragmentGroup* group = s.Group(i)) {
            for (const int32_t m : group->materials) sum += uint32_t(m);
            for (const int32_t n : group->neighbours) sum += uint32_t(n);
            for (const int32_t b : group->bodies) sum += uint32_t(b);
        }
    if (const ReferencePoint* point = s.Reference()) sum += uint32_t(point->joint);
    for (int32_t i = -1; i <= s.ClipCount(); ++i) {
        for (int32_t j = -1; j <= s.JointCount(); ++j) sum += uint32_t(s.ClipTrack(i, j));
        if (const ClipRecord* clip = s.Clip(i)) {
            // The sub-element is used without a null test, so every clip the check lets through
            // must name an existing source.
            sum += s.SubElement(clip->source)->name.length;
            if (const auto* table = clip->referenceTable.Get<const uint32_t>()) sum += *table;
        }
    }
    for (int32_t i = -1; i <= s.RenderPartCount(); ++i) {
        const RenderPartDefinition* part = s.RenderPart(i);
        if (part == nullptr) continue;
        for (const RenderPartSubset& subset : part->subsets) sum += uint32_t(subset.material);
        for (const ParticleEmitterDef& emitter : part->particles)
            for (const float f : emitter.life) sum += Bits(f);
    }
    for (int32_t i = -1; i <= s.LightCount(); ++i)
        if (const LightDefinition* light = s.Light(i)) {
            sum += Bits(light->trackLength) + light->name.length + light->flare.length;
            for (const float t : light->keyTimes) sum += Bits(t);
            for (const LightKeyVector& c : light->keyColours) sum += Bits(c.v[2]);
            if (light->name.length > 0) sum += uint8_t(light->name.Data()[0]);
        }
    for (int32_t i = -1; i <= s.ActionCount(); ++i)
        for (int32_t k = -1; k < 4; ++k)
            if (const ActionTrack* track = s.Track(i, k)) sum += uint32_t(track->kind);
    for (int32_t i = -1; i <= s.PartStateCount(); ++i)
        if (const PartStateDefinition* state = s.PartState(i)) {
            for (const int32_t index : state->indices) sum += uint32_t(index);
            for (const uint8_t b : state->rebased[1]) sum += b;
            sum += WalkShape(state->shapeMesh);
        }
    // Each name in the table is looked up again by its text, and a record found this way is read.
    for (int32_t i = 0; i < s.NamedSlotNames().Count(); ++i)
        if (const NamedSlotRecord* slot = s.FindNamedSlot(s.NamedSlotNames().Name(i)))
            sum += uint32_t(slot->firstSlot);
    sum += Names(s.MaterialNames()) + Names(s.SlotModelNames()) + Names(s.ClipNames()) +
           Names(s.EffectNames()) + Names(s.ActionNames()) + Names(s.MeshEffectNames()) +
           Names(s.PartGroupNames()) + Names(s.NamedSlotNames());
    return sum;
}

// The counterpart of WalkSkeleton for parts, meshes, textures and materials. It has the same rule
// of probing one index beyond each end, and sub-records are asked for at the fixed numbers -1 to
// 3.
uint32_t WalkModel(const ModelView& m) {
    uint32_t sum = m.Detail() + uint32_t(m.ParameterCount());
    for (int32_t i = -1; i <= m.PartCount(); ++i)
        sum += uint32_t(m.PartName(i).length + m.PartMesh(i) + m.PartLowMesh(i));
    for (int32_t i = -1; i <= m.MeshCount(); ++i) {
        sum += uint32_t(m.SubsetCount(i));
        for (int32_t k = -1; k < 4; ++k) {
            if (const MeshAttachPoint* point = m.AttachPoint(i, k)) {
                sum += uint32_t(point->joint);
                // Reading element 11 requires a frame that is present to hold at least twelve
                // floats.
                if (const auto* frame = point->frame.Get<const float>()) sum += Bits(frame[11]);
            }
            if (const MeshCapsule* capsule = m.Capsule(i, k)) sum += uint32_t(capsule->joint);
            // Damage parts are used as material numbers and the result is followed without a null
            // test, so the check must have bounded them by the material count.
            if (const RelArray<int32_t>* damage = m.CapsuleDamageParts(i, k))
                for (const int32_t part : *damage) sum += m.Material(part)->flags;
            sum += uint32_t(m.CapsuleFragmentGroup(i, k));
        }
    }
    for (int32_t i = -1; i <= m.TextureSlotCount(); ++i) sum += uint32_t(m.SlotTexture(i));
    for (int32_t i = -1; i <= m.MeshEffectCount(); ++i) sum += uint32_t(m.MeshEffectMaterial(i));
    for (int32_t i = -1; i <= m.MaterialCount(); ++i) sum += uint32_t(m.MaterialName(i).length);
    return sum;
}

// Unlike the other walks, this one stays within the part count, since its subject is the sampling
// code and not the view's bounds.
uint32_t WalkParticles(const ModelData* block, const SkeletonView& s) {
    using effects::ParticleSample;
    bool (*const variants[])(ParticleSample&, const effects::EmitterTiming&, int32_t) = {
        effects::SampleParticleMesh, effects::SampleParticleStreak, effects::SampleParticleOriented,
        effects::SampleParticleRotated, effects::SampleParticleRotatedStill};
    geometry::Transform3d frame;
    frame.SetScaledIdentity(1.0);
    uint32_t sum = 0;
    for (int32_t i = 0; i < s.RenderPartCount(); ++i) {
        const RenderPartDefinition* part = s.RenderPart(i);
        if (part == nullptr) continue;
        for (const ParticleEmitterDef& emitter : part->particles) {
            // Null is the answer for an accepted emitter. The others are skipped, because the
            // samplers may rely on what this check establishes.
            if (effects::CheckEmitter(emitter, block, 1) != nullptr) continue;
            // The start, a fraction, a time well past it and a negative time. Only 5.0 is above
            // 1.0, so it alone runs with wrap and warm set.
            for (const double time : {0.0, 0.37, 5.0, -2.0}) {
                effects::ParticleClock clock;
                clock.animationTime = time;
                clock.playTime = time;
                clock.wrap = clock.warm = time > 1.0 ? 1 : 0;
                effects::EmitterTiming t;
                if (!effects::PrepareEmitter(emitter, clock, part->period, part->loop != 0, frame,
                                             -9.8f, t))
                    continue;
                // The particle count comes from the input, so the cap bounds the work: at most
                // 4096 particles times five variants for each time.
                for (int32_t k = 0; k < effects::ParticleCount(emitter) && k < 4096; ++k)
                    for (const auto sample : variants) {
                        // A new sample for each call, read only when the variant reports success,
                        // so no result of an earlier variant is mistaken for this one's.
                        ParticleSample out;
                        if (sample(out, t, k)) sum += Bits(out.position[1]) + Bits(out.size);
                    }
            }
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1 MiB are ignored. That bounds the run time and makes the casts of size to 32
    // bits below lossless.
    if (size > (1u << 20)) return 0;
    // Blocks are read into 8-byte aligned memory.
    std::vector<uint64_t> words((size + 7) / 8 + 1, 0);
    // The buffer keeps at least eight zero bytes behind the input: 9 bytes get three words, 24
    // bytes in all. The views are still told the true size.
    memcpy(words.data(), data, size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    uint32_t sum = 0;

    // This view is built over every input, with no check before it, so it has to cope with any
    // bytes from the size alone.
    const geometry::DamageDefinitionView damage(bytes, static_cast<uint32_t>(size));
    sum += uint32_t(damage.EntryCount() + damage.VariantCount());
    // The callback is a plain function pointer, which a lambda without captures converts to; the
    // sum therefore travels through the context pointer.
    damage.Walk([](void* context, int32_t index) { *static_cast<uint32_t*>(context) += index; },
                &sum);

    // The cast and both views come only after the check has accepted the bytes. They look into
    // words, which must stay alive and unchanged until the walks are done.
    if (ModelData::Check(bytes, static_cast<uint32_t>(size))) {
        const auto* block = reinterpret_cast<const ModelData*>(bytes);
        const ModelView model(block);
        sum += WalkModel(model) + WalkSkeleton(model.Skeleton()) +
               WalkParticles(block, model.Skeleton());
    }
    g_sink = sum;
    return 0;
}
