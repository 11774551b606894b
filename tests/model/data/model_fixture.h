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
