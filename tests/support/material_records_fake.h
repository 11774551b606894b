// A material set of the given records (flags and opacity), for tests whose
// level geometry's triangles name materials: install its Set() as the data
// context's materials.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"

namespace test_support {

struct MaterialRecord {
    uint32_t flags;
    float opacity;
};

struct Materials {
    std::vector<uint32_t> words;

    explicit Materials(const std::vector<MaterialRecord>& records) {
        const size_t header = sizeof(runtime::MaterialSet) / 4;
        words.assign(header + sizeof(runtime::MaterialEntry) / 4 * records.size(), 0);
        auto* set = reinterpret_cast<runtime::MaterialSet*>(words.data());
        set->size = uint32_t(4 * words.size());
        auto* entries = reinterpret_cast<runtime::MaterialEntry*>(words.data() + header);
        for (size_t i = 0; i < records.size(); ++i) {
            entries[i].flags = records[i].flags;
            entries[i].opacity = records[i].opacity;
        }
        set->materials.Set(uint32_t(records.size()), entries);
    }
    runtime::MaterialSet* Set() { return reinterpret_cast<runtime::MaterialSet*>(words.data()); }
};

}  // namespace test_support
