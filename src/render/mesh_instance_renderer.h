// The mesh-instance renderer: draws the subsets of one model part with the
// reference programs, one pass per light (the first pass carries ambient,
// reflection, glow and fog, every further pass adds one light), after
// binding the material's textures to fixed stages. Also the per-subset
// state: material animation tracks (atlas frames and opacity over time),
// sprite frame choice, and the state a subset's material and animation give
// each draw.
#pragma once

#include <cstdint>
#include <cstring>

#include "geometry/decal_set.h"
#include "geometry/scene_light.h"
#include "geometry/transform3d.h"
#include "render/blend_state.h"
#include "render/render_instance.h"
#include "render/render_namespace.h"
#include "render/shader_package.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_data.h"
#include "shell/reports/float_counter.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct View;
class TexturePackage;

// A material's fields by their renderer names; the record is the model
// data's 84-byte material record.
struct MaterialFields {
    static int32_t TableIndex(const MaterialRecord& m) { return int32_t(m.words[0]); }  // 24
    static int32_t Kind(const MaterialRecord& m) { return int32_t(m.words[1]); }        // 28
    static float Opacity(const MaterialRecord& m) {                                     // 60
        float value;
        memcpy(&value, &m.words2[0], sizeof value);
        return value;
    }
    static void SetOpacity(MaterialRecord& m, float value) {
        memcpy(&m.words2[0], &value, sizeof value);
    }
    static int32_t AnimationTrack(const MaterialRecord& m) { return m.name; }  // 76
};

// Material flags the renderer reads besides the blend flags.
constexpr uint32_t kMaterialOwnOpacity = 0x100000;

// What a track gives at one time.
struct AnimationSample {
    uint8_t hasFrames = 0;
    uint8_t hasOpacity = 0;
    int32_t current = 0;  // frames of the list
    int32_t next = 0;
    float fraction = 0.0f;  // between current and next
    float opacity = 1.0f;
};

// A material animation track: key times with a frame channel (a float per
// key over a list of frames) and an opacity channel (a float per key);
// either channel may be missing. Frames are cells of an atlas of columns
// cells per row.
struct MaterialAnimation {
    uint32_t flags = 0;  // bit 0: the two frames around the time are blended
    int32_t columns = 1;
    float cellWidth = 1.0f;
    float cellHeight = 1.0f;
    int32_t keyCount = 0;
    const float* times = nullptr;
    const float* frameValues = nullptr;  // null: no frame channel
    const int32_t* frames = nullptr;
    int32_t frameCount = 0;
    const float* opacities = nullptr;  // null: no opacity channel

    // False for a track without keys. The time is clamped to the keys; an
    // empty frame list gives frame 0, and frame values below 0 wrap.
    bool Sample(double time, AnimationSample& out) const;
};

// Picks frame i of a list for a sprite: both frames are entry i modulo the
// count (wrapping below 0), or 0 for an empty list.
struct SpriteFrames {
    const int32_t* frames = nullptr;
    int32_t count = 0;

    void Select(int32_t i, AnimationSample& out) const;
};

// Renderer flag: two atlas frames are blended.
constexpr uint32_t kMeshBlendFrames = 0x400;

// The animated state of one subset's draw.
struct SubsetDrawState {
    float atlasOffsets[4] = {};  // u0, v0 of the current frame, u1, v1 of the next
    float frameBlend = 0.0f;
    uint32_t flags = 0;  // kMeshBlendFrames

    // The table's opacity unless the material keeps its own, then the
    // instance's animation slot of the material's track: the sampled
    // opacity and the atlas offsets of the sampled frames.
    void Prepare(MaterialRecord& material, const MaterialEntry* entry,
                 const RenderInstance* instance);
};

// Draw flags of the renderer record.
constexpr uint32_t kMeshAmbientVolume = 0x1;  // stages 10-12
constexpr uint32_t kMeshSecondTexture = 0x2;  // stage 1
constexpr uint32_t kMeshReflection = 0x4;     // stage 2
constexpr uint32_t kMeshProcessorVertices = 0x8;
constexpr uint32_t kMeshMorphed = 0x40;
constexpr uint32_t kMeshOwnFog = 0x200;
constexpr uint32_t kMeshNoShadowMask = 0x800;
constexpr uint32_t kMeshBackFace = 0x2000;
constexpr uint32_t kMeshMirrored = 0x4000;
constexpr uint32_t kMeshLightmap = 0x8000;  // stage 9
constexpr uint32_t kMeshUnscaledGlow = 0x10000;

