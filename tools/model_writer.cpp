// model_writer: the demo's model elements from their table text. Every
// "NAME.model" of the source folder becomes "models\NAME.0000" of the data
// folder, and "model.m000" lists them (as "models\NAME", in name order). A
// model with clips also gets "models\NAME_clips.s000", the shared block
// holding their packed curves, which loads with the element.
//
// Table text, line form: a section "[kind] heads..." starts a list of rows
// "name: cells..." ("//" starts a comment). Joints, bodies and hinges are
// named by their rows' names; "-" names none.
//   [joint] parent x y z            rest translation from the parent (a
//                                   root's from the model origin); joints
//                                   come after their parents
//   [body] joint mass x y z         one box shape with these edge lengths;
//                                   its hull (8 corners, 18 edges) collides
//                                   with the other bodies and the level
//   [hinge] first second ax ay az x y z low high
//   [sphere] joint radius flags    sphere i is also physics body i (the
//                                   box bodies come after the spheres)
//   [texture] package entry         a texture slot: that entry (its place,
//                                   from 0) of the texture package of that
//                                   name, which textures.table lists
//   [material] r g b [opacity [flags [kind [texture]]]]
//                                   no material table entry; opacity 1
//                                   unless given; kind 0 lit, 1 self-lit;
//                                   texture: a [texture] row's name drawn
//                                   over the colour ("-" none; flags 0x10
//                                   cut its texels of alpha under a half)
//   [mesh] shape material... numbers...
//                                   a mesh made of shapes (rows of one name
//                                   add to the same mesh, in row order):
//                                   box MATERIAL x0 y0 z0 x1 y1 z1
//                                   checker FIRST SECOND half cells
//                                   panel MATERIAL x y z width height
//                                   dome MATERIAL radius rings segments
//                                   (coloured per vertex by its material)
//                                   splat MATERIAL radius lobes
//                                   (a flat star facing +z, see AddSplat)
//                                   limb MATERIAL JOINT x0 y0 z0 x1 y1 z1
//                                   (a box skinned wholly to the joint; a
//                                   mesh with limbs skins every vertex, the
//                                   others to joint 0, and each subset's
//                                   palette lists every joint)
//   [point] x y z radius            an attach point of the row's mesh (no
//                                   joint); the first one's radius bounds
//                                   the mesh (a decal's size)
//   [part] mesh                     a mesh's name, or its number (-1: none)
//   [breakable] columns rows width height depth
//                                   the model breaks as a wall of columns x
//                                   rows boxes of that size in its x-y plane
//                                   (rows up y, depth about z = 0), piece =
//                                   row x columns + column; the bottom row
//                                   holds it in place; one row at most
//   [capsule] joint ax ay az bx by bz radius code [materials...]
//                                   a collision capsule of mesh 0 (made
//                                   for the first capsule) between A and B
//                                   in the joint's frame, with its part
//                                   code and the materials it shows when
//                                   struck (its damage-part list)
//   [clip] length samples loop [mask]
//                                   an animation clip sampled evenly (loop 1:
//                                   it wraps); every joint is one track; mask
//                                   1 makes it a mask clip of the joints its
//                                   swings turn
//   [swing] clip ax ay az angle     the row's joint turns about the axis by
//                                   angle x sin(2 pi phase) in that clip; other
//                                   joints keep their rest pose
//   [stride] x y z                  the row's clip moves the root joint by
//                                   x y z over its length (root motion)
//   [track] action kind time        a track of the action (made on first use)
//                                   of that name, at that time
//   [light] kind r g b x y z near far length flags
//                                   a light definition (position in the
//                                   model's space; length: seconds of one
//                                   run of its keys)
//   [key] time x y z r g b          a key of the light of the row's name
//                                   (time 0 .. 1 over the run)
//   [fragment] capsules...          a fragment group of these capsules (by
//                                   their rows' names), showing their
//                                   damage materials
//   [neighbour] groups...           the row's group and each of these are
//                                   neighbours (both ways)
//   [held] model                    a model held in this model's shared
//                                   block, read from MODEL.model beside this
//                                   file; a named slot record of the row's
//                                   name points at it (sub-element 0)
//   [link] x y z turn               a named slot record carrying a link:
//                                   its transform turns about y by turn
//                                   degrees and moves by x y z
//   [slot] joint reach              an attachment slot of that name on the
//                                   joint, holding no model; reach: how far
//                                   its joint may move from its rest (a
//                                   burning barrel's fire source)
//   [render] joint period radius [loop]
//                                   a render part (the effect parts a
//                                   model instance adds by their place)
//                                   on the joint, bounded by the radius;
//                                   loop 1: its time wraps at the period
//   [smoke] render material particles life x y z spread size grow turn
//                                   a plume of camera-facing puffs baked
//                                   into the particle set of the render
//                                   part of that name (see BakeSmoke)
//   [script] table                  the model's type record (named by the
//                                   row): the catalog finds the model's row
//                                   (its kind, data and type script) in
//                                   script\TABLE.table; one row at most

