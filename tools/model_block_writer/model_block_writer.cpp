/*
 * Serialises descriptions of models, shared elements and catalogs into blocks whose references are
 * self-relative. They are built in one kind of growing buffer: an array of records is reserved
 * zeroed, filled by offset, and what the records refer to is appended behind it. A model block
 * holds a skeleton, parts, meshes and materials, and optionally a breakable description; the
 * shared file embeds whole model blocks next to curve blocks such as those packed here from
 * sampled clips. A block's total size goes into its first word last, when nothing more will be
 * added, and the files put a 4-byte version in front of the block.
 */
#include "model_block_writer.h"

#include <algorithm>
#include <cstring>

#include "model/curve_packer/curve_packer.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/files/versioned_block.h"

namespace tools {

namespace {

constexpr uint32_t kCurveHeader = sizeof(runtime::CurveBlock);
// Sampled transforms are copied across as raw bytes when curves are packed, so the two types must
// have the same size.
static_assert(sizeof(geometry::Transform34f) == sizeof(Transform));

// A growing block whose fields are addressed by offset, so self-relative
// fields are the difference of two offsets and stay valid as it grows.
class Bytes {
public:
    // The header occupies offset 0 onwards, so callers can name its fields by plain numbers. It
    // also means that nothing appended later can have offset 0, which leaves 0 free to mean no
    // target.
    explicit Bytes(uint32_t header) : bytes_(header, 0) {}

    // n zero bytes at a 4-byte boundary; their offset.
    uint32_t Reserve(size_t n) {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
        // The start is padded, not the end: after 6 bytes the next reservation begins at 8.
        // Reserving 0 bytes therefore just pads the block to a multiple of four.
        const auto at = static_cast<uint32_t>(bytes_.size());
        // Growing may move the storage, so offsets have to be kept across calls, never pointers
        // into it.
        bytes_.resize(bytes_.size() + n, 0);
        return at;
    }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

    void U32(uint32_t at, uint32_t value) { Put(at, value); }
    void I32(uint32_t at, int32_t value) { Put(at, value); }
    void F32(uint32_t at, float value) { Put(at, value); }
    void U8(uint32_t at, uint8_t value) { bytes_[at] = value; }
    // With n = 0 the pointer isn't read, so the data of an empty vector will do.
    void Floats(uint32_t at, const float* values, size_t n) {
        for (size_t i = 0; i < n; ++i) F32(at + 4 * static_cast<uint32_t>(i), values[i]);
    }
    void Rel(uint32_t field, uint32_t target) {
        // A target of 0 stores 0, meaning none. Otherwise a field at 16 that points to 88 stores
        // 72, and this difference stays right when the whole block is copied elsewhere.
        I32(field, target == 0 ? 0 : static_cast<int32_t>(target) - static_cast<int32_t>(field));
    }
    // A {count, RelOffset} field.
    void Array(uint32_t field, size_t count, uint32_t items) {
        U32(field, static_cast<uint32_t>(count));
        // An empty array gets no offset, even though the caller passes the place where its items
        // would have begun.
        Rel(field + 4, count == 0 ? 0 : items);
    }
    // count records of size bytes appended and listed at field; their offset.
    uint32_t Records(uint32_t field, size_t count, size_t size) {
        // The records are reserved before the caller fills them, so texts and lists written while
        // filling land behind the whole array and the records stay contiguous.
        const uint32_t at = Reserve(count * size);
        Array(field, count, at);
        return at;
    }
    void Text(uint32_t field, const std::string& text) {
        // The characters are stored without a terminator; their length is the count of the field.
        const uint32_t at = Reserve(text.size());
        if (!text.empty()) memcpy(bytes_.data() + at, text.data(), text.size());
        Array(field, text.size(), at);
    }
    void NameTable(uint32_t field, const std::vector<std::string>& names) {
        // Entries are {length, offset} pairs of 8 bytes, followed by the texts: three names take
        // 24 bytes before the first character.
        const uint32_t at = Records(field, names.size(), 8);
        for (size_t i = 0; i < names.size(); ++i) Text(at + 8 * static_cast<uint32_t>(i), names[i]);
    }
    void Ints(uint32_t field, const std::vector<int32_t>& values) {
        const uint32_t at = Records(field, values.size(), 4);
        for (size_t i = 0; i < values.size(); ++i)
            I32(at + 4 * static_cast<uint32_t>(i), values[i]);
    }
    // A hashed name list: count, names, hashes.
    void NameIndex(uint32_t field, const std::vector<std::string>& names) {
        // Both arrays are reserved before any text is written, so they stay contiguous and entry i
        // of one matches entry i of the other. The two share a single count, which makes the field
        // 12 bytes long.
        const uint32_t refs = Reserve(8 * names.size());
        const uint32_t hashes = Reserve(4 * names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            const auto k = static_cast<uint32_t>(i);
            Text(refs + 8 * k, names[i]);
            // The hash covers the same bytes and length as the stored text.
            U32(hashes + 4 * k,
                runtime::NameHash(names[i].data(), static_cast<int32_t>(names[i].size())));
        }
        U32(field, static_cast<uint32_t>(names.size()));
        Rel(field + 4, names.empty() ? 0 : refs);
        Rel(field + 8, names.empty() ? 0 : hashes);
    }
    // Copies over bytes that are already there and doesn't grow the block, so the caller must
    // first reserve at least the size of other at this offset.
    void Append(const std::vector<uint8_t>& other, uint32_t at) {
        memcpy(bytes_.data() + at, other.data(), other.size());
    }

