/*
 * Gives the models of a loaded scene their baked light in two independent ways.
 * LinkInstanceLighting joins the scene's light blocks to instances by index and then calls
 * SampleInstanceLighting, which can also run alone with a filter to refresh the probes.
 * LoadLightmaps opens the package into the shared state, and BindLightmaps reads it from there to
 * set mesh slots, so binding does nothing until a package exists. Missing data at any step leaves
 * the model as it was.
 */
#include "effects/instance_lighting.h"

#include <new>

#include "effects/lights/scene_light_state.h"
#include "geometry/light_sampler.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "render/model_part.h"
#include "runtime/content/lightmap_package.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"
#include "runtime/files/project_folders.h"

namespace effects {

namespace {

constexpr uint32_t kMaterialLitByProbe = 0x1;
// Subdivision of the probes' direction sphere.
constexpr int kInstanceProbeSphere = 3;

// The number of light blocks is counted separately from the models, so an index past the last
// model has to give null here.
ModelInstance* InstanceAt(const model::ModelScene& scene, int32_t i) {
    return i >= 0 && i < scene.models.count ? scene.models.items[i] : nullptr;
}

bool HasMarkedMaterial(const ModelInstance& instance) {
    for (const model::ModelPart* part : instance.parts) {
        if (part == nullptr || part->mesh == nullptr) continue;
        for (const MeshSubset& subset : part->mesh->subsets) {
            const auto* material = subset.material.Get<MaterialRecord>();
            if (material != nullptr && (material->flags & kMaterialLitByProbe) != 0) return true;
        }
    }
    return false;
}

// Each filter bit narrows the choice and the bits combine: kSampleMarkedShown with
// kSamplePerPartDetail needs an instance that meets both, and kSampleNone rejects whatever else is
// set. The cheap flag tests come before the walk over the materials.
bool Selected(const ModelInstance& instance, uint32_t filter) {
    if ((filter & kSampleNone) != 0) return false;
    if ((filter & kSamplePerPartDetail) != 0 && (instance.flags & model::kModelPerPartDetail) == 0)
        return false;
    if ((filter & kSampleMarkedShown) != 0 &&
        (instance.flags2 != 0 || !HasMarkedMaterial(instance)))
        return false;
    return true;
}

void Store(const LightProbe& probe, const Vector3d& at, render::DrawParams& record) {
    for (int k = 0; k < 3; ++k) {
        // Indexing from x reads y and z as the next two floats, so the probe's vectors must keep
        // their three components adjacent and in this order.
        record.sampleColour0[k] = (&probe.front.x)[k];
        record.sampleColour1[k] = (&probe.back.x)[k];
        record.sampleDirection[k] = (&probe.direction.x)[k];
    }
    record.samplePosition[0] = float(at.x);
    record.samplePosition[1] = float(at.y);
    record.samplePosition[2] = float(at.z);
    record.flags |= render::kDrawSampleValid;
}

void Sample(LightSampler& sampler, ModelInstance& instance, const Vector3d& at, double radius,
            render::DrawParams& record) {
    LightProbeQuery query;
    query.point = at;
    query.ignoredObject = &instance;
    query.minClearDistance = float(radius);
    // A probe that does not come back valid stores nothing, so the record keeps its earlier sample
    // and flags.
    LightProbe probe = {};
    SampleSceneLight(sampler, query, probe);
    if (probe.valid != 0) Store(probe, at, record);
}

void SampleInstance(LightSampler& sampler, ModelInstance& instance) {
    // One sample in the render state stands for the whole instance, and the parts are then left
    // alone.
    if (instance.renderState != nullptr) {
        Vector3d at;
        instance.GetReferencePoint(at);
        Sample(sampler, instance, at, 0.0, *instance.renderState);
        return;
    }
    for (model::ModelPart* part : instance.parts) {
        render::PartRenderData* data = part != nullptr ? part->renderData : nullptr;
        // Parts that do not own their draw parameters are passed over, since a sample written
        // there would also reach whoever else uses that record.
        if (data == nullptr || data->kind != 0 || data->drawParams == nullptr ||
            (data->flags & render::kPartOwnsDrawParams) == 0)
            continue;
        Vector3d at;
        double radius = 0.0;
        if (data->GetAttachPoint(0, at, radius))
            Sample(sampler, instance, at, radius, *data->drawParams);
    }
}

// The name a mesh goes by in the lightmap records: that of the first part
// drawing it.
bool MeshName(const ModelData& block, uint32_t mesh, TextRef& name) {
    // Gives false for a mesh that no part draws; BindLightmaps then leaves that mesh's slot alone.
    // If several parts draw the mesh, the order of the parts decides the name.
    for (const PartRecord& part : block.parts) {
        if (part.mesh != int32_t(mesh)) continue;
        name = TextRef(part.name.Data(), int32_t(part.name.length));
        return true;
    }
    return false;
}

}  // namespace

void LinkInstanceLighting(SceneLightState& state) {
    model::ModelScene* scene = state.scene;
    if (scene == nullptr) return;
    const int32_t count = scene->InstanceLightBlockCount();
    // Block i belongs to model i, so the order of the scene's models must match the order of the
    // light blocks.
    for (int32_t i = 0; i < count; ++i) {
        ModelInstance* instance = InstanceAt(*scene, i);
        if (instance == nullptr || (instance->flags & model::kModelAllPartsVisible) != 0) continue;
        const void* block = scene->InstanceLightBlock(i);
        if (block == nullptr || instance->block == nullptr) continue;
        ModelData::LinkMeshData(instance->block, block);
        for (model::ModelPart* part : instance->parts) {
            render::PartRenderData* data = part != nullptr ? part->renderData : nullptr;
            if (data == nullptr || data->kind != 0) continue;
            // The lit flag goes on the part even when it has no draw parameters; the second flag
            // needs a record to live in.
            data->flags |= render::kPartLit;
            if (data->drawParams != nullptr)
                data->drawParams->flags |= render::kDrawDynamicLightsOnly;
        }
    }
    // Filter 0 takes in the instances skipped above as well, so a model without a light block
    // still gets its probe.
    SampleInstanceLighting(state, 0);
}

void SampleInstanceLighting(SceneLightState& state, uint32_t filter) {
    model::ModelScene* scene = state.scene;
    if (scene == nullptr) return;
    // One sampler and one direction sphere serve all instances of the call, so both are prepared
    // before the loop.
    LightSampler sampler;
    scene->PrepareLightSampler(sampler);
    sampler.BuildSphere(kInstanceProbeSphere);
    for (int32_t i = 0; i < scene->models.count; ++i) {
        ModelInstance* instance = scene->models.items[i];
        if (instance != nullptr && Selected(*instance, filter)) SampleInstance(sampler, *instance);
    }
}

void LoadLightmaps(SceneLightState& state) {
    model::ModelScene* scene = state.scene;
    // Later calls keep the package already in the state and go straight to binding, so models
    // added since then can be bound by calling again.
    if (state.lightmaps == nullptr) {
        auto* package = new (std::nothrow) LightmapPackage();
        if (package == nullptr) return;
        Path path = g_projectFolders.dataFolder;
        path.AppendComponents(Path(TextRef("script\\scenes")));
        if (scene != nullptr) path.AppendComponents(Path(scene->DataFolder()));
        path.AppendComponents(Path(TextRef("lightmaps.t001")));
        // A missing file leaves the package without records.
        package->Open(path, 0);
        // The package is stored whatever Open returned, which also stops later calls from trying
        // the file again.
        state.lightmaps = package;
    }
    if (scene != nullptr) {
        for (int32_t i = 0; i < scene->models.count; ++i)
            if (ModelInstance* instance = scene->models.items[i]) BindLightmaps(state, *instance);
    }
    if (state.lightmaps->groups.count > 0) state.lightmaps->SetGroupEnabled(0, true);
}

// The id is built from two 32-bit words, low word first: words 5 and 1 give 0x100000005. Each word
// passes through uint32_t before widening, because a negative low word would otherwise be
// sign-extended and fill the high half with ones.
void BindLightmaps(SceneLightState& state, ModelInstance& instance) {
    const LightmapPackage* package = state.lightmaps;
    ModelData* block = instance.block;
    if (package == nullptr || block == nullptr || block->meshes.count == 0) return;
    if (instance.saveWords[0] == -1 && instance.saveWords[1] == -1) return;
    // The two words in the order the records store them: the first is low.
    const uint64_t id =
        uint64_t(uint32_t(instance.saveWords[0])) | uint64_t(uint32_t(instance.saveWords[1])) << 32;
    const LightmapInstance* record = nullptr;
    // The first record with the id wins; later duplicates are not looked at.
    for (const LightmapInstance& candidate : package->instances) {
        if (candidate.instanceId == id) {
            record = &candidate;
            break;
        }
    }
    if (record == nullptr) return;
    for (uint32_t m = 0; m < block->meshes.count; ++m) {
        TextRef name;
        if (!MeshName(*block, m, name)) continue;
        const int found = record->meshNames.Find(name);
        // The names and the lightmaps are parallel arrays that may differ in length, so a name
        // found at index 3 is skipped when there are just three lightmaps.
        if (found < 0 || found >= record->meshLightmaps.count) continue;
        block->meshes[m].SetLightmapSlot(int32_t(record->meshLightmaps[found]));
    }
}

}  // namespace effects
