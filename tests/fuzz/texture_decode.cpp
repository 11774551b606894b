// Decodes arbitrary bytes as the storage thread does for image packages,
// then uploads the result on a headless device as the main thread does.
//
// The first input byte picks the work. Even: one image, the rest being its
// data and byte / 2 its wrap flags. Odd: an atlas page composed of images,
// the rest describing it: u16 width and u16 height (each taken modulo 1024),
// u8 pixel type, then items until the input ends, each i16 x, i16 y,
// u8 wrap flags, u16 size and that many bytes of image data.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "headless_device.h"
#include "render/image_package.h"
#include "render/texture_decode_command.h"
#include "render/texture_handle.h"
#include "runtime/base/log_hook.h"

using namespace runtime;
using namespace render;

namespace {

constexpr int32_t kMaxPageSide = 1024;

volatile uint32_t g_sink;

void Quiet(uint32_t, const char*) {}

uint32_t WrapFlags(uint8_t byte) {
    return ((byte & 1) != 0 ? render::kImageWrapX : 0) |
           ((byte & 2) != 0 ? render::kImageWrapY : 0);
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Has(size_t n) const { return size_ - pos_ >= n; }
    uint8_t U8() { return data_[pos_++]; }
    uint16_t U16() {
        const uint16_t v = uint16_t(data_[pos_] | data_[pos_ + 1] << 8);
        pos_ += 2;
        return v;
    }
    const uint8_t* Take(size_t n) {
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Runs the command as the storage thread does, to done.
void RunCommand(render::TextureDecodeCommand& command) {
    command.Exchange(kCommandIdle, kCommandQueued);
    command.TryStart();
    command.Run();
    command.TryFinish();
}

void Upload(render::dx9::Device& device, ImageBuffer& image, uint32_t flags) {
    if (image.pixels8 == nullptr) return;
    render::TextureHandle handle;
    render::TextureUpload upload = render::TextureUpload::FromImageFlags(flags);
    upload.SetImageSize(image.width, image.height);
    if (render::CreateTextureFromImage(&handle, device, &image, upload))
        g_sink = handle.width + handle.height;
    handle.Release();
}

void DecodeImage(render::dx9::Device& device, const uint8_t* data, size_t size, uint32_t flags) {
    render::TextureDecodeCommand command(nullptr);
    command.data = data;
    command.size = size;
    command.imageIndex = 0;
    RunCommand(command);
    render::TextureHandle handle;
    if (command.Upload(&handle, device, flags)) g_sink = handle.width + handle.height;
    handle.Release();
}

void DecodePage(render::dx9::Device& device, Reader& in) {
    if (!in.Has(5)) return;
    render::TextureDecodeCommand command(nullptr);
    command.pageIndex = 0;
    render::PageDecodePlan& plan = command.page;
    plan.width = in.U16() % kMaxPageSide;
    plan.height = in.U16() % kMaxPageSide;
    plan.pixelType = in.U8();
    std::vector<std::unique_ptr<uint8_t[]>> copies;
    while (in.Has(7)) {
        render::PageDecodeItem item;
        item.item = int32_t(plan.items.size());
        item.image = item.item;
        item.x = int16_t(in.U16());
        item.y = int16_t(in.U16());
        item.imageFlags = WrapFlags(in.U8());
        item.size = in.U16();
        if (item.size > in.Left()) item.size = uint32_t(in.Left());
        // Exact-size copies, so the address sanitizer sees every read past
        // an image's end.
        copies.emplace_back(new uint8_t[item.size]);
        memcpy(copies.back().get(), in.Take(item.size), item.size);
        item.data = copies.back().get();
        plan.items.push_back(item);
    }
    RunCommand(command);
    uint32_t copied = 0;
    for (const render::PageDecodeItem& item : plan.items) copied += item.copied;
    g_sink = copied;
    Upload(device, command.image, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size < 1 || size > (1u << 20)) return 0;
    render::dx9::Device& device = *fuzz::HeadlessDevice();
    if (data[0] % 2 == 0) {
        DecodeImage(device, data + 1, size - 1, WrapFlags(uint8_t(data[0] >> 1)));
    } else {
        Reader in(data + 1, size - 1);
        DecodePage(device, in);
    }
    return 0;
}
