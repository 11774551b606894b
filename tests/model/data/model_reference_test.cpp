// The views against an independent reader: a Python script written from the
// stored layout decodes writer-built blocks field by field, and the C++
// views must print the same lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model_block_writer/model_block_writer.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Decodes a model block given as hex and prints one line per record.
const char* const kReader = R"PY(
import struct, sys
b = bytes.fromhex(sys.argv[1])
def i32(o): return struct.unpack_from('<i', b, o)[0]
def u32(o): return struct.unpack_from('<I', b, o)[0]
def f32(o): return struct.unpack_from('<f', b, o)[0]
def fl(o, n): return ' '.join('%.9g' % f32(o + 4 * k) for k in range(n))
def rel(o):
    v = i32(o)
    return None if v == 0 else o + v
def arr(o):
    n = u32(o)
    return n, (rel(o + 4) if n else None)
def text(o):
    n, at = arr(o)
    return b[at:at + n].decode('latin-1') if n else ''
def names(o):
    n, at = arr(o)
    return [text(at + 8 * k) for k in range(n)]
def ints(o):
    n, at = arr(o)
    return ' '.join(str(i32(at + 4 * k)) for k in range(n))
out = []
def line(*parts): out.append(' '.join(str(p) for p in parts))

line('model size', u32(0), 'detail', u32(12), 'parameters', u32(40))
s = rel(16)
n, joints = arr(s + 8)
for j in range(n):
    r = joints + 56 * j
    line('joint', j, 'parent', i32(r + 48), 'flags', u32(r + 52), 'rest', fl(r, 12))
line('order', ints(s + 16))
jointNames = names(s + 24)
index = rel(s + 36)
for k, name in enumerate(jointNames):
    line('joint name', name, i32(index + 4 * k))
n, at = arr(s + 40)
for i in range(n):
    r = at + 204 * i
    line('body', i, 'motion', i32(r), i32(r + 32), 'flags', u32(r + 180), 'part', i32(r + 184),
         'joint', i32(r + 188))
    m, shapes = arr(r + 196)
    for k in range(m):
        h = shapes + 72 * k
        line(' shape', k, 'kind', i32(h), 'transform', fl(h + 4, 12), 'edges', fl(h + 52, 3),
             'radius', fl(h + 64, 1), 'mass', fl(h + 68, 1))
n, at = arr(s + 48)
for i in range(n):
    r = at + 68 * i
    line('body joint', i, 'bodies', i32(r), i32(r + 4), 'direction', fl(r + 8, 3), 'axis',
         fl(r + 20, 3), 'anchor', fl(r + 32, 3), 'stops', fl(r + 52, 4))
n, at = arr(s + 56)
for i in range(n):
    r = at + 16 * i
    line('sphere', i, 'flags', u32(r), 'number', i32(r + 4), 'joint', i32(r + 8), 'radius',
         fl(r + 12, 1))
slotModels = names(s + 116)
n, at = arr(s + 64)
for i in range(n):
    r = at + 88 * i
    model = i32(r)
    line('slot', i, text(r + 72), 'model', model, slotModels[model] if 0 <= model < len(slotModels) else '',
         'transform', fl(r + 4, 12), 'joint', i32(r + 52), 'joints', i32(r + 56), i32(r + 60),
         'flags', u32(r + 80))
n, at = arr(s + 80)
for i in range(n):
    r = at + 36 * i
    p, t, v = rel(r + 16), rel(r + 24), rel(r + 32)
    line('link', i, text(r), 'joint', i32(r + 8), 'kind', i32(r + 12),
         'points', fl(p, 6) if p else '-', 'third', fl(t, 3) if t else '-',
         'value kind', i32(r + 28), 'values', fl(v, 2) if v else '-')
n, at = arr(s + 96)
for i in range(n):
    r = at + 32 * i
    line('group', i, 'materials', ints(r + 8), 'neighbours', ints(r + 16), 'bodies', ints(r + 24))
p = rel(s + 104)
if p:
    line('reference', 'joint', i32(p), 'at', fl(p + 4, 3), 'radius', fl(p + 16, 1))
for label, o in (('materials', 108), ('slot models', 116), ('clips', 124), ('effects', 140),
                 ('actions', 172), ('mesh effects', 180), ('part groups', 268)):
    line('names', label, '|'.join(names(s + o)))
named = names(s + 148)
n, at = arr(s + 156)
for i, name in enumerate(named):
    r = at + 64 * i
    line('named slot', name, 'first', i32(r + 60), 'second', i32(r + 56))