//   [blade] joint ax ay az bx by bz dx dy dz
//                                   a link "blade:NAME" on the joint: the
//                                   edge from A to B and the blade's
//                                   direction D, in the model's space
//   [trail] joint ax ay az bx by bz dx dy dz
//                                   the same as "trail:NAME" (a trail
//                                   only, no cutting edge)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/vector4f.h"
#include "model_block_writer/mesh_shapes.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/content/model_data.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kBoxHullCorners = 8;
constexpr int32_t kBoxHullEdges = 18;
// Columns and rows of a breakable wall, each at most.
constexpr float kMostWallCells = 64;

struct Row {
    int line = 0;
    std::string name;
    std::vector<std::string> cells;
};

// A plume of smoke baked into a particle emitter: its numbers as the row
// gives them.
struct SmokeDesc {
    int32_t material = -1;
    // particles, life (seconds), rise x y z, spread, size, grow, turn
    // (radians)
    float numbers[9] = {};
};

// Seconds a key of a baked plume stands for.
constexpr float kSmokeKeySeconds = 0.1f;
constexpr int32_t kMostSmokeParticles = 256;
constexpr int32_t kMostSmokeKeys = 1024;
// Each puff leaves the golden angle further round than the one before.
constexpr double kGoldenAngle = 2.39996322972865332;

// Bakes the plume for a render part of that period: particles born evenly
// over the period, each living `life` seconds, carried by `rise` (a vector:
// up, and where the wind takes them) while drifting `spread` outward (each
// its own way round), growing from `size` to `size` x `grow` and turning by
// `turn`; they fade in over the first fifth of their life and out over the
// rest. Null, or what is wrong.
const char* BakeSmoke(const SmokeDesc& smoke, float period, tools::ParticleEmitterDesc* out) {
    const float count = smoke.numbers[0], life = smoke.numbers[1];
    const float* rise = &smoke.numbers[2];
    const float spread = smoke.numbers[5];
    const float size = smoke.numbers[6], grow = smoke.numbers[7], turn = smoke.numbers[8];
    if (!(count >= 1 && count <= kMostSmokeParticles && count == std::floor(count)))
        return "from 1 to 256 particles";
    if (!(period >= kSmokeKeySeconds && period <= kMostSmokeKeys * kSmokeKeySeconds))
        return "a plume's render part needs a period of 0.1 to 102.4 seconds";
    if (!(life >= 2 * kSmokeKeySeconds && life <= period))
        return "a life of 0.2 s up to the period";
    if (!(size > 0) || !(grow > 0)) return "a size and growth above 0";
    const int32_t particles = int32_t(count);
    const int32_t perLoop = int32_t(std::trunc(period / kSmokeKeySeconds));
    // Keys 0 .. lifeKeys: the particle is drawn between the first and the
    // last.
    const int32_t lifeKeys = std::max(1, int32_t(std::lround(life / kSmokeKeySeconds)));
    const int32_t keys = lifeKeys + 1;
    tools::ParticleEmitterDesc& e = *out;
    e = tools::ParticleEmitterDesc();
    e.material = smoke.material;
    e.keyDuration = kSmokeKeySeconds;
    for (int32_t i = 0; i < particles; ++i) {
        e.particles.push_back({int32_t(int64_t(i) * perLoop / particles), keys});
        e.keyBase.push_back(i * keys);
        const double way = kGoldenAngle * i;
        for (int32_t k = 0; k < keys; ++k) {
            const double t = double(k) / lifeKeys;
            // Out fast at first, then mostly up.
            const double r = spread * std::sqrt(t);
            const double sway = 0.3 * spread * std::sin(way + 6.0 * t);
            e.positions.push_back({float(std::cos(way) * r + sway + rise[0] * t),
                                   float(std::sin(way) * r + rise[1] * t), float(rise[2] * t)});
            e.directions.push_back({0, 0, 1});
            e.ups.push_back({0, 1, 0});
            e.sizes.push_back(float(size * (1.0 + (grow - 1.0) * t)));
            e.rotations.push_back(float(way + turn * t));
        }
    }
    for (int32_t k = 0; k < keys; ++k) {
        const double t = double(k) / lifeKeys;
        e.life.push_back(float(t < 0.2 ? t / 0.2 : (1.0 - t) / 0.8));
    }
    return nullptr;
}

