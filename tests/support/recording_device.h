// A device that only records the states and transforms it is given: the
// renderer's state code is checked against it without a GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.h"

namespace render_test {

using namespace platform::gpu;

// The textures bound by stage: a map of the stages set (null once unbound)
// with a count of its changes, so a draw can tell the bindings are those of
// the draw before without comparing them. Whatever may write a stage (a
// bind, or a test's own write through operator[]) counts as a change.
class TextureStages {
public:
    using Map = std::map<uint32_t, BaseTexture*>;

    TextureStages() = default;
    // A copy has its own map: it does not keep the slot into the other's.
    TextureStages(const TextureStages& other) : map_(other.map_), changes_(other.changes_) {}
    TextureStages& operator=(const TextureStages& other) {
        map_ = other.map_;
        ++changes_;
        lastSlot_ = nullptr;
        return *this;
    }

    BaseTexture*& operator[](uint32_t stage) {
        ++changes_;
        return map_[stage];
    }
    // Like std::map::at: a stage that was never bound throws.
    BaseTexture* at(uint32_t stage) const { return map_.at(stage); }
    size_t count(uint32_t stage) const { return map_.count(stage); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    Map::const_iterator find(uint32_t stage) const { return map_.find(stage); }
    void clear() {
        ++changes_;
        map_.clear();
        lastSlot_ = nullptr;
    }

    // Binds texture at stage, counting a change only when the stage was
    // not bound to it already.
    void Bind(uint32_t stage, BaseTexture* texture) {
        if (stage != lastStage_ || lastSlot_ == nullptr) {
            const size_t before = map_.size();
            lastSlot_ = &map_[stage];
            lastStage_ = stage;
            if (map_.size() != before) {
                ++changes_;
                *lastSlot_ = texture;
                return;
            }
        }
        if (*lastSlot_ != texture) {
            ++changes_;
            *lastSlot_ = texture;
        }
    }

    const Map& map() const { return map_; }
    uint64_t changes() const { return changes_; }

private:
    Map map_;
    uint64_t changes_ = 0;
    // The slot of the stage bound last (map nodes stay where they are until
    // erased, and only clear erases them).
    uint32_t lastStage_ = 0;
    BaseTexture** lastSlot_ = nullptr;
};

// The textures bound by stage when a draw was made. Draws made while the
// bindings stay the same share one copy of them, so a pass of thousands of
// draws copies its bindings only when they change.
class BoundTextures {
public:
    using Map = TextureStages::Map;
    // Like std::map::at: a stage that was never bound throws.
    BaseTexture* at(uint32_t stage) const {
        if (map_ == nullptr) throw std::out_of_range("no texture bound at that stage");
        return map_->at(stage);
    }
    // The bindings now: the last draw's copy when they are equal to it
    // (unchanged since it was taken, or compared equal).
    void Take(const TextureStages& now, const BoundTextures& last) {
        if (last.map_ != nullptr && (last.changes_ == now.changes() || *last.map_ == now.map())) {
            map_ = last.map_;
        } else {
            map_ = std::make_shared<const Map>(now.map());
        }
        changes_ = now.changes();
    }

private:
    std::shared_ptr<const Map> map_;
    uint64_t changes_ = 0;
};

class RecordingDevice : public Device {
public:
    struct SamplerCall {
        uint32_t sampler;
        SamplerState state;
        uint32_t value;
    };

    std::vector<std::pair<RenderState, uint32_t>> renderStates;  // in call order
    std::vector<SamplerCall> samplerStates;                      // in call order
    std::map<TransformState, Matrix> transforms;
    struct Draw {
        PrimitiveType type;
        uint32_t start;
        uint32_t count;
        uint32_t stride;
        uint32_t fvf;
        // How many render and sampler state calls came before it, and (for
        // a PassRecordingDevice) the textures bound when it was made.
        size_t renderStateCalls;
        size_t samplerStateCalls;
        BoundTextures textures;
        PixelShader* pixelShader;
    };
    std::vector<Draw> draws;
    uint32_t streamStride = 0;
    uint32_t fvf = 0;

    // The last value set (among the first calls only, when given), or -1
    // when the state was never set.
    int64_t RenderStateValue(RenderState state, size_t calls = SIZE_MAX) const {
        int64_t value = -1;
        for (size_t i = 0; i < renderStates.size() && i < calls; ++i) {
            if (renderStates[i].first == state) value = renderStates[i].second;
        }
        return value;
    }
    int64_t SamplerStateValue(uint32_t sampler, SamplerState state, size_t calls = SIZE_MAX) const {
        int64_t value = -1;
        for (size_t i = 0; i < samplerStates.size() && i < calls; ++i) {
            if (samplerStates[i].sampler == sampler && samplerStates[i].state == state)
                value = samplerStates[i].value;
        }
        return value;
    }