n, at = arr(s + 204)
for i in range(n):
    r = at + 48 * i
    line('clip', i, 'source', i32(r), 'slot', i32(r + 4), 'record', i32(r + 8), 'length',
         fl(r + 12, 1), 'loop', b[r + 16], 'mask', b[r + 17], 'map', ints(r + 24))
n, at = arr(s + 220)
for i in range(n):
    r = at + 60 * i
    line('render part', i, 'period', fl(r, 1), 'loop', b[r + 4], 'centre', fl(r + 8, 3), 'radius',
         fl(r + 20, 1), 'joint', i32(r + 24), 'light', fl(r + 28, 3))
    m, subsets = arr(r + 40)
    for k in range(m):
        line(' subset', k, 'material', i32(subsets + 96 * k), 'lightmap', i32(subsets + 96 * k + 4))
line('lights', u32(s + 236))
n, actions = arr(s + 252)
m, tracks = arr(s + 260)
for i in range(n):
    r = actions + 16 * i
    first, count = i32(r + 8), i32(r + 12)
    line('action', i, 'flags', u32(r), 'duration', fl(r + 4, 1), 'tracks', first, count)
    for k in range(count):
        t = tracks + 80 * (first + k)
        line(' track', k, 'time', fl(t + 8, 1), 'duration', fl(t + 12, 1), 'kind', i32(t + 16),
             'index', i32(t + 20), 'flags', u32(t + 24))
n, at = arr(s + 276)
for i in range(n):
    r = at + 196 * i
    line('part state', i, 'indices', ints(r + 24), 'flags', u32(r + 180), 'part', i32(r + 184),
         'joint', i32(r + 188))

meshCount, meshes = arr(32)
n, at = arr(24)
for i in range(n):
    r = at + 28 * i
    line('part', i, text(r), 'mesh', i32(r + 16), 'low', i32(r + 20), 'flags', u32(r + 24))
for i in range(meshCount):
    r = meshes + 124 * i
    line('mesh', i, 'subsets', u32(r + 112))
    m, points = arr(r)
    for k in range(m):
        p = points + 24 * k
        line(' attach', k, 'joint', i32(p), 'at', fl(p + 4, 3), 'radius', fl(p + 16, 1))
    m, capsules = arr(r + 8)
    for k in range(m):
        c = capsules + 44 * k
        damage, group = rel(c + 36), rel(c + 40)
        line(' capsule', k, 'joint', i32(c), 'a', fl(c + 4, 3), 'b', fl(c + 16, 3), 'radius',
             fl(c + 28, 1), 'code', i32(c + 32), 'damage', ints(damage + 8) if damage else '-',
             'group', i32(group) if group else -1)
n, at = arr(48)
for i in range(n):
    line('texture slot', i, 'texture', i32(at + 48 * i + 16))
n, at = arr(64)
for i in range(n):
    r = at + 80 * i
    line('mesh effect', i, 'period', fl(r + 24, 1), 'loop', u32(r + 28), 'material', i32(r + 32))
materialNames = names(s + 108)
n, at = arr(72)
for i in range(n):
    r = at + 84 * i
    name = i32(r + 76)
    line('material', i, 'flags', u32(r + 32), 'colour', fl(r + 48, 3), 'name', name,
         materialNames[name] if 0 <= name < len(materialNames) else '')
print('\n'.join(out))
)PY";

// Collects the view side of the comparison as text. Its separators and number formats have to
// match those of the script's line, fl, ints and names helpers, because the two outputs are
// compared as whole strings.
class Dump {
public:
    // Turns each part into text through the Text overloads and joins them with single spaces. An
    // empty part after the first still gets its space, as in Python's join, so an empty order list
    // prints as "order" followed by one blank. The first part must not be empty, since the
    // separator is left out while the line is still empty.
    template <typename... T>
    void Line(const T&... parts) {
        std::string line;
        ((line += (line.empty() ? "" : " ") + Text(parts)), ...);
        // Ending every line with a newline also matches the end of the script's output, where
        // print adds one after the last joined line.
        out_ += line + "\n";
    }
    const std::string& Out() const { return out_; }

    // The pointer carries no length, so the caller must pass a count that the record really holds
    // at that place.
    static std::string Floats(const float* values, int n) {
        std::string s;
        for (int k = 0; k < n; ++k) s += (k ? " " : "") + Text(values[k]);
        return s;
    }
    // Takes the array by reference because its offset is relative to its own address. An empty
    // array gives an empty string.
    static std::string Ints(const RelArray<int32_t>& values) {
        std::string s;
        for (uint32_t k = 0; k < values.count; ++k) s += (k ? " " : "") + Text(values[k]);
        return s;
    }
    // A bar separates the names instead of a space, so a name with a space in it cannot pass for
    // two names.
    static std::string Names(const ResourceNameTable& table) {
        std::string s;
        for (int32_t k = 0; k < table.Count(); ++k) s += (k ? "|" : "") + Text(table.Name(k));
        return s;
    }

