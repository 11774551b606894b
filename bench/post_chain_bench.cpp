// The post-processing chain at 1280 x 720 on the headless device: its
// reduction of the frame and the whole chain (bloom pyramid and final
// pass), against a peer drawing as many full-screen passes with the plain
// copy program through the same layer. Each iteration waits for the GPU.
// Prints the ratio (target <= 1.3) and the time of the luminance
// read-back.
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

// Passes of one Apply that draw a quad: bright pass, five-tap blur, two
// boxes, two blurs each with its two 15-tap halves, the level sum and
// the final pass.
constexpr int kApplyPasses = 12;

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

// The peer: the frame copied aside as Apply copies it, then as many
// full-screen quads with the copy program from it into the back buffer.
void BM_PostChainApplyPeer(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.ready) {
        state.SkipWithError("no headless device");
        return;
    }
    gpu::Device* d = b.device.GetDevice();
    const ResourcePair& frame = b.chain.targets[kPostFrame];
    const gpu::Rect rect = {0, 0, int32_t(frame.width), int32_t(frame.height)};
    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    for (auto _ : state) {
        d->BeginScene();
        d->StretchRect(b.device.backBuffer.surface, &rect, frame.surface, &rect,
                       gpu::TextureFilter::None);
        ScreenFilter::SetPassStates(b.device);
        d->SetPixelShader(b.device.shaders.screen.pixelShader);
        d->SetRenderTarget(0, b.device.backBuffer.surface);
        d->SetTexture(0, frame.texture);
        for (int pass = 0; pass < kApplyPasses; ++pass) {
            DrawBatch& batch = b.device.batches[0];
            batch.primitiveType = gpu::PrimitiveType::TriangleList;
            if (ScreenQuad::Add(b.device, xs, ys, 0xFFFFFFFFu) != nullptr) batch.Flush();
        }
        d->SetTexture(0, nullptr);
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
    std::printf("MeasureLuminance (reduction and read-back): %.1f us of CPU\n",
                reporter.Seconds("BM_MeasureLuminance/real_time") * 1e6);
    return 0;
}
