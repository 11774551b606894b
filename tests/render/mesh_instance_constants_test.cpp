// The mesh-instance renderer's light-pass constants and program keys: a
// recording device captures every upload by constant name, and numpy
// recomputes the ambient, glow, reflection, fog, light and specular terms
// and both keys from the same inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "render/camera.h"
#include "render/image_package.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/view.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace render;

namespace {

// Keeps the last upload to each register of either stage.
class ConstantDevice : public render_test::RecordingDevice {
public:
    // Both maps are keyed by the start register of the upload, and a second upload to the same
    // start replaces the first. The test empties them by hand so that old values do not leak into
    // a capture.
    std::map<uint32_t, std::vector<float>> vertex, pixel;
    platform::gpu::Result SetVertexShaderConstantF(uint32_t start, const float* data,
                                                   uint32_t count) override {
        // One register is four floats, so a count of 2 copies 8 values. The data is copied because
        // the pointer belongs to the caller and is only good during the call.
        vertex[start].assign(data, data + 4 * count);
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetPixelShaderConstantF(uint32_t start, const float* data,
                                                  uint32_t count) override {
        pixel[start].assign(data, data + 4 * count);
        return platform::gpu::kOk;
    }
};

// The light properties that differ between cases. They reach Python as nine comma-separated
// numbers in this field order, so a new or moved field also needs the index in the script changed.
struct LightInput {
    float colour[3];
    float intensity;
    // In the reference, 0x10 turns the specular term on. 0x80 drops the light where ambient
    // textures are in use and otherwise selects digit value 2 instead of 1 for the light in the
    // pixel key.
    uint32_t flags;
    float specular;
    uint8_t noFog;
    bool shadow;
    // Component of the shadow mask set to 1 when the light has a shadow: channel 2 gives (0, 0, 1,
    // 0). It must stay within 0 to 3.
    int32_t channel;
};

struct Case {
    const char* name;
    // Kind 1 takes one pass and no light whatever the light list holds; kind 0 takes one pass per
    // accepted light, and one pass if there is none.
    int32_t kind;
    // The reference reads three bits: 0x10 goes into the pixel key and decides whether kind 1
    // keeps its fog colour, 0x4000 adds 8 to the vertex key, and 0x10000 picks fog set 0 instead
    // of 1.
    uint32_t materialFlags;
    // Without an entry the reference falls back to ambient factor 1 and opacity 1, and to glow 0
    // for kind 0 but 1 for kind 1. Reflection then counts as absent too, whatever the next field
    // says.
    bool entry;
    bool reflection;
    int32_t ambientVolumeOn;
    bool ambientTextures;
    // 0x40 keeps the glow from being multiplied by the exposure, and 0x2 keeps the no-shadow bit
    // 0x800 from being set when no light has a shadow.
    uint32_t partFlags;
    std::vector<LightInput> lights;
};

const LightInput kRed = {{1.0f, 0.25f, 0.5f}, 1.5f, 0x10, 0.75f, 0, true, 2};
// The counterpart of kRed: without 0x10 its reflectedColor must be zero, noFog must zero
// fogLightAttn, and with no shadow its mask stays zero.
const LightInput kGreen = {{0.25f, 1.0f, 0.5f}, 0.5f, 0, 1.0f, 1, false, 0};
const LightInput kBaked = {{0.5f, 0.5f, 1.0f}, 2.0f, 0x80, 1.0f, 0, false, 0};

// Writes a value list as numbers for Python.
std::string Numbers(const float* v, int n) {
    // The stream keeps its default six significant digits, which limits how tightly the captured
    // values can be compared later.
    std::ostringstream out;
    for (int i = 0; i < n; ++i) out << (i ? "," : "") << v[i];
    return out.str();
}

TEST(MeshInstanceConstants, PassConstantsAndKeysFollowNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // The name begins every output key, so it must be unique and hold neither '|' nor ';'. The
    // last case pairs ambient textures with a 0x80 light: kBaked is dropped and kGreen alone gives
    // a single pass.
    const std::vector<Case> cases = {
        {"kind 0, reflection", 0, 0x10, true, true, 1, false, 0, {kRed, kGreen}},
        {"kind 0, no reflection", 0, 0x4000 | 0x10000, true, false, 1, false, 0x40, {kGreen}},
        {"kind 1", 1, 0, true, true, 1, false, 0, {kRed}},
        {"kind 1 premultiplied", 1, 0x10, false, false, 1, false, 0, {}},
        {"ambient-volume switch off", 0, 0, true, true, 0, false, 0, {kRed}},
        {"five lights, four passes",
         0,
         0,
         true,
         false,
         1,
         false,
         0,
         {kRed, kGreen, kRed, kGreen, kRed}},
        {"no light", 0, 0, false, false, 1, false, 0, {}},
        {"0x80 rule", 0, 0, true, false, 1, true, 0x2, {kBaked, kGreen}},
    };

    ConstantDevice recorder;
    dx9::Device device;
    device.device = &recorder;
    device.shaders.vs_ref.DeclareConstants();
    device.shaders.ps_ref.DeclareConstants();
    // One map serves both stages. The pixel link is walked second and replaces the vertex link's
    // name at the same index, so the lookup relies on both links declaring a looked-up constant at
    // the same place.
    std::map<uint32_t, std::string> names;
    for (auto* link : {static_cast<shaderPackage::ShaderLink*>(&device.shaders.vs_ref),
                       static_cast<shaderPackage::ShaderLink*>(&device.shaders.ps_ref)}) {
        for (int32_t i = 0; i < link->constantCount; ++i) {
            link->constants[i].vertexRegister = 8 * i;  // room for the 4-register matrices
            link->constants[i].pixelRegister = 8 * i;
            names[uint32_t(8 * i)] = link->constants[i].name;
        }
    }

    // The script repeats these numbers by hand, as it does the entry factors, the material colour,
    // the fog values and the sample colour below. A change here has to be made there as well.
    const float exposure[4] = {0.8f, 0.9f, 1.1f, 1.0f};
    std::ostringstream inputs, captured;
    for (const Case& c : cases) {
        // The table and the arrays it refers to share one struct, so the size stored in the set
        // covers the whole block and not just MaterialSet.
        struct Block {
            MaterialSet set;
            MaterialEntry entries[1];
            ReflectionRecord reflections[1];
            RunTimeRef<PackageImage> slots[1];
        } block = {};
        block.set.size = sizeof(Block);
        block.set.materials.Set(1, block.entries);
        block.set.reflections.Set(1, block.reflections);
        block.set.reflectionTextures.Set(1, block.slots);
        MaterialEntry& entry = block.entries[0];
        entry.diffuseFactor = 0.9f;
        entry.ambientFactor = 0.6f;
        entry.glowFactor = 0.3f;
        entry.opacity = 0.8f;
        entry.reflectionFactor = 0.5f;
        // An index into the reflection records, with -1 for none. With record 0 the reflection
        // amount is 0.5 * 0.7 = 0.35, and being non-zero it also sets bit 0x4, which two digits of
        // the pixel key depend on.
        entry.reflection = c.reflection ? 0 : -1;
        entry.lightmap = -1;
        block.reflections[0] = {0.7f, 0.4f, {0.5f, 0.75f, 1.0f}, 0};
        imagePackage::ImageRecord image;  // no texture made: binds nothing
        block.slots[0].Set(reinterpret_cast<PackageImage*>(&image));

        AmbientVolumeTextures volume;
        volume.textures[0] = reinterpret_cast<platform::gpu::BaseTexture*>(&image);
        // Answers for volume 0 only. A null volume is how a case runs without ambient textures.
        struct Scene : RenderScene {
            const AmbientVolumeTextures* volume = nullptr;
            const AmbientVolumeTextures* AmbientVolume(int32_t i) override {
                return i == 0 ? volume : nullptr;
            }
        } scene;
        scene.volume = c.ambientTextures ? &volume : nullptr;

        struct {
            MaterialRecord material;
            Record24 reference;
        } model = {};
        MaterialRecord& material = model.material;
        // Index of the material entry, where all bits set means none.
        material.words[0] = c.entry ? 0 : uint32_t(-1);
        material.words[1] = uint32_t(c.kind);
        material.flags = c.materialFlags;
        material.colour[0] = 0.9f;
        material.colour[1] = 0.7f;
        material.colour[2] = 0.5f;
        // Full material opacity leaves the entry's 0.8 as the only opacity factor, so the glow
        // starts from 0.3 * 0.8 = 0.24.
        MaterialFields::SetOpacity(material, 1.0f);
        material.name = -1;
        if (c.ambientTextures) material.record24.Set(&model.reference);
        MeshSubset subset = {};
        subset.material.Set(&material);

        // Sized once and never grown, because params keeps pointers to the elements and a
        // reallocation would leave them dangling.
        std::vector<SceneLight> lights(c.lights.size());
        DrawParams params;
        for (size_t i = 0; i < c.lights.size(); ++i) {
            const LightInput& in = c.lights[i];
            SceneLight& l = lights[i];
            l.kind = kLightKindPoint;
            // Worked for kRed's red channel: 1.0 * 1.5 intensity * 0.8 exposure * 2 * 0.9 material
            // * 0.9 diffuse factor = 1.944, the expected diffuseColor.x.
            l.colour = {in.colour[0], in.colour[1], in.colour[2]};
            l.intensity = in.intensity;
            l.flags = in.flags;
            l.specularFactor = in.specular;
            l.noFog = in.noFog;
            l.shadowSlot = in.shadow ? &l : nullptr;
            l.shadowChannel = in.channel;
            l.position = {float(i), 2.0f, 3.0f};
            // These three come back unchanged as the vertex constant lightInvScale, with 0 as the
            // fourth component. A pass without a light expects (1, 1, 1, 0) instead.
            l.inverseRadii[0] = 0.5f;
            l.inverseRadii[1] = 0.25f;
            l.inverseRadii[2] = 0.125f;
            l.attenuationTerm3 = 0.5f;
            // The five-light case has one light more than params can point to, so the last is
            // created but never handed over. The count below is clamped by the same limit, and the
            // script cuts its list to four to match.
            if (i < size_t(kDrawMaxLights)) params.lights[i] = &l;
        }
        params.lightCount = int32_t(std::min<size_t>(c.lights.size(), kDrawMaxLights));
        // With the ambient-volume switch off, the ambient term is folded into the glow through
        // this colour. In red: ambient 0.6 * 2 * 0.8 * 0.9 = 0.864, glow 0.24 * 0.8 = 0.192, and
        // 0.192 + 0.864 * 0.2 = 0.3648, after which ambient and reflection are expected to be
        // zero.
        const float c0[3] = {0.2f, 0.4f, 0.6f};
        for (int k = 0; k < 3; ++k) {
            params.sampleColour0[k] = c0[k];
            params.sampleColour1[k] = 0.1f * float(k + 1);
            params.sampleDirection[k] = k == 1 ? 1.0f : 0.0f;
        }
        PartRenderData part;
        part.drawParams = &params;
        part.flags = c.partFlags;

        View view;
        view.scene = &scene;
        view.materialTable = &block.set;
        view.ambientVolumeOn = c.ambientVolumeOn;
        for (int k = 0; k < 4; ++k) view.exposure[k] = exposure[k];
        // Set 0 applies when the material has 0x10000, set 1 otherwise. The two sets differ so
        // that picking the wrong one shows up in fogColor and fogLightAttn.
        const float fogColour[2][4] = {{0.3f, 0.2f, 0.1f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.0f}};
        const float fogRamp[2][4] = {{-0.5f, 0.25f, 0.8f, 0.0f}, {-0.1f, 0.05f, 0.6f, 0.0f}};
        for (int s = 0; s < 2; ++s) {
            for (int k = 0; k < 4; ++k) {
                view.fogColour[s][k] = fogColour[s][k];
                view.fogRamp[s][k] = fogRamp[s][k];
            }
        }
        ResourcePair mask;
        mask.width = 640;
        mask.height = 480;
        view.maskTarget = &mask;
        Camera camera;
        camera.pose.Set(Transform3d());
        camera.world.SetScaledIdentity(1.0);

        MeshInstanceRenderer r;
        r.view = &view;
        r.camera = &camera;
        r.Prepare(device, part);
        ASSERT_TRUE(r.SetSubset(subset, nullptr)) << c.name;
        r.BindMaterial(device);
        r.CollectLights();  // again, with the subset's ambient-volume flag
        // Drops what the set-up calls uploaded. From here the vertex map is kept across passes, as
        // registers keep their values, so a later pass reports the last value set.
        recorder.vertex.clear();
        r.BindVertexProgram(device, r.VertexKey(false, false));
        // Read only after the second CollectLights, since the number of accepted lights decides
        // the number of passes.
        const int32_t passes = r.PassCount();
        captured << c.name << "|keys|" << r.VertexKey(false, false) << '\n';
        for (int32_t pass = 0; pass < passes; ++pass) {
            // Unlike the vertex map, this one is emptied for each pass: a pixel constant has to be
            // uploaded by its own pass, or the comparison reports it as missing.
            recorder.pixel.clear();
            r.DrawMaterial(device, pass);
            captured << c.name << "|pixelkey" << pass << "|" << r.PixelKey(pass) << '\n';
            // Only the first register of each upload is written out, so a matrix is represented by
            // its first four floats.
            for (const auto& [reg, values] : recorder.pixel) {
                captured << c.name << "|" << pass << ":" << names[reg] << "|"
                         << Numbers(values.data(), 4) << '\n';
            }
            // The "v" prefix keeps a vertex constant from sharing a key with a pixel constant of
            // the same name.
            for (const char* name : {"fogLightAttn", "lightInvScale", "fogAttn", "normalScale"}) {
                for (const auto& [reg, values] : recorder.vertex) {
                    if (names[reg] == name) {
                        captured << c.name << "|" << pass << ":v" << name << "|"
                                 << Numbers(values.data(), 4) << '\n';
                    }
                }
            }
        }
        // The inputs, one case per line: kind, flags, entry, reflection,
        // switch, ambient textures, part flags, lights.
        inputs << c.name << ';' << c.kind << ';' << c.materialFlags << ';' << c.entry << ';'
               << c.reflection << ';' << c.ambientVolumeOn << ';' << c.ambientTextures << ';'
               << c.partFlags << ';';
        // kRed becomes "1,0.25,0.5,1.5,16,0.75,0,1,2" and a space. noFog is cast to int because a
        // uint8_t would be streamed as a character. A case without lights leaves the field empty,
        // which Python splits into an empty list.
        for (const LightInput& l : c.lights) {
            inputs << Numbers(l.colour, 3) << ',' << l.intensity << ',' << l.flags << ','
                   << l.specular << ',' << int(l.noFog) << ',' << l.shadow << ',' << l.channel
                   << ' ';
        }
        inputs << '\n';
        // image is declared after block and so is destroyed before it; clearing the slot keeps the
        // block from holding a pointer to a dead object.
        block.slots[0].Clear();
    }

    bool ok = false;
    // The pixel key is a mixed-radix number, first digit lowest. For "kind 0, reflection", pass 0
    // sets digits 3, 4, 5, 6 and 8 to 1, whose weights are 8, 24, 72, 144 and 1440, giving 1688.
    // Pass 1 has kGreen and keeps digits 4 and 8 only: 1464. The arithmetic uses float32 inputs to
    // stay close to the renderer's.
    const std::string out = RunPython(R"PY(
import sys, math
import numpy as np
f32 = np.float32
E = np.array([0.8, 0.9, 1.1, 1.0], f32)
M = np.array([0.9, 0.7, 0.5], f32)
entry = dict(diffuse=f32(0.9), ambient=f32(0.6), glow=f32(0.3), opacity=f32(0.8), refl=f32(0.5))
rec = dict(strength=f32(0.7), sharp=f32(0.4), colour=np.array([0.5, 0.75, 1.0], f32))
C0 = np.array([0.2, 0.4, 0.6, 0], f32)
fogColour = [np.array([0.3, 0.2, 0.1, 0], f32), np.array([0.1, 0.2, 0.3, 0], f32)]
fogRamp = [np.array([-0.5, 0.25, 0.8, 0], f32), np.array([-0.1, 0.05, 0.6, 0], f32)]
radices = [2, 2, 2, 3, 3, 2, 2, 5, 2, 2, 2]
def index(values):
    i, w = 0, 1
    for v, r in zip(values, radices):
        i += v * w
        w *= r
    return i
def emit(name, key, v):
    print("%s|%s|%s" % (name, key, ",".join("%.9g" % x for x in v)))
for line in sys.argv[1].strip().split("\n"):
    name, kind, flags, has_entry, has_refl, switch, amb_tex, part_flags, lights = line.split(";")
    kind, flags, part_flags = int(kind), int(flags), int(part_flags)
    has_entry, has_refl, switch, amb_tex = has_entry == "1", has_refl == "1" and has_entry == "1", int(switch), amb_tex == "1"
    L = []
    for t in lights.split():
        v = [float(x) for x in t.split(",")]
        L.append(dict(colour=np.array(v[0:3], f32), intensity=f32(v[3]), flags=int(v[4]),
                      specular=f32(v[5]), nofog=int(v[6]), shadow=int(v[7]), channel=int(v[8])))
    rflags = 0
    if amb_tex: rflags |= 0x1
    if part_flags & 0x40: rflags |= 0x10000
    taken = [l for l in L[:4] if not (l["flags"] & 0x80 and rflags & 0x1)]
    if not any(l["shadow"] for l in L[:4]) and not (part_flags & 0x2): rflags |= 0x800
    opacity = entry["opacity"] if has_entry else f32(1.0)
    a = entry["refl"] * rec["strength"] if has_refl else f32(0)
    if a != 0: rflags |= 0x4
    fog_set = 0 if flags & 0x10000 else 1
    F0, ramp = fogColour[fog_set], fogRamp[fog_set]
    vkey = 8 * ((flags >> 14) & 1)
    print("%s|keys|%d" % (name, vkey))
    passes = 1 if (not taken or kind == 1) else len(taken)
    additive = kind == 1 and not flags & 0x10  # self-lit without 0x10 adds
    for p in range(passes):
        light = taken[p] if p < len(taken) and kind != 1 else None
        key = [0] * 11
        key[2] = 0
        if kind == 1:
            key[8] = 1 if flags & 0x10 else 0
        else:
            key[3] = (2 if rflags & 0x1 else 1) if p == 0 else 0
            key[4] = (2 if light["flags"] & 0x80 else 1) if light else 0
            key[5] = 1 if p == 0 and rflags & 0x4 else 0
            key[6] = 1 if light and light["flags"] & 0x10 and rflags & 0x4 else 0
            key[8] = 1 if flags & 0x10 else 0
        print("%s|pixelkey%d|%d" % (name, p, index(key)))
        if p == 0:
            R = np.full(4, a, f32)
            T = np.zeros(4, f32)
            if has_refl:
                R[:3] = a * rec["colour"]
                q = f32(1) / (f32(math.tan(f32(rec["sharp"] * f32(math.pi) / f32(2)))) + f32(1))
                T[0] = q
                R[:3] *= q
                R[3] = q * a
            if kind == 1:
                F = np.zeros(4, f32) if additive else F0.copy()
                A = np.zeros(4, f32)
                G = np.full(4, entry["glow"] if has_entry else 1, f32)
            else:
                F = F0.copy()
                A = np.full(4, entry["ambient"] if has_entry else 1, f32)
                G = np.full(4, entry["glow"] if has_entry else 0, f32)
            G *= opacity
            A = A * f32(2) * E
            A[:3] *= M
            if not rflags & 0x10000: G *= E
            R *= E
            F *= E
            if switch == 0:
                G[:3] += A[:3] * C0[:3]
                A[:] = 0
                R[:] = 0
            emit(name, "%d:ambientAttn" % p, T)
            emit(name, "%d:ambientReflection" % p, R)
            emit(name, "%d:ambientColor" % p, A)
            emit(name, "%d:glowColor" % p, G)
            emit(name, "%d:fogColor" % p, F)
        else:
            for n in ("ambientColor", "glowColor", "fogColor", "ambientVolumeC0"):
                emit(name, "%d:%s" % (p, n), np.zeros(4, f32))
        Lc = np.zeros(4, f32)
        if light:
            Lc[:3] = light["colour"] * light["intensity"]
            Lc *= E
            Lc *= f32(2)
            Lc[:3] *= M
        S = Lc.copy()
        if has_entry:
            Lc *= entry["diffuse"]
            S *= a
            if has_refl: S[:3] *= rec["colour"]
        fog_light = ramp.copy()
        if light:
            if light["flags"] & 0x10: S *= light["specular"]
            else: S[:] = 0
            if light["nofog"]: fog_light[:] = 0
        mask = np.zeros(4, f32)
        if light and not rflags & 0x800 and light["shadow"]: mask[light["channel"]] = 1
        emit(name, "%d:diffuseColor" % p, Lc)
        emit(name, "%d:reflectedColor" % p, S)
        emit(name, "%d:shadowMask" % p, mask)
        emit(name, "%d:vfogLightAttn" % p, fog_light)
        emit(name, "%d:lightAttn" % p, [0, 0, 1, 0] if not light else [1, 0, 0.5, math.tan(0.4 * math.pi / 2) if has_refl else 0])
        emit(name, "%d:vlightInvScale" % p, [1, 1, 1, 0] if not light else [0.5, 0.25, 0.125, 0])
)PY",
                                      {inputs.str()}, &ok);
    ASSERT_TRUE(ok) << out;