    std::vector<uint8_t>& Data() { return bytes_; }

private:
    template <typename T>
    void Put(uint32_t at, T value) {
        // A byte copy works at any offset; values are stored in the byte order of the machine
        // running the writer.
        memcpy(bytes_.data() + at, &value, sizeof(value));
    }
    std::vector<uint8_t> bytes_;
};

// Header sizes in bytes. Fields are addressed by fixed numbers below, so a header must reach past
// its last field: the model's last array is at 80 and ends at 88, the skeleton's is at 276 and
// ends at 284. Header bytes that no code sets stay zero.
constexpr uint32_t kModelHeader = 88;
constexpr uint32_t kSkeletonHeader = 284;
constexpr uint32_t kCatalogHeader = 176;
constexpr uint32_t kSharedHeader = 40;

// Every joint, parents first; joints whose parents never come (a cycle or a
// bad parent) last, in index order.
std::vector<int32_t> ParentsFirst(const std::vector<JointDesc>& joints) {
    const size_t n = joints.size();
    std::vector<int32_t> order;
    std::vector<bool> placed(n, false);
    // Passes repeat until one places nothing. With parents 1, -1, 0 the first pass places joint 1,
    // the second joint 0 and then joint 2, since a joint placed earlier in a pass already counts.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t j = 0; j < n; ++j) {
            if (placed[j]) continue;
            // A parent of -1 marks a root; another negative value or one past the end never counts
            // as placed.
            const int32_t p = joints[j].parent;
            const bool parentPlaced =
                p == -1 || (p >= 0 && static_cast<size_t>(p) < n && placed[static_cast<size_t>(p)]);
            if (!parentPlaced) continue;
            placed[j] = true;
            order.push_back(static_cast<int32_t>(j));
            grew = true;
        }
    }
    // Adding the leftovers keeps the result a full list in which a joint appears exactly once.
    for (size_t j = 0; j < n; ++j)
        if (!placed[j]) order.push_back(static_cast<int32_t>(j));
    return order;
}

