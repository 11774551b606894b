// The device's first batch over plain memory, drawing into a recording
// device: the states an effect pass sets and the vertices it emits, checked
// without a GPU.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/draw_batch.h"
#include "render/render_device.h"
#include "support/recording_device.h"

namespace effects_test {

class RecordingEffectDevice {
public:
    static constexpr uint32_t kCapacity = render::dx9::kBatchCapacity;

    RecordingEffectDevice()
        : buffer(kCapacity * sizeof(render::BatchVertex)), scratch(render::dx9::kScratchSize) {
        owner.device = &recorder;
        owner.scratch = scratch.data();
        render::DrawBatch& batch = owner.batches[0];
        batch.device = &owner;
        batch.capacity = kCapacity;
        batch.vertexSize = sizeof(render::BatchVertex);
        batch.fvf = render::kBatchVertexFvf;
        batch.vertexBuffer = &buffer;
    }
    ~RecordingEffectDevice() {
        // Neither was made by the render device: it must not release them.
        owner.device = nullptr;
        owner.scratch = nullptr;
        owner.batches[0].vertexBuffer = nullptr;
    }
    RecordingEffectDevice(const RecordingEffectDevice&) = delete;
    RecordingEffectDevice& operator=(const RecordingEffectDevice&) = delete;

    // The vertices of the recorded triangle-list draws, in order.
    std::vector<render::BatchVertex> DrawnVertices() const {
        std::vector<render::BatchVertex> out;
        for (const auto& draw : recorder.draws) {
            const size_t first = out.size();
            out.resize(first + 3 * size_t(draw.count));
            std::memcpy(static_cast<void*>(&out[first]),
                        buffer.bytes.data() + size_t(draw.start) * sizeof(render::BatchVertex),
                        3 * size_t(draw.count) * sizeof(render::BatchVertex));
        }
        return out;
    }

    render_test::PassRecordingDevice recorder;
    render_test::MemoryVertexBuffer buffer;
    std::vector<uint8_t> scratch;
    render::dx9::Device owner;
};

}  // namespace effects_test