    Result SetRenderState(RenderState state, uint32_t value) override {
        renderStates.emplace_back(state, value);
        return kOk;
    }
    Result GetRenderState(RenderState state, uint32_t* value) override {
        const int64_t v = RenderStateValue(state);
        *value = v < 0 ? 0 : uint32_t(v);
        return kOk;
    }
    Result SetSamplerState(uint32_t sampler, SamplerState state, uint32_t value) override {
        samplerStates.push_back({sampler, state, value});
        return kOk;
    }
    Result GetSamplerState(uint32_t, SamplerState, uint32_t* value) override {
        *value = 0;
        return kOk;
    }
    Result SetTransform(TransformState state, const Matrix* matrix) override {
        transforms[state] = *matrix;
        return kOk;
    }

    Result SetFVF(uint32_t value) override {
        fvf = value;
        return kOk;
    }
    Result SetStreamSource(uint32_t, VertexBuffer*, uint32_t, uint32_t stride) override {
        streamStride = stride;
        return kOk;
    }
    Result DrawPrimitive(PrimitiveType type, uint32_t start, uint32_t count) override {
        draws.push_back({type,
                         start,
                         count,
                         streamStride,
                         fvf,
                         renderStates.size(),
                         samplerStates.size(),
                         {},
                         nullptr});
        return kOk;
    }

    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    Result TestCooperativeLevel() override { return kOk; }
    Result Reset(PresentParameters*) override { return kOk; }
    Result GetDeviceCaps(DeviceCaps*) override { return kOk; }
    Result GetDisplayMode(uint32_t, DisplayMode*) override { return kOk; }
    uint32_t GetAvailableTextureMem() override { return 0; }
    Result EvictManagedResources() override { return kOk; }
    Result CreateTexture(uint32_t, uint32_t, uint32_t, uint32_t, Format, Pool, Texture**) override {
        return kOk;
    }
    Result CreateCubeTexture(uint32_t, uint32_t, uint32_t, Format, Pool, CubeTexture**) override {
        return kOk;
    }
    Result CreateVertexBuffer(uint32_t, uint32_t, uint32_t, Pool, VertexBuffer**) override {
        return kOk;
    }
    Result CreateIndexBuffer(uint32_t, uint32_t, Format, Pool, IndexBuffer**) override {
        return kOk;
    }
    Result CreateRenderTarget(uint32_t, uint32_t, Format, MultisampleType, uint32_t, bool,
                              Surface**) override {
        return kOk;
    }
    Result CreateDepthStencilSurface(uint32_t, uint32_t, Format, MultisampleType, uint32_t, bool,
                                     Surface**) override {
        return kOk;
    }
    Result CreateOffscreenPlainSurface(uint32_t, uint32_t, Format, Pool, Surface**) override {
        return kOk;
    }
    Result CreateVertexDeclaration(const VertexElement*, VertexDeclaration**) override {
        return kOk;
    }
    Result CreateVertexShader(const uint32_t*, VertexShader**) override { return kOk; }
    Result CreatePixelShader(const uint32_t*, PixelShader**) override { return kOk; }
    Result CreateQuery(QueryType, Query**) override { return kOk; }
    Result GetBackBuffer(uint32_t, uint32_t, Surface**) override { return kOk; }
    Result SetRenderTarget(uint32_t, Surface*) override { return kOk; }
    Result GetRenderTarget(uint32_t, Surface**) override { return kOk; }
    Result SetDepthStencilSurface(Surface*) override { return kOk; }
    Result GetDepthStencilSurface(Surface**) override { return kOk; }
    Result StretchRect(Surface*, const Rect*, Surface*, const Rect*, TextureFilter) override {
        return kOk;
    }
    Result ColorFill(Surface*, const Rect*, uint32_t) override { return kOk; }
    Result GetRenderTargetData(Surface*, Surface*) override { return kOk; }
    Result GetFrontBufferData(uint32_t, Surface*) override { return kOk; }
    Result BeginScene() override { return kOk; }
    Result EndScene() override { return kOk; }
    Result Clear(uint32_t, const Rect*, uint32_t, uint32_t, float, uint32_t) override {
        return kOk;
    }
    Result Present(const Rect*, const Rect*, WindowHandle, const void*) override { return kOk; }
    void SetGammaRamp(uint32_t, uint32_t, const GammaRamp*) override {}
    void GetGammaRamp(uint32_t, GammaRamp*) override {}
    Result SetViewport(const Viewport*) override { return kOk; }
    Result GetViewport(Viewport*) override { return kOk; }
    Result SetScissorRect(const Rect*) override { return kOk; }
    Result SetClipPlane(uint32_t, const float*) override { return kOk; }
    Result SetTextureStageState(uint32_t, TextureStageState, uint32_t) override { return kOk; }
    Result SetTexture(uint32_t, BaseTexture*) override { return kOk; }
    Result SetVertexDeclaration(VertexDeclaration*) override { return kOk; }
    Result SetIndices(IndexBuffer*) override { return kOk; }
    Result SetVertexShader(VertexShader*) override { return kOk; }
    Result SetPixelShader(PixelShader*) override { return kOk; }
    Result SetVertexShaderConstantF(uint32_t, const float*, uint32_t) override { return kOk; }
    Result SetPixelShaderConstantF(uint32_t, const float*, uint32_t) override { return kOk; }
    Result SetVertexShaderConstantI(uint32_t, const int32_t*, uint32_t) override { return kOk; }
    Result SetPixelShaderConstantI(uint32_t, const int32_t*, uint32_t) override { return kOk; }
    Result SetVertexShaderConstantB(uint32_t, const int32_t*, uint32_t) override { return kOk; }
    Result SetPixelShaderConstantB(uint32_t, const int32_t*, uint32_t) override { return kOk; }
    Result DrawIndexedPrimitive(PrimitiveType, int32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t) override {
        return kOk;
    }
    Result DrawPrimitiveUP(PrimitiveType, uint32_t, const void*, uint32_t) override { return kOk; }
    Result DrawIndexedPrimitiveUP(PrimitiveType, uint32_t, uint32_t, uint32_t, const void*, Format,
                                  const void*, uint32_t) override {
        return kOk;
    }
};

// A recording device that also keeps what a pass binds: textures by stage
// (null once unbound), the two shaders, the constant registers' last
// values, the render targets set as target 0 and the copies made; each draw
// notes the textures and the pixel shader bound when it was made.
class PassRecordingDevice : public RecordingDevice {
public:
    TextureStages textures;
    VertexShader* vertexShader = nullptr;
    PixelShader* pixelShader = nullptr;
    std::map<uint32_t, std::vector<float>> vertexConstants;
    std::map<uint32_t, std::vector<float>> pixelConstants;
    std::vector<Surface*> renderTargets;
    // The copies made: source and destination surfaces, and the source
    // rectangle ({0, 0, 0, 0} for the whole surface).
    struct Stretch {
        Surface* source;
        Rect rect;
        Surface* dest;
        TextureFilter filter;
    };
    std::vector<Stretch> stretches;