class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    bool Fail(int line, const std::string& what) {
        std::fprintf(stderr, "%s %03d: %s\n", file_.c_str(), line, what.c_str());
        return false;
    }

    // Rows by section, in the file's order.
    bool Parse(const std::string& text, std::map<std::string, std::vector<Row>>* sections) {
        std::istringstream lines(text);
        std::string line, section;
        for (int number = 1; std::getline(lines, line); ++number) {
            const size_t comment = line.find("//");
            if (comment != std::string::npos) line.erase(comment);
            std::istringstream words(line);
            std::string first;
            if (!(words >> first)) continue;
            if (first.front() == '[') {
                const size_t end = first.find(']');
                if (end == std::string::npos) return Fail(number, "section without \"]\"");
                section = first.substr(1, end - 1);
                (*sections)[section];
                continue;
            }
            if (section.empty() || first.back() != ':')
                return Fail(number, "a row \"name: cells\" inside a section");
            Row row{number, first.substr(0, first.size() - 1), {}};
            for (std::string cell; words >> cell;) row.cells.push_back(cell);
            (*sections)[section].push_back(row);
        }
        return true;
    }

    bool Floats(const Row& row, size_t first, size_t n, float* out) {
        if (row.cells.size() < first + n) return Fail(row.line, "too few cells");
        for (size_t k = 0; k < n; ++k) {
            char* end = nullptr;
            out[k] = std::strtof(row.cells[first + k].c_str(), &end);
            if (end == row.cells[first + k].c_str() || *end != 0)
                return Fail(row.line, "not a number: " + row.cells[first + k]);
        }
        return true;
    }

    // A row name of names, "-" for none (-1).
    bool Name(const Row& row, size_t cell, const std::vector<std::string>& names, int32_t* out) {
        if (row.cells.size() <= cell) return Fail(row.line, "too few cells");
        if (row.cells[cell] == "-") {
            *out = -1;
            return true;
        }
        const auto found = std::find(names.begin(), names.end(), row.cells[cell]);
        if (found == names.end()) return Fail(row.line, "missing: " + row.cells[cell]);
        *out = static_cast<int32_t>(found - names.begin());
        return true;
    }

private:
    std::string file_;
};

struct Swing {
    int32_t joint;
    float axis[3];
    float angle;
};

// One sampled clip: per joint its offset from its parent, turned by its
// swings (a clip's tracks are relative to the parent joint); the root's
// offset moves by stride over the clip (its root motion).
tools::SampledClipDesc SampleClip(const std::vector<std::array<float, 3>>& offsets, float length,
                                  int32_t samples, const std::vector<Swing>& swings,
                                  const std::array<float, 3>& stride) {
    tools::SampledClipDesc clip;
    clip.length = length;
    for (int32_t k = 0; k < samples; ++k)
        clip.times.push_back(samples > 1 ? float(k) / float(samples - 1) : 0.0f);
    for (size_t j = 0; j < offsets.size(); ++j) {
        std::vector<tools::Transform>& track = clip.tracks.emplace_back();
        for (const float phase : clip.times) {
            geometry::Quaternion q = {0, 0, 0, 1};
            for (const Swing& swing : swings) {
                if (swing.joint != int32_t(j)) continue;
                const double a = swing.angle * std::sin(2.0 * 3.14159265358979 * phase);
                const double n = std::sqrt(double(swing.axis[0]) * swing.axis[0] +
                                           double(swing.axis[1]) * swing.axis[1] +
                                           double(swing.axis[2]) * swing.axis[2]);
                const double s = std::sin(a / 2) / n;
                q = {float(swing.axis[0] * s), float(swing.axis[1] * s), float(swing.axis[2] * s),
                     float(std::cos(a / 2))};
            }
            geometry::Basis3d axes;
            q.ToMatrix(axes);
            std::array<float, 3> offset = offsets[j];
            if (j == 0) {
                for (int k = 0; k < 3; ++k) offset[size_t(k)] += stride[size_t(k)] * phase;
            }
            track.push_back({float(axes.axisX.x), float(axes.axisX.y), float(axes.axisX.z),
                             float(axes.axisY.x), float(axes.axisY.y), float(axes.axisY.z),
                             float(axes.axisZ.x), float(axes.axisZ.y), float(axes.axisZ.z),
                             offset[0], offset[1], offset[2]});
        }
    }
    return clip;
}

// A material's colour as a vertex colour: the bytes R, G, B, A in memory
// order (the layouts read them as four normalised bytes), opaque.
uint32_t PackedColour(const tools::MaterialDesc& material) {
    uint32_t word = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const float c = std::clamp(material.colour[size_t(k)], 0.0f, 1.0f);
        word |= uint32_t(std::lround(c * 255.0f)) << (8 * k);
    }
    return word;
}

// Every vertex wholly on its joint; the palette maps skin slot j to joint j.
void Skin(tools::MeshGeometryDesc& g, const std::vector<int32_t>& vertexJoints, size_t jointCount) {
    g.skin.clear();
    for (const int32_t joint : vertexJoints)
        g.skin.push_back({uint8_t(joint), 0, 0, 0, 255, 0, 0, 0});
    g.boneCount = uint32_t(jointCount);
    std::vector<int32_t> palette;
    for (size_t j = 0; j < jointCount; ++j) palette.push_back(int32_t(j));
    for (tools::SubsetDesc& subset : g.subsets) subset.palette = palette;
}

// The model's type record from its [script] row: its name and its element
// table; empty when the model has none.
struct TypeRow {
    std::string name;
    std::string table;
};