    // Lets lists already formatted by Floats, Ints or Names go through Line unchanged.
    static std::string Text(const std::string& s) { return s; }
    static std::string Text(const char* s) { return s; }
    // The text is cut by its length and not by a terminator. Null data is replaced by an empty
    // literal, so an absent name prints as nothing, like the script's text helper for length 0.
    static std::string Text(TextRef s) {
        return std::string(s.data ? s.data : "", size_t(s.length));
    }
    // Nine significant digits tell any two different finite floats apart, so equal text means
    // equal stored values. A stored 0.2f prints as 0.200000003 here and in the script, which
    // formats with the same pattern. The longest such text, with sign and exponent, is well below
    // 32 characters.
    static std::string Text(float f) {
        char buffer[32];
        snprintf(buffer, sizeof(buffer), "%.9g", double(f));
        return buffer;
    }
    static std::string Text(int32_t i) { return std::to_string(i); }
    static std::string Text(uint32_t i) { return std::to_string(i); }
    // to_string promotes the byte to int, so a value of 1 prints as the digit 1 and not as a
    // character, just as Python prints an indexed byte.
    static std::string Text(uint8_t i) { return std::to_string(i); }

private:
    std::string out_;
};

// What the views say of an element, in the reader's lines.
std::string ViewDump(const LoadedElement* element) {
    // The sections below must keep the order, labels and leading blanks of the script. A field
    // added on one side needs its counterpart on the other, or each model holding such a record
    // fails.
    Dump d;
    const ModelView model = ModelView::Of(element);
    const SkeletonView s = model.Skeleton();
    d.Line("model size", model.Data()->size, "detail", model.Detail(), "parameters",
           model.ParameterCount());
    for (int32_t j = 0; j < s.JointCount(); ++j)
        d.Line("joint", j, "parent", s.Parent(j), "flags", s.JointFlags(j), "rest",
               Dump::Floats(s.Joint(j)->rest, 12));
    std::string order;
    for (int32_t k = 0; k < s.OrderCount(); ++k)
        order += (k ? " " : "") + std::to_string(s.OrderEntry(k));
    d.Line("order", order);
    // Here k counts entries of the name table, not joints. The script reads the joint number from
    // an index array stored beside the names, so this line holds FindJoint's search against the
    // stored answer.
    for (int32_t k = 0; k < s.JointNames().Count(); ++k) {
        const TextRef name = s.JointName(k);
        d.Line("joint name", name, s.FindJoint(name));
    }
    for (int32_t i = 0; i < s.BodyCount(); ++i) {
        const BodyDefinition* b = s.Body(i);
        d.Line("body", i, "motion", b->motionCount, b->secondMotionCount, "flags", b->shapeFlags,
               "part", b->part, "joint", b->joint);
        // The loop has no count: it runs until Shape returns null one past the last. The script
        // goes by the stored count, so a view that stops early or late shows up as a missing or
        // extra line. FullModel's second body has no shapes and ends the loop at once.
        for (int32_t k = 0; const BodyShape* h = s.Shape(i, k); ++k)
            d.Line(" shape", k, "kind", h->kind, "transform", Dump::Floats(h->transform, 12),
                   "edges", Dump::Floats(h->edges, 3), "radius", h->radius, "mass", h->mass);
    }
    for (int32_t i = 0; i < s.BodyJointCount(); ++i) {
        const BodyJoint* j = s.BodyJointAt(i);
        // The stops are read as four floats in a row starting at lowStop, so those four fields
        // must stay adjacent and in order. The script reads the same 16 bytes from offset 52 of
        // the row.
        d.Line("body joint", i, "bodies", j->firstBody, j->secondBody, "direction",
               Dump::Floats(j->direction, 3), "axis", Dump::Floats(j->axis, 3), "anchor",
               Dump::Floats(j->anchor, 3), "stops", Dump::Floats(&j->lowStop, 4));
    }
    for (int32_t i = 0; i < s.SphereCount(); ++i) {
        const SphereRecord* r = s.Sphere(i);
        d.Line("sphere", i, "flags", r->flags, "number", r->number, "joint", r->joint, "radius",
               r->radius);
    }
    for (int32_t i = 0; i < s.SlotCount(); ++i) {
        const AttachmentSlot* r = s.Slot(i);
        // SlotModelName takes the slot's number and follows its modelName itself, whereas the
        // script indexes the name table with the stored value and prints nothing when that is out
        // of range.
        d.Line("slot", i, r->name.View(), "model", r->modelName, s.SlotModelName(i), "transform",
               Dump::Floats(r->transform, 12), "joint", r->joint, "joints", r->firstJoint,
               r->jointCount, "flags", r->flags);
    }
    for (int32_t i = 0; i < s.LinkCount(); ++i) {
        const LinkDefinition* r = s.Link(i);
        // These three are relative pointers without a length, so the sizes 6, 3 and 2 used below
        // are part of the format. The script treats a stored offset of 0 as absent and prints a
        // dash, which the null tests here mirror.
        const auto* p = r->points.Get<const float>();
        const auto* t = r->third.Get<const float>();
        const auto* v = r->values.Get<const float>();
        d.Line("link", i, r->name.View(), "joint", r->joint, "kind", r->kind, "points",
               p ? Dump::Floats(p, 6) : "-", "third", t ? Dump::Floats(t, 3) : "-", "value kind",
               r->valueKind, "values", v ? Dump::Floats(v, 2) : "-");
    }
    for (int32_t i = 0; i < s.FragmentGroupCount(); ++i) {
        const FragmentGroup* g = s.Group(i);
        // An empty list still keeps its label: FullModel's second group has no bodies, so its line
        // ends with "bodies" and a blank.
        d.Line("group", i, "materials", Dump::Ints(g->materials), "neighbours",
               Dump::Ints(g->neighbours), "bodies", Dump::Ints(g->bodies));
    }
    // The line is printed only if the record exists. ArmModel sets no reference point, so both
    // sides leave the line out for it.
    if (const ReferencePoint* p = s.Reference())
        d.Line("reference", "joint", p->joint, "at", Dump::Floats(p->position, 3), "radius",
               p->radius);
    // The label is a single literal here and two joined parts in the script, which gives the same
    // text. The seven tables must follow the order of the script's list.
    d.Line("names materials", Dump::Names(s.MaterialNames()));
    d.Line("names slot models", Dump::Names(s.SlotModelNames()));
    d.Line("names clips", Dump::Names(s.ClipNames()));
    d.Line("names effects", Dump::Names(s.EffectNames()));
    d.Line("names actions", Dump::Names(s.ActionNames()));
    d.Line("names mesh effects", Dump::Names(s.MeshEffectNames()));
    d.Line("names part groups", Dump::Names(s.PartGroupNames()));
    for (int32_t i = 0; i < s.NamedSlotNames().Count(); ++i) {
        const TextRef name = s.NamedSlotNames().Name(i);
        // Looks the record up by name, while the script takes the row at the name's own position,
        // so a search that lands on another row changes the numbers. The second slot is stored
        // before the first, four bytes lower in the row.
        const NamedSlotRecord* r = s.FindNamedSlot(name);
        d.Line("named slot", name, "first", r->firstSlot, "second", r->secondSlot);
    }
    for (int32_t i = 0; i < s.ClipCount(); ++i) {
        const ClipRecord* r = s.Clip(i);
        // The joint map is printed as stored, with -1 left in: FullModel's first clip gives "map 0
        // -1 1".
        d.Line("clip", i, "source", r->source, "slot", r->slot, "record", r->record, "length",
               r->length, "loop", r->loop, "mask", r->mask, "map", Dump::Ints(r->jointMap));
    }
    for (int32_t i = 0; i < s.RenderPartCount(); ++i) {
        const RenderPartDefinition* r = s.RenderPart(i);
        d.Line("render part", i, "period", r->period, "loop", r->loop, "centre",
               Dump::Floats(r->centre, 3), "radius", r->radius, "joint", r->joint, "light",
               Dump::Floats(r->lightPoint, 3));
        // Subsets are read straight from the record's array. FullModel's first one has no lightmap
        // and prints -1, the second prints 3.
        for (uint32_t k = 0; k < r->subsets.count; ++k)
            d.Line(" subset", k, "material", r->subsets[k].material, "lightmap",
                   r->subsets[k].lightmapSlot);
    }
    d.Line("lights", s.LightCount());
    for (int32_t i = 0; i < s.ActionCount(); ++i) {
        const ActionRecord* r = s.Action(i);
        d.Line("action", i, "flags", r->flags, "duration", r->duration, "tracks", r->firstTrack,
               r->trackCount);
        // Here k counts within the action, and Track has to add the action's first track, as the
        // script does with first + k. For FullModel's second action, track 0 is entry 2 of the
        // shared table.
        for (int32_t k = 0; const ActionTrack* t = s.Track(i, k); ++k)
            d.Line(" track", k, "time", t->time, "duration", t->duration, "kind", t->kind, "index",
                   t->index, "flags", t->flags);
    }
    for (int32_t i = 0; i < s.PartStateCount(); ++i) {
        const PartStateDefinition* r = s.PartState(i);
        d.Line("part state", i, "indices", Dump::Ints(r->indices), "flags", r->shapeFlags, "part",
               r->part, "joint", r->joint);
    }
    // A part without a low mesh prints -1, as FullModel's "hand" does: mesh 1, low -1.
    for (int32_t i = 0; i < model.PartCount(); ++i)
        d.Line("part", i, model.PartName(i), "mesh", model.PartMesh(i), "low", model.PartLowMesh(i),
               "flags", model.Part(i)->flags);
    for (int32_t i = 0; i < model.MeshCount(); ++i) {
        d.Line("mesh", i, "subsets", model.SubsetCount(i));
        // Attach points and capsules are also walked until the view returns null, so FullModel's
        // empty second mesh prints only its own line.
        for (int32_t k = 0; const MeshAttachPoint* p = model.AttachPoint(i, k); ++k)
            d.Line(" attach", k, "joint", p->joint, "at", Dump::Floats(p->position, 3), "radius",
                   p->radius);
        for (int32_t k = 0; const MeshCapsule* c = model.Capsule(i, k); ++k) {
            // A null list prints as a dash, which keeps it apart from a list that exists but is
            // empty. The script follows two stored offsets for each capsule, one to the damage
            // list and one to a fragment group record whose first int is the group's number.
            // CapsuleFragmentGroup has to give that number, or -1 when the offset is 0.
            const RelArray<int32_t>* damage = model.CapsuleDamageParts(i, k);
            d.Line(" capsule", k, "joint", c->joint, "a", Dump::Floats(c->a, 3), "b",
                   Dump::Floats(c->b, 3), "radius", c->radius, "code", c->partCode, "damage",
                   damage ? Dump::Ints(*damage) : "-", "group", model.CapsuleFragmentGroup(i, k));
        }
    }
    for (int32_t i = 0; i < model.TextureSlotCount(); ++i)
        d.Line("texture slot", i, "texture", model.SlotTexture(i));
    for (int32_t i = 0; i < model.MeshEffectCount(); ++i) {
        const MeshEffectRecord* r = model.MeshEffect(i);
        d.Line("mesh effect", i, "period", r->period, "loop", r->loop, "material",
               model.MeshEffectMaterial(i));
    }
    for (int32_t i = 0; i < model.MaterialCount(); ++i) {
        const MaterialRecord* r = model.Material(i);
        // The name index and the name it leads to are both printed. FullModel's second material
        // has index -1, so MaterialName must return an empty text for it and the line ends with
        // "name -1" and a blank.
        d.Line("material", i, "flags", r->flags, "colour", Dump::Floats(r->colour, 3), "name",
               r->name, model.MaterialName(i));
    }
    return d.Out();
}

