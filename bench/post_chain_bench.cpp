// The post-processing chain at 1280 x 720 on the headless device: its
// reduction of the frame and the whole chain (bloom pyramid and final
// pass), against a peer drawing as many full-screen passes, between the
// same targets, with the plain copy program through the same layer. Each
// iteration waits for the GPU. Prints the ratio (target <= 1.3) and the
// time of the luminance read-back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peer_ratio.h"
#include "platform/desktop/desktop.h"
#include "platform/gpu/gpu.h"
#include "render/display_setup.h"
#include "render/frame_finish.h"
#include "render/post_chain.h"
#include "render/render_device.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/screen_filter.h"
#include "render/screen_quad.h"
#include "render/view.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// The quad passes of PrepareFrame and Apply as source -> destination
// targets of the chain, in their order: the two 4 x 4 reductions, the
// bright pass, the five-tap blur, the two boxes, per bloom level its
// five-tap blur and the two halves of its 15-tap blur, and level 2 added
// onto level 1. The final pass, from the frame copy into the view's
// target, follows them.
struct ChainPass {
    uint32_t source;
    uint32_t destination;
};
constexpr ChainPass kChainPasses[] = {
    {kPostScaled, kPostReduced},    {kPostReduced, kPostLuminance}, {kPostScaled, kPostBright},
    {kPostBright, kPostBrightBlur}, {kPostBrightBlur, kPostHalf},   {kPostHalf, kPostQuarter},
    {kPostHalf, kPostBloom1},       {kPostBloom1, kPostHalf},       {kPostHalf, kPostBloom1},
    {kPostQuarter, kPostBloom2},    {kPostBloom2, kPostQuarter},    {kPostQuarter, kPostBloom2},
    {kPostBloom2, kPostBloom1},
};

struct Bench {
    DisplaySetup setup;
    AppWindowRecord record;
    dx9::Device device;
    PostChain chain;
    View view;
    bool ready = false;

    Bench() {
        setenv("LP_NUM_THREADS", "2", 0);
        platform::SelectDesktopBackend(platform::DesktopBackend::Headless);
        platform::MonitorInfo monitor;
        monitor.monitor = {0, 0, 1920, 1080};
        monitor.work = {0, 0, 1920, 1040};
        monitor.primary = true;
        platform::SetVirtualMonitors(&monitor, 1);
        gpu::TestFaults().desktopMode = {1280, 720, 60, gpu::Format::X8R8G8B8};
        setup.fullscreenOption = 0;
        record.setup = &setup;
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        device.window = &record;
        device.Setup();
        device.ChooseMonitor();
        if (!device.CheckAndRestore()) return;
        chain.Create(device);
        view.post.params.brightFactor.Set(2.0f);
        view.post.params.glowFilter.Set(0.5f);
        view.post.reserved = 2;
        view.colourTarget = &device.backBuffer;
        view.depthTarget = &device.depthStencil;
        view.rect[2] = float(device.backBuffer.width);
        view.rect[3] = float(device.backBuffer.height);
        ready = device.backBuffer.width == 1280 && chain.targets[kPostFrame].texture != nullptr;
    }
    ~Bench() {
        chain.Release();
        device.Close();
        device.Shutdown();
    }
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void BM_PostChainApply(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.ready) {
        state.SkipWithError("no headless device");
        return;
    }
    gpu::Device* d = b.device.GetDevice();
    for (auto _ : state) {
        d->BeginScene();
        b.chain.PrepareFrame(b.device, b.view);
        benchmark::DoNotOptimize(b.chain.Apply(b.device, b.view));
        d->EndScene();
        FinishDeviceWork(b.device);
    }
}

// The peer: the same two copies of the frame (reduced for the bloom, and
// aside at its size), then the same passes between the same targets and
// the final pass into the view's targets, each one full-screen quad with
// the copy program. Each pass reads what an earlier one wrote, as in the
// chain, so none of them is a repeated draw the driver can drop.
void BM_PostChainApplyPeer(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.ready) {
        state.SkipWithError("no headless device");
        return;
    }
    gpu::Device* d = b.device.GetDevice();
    PostChain& chain = b.chain;
    const ResourcePair& frame = chain.targets[kPostFrame];
    const gpu::Rect rect = {0, 0, int32_t(frame.width), int32_t(frame.height)};
    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    const auto quad = [&] {
        DrawBatch& batch = b.device.batches[0];
        batch.primitiveType = gpu::PrimitiveType::TriangleList;
        if (ScreenQuad::Add(b.device, xs, ys, 0xFFFFFFFFu) != nullptr) batch.Flush();
    };
    for (auto _ : state) {
        d->BeginScene();
        d->StretchRect(b.device.backBuffer.surface, &rect, chain.targets[kPostScaled].surface,
                       nullptr, gpu::TextureFilter::Linear);
        d->StretchRect(b.device.backBuffer.surface, &rect, frame.surface, &rect,
                       gpu::TextureFilter::None);
        ScreenFilter::SetPassStates(b.device);
        d->SetPixelShader(b.device.shaders.screen.pixelShader);
        for (const ChainPass& pass : kChainPasses) {
            d->SetRenderTarget(0, chain.targets[pass.destination].surface);
            d->SetTexture(0, chain.targets[pass.source].texture);
            quad();
        }
        b.view.BindTargets(*d, true);
        d->SetTexture(0, frame.texture);
        quad();
        d->SetTexture(0, nullptr);
        d->SetRenderState(gpu::RenderState::ZWriteEnable, 1);
        d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
        d->EndScene();
        FinishDeviceWork(b.device);
    }
}

void BM_MeasureLuminance(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.ready) {
        state.SkipWithError("no headless device");
        return;
    }
    gpu::Device* d = b.device.GetDevice();
    for (auto _ : state) {
        d->BeginScene();
        benchmark::DoNotOptimize(b.chain.MeasureLuminance(b.device));
        d->EndScene();
    }
}

BENCHMARK(BM_PostChainApply)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostChainApplyPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureLuminance)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter(std::vector<PeerPair>{
        {"BM_PostChainApply/real_time", "BM_PostChainApplyPeer/real_time", true}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    // The read-back waits for the reduction on the GPU: wall time shows the
    // stall, CPU time only the part spent on this thread.
    std::printf("MeasureLuminance (reduction and read-back): %.1f us, %.1f us of CPU\n",
                reporter.WallSeconds("BM_MeasureLuminance/real_time") * 1e6,
                reporter.Seconds("BM_MeasureLuminance/real_time") * 1e6);
    return 0;
}
