// Images and atlas pages of an image package made into textures, at once or
// through decodes on a storage thread, released and made again.
#include "render/image_package.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "render/global_textures.h"
#include "render/image_package_fake.h"
#include "render/render_device_test_support.h"
#include "render/texture_combo.h"
#include "render/texture_test_support.h"
#include "runtime/base/command_thread.h"

using namespace runtime;
using namespace render;

namespace {

using imagePackage::AtlasItem;
using imagePackage::ImageItem;
using render_test::FakeImagePackage;
using render_test::PatternTexel;
using render_test::PatternTga;

// Holds the storage thread until the test opens the gate.
class GateCommand : public StorageCommand {
public:
    // Blocks the thread that runs it, so commands posted behind it stay queued until gate is set.
    void Run() override { gate.Wait(); }
    platform::Event gate{true};
};

// Reads one texel of a tightly packed level with 4 bytes per texel; width is the width of the
// texture, borders included. For width 102, (1, 5) starts at byte (5 * 102 + 1) * 4 = 2044.
// Copying the bytes avoids an unaligned read through a uint32_t pointer.
uint32_t TexelAt(const std::vector<uint8_t>& level, uint32_t width, uint32_t x, uint32_t y) {
    uint32_t v = 0;
    std::memcpy(&v, &level[(size_t(y) * width + x) * 4], 4);
    return v;
}

// Owns the packages made with Make and the gates made with HoldDecodes until TearDown, so a test
// that stops early at a failed ASSERT still leaves no blocked thread and no unreleased package.
class ImagePackageTest : public ::testing::Test, public render_test::DeviceFixture {
protected:
    // The device has to be ready before a test uploads anything, and the runner has to be started
    // before gates or decodes are posted to it.
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        ASSERT_TRUE(runner.Start());
    }
    // The order matters: a gate still closed would leave the runner blocked in Wait, so the gates
    // open before Stop. The packages go last, when the runner no longer works on their decodes.
    void TearDown() override {
        OpenGates();
        runner.Stop();
        for (FakeImagePackage* p : packages) p->Release();
    }

    // The package stays owned by the fixture: TearDown releases it, so a test that takes one from
    // here must not call Release itself. Synchronous packages get the runner too.
    FakeImagePackage* Make(std::vector<FakeImagePackage::ImageSource> images,
                           std::vector<FakeImagePackage::PageSource> pages, bool async) {
        auto* p = new FakeImagePackage(folder, std::move(images), std::move(pages), async);
        p->decodeThread = &runner;
        packages.push_back(p);
        return p;
    }
    // Holds the decodes posted after it until the gate is opened.
    GateCommand* HoldDecodes() {
        // The added reference belongs to the gates list: it keeps the command valid after the
        // runner has finished with it, until OpenGates has set the event and calls Release.
        auto* gate = new GateCommand;
        gate->AddRef();
        EXPECT_TRUE(runner.Post(gate));
        gates.push_back(gate);
        return gate;
    }
    // Returns after the queue has drained, so the decodes posted behind a gate have been run or
    // skipped by then. Clearing the list lets TearDown call this again after a test already has.
    void OpenGates() {
        for (GateCommand* g : gates) {
            g->gate.Set();
            EXPECT_TRUE(runner.WaitQueued(5000));
            g->Release();
        }
        gates.clear();
    }
    // Upload steps until the decodes posted are done and taken.
    void Settle(FakeImagePackage* p) {
        // The first step posts the decodes, the wait lets them finish, and the second step turns
        // their results into textures. One step alone would leave an asynchronous package still
        // loading.
        p->UploadPending(device);
        ASSERT_TRUE(runner.WaitQueued(5000));
        p->UploadPending(device);
    }

    CommandThread runner{kStorageThreadName};
    // Holds the package files written by the constructor of the fake. TearDown releases the
    // packages before the members are destroyed, so the files outlast them.
    TempFolder folder;
    std::vector<FakeImagePackage*> packages;
    std::vector<GateCommand*> gates;
};