// Material flags the lit passes read.
constexpr uint32_t kMaterialNoSecondTexture = 0x100;
constexpr uint32_t kMaterialVertexKey3 = 0x4000;
constexpr uint32_t kMaterialFogSet0 = 0x10000;
constexpr uint32_t kMaterialSkinned = 0x20000;
constexpr uint32_t kMaterialMorphed = 0x80000;

// Light flags.
constexpr uint32_t kLightSpecular = 0x10;
constexpr uint32_t kLightInAmbientVolumes = 0x80;

// Sampler stages.
constexpr uint32_t kStageDiffuse = 0;
constexpr uint32_t kStageSecond = 1;
constexpr uint32_t kStageReflection = 2;
constexpr uint32_t kStageSmall = 3;  // the device's small256 texture (clip mask)
constexpr uint32_t kStageShadowMask = 4;
constexpr uint32_t kStageEnvironment = 6;
constexpr uint32_t kStageLightmap = 9;
constexpr uint32_t kStageAmbientVolume = 10;

// The size of a texture slot's image in its model's texture atlas; the
// model library answers. False (size 1 x 1) when the slot has no entry.
// The texture packages the slots' package references index, whose use the
// statistics stamp; the model library sets them (none: nothing stamped).
struct MaterialTextures {
    static inline bool (*atlasSize)(const TextureSlot& slot, float& width, float& height) = nullptr;
    static inline TexturePackage* const* packages = nullptr;
    static inline int32_t packageCount = 0;
};

// A part that draws its subsets itself (the draw parameters' drawer).
using CustomSubsetDrawer = void (*)(dx9::Device& device, PartRenderData& part,
                                    const MeshSubset& subset);

// Indices drawn from processor vertices, for the statistics pages.
inline StatCounter64 ProcessorVertexIndices;

struct MeshInstanceRenderer {
    uint32_t flags = 0;
    uint32_t baseFlags = 0;
    View* view = nullptr;
    Camera* camera = nullptr;
    PartRenderData* part = nullptr;
    const void* reflection = nullptr;
    const ModelMesh* mesh = nullptr;
    const MeshSubset* subset = nullptr;
    MaterialRecord* material = nullptr;
    const DecalRecord* decal = nullptr;  // the first record of a run
    BlendState blend;
    const MaterialEntry* tableEntry = nullptr;
    const ReflectionRecord* reflectionEntry = nullptr;
    float reflectionAmount = 0.0f;
    float lightmapScale[4] = {};
    float fogColour[4] = {};
    float fogRamp[4] = {};
    SubsetDrawState state;
    shaderPackage::ShaderLink* vertexLink = nullptr;
    shaderPackage::ShaderLink* pixelLink = nullptr;
    int32_t lightCount = 0;
    const SceneLight* lights[kDrawMaxLights] = {};
    float attenuation[kDrawMaxLights][2] = {};
    // The morph weight the vertex program blends with (GPU morph).
    float morphWeight = 0.0f;
    // How the current subset's vertices are drawn: the vertex kind, and the
    // morph target the vertex program blends toward (null: none).
    int32_t vertexKind = 0;
    const ModelMorph* morphTarget = nullptr;
    // Kept for the passes of a part: the view's material table, the eye in
    // the part's space and tan(s pi / 2) of the reflection's sharpness.
    MaterialTableView table;
    float objectEye[4] = {};
    // What objectEye was made from.
    bool eyeValid = false;
    Transform3d eyeWorld;
    Vector3d eyeBase;
    float sharpness = 0.0f;
    // The mesh's per-vertex arrays cover its vertices (checked once a part).
    bool meshArraysFit = false;

