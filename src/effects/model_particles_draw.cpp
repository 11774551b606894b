// The draw context of a particle part: its world transform in the camera,
// the emitter programs with their constants, and the three emitter passes.
#include <cstdio>

#include "effects/model_particles.h"
#include "effects/passes/effect_pass_states.h"
#include "model/link/object_link.h"
#include "platform/gpu/gpu.h"
#include "render/blend_state.h"
#include "render/mesh_drawing.h"
#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_shaders.h"
#include "render/sampler_presets.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

// The particle programs' kinds of quad, the vertex program's variant
// without the additive step.
constexpr int32_t kCameraQuads = 0;
constexpr int32_t kStreakQuads = 1;
constexpr int32_t kOrientedQuads = 2;
constexpr int32_t kKindsPerBlend = 3;
// The draw batch that takes world-oriented quads.
constexpr int32_t kOrientedBatchIndex = 0;
// The sheet constant of a sprite without a frame list: one cell on a grid
// of two points a row.
constexpr float kSingleCellSheet[4] = {2.0f, 1.0f, 1.0f, 0.5f};
// Passed to ResetEffectPass by both DrawRefraction and Draw, so texture stages 0 and 1 are cleared
// when either ends.
constexpr uint32_t kParticleStages = 2;

// Null stands for each way a slot can lack a usable texture: no texture slot in the material, no
// handle behind it, or a handle whose texture is null. Callers use that one answer both to unbind
// a stage and to tell the blend state whether there is an image.
TextureHandle* HandleOfSlot(const MaterialRecord& m, int32_t slot) {
    const runtime::TextureSlot* s = m.slots[slot].Get<const runtime::TextureSlot>();
    if (s == nullptr) return nullptr;
    TextureHandle* handle = RunTimeRef<TextureHandle>{s->texture}.Get();
    return handle != nullptr && handle->texture != nullptr ? handle : nullptr;
}

// A null handle clears the stage instead of leaving it, so an emitter without a texture does not
// sample the image of the emitter drawn before it.
void BindStage(dx9::Device& device, uint32_t stage, TextureHandle* handle) {
    if (handle != nullptr) {
        SetTexture(device, stage, handle);
    } else {
        device.GetDevice()->SetTexture(stage, nullptr);
    }
}

// The constant is an index into the link's table, not a register. The table gives the register,
// and SetEffectConstant drops the upload when that is negative, so callers may set constants the
// bound variant does not use. The count is in vectors of four floats.
void Vertex(gpu::Device& d, const render::shaderPackage::ShaderLink& link, int32_t constant,
            const float* data, uint32_t count) {
    SetEffectConstant(d, ConstantStage::Vertex, link.constants[constant].vertexRegister, data,
                      count);
}

void Pixel(gpu::Device& d, const render::shaderPackage::ShaderLink& link, int32_t constant,
           const float* data, uint32_t count) {
    SetEffectConstant(d, ConstantStage::Pixel, link.constants[constant].pixelRegister, data, count);
}

}  // namespace

// The sources are tried in a fixed order: an object link wins over a followed bone, and the part's
// local transform is used only when neither applies.
Transform3d PartParticleTransform(const render::ModelPart& part) {
    if (part.link != nullptr) {
        Transform3d world = part.local;
        // ApplyTo changes its argument in place, which is why the local transform is copied first
        // and the part itself stays untouched.
        static_cast<const model::ObjectLink*>(part.link)->WorldFrame().ApplyTo(world);
        return world;
    }
    if (part.followsBone != 0 && part.joints != nullptr && part.jointCount > 0) {
        // A joint that is missing, negative or past the end falls back to joint 0: with 4 joints,
        // a definition naming joint 7 yields joints[0]. The jointCount test above guarantees that
        // joint 0 exists.
        const int32_t joint = part.definition != nullptr ? part.definition->joint : -1;
        return part.joints[joint >= 0 && joint < part.jointCount ? joint : 0];
    }
    return part.local;
}

