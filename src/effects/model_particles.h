// The baked particles of a model's particle parts. The model data holds, for
// each emitter of a render part, the key-framed track of every particle
// (positions, directions, ups, sizes, rotations and a shared life curve);
// drawing samples them at the part's time. Only a constant acceleration is
// simulated. Sprite particles become camera-facing or streak quads in the
// effect batch, world-oriented quads go into the draw batch, and mesh
// emitters draw a mesh per particle.
//
// The part's clock as the particles read it:
//   animation time = ModelPart::time
//   play time      = ModelPart::time (it only matters before the first wrap)
//   wrap flag      = ModelPart::wrapped
//   warm flag      = ModelPart::wrapped (a part that has wrapped has every
//                    particle's birth behind it; one added cold, flag 0x40,
//                    shows a particle only once its birth has come)
//   joint flag     = ModelPart::followsBone
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/transform3d.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "runtime/content/model_data.h"

namespace render {
namespace dx9 {
class Device;
}
namespace shaderPackage {
struct ShaderLink;
}
struct AnimationSample;
struct MaterialAnimation;
struct MeshInstanceRenderer;
struct ModelPart;
struct View;
}  // namespace render

namespace effects {

// The part clock fields the sampling reads (see the map above).
struct ParticleClock {
    double animationTime = 0.0;
    double playTime = 0.0;
    uint8_t wrap = 0;
    uint8_t warm = 0;
};
ParticleClock ClockOf(const render::ModelPart& part);

// A sprite frame list of a model: a sheet of columns cells, a table of
// frames that particles pick by their index, and an optional time track
// sampled at a particle's age.
struct ParticleFrameList {
    int32_t identifier = 0;  // what a material names
    uint32_t flags = 0;      // bit 0: the two frames are blended
    int32_t columns = 1;
    float cellWidth = 1.0f;
    float cellHeight = 1.0f;
    int32_t cycleCount = 0;  // 0: the grid corners are the single cell's
    const int32_t* frames = nullptr;
    int32_t frameCount = 0;
    const render::MaterialAnimation* track = nullptr;
};

// Why an emitter is not drawn, or null when it can be: a key duration
// that is not a positive number, a material, mesh or frame list index
// outside its table, or tables whose lengths do not fit each other.
const char* CheckEmitter(const ParticleEmitterDef& emitter, const ModelData* block,
                         int32_t frameListCount);

// What PrepareEmitter derives for one emitter at the part's time.
struct EmitterTiming {
    const ParticleEmitterDef* emitter = nullptr;
    double keyDuration = 0.0;
    double keysPerSecond = 0.0;
    int32_t currentKey = 0;
    int32_t keysPerLoop = 0;
    float fraction = 0.0f;
    uint8_t loops = 0;
    uint8_t streak = 0;
    uint8_t oriented = 0;
    uint8_t accelerated = 0;
    float acceleration[3] = {};
    ParticleClock clock;
};

// Fills the timing; false (skip the emitter) when CheckEmitter refuses it.
// partAxes is the part's world transform, gravity the scene's value.
bool PrepareEmitter(const ParticleEmitterDef& emitter, const ParticleClock& clock, float loopLength,
                    bool loops, const Transform3d& partAxes, float gravity, EmitterTiming& out);

// One particle at the current time.
struct ParticleSample {
    const ParticleEmitterDef* emitter = nullptr;
    float position[3] = {};
    float direction[3] = {};
    float up[3] = {};
    float size = 0.0f;
    float rotationCos = 0.0f;  // cos(angle) x size
    float rotationSin = 0.0f;  // sin(angle) x size
    float life = 1.0f;
    float cornersA[4] = {};
    float cornersB[4] = {};
    float blend = 0.0f;
    float age = 0.0f;
};

// The five samplings; each is false when particle i is not alive now (or
// its keys lie outside the emitter's tables).
bool SampleParticleMesh(ParticleSample& s, const EmitterTiming& t, int32_t i);
bool SampleParticleStreak(ParticleSample& s, const EmitterTiming& t, int32_t i);
bool SampleParticleOriented(ParticleSample& s, const EmitterTiming& t, int32_t i);
bool SampleParticleRotated(ParticleSample& s, const EmitterTiming& t, int32_t i);
bool SampleParticleRotatedStill(ParticleSample& s, const EmitterTiming& t, int32_t i);

// Number of particles of an emitter.
inline int32_t ParticleCount(const ParticleEmitterDef& e) {
    return int32_t(e.particles.count / 2);
}

// Grid corners of frame f on a sheet of c columns: g, g + c + 1,
// g + c + 2, g + 1 with g = (f mod c) + (f div c) (c + 1).
void FrameCorners(int32_t f, int32_t c, float (&out)[4]);
// The single cell of a sheet without a frame list.
constexpr float kSingleCellCorners[4] = {0.0f, 2.0f, 3.0f, 1.0f};

// Frames A and B, the blend fraction and the corners of a sample, as the
// draw loop picks them for particle i (list may be null).
void SelectFrames(const ParticleFrameList* list, int32_t i, ParticleSample& s);

// The particle colours (ARGB), each channel a value 0..1 times 255 rounded.
uint32_t PackGreyBlend(float v, float f);
uint32_t PackWhiteBlend(float v, float f);
uint32_t PackGrey(float v);
uint32_t PackWhite(float v);
// The colour of a sample: grey with the additive flag, else white.
inline uint32_t ParticleColour(const ParticleSample& s, bool additive) {
    return additive ? PackGreyBlend(s.life, s.blend) : PackWhiteBlend(s.life, s.blend);
}

// The six vertices of a quad.
void EmitCameraQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]);
void EmitStreakQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]);
// The draw batch's vertex of a world-oriented quad.
struct OrientedVertex {
    float x, y, z;
    uint32_t colour;
    float cornerA, cornerB;
    float size;
    float zero;
};
static_assert(sizeof(OrientedVertex) == 32);
void EmitOrientedQuad(const ParticleSample& s, uint32_t colour, OrientedVertex (&out)[6]);