// s is the offset of a skeleton header the caller has already reserved. The numbers added to s are
// its fields, and the numbers added to a record's offset are fields of that record; whatever isn't
// set stays zero.
void WriteSkeleton(Bytes& b, uint32_t s, const ModelDesc& m) {
    const uint32_t refs = b.Records(s + 0, m.subElements.size(), 32);
    for (size_t i = 0; i < m.subElements.size(); ++i) {
        const uint32_t r = refs + 32 * static_cast<uint32_t>(i);
        b.Text(r + 16, m.subElements[i]);
        // The flag list may be shorter than the list of names; missing flags count as false.
        if (i < m.subElementsLoadNow.size() && m.subElementsLoadNow[i]) b.U8(r + 24, 1);
        // The distance from this field back to offset 0 of the block: a field at 400 stores -400.
        // It is written directly because Rel takes a target of 0 to mean none.
        b.I32(r + 28, -static_cast<int32_t>(r + 28));  // held by this block
    }

    // A record is twelve floats, the parent and the flags: 48 + 4 + 4 bytes.
    const uint32_t joints = b.Records(s + 8, m.joints.size(), 56);
    std::vector<std::string> names;
    std::vector<int32_t> indices;
    for (size_t i = 0; i < m.joints.size(); ++i) {
        const JointDesc& joint = m.joints[i];
        const uint32_t j = joints + 56 * static_cast<uint32_t>(i);
        b.Floats(j, joint.rest.data(), 12);
        b.I32(j + 48, joint.parent);
        b.U32(j + 52, joint.flags);
        // Names and indices are gathered here and written after the loop as tables parallel to the
        // joint records.
        names.push_back(joint.name);
        indices.push_back(static_cast<int32_t>(i));
    }
    // An order given in the description is written as it is, even if it is empty or puts children
    // first; without one it is worked out from the parents.
    b.Ints(s + 16, m.order ? *m.order : ParentsFirst(m.joints));
    b.NameTable(s + 24, names);
    // Entry i is simply i, the joint that name i belongs to. No count is stored beside this
    // offset; there are as many entries as joints.
    const uint32_t jointIndices = b.Reserve(4 * indices.size());
    for (size_t i = 0; i < indices.size(); ++i)
        b.I32(jointIndices + 4 * static_cast<uint32_t>(i), indices[i]);
    b.Rel(s + 36, indices.empty() ? 0 : jointIndices);

    // The shape array of a body is its last field, at 196, and ends exactly at the record size of
    // 204.
    const uint32_t bodies = b.Records(s + 40, m.bodies.size(), 204);
    for (size_t i = 0; i < m.bodies.size(); ++i) {
        const BodyDesc& body = m.bodies[i];
        const uint32_t d = bodies + 204 * static_cast<uint32_t>(i);
        b.I32(d, body.motionCount);
        b.I32(d + 32, body.secondMotionCount);
        b.U32(d + 180, body.shapeFlags);
        b.I32(d + 184, body.part);
        b.I32(d + 188, body.joint);
        // The shapes of one body follow all the body records, and those of the next body come
        // after them.
        const uint32_t shapes = b.Records(d + 196, body.shapes.size(), 72);
        for (size_t k = 0; k < body.shapes.size(); ++k) {
            const BodyShapeDesc& shape = body.shapes[k];
            const uint32_t at = shapes + 72 * static_cast<uint32_t>(k);
            b.I32(at, shape.kind);
            b.Floats(at + 4, shape.transform.data(), 12);
            b.Floats(at + 52, shape.edges.data(), 3);
            b.F32(at + 64, shape.radius);
            b.F32(at + 68, shape.mass);
        }
    }
    // Bytes 44 to 51 of the record, between the anchor and the stops, aren't written and stay
    // zero.
    const uint32_t bodyJoints = b.Records(s + 48, m.bodyJoints.size(), 68);
    for (size_t i = 0; i < m.bodyJoints.size(); ++i) {
        const BodyJointDesc& joint = m.bodyJoints[i];
        const uint32_t at = bodyJoints + 68 * static_cast<uint32_t>(i);
        b.I32(at, joint.firstBody);
        b.I32(at + 4, joint.secondBody);
        b.Floats(at + 8, joint.direction.data(), 3);
        b.Floats(at + 20, joint.axis.data(), 3);
        b.Floats(at + 32, joint.anchor.data(), 3);
        b.F32(at + 52, joint.lowStop);
        b.F32(at + 56, joint.highStop);
        b.F32(at + 60, joint.secondLowStop);
        b.F32(at + 64, joint.secondHighStop);
    }
    const uint32_t spheres = b.Records(s + 56, m.spheres.size(), 16);
    for (size_t i = 0; i < m.spheres.size(); ++i) {
        const uint32_t at = spheres + 16 * static_cast<uint32_t>(i);
        b.U32(at, m.spheres[i].flags);
        b.I32(at + 4, m.spheres[i].number);
        b.I32(at + 8, m.spheres[i].joint);
        b.F32(at + 12, m.spheres[i].radius);
    }
    // The reach at 64 is a single float; the 4 bytes after it stay zero before the name.
    const uint32_t slots = b.Records(s + 64, m.slots.size(), 88);
    for (size_t i = 0; i < m.slots.size(); ++i) {
        const SlotDesc& slot = m.slots[i];
        const uint32_t at = slots + 88 * static_cast<uint32_t>(i);
        b.I32(at, slot.modelName);
        b.Floats(at + 4, slot.transform.data(), 12);
        b.I32(at + 52, slot.joint);
        b.I32(at + 56, slot.firstJoint);
        b.I32(at + 60, slot.jointCount);
        b.Floats(at + 64, &slot.reach, 1);
        b.Text(at + 72, slot.name);
        b.U32(at + 80, slot.flags);
    }
    const uint32_t links = b.Records(s + 80, m.links.size(), 36);
    for (size_t i = 0; i < m.links.size(); ++i) {
        const LinkDesc& link = m.links[i];
        const uint32_t at = links + 36 * static_cast<uint32_t>(i);
        b.Text(at, link.name);
        b.I32(at + 8, link.joint);
        b.I32(at + 12, link.kind);
        b.I32(at + 28, link.valueKind);
        // These lists are stored as a bare offset without a count, so their length can't be read
        // from the field. An empty list keeps offset 0.
        const auto floats = [&b](uint32_t field, const std::vector<float>& values) {
            if (values.empty()) return;
            const uint32_t to = b.Reserve(4 * values.size());
            b.Floats(to, values.data(), values.size());
            b.Rel(field, to);
        };
        floats(at + 16, link.points);
        floats(at + 24, link.third);
        floats(at + 32, link.values);
    }
    // The three lists start at 8; the first 8 bytes of a group stay zero.
    const uint32_t groups = b.Records(s + 96, m.fragmentGroups.size(), 32);
    for (size_t i = 0; i < m.fragmentGroups.size(); ++i) {
        const uint32_t at = groups + 32 * static_cast<uint32_t>(i);
        b.Ints(at + 8, m.fragmentGroups[i].materials);
        b.Ints(at + 16, m.fragmentGroups[i].neighbours);
        b.Ints(at + 24, m.fragmentGroups[i].bodies);
    }
    // The 20-byte record exists only when the description has a reference point; otherwise its
    // offset stays 0.
    if (m.referencePoint) {
        const uint32_t at = b.Reserve(20);
        b.I32(at, m.referencePoint->joint);
        b.Floats(at + 4, m.referencePoint->position.data(), 3);
        b.F32(at + 16, m.referencePoint->radius);
        b.Rel(s + 104, at);
    }
    b.NameTable(s + 108, m.materialNames);
    b.NameTable(s + 116, m.slotModelNames);
    // Clip names live in a table apart from the clip records written further down. Both follow the
    // order of m.clips, so the same index finds a clip's name and its record.
    std::vector<std::string> clipNames;
    for (const ClipDesc& clip : m.clips) clipNames.push_back(clip.name);
    b.NameTable(s + 124, clipNames);
    b.NameTable(s + 140, m.effectNames);
    // The same pairing as for clips: name i goes with record i of the array at s + 156.
    std::vector<std::string> slotNames;
    for (const NamedSlotDesc& slot : m.namedSlots) slotNames.push_back(slot.name);
    b.NameTable(s + 148, slotNames);
    const uint32_t named = b.Records(s + 156, m.namedSlots.size(), 64);
    for (size_t i = 0; i < m.namedSlots.size(); ++i) {
        const uint32_t at = named + 64 * static_cast<uint32_t>(i);
        b.Ints(at, m.namedSlots[i].clearSlots);
        b.Floats(at + 8, m.namedSlots[i].transform.data(), 12);
        // The second slot is stored before the first, at 56 and 60.
        b.I32(at + 56, m.namedSlots[i].secondSlot);
        b.I32(at + 60, m.namedSlots[i].firstSlot);
    }
    // Action names run parallel to the action records at s + 252.
    std::vector<std::string> actionNames;
    for (const ActionDesc& action : m.actions) actionNames.push_back(action.name);
    b.NameTable(s + 172, actionNames);
    b.NameTable(s + 180, m.meshEffectNames);

    const uint32_t clips = b.Records(s + 204, m.clips.size(), 48);
    for (size_t i = 0; i < m.clips.size(); ++i) {
        const ClipDesc& clip = m.clips[i];
        const uint32_t at = clips + 48 * static_cast<uint32_t>(i);
        b.I32(at, clip.source);
        b.I32(at + 4, clip.slot);
        b.I32(at + 8, clip.record);
        b.F32(at + 12, clip.length);
        b.U8(at + 16, clip.loop ? 1 : 0);
        b.U8(at + 17, clip.mask);
        b.Ints(at + 24, clip.jointMap);
        if (!clip.references.empty()) {
            // Two bytes per reference, low byte first: 258 is stored as 2, 1. Just the offset is
            // kept, without a count.
            const uint32_t table = b.Reserve(2 * clip.references.size());
            for (size_t k = 0; k < clip.references.size(); ++k) {
                const auto value = static_cast<uint16_t>(clip.references[k]);
                b.U8(table + 2 * static_cast<uint32_t>(k), static_cast<uint8_t>(value));
                b.U8(table + 2 * static_cast<uint32_t>(k) + 1, static_cast<uint8_t>(value >> 8));
            }
            // Rel is reached only for a non-empty table, so an empty one leaves 0 here.
            b.Rel(at + 36, table);
        }
    }
    const uint32_t parts = b.Records(s + 220, m.renderParts.size(), 60);
    for (size_t i = 0; i < m.renderParts.size(); ++i) {
        const RenderPartDesc& part = m.renderParts[i];
        const uint32_t at = parts + 60 * static_cast<uint32_t>(i);
        b.F32(at, part.period);
        b.U8(at + 4, part.loop ? 1 : 0);
        b.Floats(at + 8, part.centre.data(), 3);
        b.F32(at + 20, part.radius);
        b.I32(at + 24, part.joint);
        b.Floats(at + 28, part.lightPoint.data(), 3);
        // The pair fills the first 8 of the 96 bytes; the rest of the subset record stays zero.
        const uint32_t subsets = b.Records(at + 40, part.subsets.size(), 96);
        for (size_t k = 0; k < part.subsets.size(); ++k) {
            b.I32(subsets + 96 * static_cast<uint32_t>(k), part.subsets[k].first);
            b.I32(subsets + 96 * static_cast<uint32_t>(k) + 4, part.subsets[k].second);
        }
        b.F32(at + 56, part.rise);
        const uint32_t emitters = b.Records(at + 48, part.emitters.size(), 96);
        for (size_t k = 0; k < part.emitters.size(); ++k) {
            const ParticleEmitterDesc& e = part.emitters[k];
            const uint32_t em = emitters + 96 * static_cast<uint32_t>(k);
            b.U32(em, e.flags);
            b.F32(em + 4, e.extentA);
            b.F32(em + 8, e.extentB);
            b.F32(em + 12, e.accelerationScale);
            b.F32(em + 16, e.keyDuration);
            b.I32(em + 20, e.material);
            b.I32(em + 24, e.frameList);
            b.I32(em + 28, e.mesh);
            // Pairs are flattened into one list, so the stored count is twice the number of pairs:
            // (0, 3) and (3, 2) become 0, 3, 3, 2 with count 4.
            std::vector<int32_t> table;
            for (const auto& [first, count] : e.particles) {
                table.push_back(first);
                table.push_back(count);
            }
            const auto ints = [&](uint32_t field, const std::vector<int32_t>& values) {
                const uint32_t items = b.Records(field, values.size(), 4);
                for (size_t j = 0; j < values.size(); ++j)
                    b.I32(items + 4 * static_cast<uint32_t>(j), values[j]);
            };
            const auto floats = [&](uint32_t field, const float* values, size_t n) {
                const uint32_t items = b.Records(field, n, 4);
                b.Floats(items, values, n);
            };
            // The count stored for points is in floats, not points: two points give 6. The light
            // keys below count whole points instead.
            const auto points = [&](uint32_t field, const std::vector<Point>& values) {
                std::vector<float> flat;
                for (const Point& point : values)
                    flat.insert(flat.end(), point.begin(), point.end());
                floats(field, flat.data(), flat.size());
            };
            ints(em + 32, table);
            ints(em + 40, e.keyBase);
            points(em + 48, e.positions);
            points(em + 56, e.directions);
            points(em + 64, e.ups);
            floats(em + 72, e.sizes.data(), e.sizes.size());
            floats(em + 80, e.rotations.data(), e.rotations.size());
            floats(em + 88, e.life.data(), e.life.size());
        }
    }
    // A model may ask for more lights than it describes. With a count of 3 and one description,
    // three records are made and the last two stay zero.
    const size_t lightCount = std::max<size_t>(m.lightCount, m.lights.size());
    const uint32_t lights = b.Records(s + 236, lightCount, 156);
    for (size_t i = 0; i < m.lights.size(); ++i) {
        const LightDesc& light = m.lights[i];
        const uint32_t at = lights + 156 * static_cast<uint32_t>(i);
        b.I32(at, light.kind);
        b.Floats(at + 4, light.colour.data(), 3);
        b.Floats(at + 16, light.position.data(), 3);
        b.Floats(at + 28, light.direction.data(), 3);
        b.Floats(at + 40, light.up.data(), 3);
        b.Floats(at + 64, light.extents.data(), 3);
        b.F32(at + 76, light.nearRange);
        b.F32(at + 80, light.farRange);
        b.F32(at + 84, light.fogOpacity);
        b.F32(at + 88, light.flareSize);
        b.F32(at + 92, light.coneAngle);
        b.I32(at + 96, light.enabled);
        b.U32(at + 100, light.flags);
        b.Text(at + 104, light.name);
        b.Text(at + 120, light.flare);
        // The keys are split into three parallel arrays of equal count, so entry k of times,
        // positions and colours belongs to the same key.
        std::vector<float> times, positions, colours;
        for (const LightKeyDesc& key : light.keys) {
            times.push_back(key.time);
            positions.insert(positions.end(), key.position.begin(), key.position.end());
            colours.insert(colours.end(), key.colour.begin(), key.colour.end());
        }
        const size_t n = light.keys.size();
        // The reservation is complete before the values are written, because it supplies the
        // offset the outer call needs.
        b.Floats(b.Records(at + 128, n, 4), times.data(), times.size());
        b.Floats(b.Records(at + 136, n, 12), positions.data(), positions.size());
        b.Floats(b.Records(at + 144, n, 12), colours.data(), colours.size());
        b.F32(at + 152, light.trackLength);
    }

    // The tracks of all actions share one array, so the total has to be known before it is
    // reserved.
    size_t trackCount = 0;
    for (const ActionDesc& action : m.actions) trackCount += action.tracks.size();
    const uint32_t actions = b.Records(s + 252, m.actions.size(), 16);
    const uint32_t tracks = b.Records(s + 260, trackCount, 80);
    // Runs on across actions. With 2 and 3 tracks, the first action stores start 0 and count 2,
    // the second start 2 and count 3.
    uint32_t track = 0;
    for (size_t i = 0; i < m.actions.size(); ++i) {
        const ActionDesc& action = m.actions[i];
        const uint32_t at = actions + 16 * static_cast<uint32_t>(i);
        b.U32(at, action.flags);
        b.F32(at + 4, action.duration);
        b.I32(at + 8, static_cast<int32_t>(track));
        b.I32(at + 12, static_cast<int32_t>(action.tracks.size()));
        for (const ActionTrackDesc& t : action.tracks) {
            // The increment moves on to the next record, so tracks are laid out in the order of
            // the actions that own them.
            const uint32_t to = tracks + 80 * track++;
            b.F32(to + 8, t.time);
            b.F32(to + 12, t.duration);
            b.I32(to + 16, t.kind);
            b.I32(to + 20, t.index);
            b.U32(to + 24, t.flags);
        }
    }
    b.NameTable(s + 268, m.partGroupNames);
    // The index and triangle lists are appended behind all the state records; bytes of a state not
    // set here stay zero.
    const uint32_t states = b.Records(s + 276, m.partStates.size(), 196);
    for (size_t i = 0; i < m.partStates.size(); ++i) {
        const PartStateDesc& state = m.partStates[i];
        const uint32_t at = states + 196 * static_cast<uint32_t>(i);
        b.Ints(at + 24, state.indices);
        b.Ints(at + 164, state.triangleMaterials);
        b.Ints(at + 172, state.triangleIds);
        b.U32(at + 180, state.shapeFlags);
        b.I32(at + 184, state.part);
        b.I32(at + 188, state.joint);
    }
}