// Has to run before the drawing methods, which read what it stores. The part and the view are kept
// as pointers and must outlive the drawing, while the camera is copied so that its world can be
// changed without touching the caller's.
void ModelParticles::BindToPart(const render::View& boundView, const render::Camera& source,
                                render::ModelPart& bound, const float (&scale)[4]) {
    part = &bound;
    view = &boundView;
    // Starting the count again lets PrepareEmitter log one refusal for each binding.
    refusedEmitters = 0;
    camera.CopyFrom(source);
    partTransform = PartParticleTransform(bound);
    // The part's transform has to be in the camera before UpdateMatrices runs, since
    // BindEmitterShader uploads the camera's world matrices from this copy.
    camera.world = partTransform;
    camera.UpdateMatrices();
    for (int c = 0; c < 4; ++c) {
        colourScale[c] = scale[c];
        // Sprites take fog set 0 whatever their material says; only the mesh path chooses between
        // the two sets, in BindMeshProgram.
        viewVectors[0][c] = boundView.fogRamp[0][c];
        viewVectors[1][c] = boundView.fogColour[0][c];
    }
    refraction[0] = boundView.global.refractionFalloffStart.value;
    refraction[1] = boundView.global.refractionScale.value;
}

const MaterialRecord* ModelParticles::MaterialOf(const ParticleEmitterDef& emitter) const {
    const ModelData* block = part != nullptr ? part->resource : nullptr;
    // The negative test comes before the cast to unsigned, so an index of -1 is answered with null
    // and never becomes a huge number.
    if (block == nullptr || emitter.material < 0 ||
        uint32_t(emitter.material) >= block->materials.count)
        return nullptr;
    return &block->materials[uint32_t(emitter.material)];
}

// Fills timing and frameList for one emitter; BindEmitterShader and DrawEmitter then work from
// those two members. On false the emitter must be skipped, because frameList still belongs to the
// last emitter that was accepted.
bool ModelParticles::PrepareEmitter(const ParticleEmitterDef& emitter) {
    const RenderPartDefinition* definition = part != nullptr ? part->definition : nullptr;
    if (definition == nullptr) return false;
    const char* refusal = CheckEmitter(emitter, part->resource, frameListCount);
    // The timing is computed only when CheckEmitter found nothing to refuse. The namespace is
    // spelled out because this member function hides the free function of the same name.
    if (refusal == nullptr &&
        !effects::PrepareEmitter(emitter, ClockOf(*part), definition->period, definition->loop != 0,
                                 partTransform, gravity, timing))
        refusal = "its time has no key number";
    if (refusal != nullptr) {
        // Only the first refusal since BindToPart is logged, so a part with several bad emitters
        // does not fill the log; the counter still goes up for the others.
        if (refusedEmitters++ == 0) {
            char line[160];
            snprintf(line, sizeof line, "render: a particle emitter is skipped: %s", refusal);
            LogLine(kLogError, line);
        }
        return false;
    }
    // An index outside the lists is not a refusal: the emitter goes on without a frame list, and
    // BindEmitterShader then uses the single-cell sheet.
    frameList = emitter.frameList >= 0 && emitter.frameList < frameListCount
                    ? &frameLists[emitter.frameList]
                    : nullptr;
    return true;
}

