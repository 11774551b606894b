// A data folder holding a model catalog and element blocks built with the
// model block writer, loaded by the real catalog: tests read what
// GetModelElement gives them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model_block_writer/model_block_writer.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"

using namespace runtime;

using NamedModel = std::pair<std::string, tools::ModelDesc>;

class ModelFixture : public CatalogTest {
protected:
    // Writes the catalog (its element names are the models' names unless
    // it names its own) and each model's ".0000", then loads the content.
    void Install(const std::vector<NamedModel>& models, tools::CatalogDesc catalog = {}) {
        if (catalog.elements.empty())
            for (const NamedModel& model : models) catalog.elements.push_back(model.first);
        Write("model.m000", tools::ModelCatalogFile(catalog));
        for (const NamedModel& model : models)
            Write(model.first + ".0000", tools::ModelElementFile(model.second));
        LoadGameContent();
    }

    static ModelCatalog* Catalog() { return g_dataContext.models; }

    // The catalog index of a name; -1 when the catalog has none.
    static int32_t ElementIndex(const std::string& name) {
        ModelCatalog* catalog = Catalog();
        for (int32_t i = 0; catalog != nullptr && i < catalog->ElementCount(); ++i) {
            const TextRef n = catalog->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name) return i;
        }
        return -1;
    }

    // The loaded element of a catalog name; null when it does not load.
    static LoadedElement* Element(const std::string& name) {
        ModelCatalog* catalog = Catalog();
        if (catalog == nullptr) return nullptr;
        for (int32_t i = 0; i < catalog->ElementCount(); ++i) {
            const TextRef n = catalog->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name) return GetModelElement(i);
        }
        return nullptr;
    }
};

// Whether the block check passes the writer's bytes.
inline bool BlockPasses(const std::vector<uint8_t>& bytes) {
    return ModelData::Check(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Three joints in a chain: "shoulder" (the root), "elbow", "hand".
inline tools::ModelDesc ArmModel() {
    tools::ModelDesc arm;
    arm.joints = {{"shoulder", -1, tools::kIdentity, 0},
                  {"elbow", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0}, 0},
                  {"hand", 1, {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0}, kJointDetached}};
    return arm;
}

// A model with records of every kind, each field given a value of its own.
inline tools::ModelDesc FullModel() {
    tools::ModelDesc m = ArmModel();
    m.detail = 1;
    m.subElements = {"shared\\arm_anims"};
    m.bodies = {{3, 4, kShapeStatic, 1, 0, {{kBodyShapeBox, tools::kIdentity, {1, 2, 3}, 0, 5}}},
                {0, 1, 0, -1, 2, {}}};
    m.bodyJoints = {{0, 1, {1, 0, 0}, {0, 1, 0}, {0, 0.5f, 0}, -0.25f, 0.75f, -1, 1}};
    m.spheres = {{kSphereEye | kSphereBounds, 7, 2, 0.125f}, {kSphereSecond, 3, -1, 2.5f}};
    m.slotModelNames = {"props\\lamp_bulb", "props\\shade"};
    m.slots = {{"bulb", 0, tools::kIdentity, 2, 1, 2, kSlotDrivesJoints},
               {"shade", 1, {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3}, -1, 0, 0, kSlotStartsHidden}};
    m.links = {{"blade:tip",
                2,
                kLinkWithPoints,
                {0, 0, 0, 0, 1, 0},
                {0, 0.5f, 0},
                kLinkTwoValues,
                {0.25f, 4}},
               {"trail:hand", -1, 0, {}, {}, 0, {}}};
    m.fragmentGroups = {{{0}, {1}, {0, 1}}, {{1}, {0}, {}}};
    m.referencePoint = tools::ReferencePointDesc{1, {0, 1.5f, 0}, 0.75f};
    m.materialNames = {"metal", "glass"};
    m.effectNames = {"sparks"};
    m.namedSlots = {{"left_hand", 4, 5}, {"right_hand", 6, -1}};
    m.meshEffectNames = {"glow"};
    m.partGroupNames = {"head", "body"};
    m.clips = {{"swing", 0, 0, 1, 30, true, 1, {0, -1, 1}}, {"rest", 0, 1, 0, 12.5f, false, 0, {}}};
    m.renderParts = {{2, true, {0, 1, 0}, 1.5f, 2, {0, 2, 0}, {{0, -1}, {1, 3}}}};
    m.lightCount = 2;
    m.actions = {{"swing",
                  kActionRandomStart,
                  1.5f,
                  {{0, 1, kTrackClip, 0, 0}, {0.5f, 0.25f, kTrackMeshEffect, 0, kTrackRandomTime}}},
                 {"glow", 0, 2, {{0, 2, kTrackSlotModel, 1, kTrackDrawSlotModel}}}};
    m.partStates = {{{0, 3, 1}, kShapeStatic, 0, 1}, {{}, 0, 1, -1}};
    m.parts = {{"arm", 0, 1, kPartOwnBounds}, {"hand", 1, -1, 0}};
    m.meshes = {
        {{{0, {0, 0.5f, 0}, 0.75f}, {2, {0, 2, 0}, 0.25f}},
         {{1, {0, 0, 0}, {0, 1, 0}, 0.2f, 4, {1}, 1}, {2, {0, 0, 1}, {0, 0, 2}, 0.1f, 5, {}, -1}},
         2},
        {{}, {}, 0}};
    m.parameterCount = 3;
    m.texturePackages = {};
    m.textureSlots = {{-1, 4}, {-1, -1}};
    m.meshEffects = {{0.5f, 1, 0}, {2, 0, -1}};
    m.materials = {{kMaterialHidden, {0.25f, 0.5f, 1}, 0}, {0, {1, 1, 1}, -1}};
    return m;
}