// The stored count is the number of items, not of single values: ten positions give count 10 and
// 120 bytes. One-byte elements are kept as bytes, and wider ones are written as 4-byte floats, so
// T must be float in that case.
template <typename T, size_t N>
void PutArray(Bytes& b, uint32_t field, const std::vector<std::array<T, N>>& items) {
    const uint32_t at = b.Records(field, items.size(), sizeof(T) * N);
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t k = 0; k < N; ++k) {
            const auto to = at + static_cast<uint32_t>(sizeof(T) * (N * i + k));
            if constexpr (sizeof(T) == 1) {
                b.U8(to, items[i][k]);
            } else {
                b.F32(to, items[i][k]);
            }
        }
}

// For values that must keep their exact bits, such as indices and colours; PutArray would store
// them as floats.
void PutWords(Bytes& b, uint32_t field, const std::vector<uint32_t>& words) {
    const uint32_t at = b.Records(field, words.size(), 4);
    for (size_t i = 0; i < words.size(); ++i) b.U32(at + 4 * static_cast<uint32_t>(i), words[i]);
}

// The mesh record's vertex arrays, indices, bone count, subsets and
// placement; each subset's material field goes to materialLinks.
void WriteGeometry(Bytes& b, uint32_t mesh, const MeshGeometryDesc& g,
                   std::vector<std::pair<uint32_t, int32_t>>* materialLinks) {
    // Arrays that are empty get count 0 and no offset. Their lengths aren't compared with each
    // other, so the description must keep them in step.
    PutArray(b, mesh + 24, g.positions);
    PutArray(b, mesh + 32, g.normals);
    PutArray(b, mesh + 40, g.tangents);
    PutWords(b, mesh + 48, g.colours);
    PutArray(b, mesh + 56, g.uv0);
    PutArray(b, mesh + 64, g.uv1);
    PutArray(b, mesh + 72, g.skin);
    PutWords(b, mesh + 80, g.indices);
    b.U32(mesh + 88, g.boneCount);
    const uint32_t subsets = b.Records(mesh + 112, g.subsets.size(), 48);
    for (size_t k = 0; k < g.subsets.size(); ++k) {
        const uint32_t at = subsets + 48 * static_cast<uint32_t>(k);
        b.I32(at, g.subsets[k].firstIndex);
        b.I32(at + 4, g.subsets[k].indexCount);
        // Material records don't exist yet at this point, so the field's offset is noted with the
        // material index and WriteModel fills it in later. Offsets stay valid while the block
        // grows.
        materialLinks->emplace_back(at + 20, g.subsets[k].material);
        if (!g.subsets[k].palette.empty()) b.Ints(at + 24, g.subsets[k].palette);
    }
    // The first two words are -1 and the third stays zero.
    const uint32_t placement = b.Reserve(12);
    b.I32(placement, -1);
    b.I32(placement + 4, -1);
    b.Rel(mesh + 120, placement);
}