TEST_F(ImagePackageTest, UsedImagesGetTexturesAndUnusedOnesLoseThem) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FakeImagePackage* p = Make({{"a", PatternTga(4, 3, 10)},
                                    {"b", PatternTga(100, 64, 20), render::kImageWrapX},
                                    {"c", PatternTga(2, 2, 30)}},
                                   {}, async);
        // Image 0 is requested with a count of 1 and image 1 with a change of 0, which is still
        // enough to load it. Image 2 is not requested and must end up without a handle.
        p->UseImage(0, 1);
        p->UseImage(1, 0);
        EXPECT_NE(p->flags.load() & imagePackage::kPackageLoadRequested, 0u);
        // A synchronous package never reports loads in flight.
        EXPECT_EQ(p->LoadStatus(), async);
        // The gate has to be queued before the step that posts the decodes. Otherwise they could
        // finish first, and the checks for a load in flight would depend on timing.
        if (async) HoldDecodes();
        p->UploadPending(device);
        if (async) {
            EXPECT_TRUE(p->LoadStatus());
            EXPECT_FALSE(render::TextureRecord::LoadStatus(p->images[0]));
            // Opening the gate only gets the images decoded; the textures are made by the next
            // UploadPending, on the thread that calls it.
            OpenGates();
            p->UploadPending(device);
        }
        EXPECT_FALSE(p->LoadStatus());
        EXPECT_EQ(p->pending.count, 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(p->images[i].handle, nullptr) << i;
            EXPECT_TRUE(p->images[i].handle->ready) << i;
            EXPECT_TRUE(render::TextureRecord::LoadStatus(p->images[i])) << i;
        }
        EXPECT_EQ(p->images[2].handle, nullptr);

        const std::vector<uint8_t> a = render_test::LevelBytes(p->images[0].handle->texture, 0);
        ASSERT_EQ(a.size(), 4u * 3 * 4);
        // With seed 10, pixel (3, 2) has the bytes 10 + 3 = 13, 10 + 4 = 14 and 10 + 5 = 15, and
        // the added alpha 255: 0xFF0F0E0D.
        EXPECT_EQ(TexelAt(a, 4, 3, 2), PatternTexel(3, 2, 10));
        // Wrapped on X with a width that is not a power of two: a border
        // column on each side, the image one texel in.
        EXPECT_EQ(p->images[1].handle->width, 102u);
        EXPECT_NE(p->images[1].flags & render::kImageOffsetX, 0u);
        render::TextureRef ref;
        render::TextureRef::FromTexture(&ref, &p->images[1]);
        EXPECT_EQ(ref.offsetX, 1);
        EXPECT_EQ(ref.textureWidth, 102u);
        const std::vector<uint8_t> b = render_test::LevelBytes(p->images[1].handle->texture, 0);
        // Source column 0 sits in texture column 1. Border column 0 repeats the last source
        // column, 99, and border column 101 repeats column 0, so filtering across either edge
        // blends with the opposite side.
        EXPECT_EQ(TexelAt(b, 102, 1, 5), PatternTexel(0, 5, 20));
        EXPECT_EQ(TexelAt(b, 102, 0, 5), PatternTexel(99, 5, 20));
        EXPECT_EQ(TexelAt(b, 102, 101, 5), PatternTexel(0, 5, 20));

        // Counted down to 0: unloaded at the next step; the flagged image stays.
        p->UseImage(0, -1);
        // Dropping the count only raises the request flag; the handle is let go by the
        // UploadPending that follows.
        EXPECT_NE(p->flags.load() & imagePackage::kPackageUnloadRequested, 0u);
        p->UploadPending(device);
        EXPECT_EQ(p->images[0].handle, nullptr);
        EXPECT_NE(p->images[1].handle, nullptr);
    }
}

TEST_F(ImagePackageTest, AnImageUsesTheImagesItsPartsName) {
    FakeImagePackage* p =
        Make({{"a", PatternTga(2, 2, 1)}, {"b", PatternTga(2, 2, 2)}, {"frame", ""}}, {}, false);
    const int32_t others[] = {1, 2};  // names itself too: the ring stops
    // The first item names image 0 directly. The second has -1 in that place and names images 1
    // and 2 through the list.
    const ImageItem items[] = {{0, 0, nullptr}, {-1, 2, others}};
    p->images[2].items = items;
    p->images[2].itemCount = 2;
    p->UseImage(2, 1);
    // Image 2 is reached a second time through its own list, yet its count must be 1 and not 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p->images[i].useCount, 1) << i;
    p->UploadPending(device);
    EXPECT_NE(p->images[0].handle, nullptr);
    EXPECT_NE(p->images[1].handle, nullptr);
    EXPECT_EQ(p->images[2].handle, nullptr);  // no data of its own
}