class ModelReferenceTest : public ModelFixture {};

// The same description takes two routes: through a file, the catalog and the views, and as raw
// block bytes through the script. Sharing no reading code, the two are unlikely to agree on a
// wrong offset.
TEST_F(ModelReferenceTest, ViewsAgreeWithAnIndependentReaderOnEveryField) {
    // Without the interpreter there is nothing to compare with, so the test counts as skipped and
    // not as failed.
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // FullModel fills the tables with distinct values, while ArmModel sets only joints and so
    // takes both readers through empty tables.
    const std::vector<NamedModel> models = {{"full", FullModel()}, {"arm", ArmModel()}};
    Install(models);
    for (const NamedModel& model : models) {
        SCOPED_TRACE(model.first);
        const LoadedElement* element = Element(model.first);
        ASSERT_NE(element, nullptr);
        // These bytes are written afresh from the description, not read back from the installed
        // file, so the comparison needs the writer to give the same block for the same input.
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(model.second);
        bool ok = false;
        const std::string reference = RunPython(
            kReader, {HexBytes(reinterpret_cast<const char*>(bytes.data()), bytes.size())}, &ok);
        // When the script fails, its returned text is shown as the message instead of being
        // compared with the dump.
        ASSERT_TRUE(ok) << reference;
        EXPECT_EQ(ViewDump(element), reference);
    }
}

}  // namespace