// Expects a block that holds just the model header, because header fields are addressed from
// offset 0. The words at 0 and 8 are left to ModelBlockBytes.
void WriteModel(Bytes& b, const ModelDesc& m) {
    b.U32(12, m.detail);
    // The skeleton header is reserved whole before its contents, so that its fields lie at fixed
    // distances from s.
    const uint32_t skeleton = b.Reserve(kSkeletonHeader);
    b.Rel(16, skeleton);
    WriteSkeleton(b, skeleton, m);

    const uint32_t parts = b.Records(24, m.parts.size(), 28);
    for (size_t i = 0; i < m.parts.size(); ++i) {
        const PartDesc& part = m.parts[i];
        const uint32_t at = parts + 28 * static_cast<uint32_t>(i);
        b.Text(at, part.name);
        b.I32(at + 16, part.mesh);
        b.I32(at + 20, part.lowMesh);
        b.U32(at + 24, part.flags);
    }
    // Subset fields naming a material record, set once the records exist.
    std::vector<std::pair<uint32_t, int32_t>> materialLinks;
    // The last mesh field is the placement offset at 120, which ends the record at 124.
    const uint32_t meshes = b.Records(32, m.meshes.size(), 124);
    for (size_t i = 0; i < m.meshes.size(); ++i) {
        const MeshDesc& mesh = m.meshes[i];
        const uint32_t at = meshes + 124 * static_cast<uint32_t>(i);
        const uint32_t points = b.Records(at, mesh.attachPoints.size(), 24);
        for (size_t k = 0; k < mesh.attachPoints.size(); ++k) {
            const AttachPointDesc& point = mesh.attachPoints[k];
            const uint32_t p = points + 24 * static_cast<uint32_t>(k);
            b.I32(p, point.joint);
            b.Floats(p + 4, point.position.data(), 3);
            b.F32(p + 16, point.radius);
            if (point.frame) {
                // Three half lengths and three axes of three floats each: 12 + 36 = 48 bytes.
                // Without a frame the offset at 20 stays 0.
                const uint32_t box = b.Reserve(48);
                b.Floats(box, point.frame->halfLengths.data(), 3);
                for (uint32_t a = 0; a < 3; ++a)
                    b.Floats(box + 12 + 12 * a, point.frame->axes[a].data(), 3);
                b.Rel(p + 20, box);
            }
        }
        const uint32_t capsules = b.Records(at + 8, mesh.capsules.size(), 44);
        for (size_t k = 0; k < mesh.capsules.size(); ++k) {
            const CapsuleDesc& capsule = mesh.capsules[k];
            const uint32_t c = capsules + 44 * static_cast<uint32_t>(k);
            b.I32(c, capsule.joint);
            b.Floats(c + 4, capsule.a.data(), 3);
            b.Floats(c + 16, capsule.b.data(), 3);
            b.F32(c + 28, capsule.radius);
            b.I32(c + 32, capsule.partCode);
            if (!capsule.damageParts.empty()) {
                // The list is reached in two steps: the capsule points to a 16-byte record, and
                // that record holds the array at 8.
                const uint32_t list = b.Reserve(16);
                b.Ints(list + 8, capsule.damageParts);
                b.Rel(c + 36, list);
            }
            // The group number lies behind an offset, so group 0 can be told from having none,
            // where the offset stays 0.
            if (capsule.fragmentGroup != -1) {
                const uint32_t group = b.Reserve(4);
                b.I32(group, capsule.fragmentGroup);
                b.Rel(c + 40, group);
            }
        }
        if (mesh.geometry.positions.empty()) {
            // A mesh without vertices still gets the requested number of subset records, all zero.
            // With geometry, the subsets come from it and subsetCount isn't used.
            b.Records(at + 112, mesh.subsetCount, 48);
        } else {
            WriteGeometry(b, at, mesh.geometry, &materialLinks);
        }
    }
    // The instance's parameters: one 32-byte record each.
    b.Records(40, m.parameterCount, 32);
    // Texture slots are written before the materials, which point at these records.
    const uint32_t slots = b.Records(48, m.textureSlots.size(), 48);
    for (size_t i = 0; i < m.textureSlots.size(); ++i) {
        const uint32_t at = slots + 48 * static_cast<uint32_t>(i);
        // The record carries its own index.
        b.U32(at + 8, static_cast<uint32_t>(i));
        b.I32(at + 12, m.textureSlots[i].textureRef);
        b.I32(at + 16, m.textureSlots[i].textureEntry);
    }
    const uint32_t effects = b.Records(64, m.meshEffects.size(), 80);
    for (size_t i = 0; i < m.meshEffects.size(); ++i) {
        const uint32_t at = effects + 80 * static_cast<uint32_t>(i);
        b.F32(at + 24, m.meshEffects[i].period);
        b.U32(at + 28, m.meshEffects[i].loop);
        b.I32(at + 32, m.meshEffects[i].material);
    }
    const uint32_t materials = b.Records(72, m.materials.size(), 84);
    for (size_t i = 0; i < m.materials.size(); ++i) {
        const MaterialDesc& material = m.materials[i];
        const uint32_t at = materials + 84 * static_cast<uint32_t>(i);
        b.U32(at, static_cast<uint32_t>(i));
        b.I32(at + 24, material.table);
        b.I32(at + 28, material.kind);
        b.U32(at + 32, material.flags);
        b.Floats(at + 48, material.colour.data(), 3);
        b.Floats(at + 60, &material.opacity, 1);
        b.I32(at + 76, material.name);
        for (uint32_t k = 0; k < 4; ++k) {
            const int32_t slot = material.textures[k];
            // An index that is negative or past the last slot leaves the texture field at 0. Slot
            // 2 points 96 bytes past the first slot record.
            if (slot >= 0 && size_t(slot) < m.textureSlots.size())
                b.Rel(at + 4 + 4 * k, slots + 48 * static_cast<uint32_t>(slot));
        }
    }
    // Fills in the subset fields noted by WriteGeometry, now that the material offsets are known.
    // A subset whose material isn't in the list keeps 0.
    for (const auto& [field, material] : materialLinks)
        if (material >= 0 && size_t(material) < m.materials.size())
            b.Rel(field, materials + 84 * static_cast<uint32_t>(material));
    // The name takes the second half of the 16 bytes; the first half stays zero.
    const uint32_t packages = b.Records(80, m.texturePackages.size(), 16);
    for (size_t i = 0; i < m.texturePackages.size(); ++i)
        b.Text(packages + 16 * static_cast<uint32_t>(i) + 8, m.texturePackages[i]);
}