TEST_F(ImagePackageTest, UndecodableDataIsLoggedAndNotRetried) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // The log is shared by both passes, so the line from the synchronous pass has to go before
        // the asynchronous one is counted.
        log.lines.clear();
        FakeImagePackage* p = Make({{"junk", std::string(40, 'j')}}, {}, async);
        p->UseImage(0, 1);
        Settle(p);
        // A failed decode leaves a handle without a texture. The handle marks the image as dealt
        // with, so the second Settle must not decode it again or log a second line.
        ASSERT_NE(p->images[0].handle, nullptr);
        EXPECT_EQ(p->images[0].handle->texture, nullptr);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"bad image format"});
        Settle(p);
        EXPECT_EQ(log.Texts().size(), 1u);
    }
}

TEST_F(ImagePackageTest, ReleasingCancelsDecodesInFlightAndTheNextStepLoadsAgain) {
    FakeImagePackage* p = Make({{"a", PatternTga(8, 8, 3)}, {"b", PatternTga(4, 4, 4)}}, {}, true);
    // With the runner held, both decodes are certain to be still queued when the textures are
    // released.
    HoldDecodes();
    p->UseImage(0, 1);
    p->UseImage(1, 1);
    p->UploadPending(device);
    ASSERT_EQ(p->pending.count, 2);
    render::TextureDecodeCommand* first = p->pending[0];
    // ReleaseTextures empties the pending list, so the test needs its own reference to read the
    // state and the image of the command afterwards.
    first->AddRef();
    p->ReleaseTextures();
    EXPECT_EQ(p->pending.count, 0);
    EXPECT_EQ(first->State(), kCommandCancelled);
    EXPECT_EQ(p->images[0].handle, nullptr);
    p->ReleaseTextures();  // once until the next step
    OpenGates();
    EXPECT_EQ(first->image.pixels8, nullptr);  // never decoded
    EXPECT_EQ(p->flags.load() & render::kPackageResultsWaiting, 0u);
    first->Release();

    // No new UseImage is made here: the requests outlive ReleaseTextures, and the next step is
    // enough to load both images again.
    Settle(p);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(p->images[i].handle, nullptr);
        EXPECT_TRUE(p->images[i].handle->ready);
    }
}

TEST_F(ImagePackageTest, DecodesThatCannotBeQueuedAreTriedAgainAtTheNextRequest) {
    FakeImagePackage* p = Make({{"a", PatternTga(4, 4, 1)}, {"b", PatternTga(2, 2, 2)}},
                               {{4, 4, 0, {{1, 0, 0, 0}}}}, true);
    // Without a thread the asynchronous package has nowhere to post its decodes, neither for image
    // 0 nor for the page that is composed from image 1.
    p->decodeThread = nullptr;
    p->UseImage(0, 1);
    p->EnableSubPackage(0, true);
    p->UploadPending(device);
    EXPECT_EQ(p->pending.count, 0);
    EXPECT_FALSE(p->LoadStatus());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p->images[i].handle, nullptr) << i;
        // True with a null handle: the status of a record tells that no load is in flight, not
        // that a texture exists, so a caller waiting for it doesn't wait for a decode that was not
        // queued.
        EXPECT_TRUE(render::TextureRecord::LoadStatus(p->images[i])) << i;
    }
    EXPECT_EQ(p->pages[0].handle, nullptr);

    p->decodeThread = &runner;
    // The change of 0 leaves the use from before in place and makes the request again; the page is
    // asked for again in the same way.
    p->UseImage(0, 0);
    p->EnableSubPackage(0, true);
    Settle(p);
    ASSERT_NE(p->images[0].handle, nullptr);
    EXPECT_TRUE(p->images[0].handle->ready);
    ASSERT_NE(p->pages[0].handle, nullptr);
    EXPECT_TRUE(p->pages[0].handle->ready);
}

