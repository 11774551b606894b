// Image data decoded on a storage command thread and uploaded on the main
// thread; cancelled commands and packages released while commands run.
#include "render/texture_decode_command.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "render/render_device_test_support.h"
#include "render/texture_test_support.h"
#include "runtime/base/command_thread.h"
#include "runtime/base/mspace.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace {

std::atomic<int> g_livePackages{0};

class CountedPackage : public render::DecodePackage {
public:
    CountedPackage() { ++g_livePackages; }
    ~CountedPackage() override { --g_livePackages; }
};

// Holds the thread until the test opens the gate.
class GateCommand : public StorageCommand {
public:
    void Run() override { gate.Wait(); }
    platform::Event gate{true};
};

// A 3 x 2 TGA with bytes i * 11 + 3, and its expected A8R8G8B8 texels.
std::string TgaBytes(std::vector<uint8_t>* texels) {
    ImageBuffer image;
    image.Init();
    image.Create(3, 2, false, kPixels8, 3);
    for (size_t i = 0; i < image.StorageBytes(); ++i) image.pixels8[i] = uint8_t(i * 11 + 3);
    for (size_t i = 0; i < 6 && texels != nullptr; ++i) {
        texels->insert(texels->end(), image.pixels8 + i * 3, image.pixels8 + i * 3 + 3);
        texels->push_back(255);
    }
    uint8_t* tga = nullptr;
    size_t size = 0;
    image.EncodeTgaToMemory(&tga, &size);
    image.Free();
    std::string bytes(reinterpret_cast<char*>(tga), size);
    MemFree(tga);
    return bytes;
}

class DecodeThread : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(runner.Start());
        tga = TgaBytes(&texels);
        ASSERT_TRUE(folder.Write("images.i000", std::string(100, 'x') + tga));
        package = new CountedPackage;
        package->path = Path(("C:" + (folder / "images.i000")).c_str());
    }
    void TearDown() override {
        runner.Stop();
        if (package != nullptr) package->Release();
        EXPECT_EQ(g_livePackages.load(), 0);
    }

    render::TextureDecodeCommand* NewCommand() {
        auto* c = new render::TextureDecodeCommand(package);
        c->AddRef();  // the owner's reference
        c->size = tga.size();
        c->filePosition = 100;
        c->imageIndex = 0;
        return c;
    }

    CommandThread runner{kStorageThreadName};
    TempFolder folder;
    std::string tga;
    std::vector<uint8_t> texels;
    CountedPackage* package = nullptr;
};

TEST_F(DecodeThread, DecodedOnTheThreadAndUploadedOnTheMainThread) {
    Start();
    ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    ASSERT_TRUE(device.CheckAndRestore());
    render::TextureDecodeCommand* c = NewCommand();
    ASSERT_TRUE(runner.Post(c));
    ASSERT_TRUE(runner.WaitQueued(5000));
    EXPECT_TRUE(c->IsDone());
    EXPECT_NE(package->flags.load() & render::kPackageResultsWaiting, 0u);
    EXPECT_EQ(c->readBuffer, nullptr);
    render::TextureHandle handle;
    ASSERT_TRUE(c->Upload(&handle, device, 0));
    EXPECT_TRUE(handle.ready);
    EXPECT_EQ(render_test::LevelBytes(handle.texture, 0), texels);
    handle.Release();
    c->Release();
}

// A command asked to dither leaves its image reduced to 4 bits a channel,
// as ImageBuffer::DitherTo4444 reduces the decoded image.
TEST_F(DecodeThread, DitheredDecodesAreReducedToFourBitsAChannel) {
    ImageBuffer expected;
    expected.Init();
    ASSERT_TRUE(expected.LoadFromMemory(reinterpret_cast<const uint8_t*>(tga.data()), tga.size(),
                                        render::kTextureDecodeFlags));
    expected.SetAlpha(true, 255);
    expected.DitherTo4444();
    const std::vector<uint8_t> want(expected.pixels8, expected.pixels8 + expected.StorageBytes());
    expected.Free();
    ASSERT_NE(want, texels);

    render::TextureDecodeCommand* c = NewCommand();
    c->dither = 1;
    ASSERT_TRUE(runner.Post(c));
    ASSERT_TRUE(runner.WaitQueued(5000));
    ASSERT_TRUE(c->IsDone());
    ASSERT_NE(c->image.pixels8, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(c->image.pixels8, c->image.pixels8 + c->image.StorageBytes()),
              want);
    c->Release();
}

TEST_F(DecodeThread, CancelledCommandsNeverReportIntoTheirPackage) {
    auto* gate = new GateCommand;
    gate->AddRef();
    ASSERT_TRUE(runner.Post(gate));
    render::TextureDecodeCommand* c = NewCommand();
    ASSERT_TRUE(runner.Post(c));
    EXPECT_TRUE(c->Cancel());
    gate->gate.Set();
    ASSERT_TRUE(runner.WaitQueued(5000));
    EXPECT_EQ(c->State(), kCommandIdle);
    EXPECT_EQ(package->flags.load(), 0u);
    EXPECT_EQ(c->image.pixels8, nullptr);
    render::TextureHandle handle;
    EXPECT_FALSE(c->Upload(&handle, device, 0));
    c->Release();
    gate->Release();
}

// The package's owner lets go while its commands are queued or running:
// the package lives until the last command is released.
TEST_F(DecodeThread, PackageOutlivesItsCommandsInFlight) {
    auto* gate = new GateCommand;
    gate->AddRef();
    ASSERT_TRUE(runner.Post(gate));
    std::vector<render::TextureDecodeCommand*> commands;
    for (int i = 0; i < 8; ++i) {
        commands.push_back(NewCommand());
        ASSERT_TRUE(runner.Post(commands.back()));
    }
    package->Release();
    package = nullptr;
    EXPECT_EQ(g_livePackages.load(), 1);
    for (size_t i = 0; i < commands.size(); i += 2) commands[i]->Cancel();
    gate->gate.Set();
    ASSERT_TRUE(runner.WaitQueued(5000));
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i]->State(), i % 2 == 0 ? kCommandIdle : kCommandDone) << i;
        EXPECT_EQ(commands[i]->image.width, i % 2 == 0 ? 0 : 3) << i;
        commands[i]->Release();
    }
    gate->Release();
    EXPECT_EQ(g_livePackages.load(), 0);
}

// Many packages loaded and released while their decodes run and some are
// cancelled (a case for the thread sanitizer build).
TEST_F(DecodeThread, PackagesComeAndGoUnderLoad) {
    for (int round = 0; round < 40; ++round) {
        auto* p = new CountedPackage;
        // Parsed afresh: the storage thread frees p, and a copy would share
        // the fixture's strings, whose counts are not atomic.
        p->path = Path(package->path.ToString());
        std::vector<render::TextureDecodeCommand*> commands;
        for (int i = 0; i < 4; ++i) {
            auto* c = new render::TextureDecodeCommand(p);
            c->size = tga.size();
            c->filePosition = 100;
            c->imageIndex = i;
            c->AddRef();
            ASSERT_TRUE(runner.Post(c));
            if ((round + i) % 3 == 0) c->Cancel();
            c->Release();  // the queue's reference keeps it until finished
        }
        p->Release();
    }
    ASSERT_TRUE(runner.WaitQueued(20000));
    EXPECT_EQ(g_livePackages.load(), 1);  // the fixture's own
}

}  // namespace