// Needs a successful PrepareEmitter for this emitter and additive already set, as both choose the
// variant. The chosen link stays in shaderSet, through which the passes upload their own kFnTex0
// afterwards.
void ModelParticles::BindEmitterShader(dx9::Device& device) {
    gpu::Device& d = *device.GetDevice();
    // Oriented is tested first, so an emitter with both flags set draws oriented quads.
    const int32_t kind = timing.oriented != 0 ? kOrientedQuads
                         : timing.streak != 0 ? kStreakQuads
                                              : kCameraQuads;
    // The index is the kind, plus 3 for additive blending: plain streaks are variant 1, additive
    // streaks 3 + 1 = 4.
    shaderSet = device.shaders.vs_particle.Variant((additive != 0 ? kKindsPerBlend : 0) + kind);
    d.SetVertexShader(shaderSet->vertexShader);
    using namespace render_shaders;
    Matrix4f projection;
    camera.projection.Transpose(projection);
    Vertex(d, *shaderSet, kFnProj, &projection.m[0][0], 4);
    Vertex(d, *shaderSet, kFnViewProj, &camera.worldViewProjection.m[0][0], 4);
    // Three rows are enough for the world and view matrices, whose fourth row carries nothing for
    // an affine transform; the projections need all four.
    Vertex(d, *shaderSet, kFnWorld, &camera.worldMatrix.m[0][0], 3);
    Matrix4f view;
    camera.pose.inverse.ToMatrix4f(view);
    Vertex(d, *shaderSet, kFnView, &view.m[0][0], 3);
    float sheet[4] = {kSingleCellSheet[0], kSingleCellSheet[1], kSingleCellSheet[2],
                      kSingleCellSheet[3]};
    if (frameList != nullptr && frameList->columns > 0) {
        // A row of n cells has n + 1 grid points. With 4 columns and cells of 0.25 by 0.5, points
        // is 5 and the sheet becomes {1.25, 0.5, 0.25, 0.2}. One column with a cell of 1 by 1
        // gives {2, 1, 1, 0.5}, the same as kSingleCellSheet.
        const float points = float(frameList->columns + 1);
        sheet[0] = points * frameList->cellWidth;
        sheet[1] = frameList->cellHeight;
        sheet[2] = frameList->cellWidth;
        sheet[3] = 1.0f / points;
    }
    Vertex(d, *shaderSet, kFxTex0Scale, sheet, 1);
    Vertex(d, *shaderSet, kFxFogAttn, viewVectors[0], 1);
    const Vector3d& eye = camera.pose.base.translation;
    const Vector3d& origin = partTransform.translation;
    // The eye relative to the part's origin, without rotation. The difference is taken before
    // narrowing to float, so a part far from the world's origin does not lose the small offset to
    // rounding.
    const float fromOrigin[4] = {float(eye.x - origin.x), float(eye.y - origin.y),
                                 float(eye.z - origin.z), 0.0f};
    Vertex(d, *shaderSet, kFxViewPos, fromOrigin, 1);
}

// Oriented quads go to their own batch and other kinds to the shared effect batch. The shaders,
// textures and blend state must be set by then, and timing and frameList must still be those of
// this emitter.
int32_t ModelParticles::DrawEmitter(dx9::Device& device) {
    DrawBatch& batch =
        timing.oriented != 0 ? device.batches[kOrientedBatchIndex] : device.FxBatch();
    return EmitParticles(timing, frameList, device.options.particleStep, additive != 0, batch);
}

// Handles emitters without a mesh whose material does not refract; DrawRefraction takes the
// refracting ones and DrawMeshes those with a mesh.
void ModelParticles::DrawSprites(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || part == nullptr || part->definition == nullptr) return;
    using namespace render_shaders;
    for (const ParticleEmitterDef& emitter : part->definition->particles) {
        if (emitter.mesh != -1) continue;
        const MaterialRecord* m = MaterialOf(emitter);
        if (m == nullptr || (m->flags & kMaterialRefracting) != 0) {
            if (m == nullptr) PrepareEmitter(emitter);  // logs the refusal
            continue;
        }
        BlendState blend;
        blend.FromMaterial({HandleOfSlot(*m, 0) != nullptr, MaterialFields::Kind(*m), m->flags,
                            MaterialFields::Opacity(*m)});
        blend.Apply(*d);
        // Decided before PrepareEmitter and BindEmitterShader because it selects the vertex
        // variant, and DrawEmitter passes it on to EmitParticles. Premultiplied blending counts as
        // additive here.
        additive = blend.blendKind == BlendState::kPremultiplied ||
                           blend.blendKind == BlendState::kAdditive
                       ? 1
                       : 0;
        if (!PrepareEmitter(emitter)) continue;
        BindEmitterShader(device);
        // A self-lit material shows its emission alone (the part's value
        // when it sets one); any other the part's tint, twice over as the
        // lit programs scale it, and its additive colour.
        const bool selfLit = MaterialFields::Kind(*m) == kMaterialSelfLit;
        // A self-lit material ignores the part's tint and additive colour even when the part sets
        // them.
        const bool tinted = !selfLit && part->colourSet != 0;
        const float emission = !selfLit ? 0.0f : part->valueSet != 0 ? part->value : 1.0f;
        float colour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (int c = 0; c < 3; ++c) {
            const float base = selfLit ? 0.0f : tinted ? part->tint[c] : 1.0f;
            const float add = tinted ? part->additive[c] : 0.0f;
            // With colourScale 1, an untinted part gives 2 * 1 + 0 + 0 = 2. A tint of 0.5 with 0.1
            // additive gives 1.1, and a self-lit part whose value is 0.7 gives 0.7. The loop stops
            // at three components, so alpha stays 1.
            colour[c] = (2.0f * base + add + emission) * colourScale[c];
        }
        Vertex(*d, *shaderSet, kFnTex0, colour, 1);
        // Bit 0 of the list's flags picks the i2 program; without a frame list it is i1.
        // DrawRefraction chooses its pair by the same test.
        const FN_FX& pixel = frameList != nullptr && (frameList->flags & 1) != 0
                                 ? device.shaders.ps_p_i2
                                 : device.shaders.ps_p_i1;
        d->SetPixelShader(pixel.pixelShader);
        BindStage(device, 0, HandleOfSlot(*m, 0));
        SetSamplerClampMip(*d, 0);
        // Unlike the colour above, the fog is scaled in all four components.
        const float fog[4] = {
            viewVectors[1][0] * colourScale[0], viewVectors[1][1] * colourScale[1],
            viewVectors[1][2] * colourScale[2], viewVectors[1][3] * colourScale[3]};
        Pixel(*d, pixel, kFxFogColor, fog, 1);
        DrawEmitter(device);
    }
}