    Result StretchRect(Surface* source, const Rect* rect, Surface* dest, const Rect*,
                       TextureFilter filter) override {
        stretches.push_back({source, rect != nullptr ? *rect : Rect{0, 0, 0, 0}, dest, filter});
        return kOk;
    }
    Result DrawPrimitive(PrimitiveType type, uint32_t start, uint32_t count) override {
        RecordingDevice::DrawPrimitive(type, start, count);
        const size_t n = draws.size();
        if (n >= 2) {
            draws.back().textures.Take(textures, draws[n - 2].textures);
        } else {
            draws.back().textures.Take(textures, BoundTextures());
        }
        draws.back().pixelShader = pixelShader;
        return kOk;
    }
    Result SetRenderTarget(uint32_t index, Surface* surface) override {
        if (index == 0) renderTargets.push_back(surface);
        return kOk;
    }
    Result SetTexture(uint32_t stage, BaseTexture* texture) override {
        textures.Bind(stage, texture);
        return kOk;
    }
    Result SetVertexShader(VertexShader* shader) override {
        vertexShader = shader;
        return kOk;
    }
    Result SetPixelShader(PixelShader* shader) override {
        pixelShader = shader;
        return kOk;
    }
    // Each register keeps its four floats.
    Result SetVertexShaderConstantF(uint32_t reg, const float* data, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            vertexConstants[reg + i].assign(data + 4 * i, data + 4 * i + 4);
        return kOk;
    }
    Result SetPixelShaderConstantF(uint32_t reg, const float* data, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            pixelConstants[reg + i].assign(data + 4 * i, data + 4 * i + 4);
        return kOk;
    }
};

// A vertex buffer in plain memory that records how it was locked.
class MemoryVertexBuffer : public VertexBuffer {
public:
    explicit MemoryVertexBuffer(uint32_t bytes) : bytes(bytes, 0) {}

    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lockFlags;
    uint32_t failLocks = 0;  // the next N locks fail
    bool isLocked = false;

    Result Lock(uint32_t, uint32_t, void** data, uint32_t flags) override {
        lockFlags.push_back(flags);
        if (failLocks > 0) {
            --failLocks;
            return kErrInvalidCall;
        }
        isLocked = true;
        *data = bytes.data();
        return kOk;
    }
    Result Unlock() override {
        isLocked = false;
        return kOk;
    }
    Result GetDesc(VertexBufferDesc*) override { return kOk; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

}  // namespace render_test
