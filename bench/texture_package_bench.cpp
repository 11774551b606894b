// Texture package throughput from a warm file cache: loading a ".t000"
// package and uploading every level of its used entries through mapped
// views, against the same textures uploaded from bytes already in memory
// (the part of the cost that is the device's own). Bytes are the entries'
// texel data, so the counters read as MB/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/gpu/gpu.h"
#include "render/dds_header.h"
#include "render/render_device.h"
#include "render/texture_handle.h"
#include "render/texture_package.h"
#include "texture_package_writer.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

constexpr int kEntries = 16;
constexpr int32_t kSize = 256;
// A full chain from 256 down to 1 takes nine halving steps: 256, 128, 64, 32, 16, 8, 4, 2, 1.
constexpr int32_t kLevels = 9;

// Describes one square texture with its full level chain. The four bytes per pixel have to agree
// with the 32-bit format, since level sizes are worked out from them.
render::TexturePackageEntry WallEntry() {
    render::TexturePackageEntry e = {};
    e.width = e.height = kSize;
    e.levels = kLevels;
    e.pixelBytes = 4;
    e.format = uint32_t(gpu::Format::A8R8G8B8);
    e.linked = render::kNoLinkedEntry;
    return e;
}

// Holds what both benchmarks share: a headless device and a package file on disk. The constructor
// prepares the desktop first, then starts the device, then writes the file, and the destructor
// takes the last two down.
struct Bench {
    Bench() {
        // The final 0 leaves a thread count already set in the environment alone. It is set ahead
        // of the device so that a software rasterizer starting later can see it.
        setenv("LP_NUM_THREADS", "2", 0);
        // The backend, the monitor and the desktop mode are all put in place before Setup and
        // InitDisplay run, so the device starts on this 1920 x 1080 virtual monitor and not on the
        // real one.
        platform::SelectDesktopBackend(platform::DesktopBackend::Headless);
        platform::MonitorInfo monitor;
        monitor.monitor = {0, 0, 1920, 1080};
        monitor.work = monitor.monitor;
        monitor.primary = true;
        platform::SetVirtualMonitors(&monitor, 1);
        gpu::TestFaults().desktopMode = {1280, 720, 60, gpu::Format::X8R8G8B8};
        setup.fullscreenOption = 0;
        // The device reaches the setup through the window record, both by pointer. Both members
        // are declared before the device and so are destroyed after it.
        record.setup = &setup;
        device.window = &record;
        device.Setup();
        device.ChooseMonitor();
        // The restore check is only made once the display reports ready. If either step fails the
        // benchmarks skip themselves with an error.
        live = device.InitDisplay() == render::dx9::kInitReady && device.CheckAndRestore();

        const render::TexturePackageEntry e = WallEntry();
        DdsInfo info;
        info.width = info.height = kSize;
        info.pixelBytes = 4;
        // The offset of the level one past the last is the size of the whole chain. With tightly
        // packed levels that is 4 * 87381 = 349524 bytes.
        entryBytes = info.LevelOffset(kLevels);
        std::vector<tools::TexturePackageSource> sources;
        for (int i = 0; i < kEntries; ++i) {
            std::vector<uint8_t> data(entryBytes);
            // The sum wraps at 256, and adding the entry index makes each of the 16 entries differ
            // from the others.
            for (size_t b = 0; b < data.size(); ++b) data[b] = uint8_t(b * 7 + i);
            sources.push_back({"wall" + std::to_string(i), e, data, 0});
        }
        // One entry's bytes are enough for the upload from memory, which fills every texture from
        // them.
        memory = sources[0].data;
        // The process id keeps two runs at the same time from writing or removing each other's
        // file.
        path = "/tmp/texture_package_bench_" + std::to_string(getpid()) + ".t000";
        tools::WriteTexturePackage(path, sources);
    }
    ~Bench() {
        std::remove(path.c_str());
        device.Close();
    }

    render::DisplaySetup setup;
    render::AppWindowRecord record;
    render::dx9::Device device;
    bool live = false;
    uint64_t entryBytes = 0;
    std::vector<uint8_t> memory;
    std::string path;
};

// Built on first use, so the device and file are made once, outside the timed loops, and last
// until the program exits.
Bench& TheBench() {
    static Bench bench;
    return bench;
}

void BM_PackageLoadAndUpload(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.live) {
        state.SkipWithError("no headless device");
        return;
    }
    // The loader gets the path with a drive letter, while the writer and the final removal use the
    // plain one.
    const Path path(("C:" + b.path).c_str());
    for (auto _ : state) {
        render::TexturePackage* p = render::TexturePackage::Load(path);
        // Leaving the loop early is allowed here because SkipWithError has already ended the
        // measurement.
        if (p == nullptr) {
            state.SkipWithError("package not loaded");
            return;
        }
        // Entries are marked as used before Create, which makes textures for the used ones.
        for (uint32_t i = 0; i < p->EntryCount(); ++i)
            render::dx9::TexturePackageObject::UseEntry(p, i);
        // Added while live: every used entry is made and filled at once.
        render::dx9::TexturePackageObject::Create(b.device, p, 0);
        benchmark::DoNotOptimize(p->object->Texture(kEntries - 1));
        // Deleting the package is part of the timed work, as releasing each texture is in the
        // upload from memory.
        delete p;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.entryBytes) * kEntries);
}
BENCHMARK(BM_PackageLoadAndUpload)->Unit(benchmark::kMillisecond);

void BM_UploadFromMemory(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.live) {
        state.SkipWithError("no headless device");
        return;
    }
    // Only the size and pixel bytes are needed to find each level, the same values the constructor
    // used to lay out the data.
    DdsInfo info;
    info.width = info.height = kSize;
    info.pixelBytes = 4;
    gpu::Device* d = b.device.GetDevice();
    for (auto _ : state) {
        for (int i = 0; i < kEntries; ++i) {
            gpu::Texture* t = nullptr;
            d->CreateTexture(kSize, kSize, kLevels, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed,
                             &t);
            for (int32_t level = 0; level < kLevels; ++level) {
                gpu::LockedRect locked = {};
                // A level that cannot be locked is passed over, so each unlock pairs with a lock
                // that succeeded.
                if (gpu::Failed(t->LockRect(uint32_t(level), &locked, nullptr, 0))) continue;
                render::CopyLevel(b.memory.data() + info.LevelOffset(level), info.LevelBytes(level),
                                  info.LevelHeight(level), locked);
                t->UnlockRect(uint32_t(level));
            }
            t->Release();
        }
    }
    // Counts the same bytes per iteration as the package run, 16 times one entry, so the two rates
    // can be set side by side.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.entryBytes) * kEntries);
}
BENCHMARK(BM_UploadFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