    std::map<std::string, std::string> got;
    std::istringstream in(captured.str());
    for (std::string line; std::getline(in, line);) {
        // The key itself contains bars, as in "kind 1|0:fogColor", so the split is at the last
        // one; the values never contain any.
        const size_t bar = line.rfind('|');
        got[line.substr(0, bar)] = line.substr(bar + 1);
    }
    std::istringstream want(out);
    int checked = 0;
    // The loop is driven by the reference: a constant it names but the renderer did not upload is
    // a failure, while captured constants it does not name are ignored.
    for (std::string line; std::getline(want, line);) {
        const size_t bar = line.rfind('|');
        const std::string key = line.substr(0, bar);
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << "not uploaded: " << key;
        std::istringstream a(line.substr(bar + 1)), b(it->second);
        std::string x, y;
        while (std::getline(a, x, ',') && std::getline(b, y, ',')) {
            // x is the expected value and y the captured one. The tolerance is relative for large
            // values and about 1e-5 near zero, enough for the six digits the capture was written
            // with.
            EXPECT_NEAR(std::stod(y), std::stod(x), 1e-5 * (1.0 + std::fabs(std::stod(x)))) << key;
        }
        ++checked;
    }
    // Guards against a script that succeeds but prints little, which would otherwise pass. The
    // present cases yield 148 lines: 8 vertex keys, 12 for each of 8 first passes and 11 for each
    // of 4 later ones.
    EXPECT_GT(checked, 100);
}

}  // namespace