TEST_F(ImagePackageTest, AtlasPagesAreComposedFromTheirItems) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // The third item lies partly beyond the page: it is cut at the edge.
        FakeImagePackage* p = Make(
            {{"a", PatternTga(4, 4, 5)}, {"b", PatternTga(3, 2, 6)}, {"c", PatternTga(8, 8, 7)}},
            {{16, 8, 0, {{0, 0, 0, 0}, {1, 0, 10, 3}, {2, 0, 12, 4}}}}, async);
        p->EnableSubPackage(0, true);
        if (async) HoldDecodes();
        p->UploadPending(device);
        // The images share the handle of their page as soon as the step has run, even while the
        // decodes are held, so readiness has to be read from the handle and not from its presence.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p->images[i].handle, p->pages[0].handle);
            EXPECT_EQ(p->images[i].atlasItem, &p->pages[0].items[i]);
        }
        if (async) {
            EXPECT_TRUE(p->LoadStatus());
            EXPECT_FALSE(render::TextureRecord::LoadStatus(p->images[1]));
            OpenGates();
            p->UploadPending(device);
        }
        EXPECT_TRUE(render::TextureRecord::LoadStatus(p->images[1]));
        ASSERT_NE(p->pages[0].handle, nullptr);
        ASSERT_TRUE(p->pages[0].handle->ready);
        const std::vector<uint8_t> page = render_test::LevelBytes(p->pages[0].handle->texture, 0);
        ASSERT_EQ(page.size(), 16u * 8 * 4);
        // Item 0 lies at (0, 0), so page and image coordinates agree. Item 1 covers columns 10 to
        // 12 and rows 3 to 4, and item 2 starts at (12, 4), so the two overlap in that one texel.
        // Of the 8 x 8 image only 4 x 4 texels fit, which makes page texel (15, 7) its pixel (3,
        // 3).
        EXPECT_EQ(TexelAt(page, 16, 3, 3), PatternTexel(3, 3, 5));
        EXPECT_EQ(TexelAt(page, 16, 10, 3), PatternTexel(0, 0, 6));
        EXPECT_EQ(TexelAt(page, 16, 12, 4), PatternTexel(0, 0, 7));  // the later item wins
        EXPECT_EQ(TexelAt(page, 16, 15, 7), PatternTexel(3, 3, 7));
        EXPECT_EQ(TexelAt(page, 16, 8, 0), 0u);  // nothing there
        // Image 0 lies at x = 0 and needs no offset flag; image 1 starts at x = 10 and does.
        EXPECT_EQ(p->images[0].flags & render::kImageOffsetX, 0u);
        EXPECT_NE(p->images[1].flags & render::kImageOffsetX, 0u);
        render::TextureRef ref;
        render::TextureRef::FromTexture(&ref, &p->images[1]);
        EXPECT_EQ(ref.offsetX, 10);
        EXPECT_EQ(ref.offsetY, 3);
        EXPECT_EQ(ref.imageWidth, 0);  // the record's size, not set by the fake

        p->EnableSubPackage(0, false);
        p->UploadPending(device);
        EXPECT_EQ(p->pages[0].handle, nullptr);
        // The images only borrowed the handle and the item from the page, so both pointers must be
        // cleared along with it or they would dangle.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p->images[i].handle, nullptr);
            EXPECT_EQ(p->images[i].atlasItem, nullptr);
        }
    }
}

