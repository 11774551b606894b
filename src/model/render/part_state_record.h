// The storage of a model's part state: the record the geometry code sees,
// then what only the model code reads (the joint that places it and the
// arrays it owns). The model's part-state array holds the shapes at the
// start of these records.
#pragma once

#include <cstdint>

#include "geometry/model_part_state.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"

namespace model {

struct PartStateRecord {
    ModelPartState state;  // first: a shape leads to its record
    int32_t joint = -1;    // -1: the root
    baseArray<uint8_t> pieces;

    static PartStateRecord* FromShape(GeometryShape* shape) {
        return reinterpret_cast<PartStateRecord*>(shape);
    }
};

}  // namespace model