std::string VersionedFile(uint32_t version, const std::vector<uint8_t>& block) {
    // The version isn't part of the block: byte 0 of the block is byte 4 of the file, and offsets
    // inside the block don't count it.
    std::string file(reinterpret_cast<const char*>(&version), 4);
    file.append(reinterpret_cast<const char*>(block.data()), block.size());
    return file;
}

}  // namespace

std::vector<uint8_t> ModelBlockBytes(const ModelDesc& model) {
    Bytes b(kModelHeader);
    WriteModel(b, model);
    // The description is a finished piece whose offsets are relative to their own fields, so it
    // can be copied in as it is at any 4-byte boundary. Without one the offset at 8 stays 0.
    if (model.breakable) {
        const std::vector<uint8_t> description = BreakableDescriptionBytes(*model.breakable);
        const uint32_t at = b.Reserve(description.size());
        b.Append(description, at);
        b.Rel(8, at);
    }
    // Pads the end to a multiple of four before the size is taken, so the size includes the
    // padding.
    b.Reserve(0);
    b.U32(0, b.Size());
    return b.Data();
}

std::string ModelElementFile(const ModelDesc& model) {
    return VersionedFile(runtime::kModelElementBlockVersion, ModelBlockBytes(model));
}

// Packs one clip whose tracks are sampled at the shared times of the clip. The result is the curve
// header followed by its data, or an empty vector when packing yields no block.
std::vector<uint8_t> PackedCurves(const SampledClipDesc& clip) {
    const auto samples = static_cast<int32_t>(clip.times.size());
    // All sample lists are completed before the second loop takes pointers into them, since a list
    // that grows afterwards could leave such a pointer dangling.
    std::vector<std::vector<geometry::Transform34f>> transforms;
    std::vector<model::SampledTrack> tracks;
    for (size_t t = 0; t < clip.tracks.size(); ++t) {
        std::vector<geometry::Transform34f>& list = transforms.emplace_back();
        for (const Transform& row : clip.tracks[t]) {
            geometry::Transform34f transform;
            memcpy(&transform, row.data(), sizeof(transform));
            list.push_back(transform);
        }
    }
    for (size_t t = 0; t < clip.tracks.size(); ++t) {
        model::SampledTrack track;
        // The count comes from the track's own list, while the sample set uses the number of
        // times; the two should agree.
        track.sampleCount = static_cast<int32_t>(transforms[t].size());
        track.samples = transforms[t].data();
        // Labels are optional per track: a missing or empty list gives a null pointer.
        track.hasLabels = t < clip.labels.size() && !clip.labels[t].empty();
        track.labels = track.hasLabels ? clip.labels[t].data() : nullptr;
        tracks.push_back(track);
    }
    // The source refers to the description, the times and the tracks by pointer, so these must all
    // outlive the call to Pack.
    model::AnimationDescription description;
    description.length = clip.length;
    model::AnimationSource source;
    source.sampleSets.push_back(
        {samples, clip.times.data(), static_cast<int32_t>(tracks.size()), tracks.data()});
    source.entries.push_back({&description, 0, 0});
    model::CurvePacker packer;
    runtime::CurveBlock* block = packer.Pack(source, -1);
    if (block == nullptr) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    // The byte length in the header covers what follows the header, so the header size is added to
    // it.
    std::vector<uint8_t> packed(bytes, bytes + kCurveHeader + block->byteLength);
    // The block belongs to this function once packed, and it is released after its bytes have been
    // copied.
    runtime::MemFree(block);
    return packed;
}