// Runs as a pass of its own, apart from Draw, and cleans up after itself.
void ModelParticles::DrawRefraction(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || part == nullptr || part->definition == nullptr) return;
    using namespace render_shaders;
    bool drawn = false;
    for (const ParticleEmitterDef& emitter : part->definition->particles) {
        const MaterialRecord* m = MaterialOf(emitter);
        if (emitter.mesh != -1 || m == nullptr || (m->flags & kMaterialRefracting) == 0) continue;
        // The member may still hold the value of an additive sprite drawn earlier, which would
        // select the wrong vertex variant.
        additive = 0;
        if (!PrepareEmitter(emitter)) continue;
        BindEmitterShader(device);
        // The image comes from slot 1 here, where the sprites read slot 0.
        BindStage(device, 0, HandleOfSlot(*m, 1));
        SetSamplerClampMip(*d, 0);
        const FN_FX& pixel = frameList != nullptr && (frameList->flags & 1) != 0
                                 ? device.shaders.ps_p_i2_refract
                                 : device.shaders.ps_p_i1_refract;
        d->SetPixelShader(pixel.pixelShader);
        // The constant that carries the colour for sprites holds the falloff start in z and the
        // refraction scale in w for this pass.
        const float bend[4] = {0.0f, 0.0f, refraction[0], refraction[1]};
        Vertex(*d, *shaderSet, kFnTex0, bend, 1);
        const float strength[4] = {refraction[1], 0.0f, 0.0f, 0.0f};
        Pixel(*d, pixel, kFxShadowParam, strength, 1);
        // Particles blend their frames each by its own weight: the
        // program's frame-blend constant, which the mesh pass sets, stays 0.
        const float noBlend[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        Pixel(*d, pixel, kFnTex0, noBlend, 1);
        DrawEmitter(device);
        drawn = true;
    }
    // Shaders and textures are bound only for emitters that reach the draw, so when none did there
    // is nothing to reset.
    if (drawn) ResetEffectPass(*d, kParticleStages);
}

namespace {

// The rows of a mesh particle's matrix in its part's frame: its direction,
// up and their cross product scaled by its size as axes, its position as
// translation; row c = (direction.c s, up.c s, (direction x up).c s,
// position.c).
void ParticleRows(const ParticleSample& s, float (&rows)[3][4]) {
    const float* d = s.direction;
    const float* u = s.up;
    // For direction (1, 0, 0) and up (0, 1, 0) the cross product is (0, 0, 1). With size 2 the
    // rows become (2, 0, 0, x), (0, 2, 0, y) and (0, 0, 2, z), a plain scaling placed at the
    // particle's position.
    const double side[3] = {double(d[1]) * u[2] - double(d[2]) * u[1],
                            double(d[2]) * u[0] - double(d[0]) * u[2],
                            double(d[0]) * u[1] - double(d[1]) * u[0]};
    for (int c = 0; c < 3; ++c) {
        rows[c][0] = float(double(d[c]) * s.size);
        rows[c][1] = float(double(u[c]) * s.size);
        rows[c][2] = float(side[c] * s.size);
        rows[c][3] = s.position[c];
    }
}

// The frame list a subset's material names (by the list's identifier).
const ParticleFrameList* FrameListNamed(const ParticleFrameList* lists, int32_t count,
                                        const MaterialRecord& m) {
    // The first list with a matching identifier wins. With no match the caller skips
    // SelectMeshFrames and the renderer's own atlas offsets stay in use.
    for (int32_t k = 0; k < count; ++k)
        if (lists[k].identifier == MaterialFields::AnimationTrack(m)) return &lists[k];
    return nullptr;
}

}  // namespace

