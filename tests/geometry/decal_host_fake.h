// A decal host for tests: one model part's flags, decal set slot, material
// records, subsets, render mesh, scene and variant models, all set by the
// test, and a generator of its own.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "geometry/mesh_damage.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_catalog.h"

class FakeHost : public geometry::DecalHost {
public:
    using ModelPartState = geometry::ModelPartState;

    // Each answer below is read from these fields at the time of the call, so a test can change
    // them between two calls.
    uint32_t flags = 0;
    bool hasRenderRecord = true;
    // Owned: the destructor deletes whatever set is here at the end. Code under test gets the
    // address of this pointer and can install a set through it.
    geometry::DecalSet* slot = nullptr;
    std::vector<geometry::DecalMaterial> materials = {{0, false},
                                                      {geometry::kDecalMaterialFlag, true}};
    bool lightGroups = false;
    // `Subset` returns pointers into this vector, so adding subsets invalidates those handed out
    // earlier.
    std::vector<geometry::DecalSubset> subsets;
    // The tree, sampler and part mesh are borrowed: the test keeps them alive, and null is passed
    // on as it is.
    geometry::GeometryTree* tree = nullptr;
    geometry::LightSampler* sampler = nullptr;
    const runtime::ModelMesh* partMesh = nullptr;
    std::map<int32_t, runtime::LoadedElement> models;
    runtime::MtRandom random;

    ~FakeHost() override { delete slot; }
    uint32_t ModelFlags(const ModelPartState&) override { return flags; }
    // A null result means there is no render record, which differs from a valid slot that holds no
    // set yet.
    geometry::DecalSet** DecalSlot(const ModelPartState&) override {
        return hasRenderRecord ? &slot : nullptr;
    }
    bool Material(const ModelPartState&, int32_t m, geometry::DecalMaterial& out) override {
        // A bad index leaves `out` untouched.
        if (m < 0 || m >= int32_t(materials.size())) return false;
        out = materials[size_t(m)];
        return true;
    }
    bool HasLightGroups(const ModelPartState&) override { return lightGroups; }
    int32_t SubsetCount(const ModelPartState&) override { return int32_t(subsets.size()); }
    // The index is not checked, so it must lie below `SubsetCount`.
    const geometry::DecalSubset* Subset(const ModelPartState&, int32_t i) override {
        return &subsets[size_t(i)];
    }
    geometry::GeometryTree* Tree() override { return tree; }
    geometry::LightSampler* Sampler() override { return sampler; }
    const runtime::ModelMesh* PartMesh(const ModelPartState&) override { return partMesh; }
    const runtime::LoadedElement* VariantModel(int32_t index) override {
        // `find` keeps a missing index missing, where `operator[]` would insert an empty model.
        const auto it = models.find(index);
        return it == models.end() ? nullptr : &it->second;
    }
    runtime::MtRandom& Random() override { return random; }
};