std::string SharedElementFile(const SharedDesc& shared) {
    Bytes b(kSharedHeader);
    // One 4-byte offset per block; the blocks themselves have different sizes and follow in order.
    const uint32_t blocks = b.Records(16, shared.blocks.size(), 4);
    for (size_t i = 0; i < shared.blocks.size(); ++i) {
        // An embedded model block is complete, with its own header and size. The aligned copy
        // leaves its inner offsets valid, and nothing in it needs adjusting.
        const std::vector<uint8_t> inner = ModelBlockBytes(shared.blocks[i]);
        const uint32_t at = b.Reserve(inner.size());
        b.Append(inner, at);
        b.Rel(blocks + 4 * static_cast<uint32_t>(i), at);
    }
    // Plain and curve slots share one table, the plain ones first: with two plain slots, curve
    // slot 0 is entry 2.
    const size_t slotCount = shared.slots.size() + shared.curveSlots.size();
    const uint32_t slots = b.Records(24, slotCount, 4);
    for (size_t i = 0; i < shared.slots.size(); ++i) {
        // The first word of the 12 stays zero; the count and offset of the records follow at 4.
        const uint32_t table = b.Reserve(12);
        const uint32_t records = b.Records(table + 4, shared.slots[i].size(), 20);
        for (size_t k = 0; k < shared.slots[i].size(); ++k)
            b.U32(records + 20 * static_cast<uint32_t>(k), shared.slots[i][k]);
        b.Rel(slots + 4 * static_cast<uint32_t>(i), table);
    }
    for (size_t i = 0; i < shared.curveSlots.size(); ++i) {
        const std::vector<std::vector<uint8_t>>& curves = shared.curveSlots[i];
        const uint32_t table = b.Reserve(12);
        // The curve headers are reserved side by side as an array, which parts them from the data
        // that followed them in their packed form.
        const uint32_t records = b.Records(table + 4, curves.size(), kCurveHeader);
        for (size_t k = 0; k < curves.size(); ++k) {
            const uint32_t record = records + kCurveHeader * static_cast<uint32_t>(k);
            // Too short to hold a header, as the empty result of a failed packing is: the record
            // stays zero but still counts, so later curves keep their index.
            if (curves[k].size() < kCurveHeader) continue;
            // The header's words, then the parameters and stream behind
            // everything written so far.
            std::vector<uint8_t> header(curves[k].begin(), curves[k].begin() + 16);
            b.Append(header, record);
            const std::vector<uint8_t> rest(curves[k].begin() + kCurveHeader, curves[k].end());
            const uint32_t at = b.Reserve(rest.size());
            b.Append(rest, at);
            // The word at 16 is set anew, because the data now begins somewhere else relative to
            // its header.
            b.Rel(record + 16, at);
        }
        b.Rel(slots + 4 * static_cast<uint32_t>(shared.slots.size() + i), table);
    }
    // The size covers the block alone, without the version put in front of it.
    b.U32(0, b.Size());
    return VersionedFile(runtime::kSharedElementBlockVersion, b.Data());
}

