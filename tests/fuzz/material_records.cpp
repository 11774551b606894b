// Feeds arbitrary bytes as a material record's values, its texture and
// ambient-volume references, the instance's animation tracks, a light
// group and the scene's material table, then takes the subset, binds the
// material and sets every pass's constants on a recording device: whatever
// the indices, counts, key times and frame numbers say, the renderer reads
// only the arrays it was given and the table's block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/camera.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/view.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_data.h"
#include "support/recording_device.h"

using namespace render;

namespace {

// Reads the input front to back; past its end every value is 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    T Take() {
        T value{};
        const size_t n = at_ < size_ ? std::min(sizeof(T), size_ - at_) : 0;
        if (n != 0) memcpy(&value, data_ + at_, n);
        at_ += sizeof(T);
        return value;
    }
    // Up to limit items of T, the count from one byte.
    template <typename T>
    std::vector<T> List(uint32_t limit) {
        std::vector<T> items(Take<uint8_t>() % (limit + 1));
        for (T& item : items) item = Take<T>();
        return items;
    }
    // What is left, as bytes.
    std::vector<uint8_t> Rest() const {
        return at_ < size_ ? std::vector<uint8_t>(data_ + at_, data_ + size_)
                           : std::vector<uint8_t>();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Scene : RenderScene {
    std::vector<SceneLight> statics;
    AmbientVolumeTextures volume;
    const SceneLight* StaticLights(int32_t& count) override {
        count = int32_t(statics.size());
        return statics.data();
    }
    const AmbientVolumeTextures* AmbientVolume(int32_t index) override {
        return index == 0 ? &volume : nullptr;
    }
};

// A track whose arrays live in the vectors.
struct Track {
    MaterialAnimation animation;
    std::vector<float> times, frameValues, opacities;
    std::vector<int32_t> frames;
};

// Takes the calls and keeps none of them, so long runs stay small.
class NullDevice : public render_test::RecordingDevice {
public:
    platform::gpu::Result SetRenderState(platform::gpu::RenderState, uint32_t) override {
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetSamplerState(uint32_t, platform::gpu::SamplerState,
                                          uint32_t) override {
        return platform::gpu::kOk;
    }
};

// The device with the reference programs' constants, made once.
struct Drawing {
    NullDevice recorder;
    dx9::Device device;

    Drawing() {
        device.device = &recorder;
        for (auto* link : {static_cast<shaderPackage::ShaderLink*>(&device.shaders.vs_ref),
                           static_cast<shaderPackage::ShaderLink*>(&device.shaders.ps_ref)}) {
            link->DeclareConstants();
            for (int32_t i = 0; i < link->constantCount; ++i) {
                link->constants[i].vertexRegister = 8 * i;
                link->constants[i].pixelRegister = 8 * i;
            }
        }
    }
    ~Drawing() { device.device = nullptr; }
};

volatile float g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    Reader in(data, size);
    static Drawing drawing;
    dx9::Device& device = drawing.device;
    device.options.shaderOptions[3] = in.Take<uint8_t>() & 1;

    // The material record: its values from the input, its references to
    // records of this block.
    struct {
        MaterialRecord material;
        runtime::TextureSlot slots[4];
        Record24 reference;
    } model = {};
    MaterialRecord& material = model.material;
    const uint8_t present = in.Take<uint8_t>();
    material.words[0] = in.Take<uint32_t>();
    material.words[1] = in.Take<uint32_t>();
    material.flags = in.Take<uint32_t>();
    for (float& c : material.colour) c = in.Take<float>();
    material.words2[0] = in.Take<uint32_t>();
    material.name = in.Take<int32_t>();
    for (int k = 0; k < 4; ++k) {
        model.slots[k].texture = in.Take<uint32_t>();
        model.slots[k].textureRef = in.Take<int32_t>();
        model.slots[k].textureEntry = in.Take<int32_t>();
        if ((present & (1u << k)) != 0) material.slots[k].Set(&model.slots[k]);
    }
    model.reference.word = in.Take<uint32_t>();
    if ((present & 0x10) != 0) material.record24.Set(&model.reference);
    MeshSubset subset = {};
    subset.material.Set(&material);

    // Animation tracks of the instance.
    std::vector<Track> tracks(in.Take<uint8_t>() % 4);
    std::vector<MaterialAnimationSlot> slots(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        Track& track = tracks[t];
        MaterialAnimation& a = track.animation;
        a.flags = in.Take<uint32_t>();
        a.columns = in.Take<int32_t>();
        a.cellWidth = in.Take<float>();
        a.cellHeight = in.Take<float>();
        const uint8_t channels = in.Take<uint8_t>();
        track.times = in.List<float>(8);
        track.frameValues.resize(track.times.size());
        track.opacities.resize(track.times.size());
        for (float& v : track.frameValues) v = in.Take<float>();
        for (float& v : track.opacities) v = in.Take<float>();
        track.frames = in.List<int32_t>(8);
        a.keyCount = int32_t(track.times.size());
        a.times = track.times.empty() ? nullptr : track.times.data();
        a.frameValues = (channels & 1) != 0 ? track.frameValues.data() : nullptr;
        a.opacities = (channels & 2) != 0 ? track.opacities.data() : nullptr;
        a.frames = track.frames.data();
        a.frameCount = int32_t(track.frames.size());
        slots[t] = {(channels & 4) != 0 ? nullptr : &a, in.Take<double>()};
    }
    RenderInstance instance;
    instance.animationSlots = slots.data();
    instance.animationSlotCount = int32_t(slots.size());

    // Lights: the scene's static ones, a light group's indices into them,
    // and the part's own.
    Scene scene;
    scene.volume.textures[0] = reinterpret_cast<platform::gpu::BaseTexture*>(16);
    const std::vector<uint32_t> lightFlags = in.List<uint32_t>(6);
    for (const uint32_t f : lightFlags) {
        SceneLight light;
        light.kind = kLightKindPoint;
        light.flags = f & 0xFF;
        light.enabled = uint8_t(f >> 8);
        light.noFog = uint8_t(f >> 16) & 1;
        light.shadowChannel = int32_t(f >> 24) - 2;
        light.colour = {1.0f, 0.5f, 0.25f};
        light.intensity = 1.0f;
        scene.statics.push_back(light);
    }
    for (SceneLight& light : scene.statics) {
        if ((light.flags & 0x40) != 0) light.shadowSlot = &light;
    }
    const std::vector<int32_t> group = in.List<int32_t>(8);
    const int32_t groupCount = in.Take<int8_t>();
    DrawParams params;
    params.lightCount = int32_t(in.Take<uint8_t>() % 6);
    for (int32_t i = 0; i < params.lightCount && i < kDrawMaxLights; ++i)
        params.lights[i] =
            scene.statics.empty() ? nullptr : &scene.statics[size_t(i) % scene.statics.size()];
    if (params.lightCount > kDrawMaxLights) params.lightCount = kDrawMaxLights;
    PartRenderData part;
    part.drawParams = &params;
    part.flags = in.Take<uint8_t>();

    // The material table block: the rest of the input, its size word set
    // to what there is.
    std::vector<uint8_t> rest = in.Rest();
    rest.resize(std::max(rest.size(), sizeof(MaterialSet)));
    std::vector<uint64_t> words((rest.size() + 7) / 8);
    memcpy(words.data(), rest.data(), rest.size());
    auto* set = reinterpret_cast<MaterialSet*>(words.data());
    set->size = uint32_t(rest.size());

    View view;
    view.scene = &scene;
    view.materialTable = set;
    Camera camera;
    MeshInstanceRenderer r;
    r.view = &view;
    r.camera = &camera;
    r.Prepare(device, part);
    if (r.SetSubset(subset, &instance)) {
        r.BindMaterial(device);
        r.CollectLights();
        if (groupCount >= 0) {
            // The count may claim more indices than the list holds: give
            // the list's own count unless the input's is smaller.
            const int32_t n = std::min<int32_t>(groupCount, int32_t(group.size()));
            r.SelectGroupLights(group.data(), n);
        }
        for (const bool morph : {false, true}) {
            r.BindVertexProgram(device, r.VertexKey(morph, !morph));
            for (int32_t pass = 0; pass < r.PassCount(); ++pass) r.DrawMaterial(device, pass);
        }
        g_sink = r.state.frameBlend + r.state.atlasOffsets[3];
    }
    for (const Track& track : tracks) {
        SpriteFrames sprite{track.frames.data(), int32_t(track.frames.size())};
        AnimationSample sample;
        sprite.Select(int32_t(track.animation.flags), sample);
        g_sink = float(sample.current);
    }
    return 0;
}