    // Flags of the part: processor vertices, own fog, morph list, glow.
    void Init(dx9::Device& device, PartRenderData& part);
    void Prepare(dx9::Device& device, PartRenderData& part) {
        Init(device, part);
        CollectLights();
    }
    // Up to four of the part's lights; a light baked into ambient volumes is
    // left out while their textures are bound.
    void CollectLights();
    // The lights of a light group (indices into the scene's static lights),
    // then the part's.
    void SelectGroupLights(const int32_t* indices, int32_t count);
    // Takes the subset: its material, animated state and blend state.
    // False when the subset has no material.
    bool SetSubset(const MeshSubset& subset, const RenderInstance* instance);
    // Textures to their stages and the blend state; always 1.
    int32_t BindMaterial(dx9::Device& device);
    // The vertex variant: GPU morph + 2 GPU skin + 4 second texture + 8
    // material 0x4000 + 16 own fog.
    int32_t VertexKey(bool gpuMorph, bool gpuSkin) const;
    // Binds the vertex variant of the key and sets the pass-independent
    // vertex constants other than the world matrices.
    void BindVertexProgram(dx9::Device& device, int32_t key);
    // Chooses and binds the pixel variant of the pass and sets its
    // pass-independent constants.
    void BuildStateKey(dx9::Device& device, int32_t pass);
    // The pixel key's index for the pass.
    int32_t PixelKey(int32_t pass) const;
    // The constants of one light pass.
    void DrawMaterial(dx9::Device& device, int32_t pass);
    // Lights drawn for the subset: one pass without lights or for a self-lit
    // material.
    int32_t PassCount() const;
    // Draws the current subset: material, vertex program, clip mask, then
    // one pass per light (per light group when the subset has groups), and
    // counts it.
    void DrawSubsets(dx9::Device& device);
    // Draws the current decal run (decal) of the part's decal set with the
    // run's material, one pass per light, through the mesh batch.
    void DrawDecal(dx9::Device& device);
    // The subset's alpha into the view's mask target, then the view's own
    // targets again.
    void DrawClipMask(dx9::Device& device);
    // The subset in the render statistics; processor vertices also add
    // their indices to ProcessorVertexIndices.
    void CountStatistics(dx9::Device& device);

private:
    // What the passes of a light upload that depends on the light alone,
    // taken with the light.
    struct LightPass {
        float position[4];
        float inverseRadii[4];
        float colour[3];  // colour x intensity
        float specularFactor;
        float term3;
        int32_t key;            // its pixel key fields besides reflection
        int32_t shadowChannel;  // -1: no shadow-mask channel
        bool specular;
        bool noFog;
    };
    LightPass lightPasses[kDrawMaxLights] = {};

    // The pass-independent values of the current subset's passes.
    struct PassSetup {
        platform::gpu::Device* gpu;
        float exposure[4];
        float maskOffset[4];
        float mix[4];
        int32_t keyBase;   // the pixel key fields of every pass
        int32_t keyFirst;  // added on the first pass
        bool selfLit;
        bool reflection;
        bool lightmap;
    };
    void PreparePasses(dx9::Device& device, PassSetup& setup) const;
    // Binds the pixel variant of the key and sets its pass-independent
    // constants.
    void BindPixelProgram(dx9::Device& device, const PassSetup& setup, int32_t key);
    // The pixel program, the constants and the blend state of one pass.
    void DrawPass(dx9::Device& device, const PassSetup& setup, int32_t pass);

    void TakeLight(const SceneLight* light);
    // The material, its table opacity and animation, and its blend state.
    void TakeMaterial(MaterialRecord& m, const RenderInstance* instance);
    // True when a light of any of the subset's light groups casts a shadow.
    bool GroupsShadowed() const;
    void DrawLightGroups(dx9::Device& device);
    bool PassesAmbientRule(const SceneLight& light) const {
        return (light.flags & kLightInAmbientVolumes) == 0 || (flags & kMeshAmbientVolume) == 0;
    }
};

// The first texture of a material, or "tex0"; the second, or "texn0".
void BindMaterialTexture(dx9::Device& device, uint32_t stage, const runtime::TextureSlot* slot);
void BindMaterialNormalMap(dx9::Device& device, uint32_t stage, const runtime::TextureSlot* slot);

}  // namespace render