// The draw loop of a sprite emitter: particles 0, step, 2 step, ... that
// are alive, sampled as the emitter's kind wants (streak, else oriented,
// else rotated with or without the acceleration), their frames chosen
// from the list (null: none), coloured and written as quads into the batch
// (camera and streak quads of FxVertex, oriented ones of OrientedVertex),
// which is flushed at the end. The number of quads written.
int32_t EmitParticles(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                      bool additive, render::DrawBatch& batch);
// The loop's core over plain memory: from particle on (every step-th),
// each live one written as a quad into out, which has room for the given
// number of quads of the emitter's vertex kind. Stops at the first live
// particle that finds no room, leaving particle there (or past the last
// particle); the number of quads written.
int32_t WriteParticleQuads(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                           bool additive, int32_t& particle, void* out, int32_t room);

// A shader permutation key: option values whose index is a mixed-radix
// number, each option adding value x (product of the radices before it).
struct PermutationKey {
    static constexpr int32_t kMaxOptions = 5;
    int32_t count = 0;
    int32_t radices[kMaxOptions] = {};
    int32_t values[kMaxOptions] = {};

    // Index of the values; -1 when a value lies outside its radix.
    int32_t Index() const;
    // Options and radices of the keys kept with the particles (0..6),
    // values cleared.
    static PermutationKey Make(int32_t which);
};
constexpr int32_t kParticleKeyCount = 7;

// The world transform the particles of a part are drawn in: its own
// transform after its link's frame when it follows a link; else, with the
// joint flag, the owner's joint the part names (its first joint when it
// names none); else its own transform.
Transform3d PartParticleTransform(const render::ModelPart& part);

// The scene's gravity value, along the world vertical.
constexpr float kParticleGravity = -9.81f;

// The draw context of one particle part in one view: bound to the part by
// BindToPart, then Draw (mesh emitters, then sprite emitters) and, for
// refracting materials while the refraction target is bound,
// DrawRefraction. Nothing persists between frames.
class ModelParticles {
public:
    // The part and its world transform in a private copy of the view's
    // camera, the view's colour scale, its fog ramp and fog colour (the
    // two vectors the particle programs take) and its refraction values.
    void BindToPart(const render::View& view, const render::Camera& camera, render::ModelPart& part,
                    const float (&colourScale)[4]);
    // DrawMeshes, then without culling DrawSprites; culling back on.
    void Draw(render::dx9::Device& device);
    // The emitters without a mesh whose material does not refract.
    void DrawSprites(render::dx9::Device& device);
    // The emitters whose material refracts, into the bound target.
    void DrawRefraction(render::dx9::Device& device);
    // The emitters that draw a mesh per particle: each live particle draws
    // every subset of the emitter's mesh with its material, placed by the
    // particle's matrix (scaled direction, up and their cross product,
    // then its position) in the part's frame.
    void DrawMeshes(render::dx9::Device& device);

    // The timing of one emitter at the part's time; false (the emitter is
    // skipped, once logged) when its data cannot be drawn.
    bool PrepareEmitter(const ParticleEmitterDef& emitter);
    // The emitter's vertex program and its constants.
    void BindEmitterShader(render::dx9::Device& device);
    // The emitter's quads into the effect batch (camera and streak quads)
    // or the draw batch (oriented quads); the number of quads.
    int32_t DrawEmitter(render::dx9::Device& device);

    render::ModelPart* part = nullptr;
    const render::View* view = nullptr;
    render::Camera camera;
    Transform3d partTransform;
    float colourScale[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float viewVectors[2][4] = {};  // fog ramp, fog colour
    float refraction[2] = {};      // falloff start, scale
    float gravity = kParticleGravity;
    EmitterTiming timing;
    const ParticleFrameList* frameList = nullptr;
    uint8_t additive = 0;
    render::shaderPackage::ShaderLink* shaderSet = nullptr;
    // The model's sprite frame lists (none until its data carries them).
    const ParticleFrameList* frameLists = nullptr;
    int32_t frameListCount = 0;
    int32_t refusedEmitters = 0;  // emitters skipped since BindToPart

private:
    const MaterialRecord* MaterialOf(const ParticleEmitterDef& emitter) const;
    // The mesh-particle vertex program and its constants for one particle.
    void BindMeshProgram(render::dx9::Device& device, render::MeshInstanceRenderer& mesh,
                         const ParticleSample& sample);
    // The atlas cells and blend a subset's frame list gives particle i.
    void SelectMeshFrames(const ParticleFrameList& list, int32_t i, const ParticleSample& sample,
                          render::MeshInstanceRenderer& mesh);

    float meshValue_ = 1.0f;  // the material value the mesh program gets
};

}  // namespace effects