std::string ModelCatalogFile(const CatalogDesc& catalog) {
    Bytes b(kCatalogHeader);
    // Type records come first, since the element slots further down point into them.
    const uint32_t types = b.Records(4, catalog.types.size(), 80);
    std::vector<std::string> typeNames;
    for (size_t i = 0; i < catalog.types.size(); ++i) {
        const TypeRecordDesc& type = catalog.types[i];
        // Names are gathered in record order, so an index found in the name list at 20 is also the
        // index of the type record.
        typeNames.push_back(type.name);
        const uint32_t at = types + 80 * static_cast<uint32_t>(i);
        b.U32(at, type.flags);
        const uint32_t groups = b.Records(at + 44, type.groups.size(), 24);
        for (size_t g = 0; g < type.groups.size(); ++g) {
            const ElementGroupDesc& group = type.groups[g];
            const uint32_t to = groups + 24 * static_cast<uint32_t>(g);
            b.Text(to, group.name);
            b.NameTable(to + 8, group.parts);
            // One byte per state, reached by a bare offset without a count; an empty list leaves
            // the offset 0.
            if (!group.states.empty()) {
                const uint32_t states = b.Reserve(group.states.size());
                for (size_t k = 0; k < group.states.size(); ++k)
                    b.U8(states + static_cast<uint32_t>(k), group.states[k]);
                b.Rel(to + 20, states);
            }
        }
        const uint32_t switches = b.Records(at + 52, type.switches.size(), 28);
        for (size_t k = 0; k < type.switches.size(); ++k) {
            const TextureSwitchDesc& choice = type.switches[k];
            const uint32_t to = switches + 28 * static_cast<uint32_t>(k);
            b.Text(to, choice.name);
            b.I32(to + 8, choice.slot);
            // Again a bare offset: the number of entries isn't stored with it, whereas the choice
            // names at 20 carry their own count.
            if (!choice.choiceSlots.empty()) {
                const uint32_t list = b.Reserve(4 * choice.choiceSlots.size());
                for (size_t c = 0; c < choice.choiceSlots.size(); ++c)
                    b.I32(list + 4 * static_cast<uint32_t>(c), choice.choiceSlots[c]);
                b.Rel(to + 16, list);
            }
            b.NameTable(to + 20, choice.choices);
        }
        b.I32(at + 60, type.elementGroup);
        b.I32(at + 64, type.scriptTable);
    }
    // One offset per element, leading to its type record; several elements may share a type. A
    // negative type leaves the slot 0, and any other must be the index of a type written above.
    const uint32_t slots = b.Records(12, catalog.elementTypes.size(), 4);
    for (size_t i = 0; i < catalog.elementTypes.size(); ++i) {
        const int32_t type = catalog.elementTypes[i];
        if (type >= 0)
            b.Rel(slots + 4 * static_cast<uint32_t>(i), types + 80 * static_cast<uint32_t>(type));
    }
    // A hashed list takes 12 bytes, hence the steps from 20 to 32 and 44; the plain table at 44
    // takes 8.
    b.NameIndex(20, typeNames);
    b.NameIndex(32, catalog.elements);
    b.NameTable(44, catalog.scriptTables);
    // As in the model block, the end is padded before the size is stored.
    b.Reserve(0);
    b.U32(0, b.Size());
    return VersionedFile(runtime::kModelCatalogBlockVersion, b.Data());
}

}  // namespace tools