// Sets the vertex side for one particle and one subset. The particle's rows, the part's world and
// the view projection go up as separate constants, so viewProjection is used here and not the
// matrix that already includes the world.
void ModelParticles::BindMeshProgram(dx9::Device& device, render::MeshInstanceRenderer& mesh,
                                     const ParticleSample& sample) {
    gpu::Device& d = *device.GetDevice();
    using namespace render_shaders;
    render::shaderPackage::ShaderLink& link = device.shaders.vs_ref_particle;
    // The renderer is given the same link whose shader is bound next, so its record and the device
    // agree.
    mesh.vertexLink = &link;
    d.SetVertexShader(link.vertexShader);
    const auto set = [&d, &link](int32_t index, const float* data, uint32_t count) {
        SetEffectConstant(d, ConstantStage::Vertex, link.constants[index].vertexRegister, data,
                          count);
    };
    set(kRefOffset, &camera.worldMatrix.m[0][0], 3);
    set(kRefViewProj, &camera.viewProjection.m[0][0], 4);
    set(kRefViewPos, mesh.objectEye, 1);
    float rows[3][4];
    ParticleRows(sample, rows);
    set(kRefWorld, &rows[0][0], 3);
    if (view != nullptr) set(kRefShadowProj, &view->shadowProjection.m[0][0], 4);
    // The view's fog, by the material's fog set.
    const int32_t fogSet = (mesh.material->flags & kMaterialFogSet0) != 0 ? 0 : 1;
    if (view != nullptr)
        for (int k = 0; k < 4; ++k) {
            mesh.fogRamp[k] = view->fogRamp[fogSet][k];
            mesh.fogColour[k] = view->fogColour[fogSet][k];
        }
    set(kRefFogAttn, mesh.fogRamp, 1);
    set(kRefTex0Offset, mesh.state.atlasOffsets, 1);
    const float normalScale[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    set(kRefNormalScale, normalScale, 1);
}

// Works from emitter to particle to subset to pass. One renderer serves all particles of an
// emitter, so whatever varies by particle or subset is set again inside the loops.
void ModelParticles::DrawMeshes(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || part == nullptr || part->definition == nullptr) return;
    ModelData* block = part->resource;
    for (const ParticleEmitterDef& emitter : part->definition->particles) {
        // The mesh test comes first, so sprite emitters are not prepared here and cannot use up
        // the one logged refusal.
        if (emitter.mesh == -1 || !PrepareEmitter(emitter)) continue;
        const ModelMesh& mesh = block->meshes[uint32_t(emitter.mesh)];
        // The mesh drawn as a part of its own: the particle part's lights,
        // no shadow mask.
        render::PartRenderData drawn;
        drawn.mesh = &mesh;
        drawn.resource = block;
        drawn.drawParams = part->drawParams;
        render::MeshInstanceRenderer renderer;
        // The mesh passes only read the view (no clip mask is drawn here).
        renderer.view = const_cast<render::View*>(view);
        renderer.camera = &camera;
        renderer.Prepare(device, drawn);
        // The eye in the world: the particle program places the mesh there.
        const Vector3d& eye = camera.pose.base.translation;
        const float eyeWorld[4] = {float(eye.x), float(eye.y), float(eye.z), 0.0f};
        for (int k = 0; k < 4; ++k) renderer.objectEye[k] = eyeWorld[k];
        // A step below 1 is raised to 1, as a step of 0 would keep the loop from ending. With a
        // step of 3 and 10 particles, numbers 0, 3, 6 and 9 are drawn.
        const int32_t step = device.options.particleStep < 1 ? 1 : device.options.particleStep;
        const int32_t count = ParticleCount(emitter);
        for (int32_t i = 0; i < count; i += step) {
            ParticleSample sample;
            if (!SampleParticleMesh(sample, timing, i)) continue;
            for (const MeshSubset& subset : mesh.subsets) {
                if (!renderer.SetSubset(subset, nullptr)) continue;
                // Set anew for each subset, so an opacity that a frame list's track gave to the
                // previous subset does not carry over. SelectMeshFrames may replace it.
                meshValue_ = MaterialFields::Opacity(*renderer.material);
                if (const ParticleFrameList* list =
                        FrameListNamed(frameLists, frameListCount, *renderer.material))
                    SelectMeshFrames(*list, i, sample, renderer);
                // The frames must be selected before this point because BindMeshProgram uploads
                // the atlas offsets. BindMeshProgram comes after BindMaterial so that the particle
                // vertex program is the one set last.
                renderer.BindMaterial(device);
                BindMeshProgram(device, renderer, sample);
                const int32_t passes = renderer.PassCount();
                // The pixel program finds frame B at frame A's coordinates
                // moved by yz.
                const float* cells = renderer.state.atlasOffsets;
                // If frame A lies at (0.75, 0) and frame B at (0, 0.5), yz is (-0.75, 0.5): the
                // step may be negative when the next frame starts a new row.
                const float mix[4] = {renderer.state.frameBlend, cells[2] - cells[0],
                                      cells[3] - cells[1], meshValue_};
                for (int32_t pass = 0; pass < passes; ++pass) {
                    renderer.DrawMaterial(device, pass);
                    // The frame blend and the value a frame list's track gave.
                    SetEffectConstant(
                        *d, ConstantStage::Pixel,
                        renderer.pixelLink->constants[render_shaders::kRefTex0Mix].pixelRegister,
                        mix, 1);
                    render::DrawMeshSubset(device, mesh, subset, &drawn);
                }
                renderer.CountStatistics(device);
            }
        }
    }
}