bool ReadModel(const fs::path& path, tools::ModelDesc* model, tools::SharedDesc* clips,
               TypeRow* type = nullptr) {
    Reader reader(path.filename().string());
    std::string text;
    if (!tools::ReadFile(path, &text)) {
        std::fprintf(stderr, "%s: cannot be read\n", path.string().c_str());
        return false;
    }
    std::map<std::string, std::vector<Row>> sections;
    if (!reader.Parse(text, &sections)) return false;
    std::vector<std::string> joints, bodies;
    // A row gives the joint's offset from its parent (a root's from the
    // model origin); the block stores rest transforms in model space, so
    // each offset is added to its parent's, which an earlier row gave.
    std::vector<std::array<float, 3>> offsets;
    for (const Row& row : sections["joint"]) {
        tools::JointDesc joint;
        joint.name = row.name;
        std::array<float, 3> offset;
        if (!reader.Name(row, 0, joints, &joint.parent) || !reader.Floats(row, 1, 3, offset.data()))
            return false;
        for (int k = 0; k < 3; ++k) {
            const float from =
                joint.parent >= 0 ? model->joints[size_t(joint.parent)].rest[9 + k] : 0;
            joint.rest[9 + k] = from + offset[size_t(k)];
        }
        offsets.push_back(offset);
        joints.push_back(row.name);
        model->joints.push_back(joint);
    }
    for (const Row& row : sections["body"]) {
        tools::BodyDesc body;
        tools::BodyShapeDesc box;
        if (!reader.Name(row, 0, joints, &body.joint) || !reader.Floats(row, 1, 1, &box.mass) ||
            !reader.Floats(row, 2, 3, box.edges.data()))
            return false;
        body.shapes.push_back(box);
        // The contact caches of a box hull: one per corner and per edge of
        // its twelve triangles.
        body.motionCount = kBoxHullCorners;
        body.secondMotionCount = kBoxHullEdges;
        body.shapeFlags = geometry::kPartCollidesWithBodies;
        bodies.push_back(row.name);
        model->bodies.push_back(body);
    }
    for (const Row& row : sections["hinge"]) {
        tools::BodyJointDesc hinge;
        if (!reader.Name(row, 0, bodies, &hinge.firstBody) ||
            !reader.Name(row, 1, bodies, &hinge.secondBody) ||
            !reader.Floats(row, 2, 3, hinge.axis.data()) ||
            !reader.Floats(row, 5, 3, hinge.anchor.data()) ||
            !reader.Floats(row, 8, 1, &hinge.lowStop) || !reader.Floats(row, 9, 1, &hinge.highStop))
            return false;
        model->bodyJoints.push_back(hinge);
    }
    for (const Row& row : sections["sphere"]) {
        tools::SphereDesc sphere;
        float flags = 0;
        if (!reader.Name(row, 0, joints, &sphere.joint) ||
            !reader.Floats(row, 1, 1, &sphere.radius) || !reader.Floats(row, 2, 1, &flags))
            return false;
        sphere.flags = static_cast<uint32_t>(flags);
        sphere.number = static_cast<int32_t>(model->spheres.size());
        model->spheres.push_back(sphere);
    }
    // Sphere record i is physics body i: the box bodies follow one empty
    // definition per sphere, and the hinges name them there.
    if (!model->bodies.empty() && !model->spheres.empty()) {
        const auto spheres = static_cast<int32_t>(model->spheres.size());
        std::vector<tools::BodyDesc> placeholders;
        for (const tools::SphereDesc& sphere : model->spheres) {
            tools::BodyDesc empty;
            empty.joint = sphere.joint;
            placeholders.push_back(empty);
        }
        model->bodies.insert(model->bodies.begin(), placeholders.begin(), placeholders.end());
        for (tools::BodyJointDesc& hinge : model->bodyJoints) {
            if (hinge.firstBody >= 0) hinge.firstBody += spheres;
            if (hinge.secondBody >= 0) hinge.secondBody += spheres;
        }
    }
    std::vector<std::string> textures;
    for (const Row& row : sections["texture"]) {
        if (row.cells.size() != 2) return reader.Fail(row.line, "a package and an entry");
        float entry = 0;
        if (!reader.Floats(row, 1, 1, &entry)) return false;
        if (!(entry >= 0 && entry < 65536 && entry == std::floor(entry)))
            return reader.Fail(row.line, "an entry from 0 to 65535");
        const auto package =
            std::find(model->texturePackages.begin(), model->texturePackages.end(), row.cells[0]);
        if (package == model->texturePackages.end()) model->texturePackages.push_back(row.cells[0]);
        tools::TextureSlotDesc slot;
        slot.textureRef = static_cast<int32_t>(
            std::find(model->texturePackages.begin(), model->texturePackages.end(), row.cells[0]) -
            model->texturePackages.begin());
        slot.textureEntry = static_cast<int32_t>(entry);
        model->textureSlots.push_back(slot);
        textures.push_back(row.name);
    }
    for (const Row& row : sections["material"]) {
        tools::MaterialDesc material;
        if (!reader.Floats(row, 0, 3, material.colour.data())) return false;
        material.table = -1;
        material.opacity = 1.0f;
        if (row.cells.size() > 3 && !reader.Floats(row, 3, 1, &material.opacity)) return false;
        if (row.cells.size() > 4) {
            char* end = nullptr;
            material.flags = static_cast<uint32_t>(std::strtoul(row.cells[4].c_str(), &end, 0));
            if (end == row.cells[4].c_str() || *end != 0)
                return reader.Fail(row.line, "not a number: " + row.cells[4]);
        }
        if (row.cells.size() > 5) {
            float kind = 0;
            if (!reader.Floats(row, 5, 1, &kind)) return false;
            material.kind = static_cast<int32_t>(kind);
        }
        if (row.cells.size() > 6 && !reader.Name(row, 6, textures, &material.textures[0]))
            return false;
        material.name = static_cast<int32_t>(model->materialNames.size());
        model->materialNames.push_back(row.name);
        model->materials.push_back(material);
    }
    std::vector<std::string> meshes;
    // Per mesh, the joint of each vertex of its limbs (-1: not skinned).
    std::vector<std::vector<int32_t>> vertexJoints;
    for (const Row& row : sections["mesh"]) {
        if (row.cells.empty()) return reader.Fail(row.line, "too few cells");
        const auto named = std::find(meshes.begin(), meshes.end(), row.name);
        if (named == meshes.end()) {
            meshes.push_back(row.name);
            model->meshes.emplace_back();
            vertexJoints.emplace_back();
        }
        const size_t meshIndex =
            size_t(std::find(meshes.begin(), meshes.end(), row.name) - meshes.begin());
        tools::MeshGeometryDesc& g = model->meshes[meshIndex].geometry;
        const size_t firstVertex = g.positions.size();
        int32_t limbJoint = -1;
        const std::string& shape = row.cells[0];
        int32_t first = -1, second = -1;
        float v[6];
        if (!reader.Name(row, 1, model->materialNames, &first)) return false;
        if (shape == "box") {
            if (!reader.Floats(row, 2, 6, v)) return false;
            tools::AddBox(g, {v[0], v[1], v[2]}, {v[3], v[4], v[5]}, first);
        } else if (shape == "checker") {
            if (!reader.Name(row, 2, model->materialNames, &second) || !reader.Floats(row, 3, 2, v))
                return false;
            if (!(v[1] >= 1 && v[1] <= 256)) return reader.Fail(row.line, "1 to 256 cells");
            tools::AddChecker(g, v[0], static_cast<int32_t>(v[1]), first, second);
        } else if (shape == "panel") {
            if (!reader.Floats(row, 2, 5, v)) return false;
            tools::AddPanel(g, {v[0], v[1], v[2]}, v[3], v[4], first);
        } else if (shape == "dome") {
            if (!reader.Floats(row, 2, 3, v)) return false;
            if (!(v[1] >= 2 && v[1] <= 64 && v[2] >= 3 && v[2] <= 128))
                return reader.Fail(row.line, "2 to 64 rings and 3 to 128 segments");
            tools::AddDome(g, v[0], static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]), first);
            g.colours.resize(firstVertex, 0xFFFFFFFFu);
            g.colours.resize(g.positions.size(), PackedColour(model->materials[size_t(first)]));
        } else if (shape == "splat") {
            if (!reader.Floats(row, 2, 2, v)) return false;
            if (!(v[0] > 0 && v[1] >= 3 && v[1] <= 64))
                return reader.Fail(row.line, "a radius above 0 and 3 to 64 lobes");
            tools::AddSplat(g, v[0], static_cast<int32_t>(v[1]), first);
        } else if (shape == "limb") {
            if (!reader.Name(row, 2, joints, &limbJoint) || limbJoint < 0 ||
                !reader.Floats(row, 3, 6, v))
                return reader.Fail(row.line, "a limb needs a joint and two corners");
            tools::AddBox(g, {v[0], v[1], v[2]}, {v[3], v[4], v[5]}, first);
        } else {
            return reader.Fail(row.line, "unknown shape: " + shape);
        }
        if (!g.colours.empty()) g.colours.resize(g.positions.size(), 0xFFFFFFFFu);
        std::vector<int32_t>& bound = vertexJoints[meshIndex];
        if (limbJoint >= 0 || !bound.empty()) {
            bound.resize(firstVertex, 0);
            bound.resize(g.positions.size(), limbJoint >= 0 ? limbJoint : 0);
        }
    }
    for (size_t m = 0; m < vertexJoints.size(); ++m)
        if (!vertexJoints[m].empty())
            Skin(model->meshes[m].geometry, vertexJoints[m], joints.size());
    for (const Row& row : sections["point"]) {
        const auto named = std::find(meshes.begin(), meshes.end(), row.name);
        if (named == meshes.end()) return reader.Fail(row.line, "missing: " + row.name);
        tools::AttachPointDesc point;
        float v[4];
        if (!reader.Floats(row, 0, 4, v)) return false;
        if (!(v[3] > 0)) return reader.Fail(row.line, "a radius above 0");
        point.position = {v[0], v[1], v[2]};
        point.radius = v[3];
        model->meshes[size_t(named - meshes.begin())].attachPoints.push_back(point);
    }
    for (const Row& row : sections["part"]) {
        tools::PartDesc part;
        part.name = row.name;
        if (row.cells.empty()) return reader.Fail(row.line, "too few cells");
        const auto named = std::find(meshes.begin(), meshes.end(), row.cells[0]);
        if (named != meshes.end()) {
            part.mesh = static_cast<int32_t>(named - meshes.begin());
        } else {
            float mesh = -1;
            if (!reader.Floats(row, 0, 1, &mesh)) return false;
            part.mesh = static_cast<int32_t>(mesh);
        }
        model->parts.push_back(part);
    }
    const std::vector<Row>& breakable = sections["breakable"];
    if (breakable.size() > 1) return reader.Fail(breakable[1].line, "one breakable row at most");
    for (const Row& row : breakable) {
        float v[5];
        if (!reader.Floats(row, 0, 5, v)) return false;
        if (!(v[0] >= 1 && v[0] <= kMostWallCells && v[1] >= 1 && v[1] <= kMostWallCells))
            return reader.Fail(row.line, "1 to 64 columns and rows");
        if (!(v[2] > 0 && v[3] > 0 && v[4] > 0)) return reader.Fail(row.line, "sizes above 0");
        model->breakable =
            tools::BreakableWall(static_cast<int>(v[0]), static_cast<int>(v[1]), v[2], v[3], v[4]);
    }
    for (const Row& row : sections["capsule"]) {
        tools::CapsuleDesc capsule;
        float values[8];
        if (!reader.Name(row, 0, joints, &capsule.joint) || !reader.Floats(row, 1, 8, values))
            return false;
        capsule.a = {values[0], values[1], values[2]};
        capsule.b = {values[3], values[4], values[5]};
        capsule.radius = values[6];
        capsule.partCode = static_cast<int32_t>(values[7]);
        for (size_t cell = 9; cell < row.cells.size(); ++cell) {
            int32_t material = -1;
            if (!reader.Name(row, cell, model->materialNames, &material)) return false;
            if (material >= 0) capsule.damageParts.push_back(material);
        }
        if (model->meshes.empty()) model->meshes.resize(1);
        model->meshes[0].capsules.push_back(capsule);
    }
    std::vector<std::string> capsuleNames, groups;
    for (const Row& row : sections["capsule"]) capsuleNames.push_back(row.name);
    for (const Row& row : sections["fragment"]) {
        tools::FragmentGroupDesc group;
        for (size_t cell = 0; cell < row.cells.size(); ++cell) {
            int32_t capsule = -1;
            if (!reader.Name(row, cell, capsuleNames, &capsule)) return false;
            if (capsule < 0) continue;
            tools::CapsuleDesc& c = model->meshes[0].capsules[size_t(capsule)];
            c.fragmentGroup = static_cast<int32_t>(groups.size());
            group.materials.insert(group.materials.end(), c.damageParts.begin(),
                                   c.damageParts.end());
        }
        groups.push_back(row.name);
        model->fragmentGroups.push_back(group);
    }
    for (const Row& row : sections["neighbour"]) {
        const auto first = std::find(groups.begin(), groups.end(), row.name);
        if (first == groups.end()) return reader.Fail(row.line, "missing: " + row.name);
        const auto a = static_cast<int32_t>(first - groups.begin());
        for (size_t cell = 0; cell < row.cells.size(); ++cell) {
            int32_t b = -1;
            if (!reader.Name(row, cell, groups, &b)) return false;
            if (b < 0 || b == a) continue;
            model->fragmentGroups[size_t(a)].neighbours.push_back(b);
            model->fragmentGroups[size_t(b)].neighbours.push_back(a);
        }
    }
    for (const Row& row : sections["held"]) {
        if (row.cells.empty()) return reader.Fail(row.line, "too few cells");
        tools::ModelDesc held;
        tools::SharedDesc heldClips;
        if (!ReadModel(path.parent_path() / (row.cells[0] + ".model"), &held, &heldClips))
            return false;
        if (!heldClips.curveSlots.empty())
            return reader.Fail(row.line, "a held model has no clips");
        clips->blocks.push_back(held);
        model->namedSlots.push_back(
            {row.name, 0, static_cast<int32_t>(clips->blocks.size() - 1), {}, tools::kIdentity});
    }
    for (const Row& row : sections["link"]) {
        float v[4];
        if (!reader.Floats(row, 0, 4, v)) return false;
        const double turn = double(v[3]) * 3.14159265358979323846 / 180.0;
        const auto c = static_cast<float>(std::cos(turn)), s = static_cast<float>(std::sin(turn));
        // About y: X goes to (c, 0, -s), Z to (s, 0, c).
        model->namedSlots.push_back(
            {row.name, -1, -1, {}, {c, 0, -s, 0, 1, 0, s, 0, c, v[0], v[1], v[2]}});
    }
    for (const Row& row : sections["slot"]) {
        tools::SlotDesc slot;
        slot.name = row.name;
        if (!reader.Name(row, 0, joints, &slot.joint) || !reader.Floats(row, 1, 1, &slot.reach))
            return false;
        model->slots.push_back(slot);
    }
    std::vector<std::string> renderParts;
    for (const Row& row : sections["render"]) {
        tools::RenderPartDesc part;
        float v[3] = {0, 0, 0};
        if (!reader.Name(row, 0, joints, &part.joint) || !reader.Floats(row, 1, 2, v)) return false;
        if (row.cells.size() > 3 && !reader.Floats(row, 3, 1, &v[2])) return false;
        part.period = v[0];
        part.radius = v[1];
        part.loop = v[2] != 0;
        model->renderParts.push_back(part);
        renderParts.push_back(row.name);
    }
    for (const Row& row : sections["smoke"]) {
        SmokeDesc smoke;
        int32_t part = -1;
        if (!reader.Name(row, 0, renderParts, &part) ||
            !reader.Name(row, 1, model->materialNames, &smoke.material) ||
            !reader.Floats(row, 2, 9, smoke.numbers))
            return false;
        if (part < 0) return reader.Fail(row.line, "a plume needs a render part");
        tools::ParticleEmitterDesc emitter;
        const char* why = BakeSmoke(smoke, model->renderParts[size_t(part)].period, &emitter);
        if (why != nullptr) return reader.Fail(row.line, why);
        model->renderParts[size_t(part)].emitters.push_back(emitter);
    }
    const std::vector<Row>& scripts = sections["script"];
    if (scripts.size() > 1) return reader.Fail(scripts[1].line, "one [script] row at most");
    if (!scripts.empty()) {
        if (type == nullptr) return reader.Fail(scripts[0].line, "a held model has no type");
        if (scripts[0].cells.size() != 1) return reader.Fail(scripts[0].line, "one table");
        *type = {scripts[0].name, scripts[0].cells[0]};
    }

    for (const char* kind : {"blade", "trail"})
        for (const Row& row : sections[kind]) {
            tools::LinkDesc link;
            float v[9];
            if (!reader.Name(row, 0, joints, &link.joint) || !reader.Floats(row, 1, 9, v))
                return false;
            if (link.joint < 0) return reader.Fail(row.line, "a blade needs a joint");
            link.name = std::string(kind) + ":" + row.name;
            link.kind = runtime::kLinkWithPoints;
            link.points.assign(v, v + 6);
            link.third.assign(v + 6, v + 9);
            model->links.push_back(link);
        }
    std::vector<std::string> clipNames;
    for (const Row& row : sections["clip"]) clipNames.push_back(row.name);
    std::vector<std::vector<Swing>> swings(clipNames.size());
    for (const Row& row : sections["swing"]) {
        Swing swing;
        int32_t clip = -1;
        const auto joint = std::find(joints.begin(), joints.end(), row.name);
        if (joint == joints.end()) return reader.Fail(row.line, "missing: " + row.name);
        swing.joint = static_cast<int32_t>(joint - joints.begin());
        if (!reader.Name(row, 0, clipNames, &clip) || clip < 0 ||
            !reader.Floats(row, 1, 3, swing.axis) || !reader.Floats(row, 4, 1, &swing.angle))
            return false;
        swings[size_t(clip)].push_back(swing);
    }
    std::vector<std::array<float, 3>> strides(clipNames.size(), {0.0f, 0.0f, 0.0f});
    for (const Row& row : sections["stride"]) {
        int32_t clip = -1;
        const auto at = std::find(clipNames.begin(), clipNames.end(), row.name);
        if (at == clipNames.end()) return reader.Fail(row.line, "missing: " + row.name);
        clip = static_cast<int32_t>(at - clipNames.begin());
        if (!reader.Floats(row, 0, 3, strides[size_t(clip)].data())) return false;
    }
    std::vector<std::vector<uint8_t>> curves;
    for (size_t i = 0; i < clipNames.size(); ++i) {
        const Row& row = sections["clip"][i];
        float values[3];
        if (!reader.Floats(row, 0, 3, values)) return false;
        if (!(values[0] > 0) || values[1] < 2 || values[1] > 65536)
            return reader.Fail(row.line, "a clip needs a length above 0 and 2 to 65536 samples");
        curves.push_back(PackedCurves(SampleClip(
            offsets, values[0], static_cast<int32_t>(values[1]), swings[i], strides[i])));
        if (curves.back().empty()) return reader.Fail(row.line, "the clip cannot be packed");
        tools::ClipDesc clip;
        clip.name = row.name;
        clip.record = static_cast<int32_t>(i);
        clip.length = values[0];
        clip.loop = values[2] != 0;
        float mask = 0;
        if (row.cells.size() > 3 && !reader.Floats(row, 3, 1, &mask)) return false;
        if (mask != 0) {
            // The joint map names the tracks of the swung joints only.
            clip.mask = 1;
            clip.jointMap.assign(model->joints.size(), -1);
            for (const Swing& swing : swings[i]) clip.jointMap[size_t(swing.joint)] = swing.joint;
        }
        model->clips.push_back(clip);
    }
    for (const Row& row : sections["track"]) {
        if (row.cells.empty()) return reader.Fail(row.line, "too few cells");
        const std::string& name = row.cells[0];
        auto action = std::find_if(model->actions.begin(), model->actions.end(),
                                   [&](const tools::ActionDesc& a) { return a.name == name; });
        if (action == model->actions.end()) {
            model->actions.push_back({name, 0, 0, {}});
            action = model->actions.end() - 1;
        }
        float values[2];
        if (!reader.Floats(row, 1, 2, values)) return false;
        tools::ActionTrackDesc track;
        track.kind = static_cast<int32_t>(values[0]);
        track.time = values[1];
        action->tracks.push_back(track);
        action->duration = std::max(action->duration, track.time);
    }
    for (const Row& row : sections["light"]) {
        tools::LightDesc light;
        float v[11];
        if (!reader.Floats(row, 0, 11, v)) return false;
        light.kind = static_cast<int32_t>(v[0]);
        light.colour = {v[1], v[2], v[3]};
        light.position = {v[4], v[5], v[6]};
        light.nearRange = v[7];
        light.farRange = v[8];
        light.trackLength = v[9];
        light.flags = static_cast<uint32_t>(v[10]);
        light.name = row.name;
        model->lights.push_back(light);
    }
    for (const Row& row : sections["key"]) {
        const auto light =
            std::find_if(model->lights.begin(), model->lights.end(),
                         [&](const tools::LightDesc& l) { return l.name == row.name; });
        if (light == model->lights.end()) return reader.Fail(row.line, "missing: " + row.name);
        float v[7];
        if (!reader.Floats(row, 0, 7, v)) return false;
        light->keys.push_back({v[0], {v[1], v[2], v[3]}, {v[4], v[5], v[6]}});
    }
    if (!curves.empty() || !clips->blocks.empty()) {
        model->subElements = {"models\\" + path.stem().string() + "_clips"};
        model->subElementsLoadNow = {true};
        if (!curves.empty()) clips->curveSlots = {curves};
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: model_writer [%s] SOURCE_FOLDER DATA_FOLDER\n",
                     tools::kMakeFoldersOption);
        return 2;
    }
    std::vector<fs::path> sources;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(argv[1], error))
        if (entry.path().extension() == ".model") sources.push_back(entry.path());
    if (error) {
        std::fprintf(stderr, "%s: cannot be listed: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    std::sort(sources.begin(), sources.end());
    const fs::path data = argv[2];
    std::string why;
    if (!tools::MakeOutputFolder(data, makeFolders, &why) ||
        !tools::MakeOutputFolder(data / "models", true, &why)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], why.c_str());
        return 1;
    }
    tools::CatalogDesc catalog;
    for (const fs::path& source : sources) {
        tools::ModelDesc model;
        tools::SharedDesc clips;
        TypeRow type;
        if (!ReadModel(source, &model, &clips, &type)) return 1;
        const std::string name = source.stem().string();
        if (!clips.curveSlots.empty() || !clips.blocks.empty()) {
            const std::string shared = tools::SharedElementFile(clips);
            const fs::path out = data / "models" / (name + "_clips.s000");
            if (!tools::WriteFile(out, shared.data(), shared.size(), &why)) {
                std::fprintf(stderr, "%s: cannot be written: %s\n", out.string().c_str(),
                             why.c_str());
                return 1;
            }
        }
        const std::string file = tools::ModelElementFile(model);
        const fs::path out = data / "models" / (name + ".0000");
        if (!tools::WriteFile(out, file.data(), file.size(), &why)) {
            std::fprintf(stderr, "%s: cannot be written: %s\n", out.string().c_str(), why.c_str());
            return 1;
        }
        catalog.elements.push_back("models\\" + name);
        if (!type.table.empty()) {
            // Models naming one table share its entry.
            auto table =
                std::find(catalog.scriptTables.begin(), catalog.scriptTables.end(), type.table);
            if (table == catalog.scriptTables.end())
                table = catalog.scriptTables.insert(table, type.table);
            tools::TypeRecordDesc record;
            record.name = type.name;
            record.scriptTable = int32_t(table - catalog.scriptTables.begin());
            catalog.elementTypes.resize(catalog.elements.size(), -1);
            catalog.elementTypes.back() = int32_t(catalog.types.size());
            catalog.types.push_back(record);
        }
    }
    const std::string file = tools::ModelCatalogFile(catalog);
    if (!tools::WriteFile(data / "model.m000", file.data(), file.size(), &why)) {
        std::fprintf(stderr, "model.m000: cannot be written: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
