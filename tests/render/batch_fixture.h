// The device's first batch over memory, drawing into a recording device:
// what batches and debug shapes write is checked without a GPU.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "render/draw_batch.h"
#include "render/render_device.h"
#include "support/recording_device.h"

using namespace render;

namespace render_test {

using render::BatchVertex;
using render::DrawBatch;

class BatchFixture : public testing::Test {
protected:
    static constexpr uint32_t kCapacity = 256;

    BatchFixture() : buffer(kCapacity * sizeof(BatchVertex)), scratch(render::dx9::kScratchSize) {
        owner.device = &recorder;
        owner.scratch = scratch.data();
        batch().device = &owner;
        batch().capacity = kCapacity;
        batch().vertexSize = sizeof(BatchVertex);
        batch().fvf = render::kBatchVertexFvf;
        batch().vertexBuffer = &buffer;
    }
    ~BatchFixture() override {
        // Neither was made by the render device: it must not release them.
        owner.device = nullptr;
        owner.scratch = nullptr;
        batch().vertexBuffer = nullptr;
    }

    DrawBatch& batch() { return owner.batches[0]; }
    const BatchVertex* Vertices() const {
        return reinterpret_cast<const BatchVertex*>(buffer.bytes.data());
    }

    render_test::RecordingDevice recorder;
    render_test::MemoryVertexBuffer buffer;
    std::vector<uint8_t> scratch;
    render::dx9::Device owner;
};

}  // namespace render_test