// Frames come first from the list's table by particle number; a track sampled at the particle's
// age can then replace them, the blend and the opacity. A list without a track therefore shows a
// still frame with blend 0.
void ModelParticles::SelectMeshFrames(const ParticleFrameList& list, int32_t i,
                                      const ParticleSample& sample,
                                      render::MeshInstanceRenderer& mesh) {
    render::AnimationSample frames;
    render::SpriteFrames table{list.frames, list.frameCount};
    table.Select(i, frames);
    float blend = 0.0f;
    if (list.track != nullptr) {
        render::AnimationSample timed;
        if (list.track->Sample(sample.age, timed)) {
            if (timed.hasFrames != 0) {
                frames.current = timed.current;
                frames.next = timed.next;
                blend = timed.fraction;
            }
            if (timed.hasOpacity != 0) meshValue_ = timed.opacity;
        }
    }
    // Keeps the remainder and division below from dividing by zero for a list without columns.
    const int32_t c = list.columns > 0 ? list.columns : 1;
    const int32_t f[2] = {frames.current, frames.next};
    for (int k = 0; k < 2; ++k) {
        const int32_t frame = f[k] < 0 ? 0 : f[k];
        // Frame 6 on 4 columns with cells of 0.25 by 0.5 is column 2, row 1, so its offset is
        // (0.5, 0.5). Elements 0 and 1 hold the current frame, 2 and 3 the next.
        mesh.state.atlasOffsets[2 * k] = float(frame % c) * list.cellWidth;
        mesh.state.atlasOffsets[2 * k + 1] = float(frame / c) * list.cellHeight;
    }
    mesh.state.frameBlend = blend;
    if ((list.flags & 1) != 0) mesh.flags |= render::kMeshBlendFrames;
}

// Meshes are drawn with the culling in force on entry; it is switched off for the sprites alone.
void ModelParticles::Draw(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    DrawMeshes(device);
    d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
    DrawSprites(device);
    // Clockwise culling is set outright, not restored from a saved value, so a caller that uses
    // another mode has to set it again.
    d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::Cw));
    ResetEffectPass(*d, kParticleStages);
}

}  // namespace effects