TEST_F(ImagePackageTest, GlobalTexturesAreLookedUpByName) {
    FakeImagePackage* p =
        Make({{"tex1", PatternTga(2, 2, 1)}, {"shadow_scatter", PatternTga(2, 2, 2)}}, {}, false);
    // Each global slot is filled by a name lookup in the package. Two slots, 11 and 12, share the
    // image "shadow_scatter", and a name that isn't found leaves its slot null.
    render::GlobalTextures::Bind(device, p);
    EXPECT_EQ(device.globalImages[0], nullptr);  // "tex0" is missing
    EXPECT_EQ(device.globalImages[1], &p->images[0]);
    EXPECT_EQ(device.globalImages[11], &p->images[1]);
    EXPECT_EQ(device.globalImages[12], &p->images[1]);
    // FindImage of the fake sets this flag on a hit, so it shows that the slot was filled through
    // the lookup.
    EXPECT_NE(p->images[1].flags & imagePackage::kImageUsed, 0u);
    // Binding no package must clear the slots, or they would keep pointing into the images of the
    // old one.
    render::GlobalTextures::Bind(device, nullptr);
    for (const auto* image : device.globalImages) EXPECT_EQ(image, nullptr);
}

TEST_F(ImagePackageTest, TheRegistryStepsEveryLoadedPackage) {
    FakeImagePackage* a = Make({{"a", PatternTga(2, 2, 1)}}, {}, false);
    FakeImagePackage* b = Make({{"b", PatternTga(4, 4, 2)}}, {{4, 4, 0, {{0, 0, 0, 0}}}}, false);
    imagePackage::ImagePackageRegistry registry;
    registry.packages.Add(a);
    // An empty slot in the list: the upload, the release and the memory count below all have to
    // step over it.
    registry.packages.Add(nullptr);
    registry.packages.Add(b);
    a->UseImage(0, 1);
    b->EnableSubPackage(0, true);
    registry.UploadPending(device);
    ASSERT_NE(a->images[0].handle, nullptr);
    ASSERT_NE(b->pages[0].handle, nullptr);
    // One own handle and one page handle.
    EXPECT_EQ(imagePackage::MemoryUsage(registry), 2 * sizeof(render::TextureHandle));
    registry.ReleaseTextures();
    EXPECT_EQ(a->images[0].handle, nullptr);
    EXPECT_EQ(b->pages[0].handle, nullptr);
    EXPECT_EQ(b->images[0].handle, nullptr);
    EXPECT_EQ(imagePackage::MemoryUsage(registry), 0u);
    // The next step makes them again.
    registry.UploadPending(device);
    EXPECT_NE(a->images[0].handle, nullptr);
    EXPECT_NE(b->images[0].handle, nullptr);
}

TEST_F(ImagePackageTest, SetImageTextureStampsTheHandle) {
    FakeImagePackage* p = Make({{"a", PatternTga(2, 2, 1)}}, {}, false);
    p->UseImage(0, 1);
    p->UploadPending(device);
    ASSERT_NE(p->images[0].handle, nullptr);
    // The clock isn't part of the fixture, so it is reset below before the test ends. 42.5 has an
    // exact float value, which allows the exact comparison of lastUse.
    render::SetUseClock([] { return 42.5; });
    render::SetImageTexture(device, 0, &p->images[0]);
    render::SetImageTexture(device, 0, nullptr);
    render::SetUseClock(nullptr);
    EXPECT_EQ(p->images[0].handle->lastUse, 42.5f);
}

// Packages loaded and dropped while their decodes run (a case for the thread
// sanitizer build).
TEST_F(ImagePackageTest, PackagesComeAndGoWhileDecoding) {
    for (int round = 0; round < 20; ++round) {
        // Made without Make, because each package is released within its round; the fixture would
        // release it a second time in TearDown.
        auto* p = new FakeImagePackage(
            folder, {{"a", PatternTga(16, 16, uint8_t(round))}, {"b", PatternTga(8, 8, 1)}},
            {{8, 8, 0, {{1, 0, 0, 0}}}}, true);
        p->decodeThread = &runner;
        p->UseImage(0, 1);
        p->EnableSubPackage(0, true);
        p->UploadPending(device);
        // Rounds 0, 3, 6 and so on let the decodes finish and take the results; the others release
        // at once, when a decode may be queued, running or done.
        if (round % 3 == 0) {
            ASSERT_TRUE(runner.WaitQueued(5000));
            p->UploadPending(device);
        }
        p->ReleaseTextures();
        p->Release();
    }
    // Lets the runner get through the commands left by the last rounds, whose packages are already
    // released.
    ASSERT_TRUE(runner.WaitQueued(5000));
}

}  // namespace
