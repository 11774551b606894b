// Writing PSD documents, the resource edits that go with it and the
// preparation of layers made in memory.
//
// Every channel's plane is written with exactly the size its layer record
// announces (the layer bounds, or the mask bounds for a user mask), so that
// any reader that walks the channel data by those sizes finds each plane
// where it begins.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "render/psd_bytes.h"
#include "render/psd_document.h"
#include "render/render_namespace.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace render {

namespace {

constexpr uint8_t kSignature[4] = {'8', 'B', 'P', 'S'};
constexpr uint8_t kResourceSignature[4] = {'8', 'B', 'I', 'M'};
constexpr uint16_t kPsdVersion = 1;
// The user-mask-only layer mask record.
constexpr uint32_t kMaskRecordBytes = 20;
constexpr uint32_t kGuideVersion = 1;
// Blending range of a new layer: every value passes (0-255 for both).
constexpr uint8_t kOpenRange[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr int32_t kRangeBytesPerChannel = 8;

bool IsKnownResource(int32_t id) {
    return id == kPsdResourceResolution || id == kPsdResourceGuides || id == kPsdResourceSlices ||
           (id >= kPsdFirstPathResource && id <= kPsdLastPathResource);
}

// The image byte position of a channel id; -1 for none.
int32_t ImagePosition(int16_t id) {
    switch (id) {
        case kPsdChannelRed:
            return 2;
        case kPsdChannelGreen:
            return 1;
        case kPsdChannelBlue:
            return 0;
        case kPsdChannelAlpha:
            return 3;
        default:
            return -1;
    }
}

struct ChannelPlan {
    uint64_t planeBytes;  // bytes after the compression code
    bool fromStored;
    bool fromMask;
};

// Planes made here hold sampleBytes per sample: a 16-bit document's layers
// are 16-bit too.
ChannelPlan PlanChannel(const PsdLayer& layer, const PsdChannel& channel, uint64_t sampleBytes) {
    if (channel.stored != nullptr && channel.length >= 2)
        return {static_cast<uint64_t>(channel.length) - 2, true, false};
    if (channel.id == kPsdChannelUserMask) {
        const uint64_t w = layer.maskWidth > 0 ? uint64_t(layer.maskWidth) : 0;
        const uint64_t h = layer.maskHeight > 0 ? uint64_t(layer.maskHeight) : 0;
        return {w * h * sampleBytes, false, channel.maskPlane != nullptr};
    }
    const uint64_t w = layer.Width() > 0 ? uint64_t(layer.Width()) : 0;
    const uint64_t h = layer.Height() > 0 ? uint64_t(layer.Height()) : 0;
    return {w * h * sampleBytes, false, false};
}

// Appends 8-bit samples, each widened to a big-endian 16-bit v x 257 when
// sampleBytes is 2.
void AppendSamples(PsdWriteBuffer& out, const uint8_t* samples, size_t n, uint64_t sampleBytes) {
    if (sampleBytes == 1) {
        out.Append(samples, n);
        return;
    }
    uint8_t wide[2 * 1024];
    for (size_t i = 0; i < n;) {
        const size_t k = std::min<size_t>(n - i, sizeof(wide) / 2);
        for (size_t j = 0; j < k; ++j) wide[2 * j] = wide[2 * j + 1] = samples[i + j];
        out.Append(wide, 2 * k);
        i += k;
    }
}

// The channel's plane over the layer bounds from the layer image (its
// top-left pixel at the bounds' top-left); a missing alpha is opaque and any
// other missing byte 0.
void AppendImagePlane(PsdWriteBuffer& out, const PsdLayer& layer, int16_t id,
                      uint64_t sampleBytes) {
    const int32_t w = std::max(layer.Width(), 0), h = std::max(layer.Height(), 0);
    if (w == 0 || h == 0) return;
    const ImageBuffer& image = layer.image;
    const int32_t position = ImagePosition(id);
    const bool has = image.pixels8 != nullptr && image.pixelType == kPixels8 && position >= 0 &&
                     position < image.pixelBytes && (position < 3 || image.hasAlpha);
    const uint8_t missing = id == kPsdChannelAlpha ? 255 : 0;
    uint8_t row[1024];
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x0 = 0; x0 < w; x0 += static_cast<int32_t>(sizeof(row))) {
            const int32_t n = std::min<int32_t>(w - x0, sizeof(row));
            for (int32_t i = 0; i < n; ++i) {
                const int32_t x = x0 + i;
                row[i] = has && x < image.width && y < image.height ? image.Pixel(x, y)[position]
                                                                    : missing;
            }
            AppendSamples(out, row, static_cast<size_t>(n), sampleBytes);
        }
    }
}

// White matting of the composite in either depth (16-bit: c + (65535 - a),
// kept to 16 bits), so that 16-bit documents are matted as files expect.
void MatteComposite(ImageBuffer& composite, bool add) {
    if (composite.pixelType != kPixels16) {
        if (add) {
            composite.MatteWhite();
        } else {
            composite.UnmatteWhite();
        }
        return;
    }
    if (!composite.hasAlpha || composite.pixels16 == nullptr || composite.pixelBytes != 8) return;
    for (size_t i = 0, n = composite.PixelCount(); i < n; ++i) {
        uint16_t* p = composite.pixels16 + 4 * i;
        const uint16_t white = static_cast<uint16_t>(65535 - p[3]);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint16_t>(add ? p[k] + white : p[k] - white);
    }
}

// A layer has one set of mask bounds and so one user mask: a new mask
// channel (the last) takes the place of any the layer had, whose planes
// were made for other bounds.
void KeepLastUserMask(PsdLayer& layer) {
    for (int i = layer.channels.count - 2; i >= 0; --i)
        if (layer.channels[i].id == kPsdChannelUserMask) layer.RemoveChannel(i);
}

}  // namespace

void PsdHeader::Build(const PsdHeader& header, uint8_t* out30) {
    std::memset(out30, 0, kPsdHeadBytes);
    std::memcpy(out30, kSignature, 4);
    PutU16BE(out30 + 4, kPsdVersion);
    PutU16BE(out30 + 12, static_cast<uint16_t>(header.channels));
    PutU32BE(out30 + 14, static_cast<uint32_t>(header.height));
    PutU32BE(out30 + 18, static_cast<uint32_t>(header.width));
    PutU16BE(out30 + 22, static_cast<uint16_t>(header.depth));
    PutU16BE(out30 + 24, static_cast<uint16_t>(header.colourMode));
}

bool PsdDocument::Save(const Path& path) {
    WinFileStream* stream = CreateWriteStream(path);
    if (stream == nullptr) return false;
    bool ok = Write(*stream);
    if (ok) {
        ok = stream->Close();
    } else {
        stream->Abandon();
    }
    delete stream;
    return ok;
}

bool PsdDocument::Write(DataStream& stream) {
    const bool sixteen = composite.pixelType == kPixels16;
    const bool alpha = composite.hasAlpha;
    // A composite that has a size but no pixels (read header only, or from
    // a file whose image data was missing or damaged) has no planes to write:
    // the file would show another picture, as large as the header claims.
    const bool missingPixels =
        composite.PixelCount() > 0 &&
        (sixteen ? composite.pixels16 == nullptr
                 : composite.pixelType == kPixels8 && composite.pixels8 == nullptr);
    // Planes come from 8- and 16-bit storage only: pixels of any other kind
    // (floats, run-length packets) would be written as blank planes.
    const bool otherPixels =
        composite.PixelCount() > 0 && !sixteen && composite.pixelType != kPixels8;
    if (missingPixels || otherPixels) return false;
    // A greyscale document stays one: its layers have a single colour
    // channel, which a colour document's readers refuse.
    const bool grey = colourMode == kPsdColourModeGrey;
    const int32_t colourPlanes = (grey ? 1 : 3) + (alpha ? 1 : 0);
    PsdHeader header;
    header.width = composite.width;
    header.height = composite.height;
    header.channels = static_cast<int16_t>(extraChannels.count + colourPlanes);
    header.depth = sixteen ? 16 : 8;
    header.colourMode = grey ? kPsdColourModeGrey : kPsdColourModeRgb;
    uint8_t head[kPsdHeadBytes];
    PsdHeader::Build(header, head);
    bool ok = stream.Write(head, kPsdHeadBytes) == kPsdHeadBytes;

    // A file with layers marks its merged alpha (the negative layer count)
    // and stores the composite matted with white. One without layers has no
    // such mark: its readers take the fourth plane as an extra channel and
    // the colours as they stand, so they are written without the matte.
    if (alpha && layers.count > 0) {
        Matte();
    } else if (alpha) {
        Unmatte();
    }
    ok = ok && WriteResources(stream);
    ok = ok && WriteLayerSection(stream);

    const uint8_t raw[2] = {0, 0};
    ok = ok && stream.Write(raw, 2) == 2;
    const size_t samples = composite.PixelCount();
    const size_t planeBytes = samples * (sixteen ? 2 : 1);
    auto* out = static_cast<uint8_t*>(planeBytes > 0 ? MemResize(nullptr, planeBytes) : nullptr);
    if (planeBytes > 0 && out == nullptr) return false;
    for (int32_t p = 0; ok && p < colourPlanes + extraChannels.count; ++p) {
        // Planes R, G, B, A are image positions 2, 1, 0, 3; grey and A are
        // 2 (all colour bytes hold the grey) and 3.
        const int32_t colours = grey ? 1 : 3;
        const int32_t position = p < colours ? 2 - p : 3;
        if (planeBytes > 0) std::memset(out, 0, planeBytes);
        if (p >= colourPlanes) {
            const uint8_t* extra = extraChannels[p - colourPlanes].bytes;
            for (size_t i = 0; extra != nullptr && i < samples; ++i) {
                // A 16-bit document's extra channels are widened (255 -> 65535).
                if (sixteen) {
                    PutU16BE(out + 2 * i, static_cast<uint16_t>(extra[i] * 257));
                } else {
                    out[i] = extra[i];
                }
            }
        } else if (sixteen && composite.pixels16 != nullptr) {
            const int32_t step = composite.pixelBytes / 2;
            if (position < step)
                for (size_t i = 0; i < samples; ++i)
                    PutU16BE(out + 2 * i, composite.pixels16[i * step + position]);
        } else if (!sixteen && composite.pixels8 != nullptr && composite.pixelType == kPixels8 &&
                   position < composite.pixelBytes) {
            for (size_t i = 0; i < samples; ++i)
                out[i] = composite.pixels8[i * composite.pixelBytes + position];
        }
        ok = stream.Write(out, static_cast<int64_t>(planeBytes)) == planeBytes;
    }
    MemFree(out);
    return ok;
}

bool PsdDocument::WriteResources(DataStream& stream) const {
    PsdWriteBuffer out;
    out.U32(0);
    for (const PsdResource& resource : resources) {
        const int32_t nameLength = std::min(resource.name.Length(), 255);
        out.Append(kResourceSignature, 4);
        out.U16(static_cast<uint16_t>(resource.id));
        out.U8(static_cast<uint8_t>(nameLength));
        out.Append(resource.name.Data(), static_cast<size_t>(nameLength));
        if (nameLength % 2 == 0) out.U8(0);
        const int32_t size = resource.data != nullptr ? resource.size : 0;
        out.U32(static_cast<uint32_t>(size));
        out.Append(resource.data, static_cast<size_t>(size));
        if (size % 2 != 0) out.U8(0);
    }
    if (out.Failed()) return false;
    out.PutU32At(0, static_cast<uint32_t>(out.Size() - 4));
    return stream.Write(out.Data(), static_cast<int64_t>(out.Size())) == out.Size();
}

bool PsdDocument::WriteLayerSection(DataStream& stream) const {
    if (layers.count == 0) {
        const uint8_t empty[4] = {0, 0, 0, 0};
        return stream.Write(empty, 4) == 4;
    }
    // The count is a signed 16-bit field whose sign marks the merged alpha:
    // more layers would read back as another count.
    if (layers.count > INT16_MAX) return false;
    uint8_t* records = nullptr;
    const size_t size = BuildLayerRecords(&records);
    if (records == nullptr) return false;
    // The section's lengths are 32-bit fields.
    if (size > UINT32_MAX - 10) {
        MemFree(records);
        return false;
    }
    PsdWriteBuffer out;
    out.U32(static_cast<uint32_t>(size + 10));
    out.U32(static_cast<uint32_t>(size + 2));
    const int16_t count = static_cast<int16_t>(layers.count);
    out.U16(static_cast<uint16_t>(composite.hasAlpha ? -count : count));
    out.Append(records, size);
    out.U32(0);  // no global layer mask
    MemFree(records);
    if (out.Failed()) return false;
    return stream.Write(out.Data(), static_cast<int64_t>(out.Size())) == out.Size();
}

size_t PsdDocument::BuildLayerRecords(uint8_t** out) const {
    const uint64_t sampleBytes = composite.pixelType == kPixels16 ? 2 : 1;
    PsdWriteBuffer b;
    for (const PsdLayer& layer : layers) {
        b.U32(static_cast<uint32_t>(layer.top));
        b.U32(static_cast<uint32_t>(layer.left));
        b.U32(static_cast<uint32_t>(layer.bottom));
        b.U32(static_cast<uint32_t>(layer.right));
        b.U16(static_cast<uint16_t>(layer.channels.count));
        bool userMask = false;
        for (const PsdChannel& channel : layer.channels) {
            const uint64_t planeBytes = PlanChannel(layer, channel, sampleBytes).planeBytes;
            // A channel's length is a 32-bit field.
            if (planeBytes > UINT32_MAX - 2) {
                *out = nullptr;
                return 0;
            }
            b.U16(static_cast<uint16_t>(channel.id));
            b.U32(static_cast<uint32_t>(planeBytes + 2));
            userMask = userMask || channel.id == kPsdChannelUserMask;
        }
        b.Append(kResourceSignature, 4);
        b.Append(layer.blendMode, 4);
        b.U8(layer.opacity);
        b.U8(layer.clipping);
        b.U8(layer.flags);
        b.U8(0);
        const size_t extraAt = b.Size();
        b.U32(0);
        if (userMask) {
            b.U32(kMaskRecordBytes);
            b.U32(static_cast<uint32_t>(layer.maskTop));
            b.U32(static_cast<uint32_t>(layer.maskLeft));
            b.U32(static_cast<uint32_t>(layer.maskBottom));
            b.U32(static_cast<uint32_t>(layer.maskRight));
            b.U8(layer.maskDefault);
            b.U8(layer.maskFlags);
            b.Zeros(2);
        } else {
            b.U32(0);
        }
        const int32_t ranges = layer.blendingRanges != nullptr ? layer.blendingRangesSize : 0;
        b.U32(static_cast<uint32_t>(ranges));
        b.Append(layer.blendingRanges, static_cast<size_t>(ranges));
        const int32_t nameLength = std::min(layer.name.Length(), 255);
        b.U8(static_cast<uint8_t>(nameLength));
        b.Append(layer.name.Data(), static_cast<size_t>(nameLength));
        b.Zeros((4 - (1 + nameLength) % 4) % 4);
        for (const PsdBlock& block : layer.blocks)
            b.Append(block.data, static_cast<size_t>(block.size));
        b.PutU32At(extraAt, static_cast<uint32_t>(b.Size() - extraAt - 4));
    }
    for (const PsdLayer& layer : layers) {
        for (const PsdChannel& channel : layer.channels) {
            const ChannelPlan plan = PlanChannel(layer, channel, sampleBytes);
            if (plan.fromStored) {
                b.Append(channel.stored, static_cast<size_t>(channel.length));
                continue;
            }
            b.Zeros(2);
            if (channel.id != kPsdChannelUserMask) {
                AppendImagePlane(b, layer, channel.id, sampleBytes);
            } else if (plan.fromMask) {
                AppendSamples(b, channel.maskPlane,
                              static_cast<size_t>(plan.planeBytes / sampleBytes), sampleBytes);
            } else {
                // A mask without a plane shows its default everywhere.
                for (uint64_t i = 0; i < plan.planeBytes; ++i) b.U8(layer.maskDefault);
            }
        }
    }
    if (b.Size() % 2 != 0) b.U8(0);
    if (b.Failed()) {
        *out = nullptr;
        return 0;
    }
    size_t size = 0;
    *out = b.Take(&size);
    return size;
}

void PsdDocument::KeepKnownResources() {
    for (int i = resources.count - 1; i >= 0; --i)
        if (!IsKnownResource(resources[i].id)) RemoveResource(i);
}

void PsdDocument::PrepareForSave() {
    KeepKnownResources();
    ResizeLayers(0);
}

bool PsdDocument::BuildGuideResource() {
    for (int i = FindResource(kPsdResourceGuides); i >= 0; i = FindResource(kPsdResourceGuides))
        RemoveResource(i);
    PsdWriteBuffer data;
    data.U32(kGuideVersion);
    data.Zeros(8);  // grid cycles
    data.U32(static_cast<uint32_t>(guides.count));
    for (const PsdGuide& guide : guides) {
        data.U32(static_cast<uint32_t>(guide.location));
        data.U8(guide.direction);
    }
    if (data.Failed()) return false;
    return AddResource(kPsdResourceGuides, TextRef(), data.Data(),
                       static_cast<int32_t>(data.Size())) >= 0;
}

void PsdDocument::PrepareNewLayers() {
    for (PsdLayer& layer : layers) {
        if (layer.fromFile) continue;
        ImageBuffer& image = layer.image;
        if (image.width == composite.width && image.height == composite.height) {
            layer.top = 0;
            layer.left = 0;
            layer.bottom = composite.height;
            layer.right = composite.width;
        }
        image.Unpremultiply();
        if (!image.hasAlpha) image.SetAlpha(true, 255);
        layer.AddChannel(kPsdChannelAlpha);
        // A greyscale document's layers have channel 0 alone (the grey).
        layer.AddChannel(kPsdChannelRed);
        if (colourMode != kPsdColourModeGrey) {
            layer.AddChannel(kPsdChannelGreen);
            layer.AddChannel(kPsdChannelBlue);
        }
        const int32_t size = (layer.channels.count + 1) * kRangeBytesPerChannel;
        if (ResizeBlock(&layer.blendingRanges, static_cast<size_t>(size)) != nullptr) {
            for (int32_t i = 0; i < size; i += 4)
                std::memcpy(layer.blendingRanges + i, kOpenRange, 4);
            layer.blendingRangesSize = size;
        }
    }
}

void PsdDocument::Matte() {
    if (matted || !composite.hasAlpha) return;
    MatteComposite(composite, true);
    matted = true;
}

void PsdDocument::Unmatte() {
    if (!matted) return;
    MatteComposite(composite, false);
    matted = false;
}

// ---------------------------------------------------------------------------
// Masks and stored data of layers

void PsdLayer::DropStoredData() {
    blocks.clear();
    for (PsdChannel& channel : channels) {
        MemFree(channel.stored);
        channel.stored = nullptr;
        channel.length = 0;
    }
}

bool PsdLayer::AddMaskFromAlpha(const PsdLayer& sourceLayer) {
    const ImageBuffer& source = sourceLayer.image;
    if (!source.hasAlpha) return false;
    size_t length = 0;
    uint8_t* plane = source.ExtractChannel(source.pixelBytes - 1, &length);
    if (plane == nullptr) return false;
    const int index = AddChannel(kPsdChannelUserMask);
    if (index < 0) {
        MemFree(plane);
        return false;
    }
    maskTop = 0;
    maskLeft = 0;
    maskBottom = source.height;
    maskRight = source.width;
    maskWidth = source.width;
    maskHeight = source.height;
    maskDefault = 255;
    channels[index].maskPlane = plane;
    channels[index].length = static_cast<int32_t>(length);
    KeepLastUserMask(*this);
    return true;
}

bool PsdLayer::CopyMaskFrom(const PsdLayer& other) {
    const PsdChannel* mask = nullptr;
    for (const PsdChannel& channel : other.channels)
        if (channel.id == kPsdChannelUserMask) mask = &channel;
    if (mask == nullptr) return false;
    // Its own mask is already there.
    if (&other == this) return true;
    // The copies and the channel are had before anything changes: a layer
    // whose copy fails keeps its own mask, whose plane fits its own bounds.
    uint8_t* stored = nullptr;
    if (mask->stored != nullptr && mask->length > 0) {
        stored = CopyBytes(mask->stored, static_cast<size_t>(mask->length));
        if (stored == nullptr) return false;
    }
    uint8_t* plane = nullptr;
    const int64_t maskBytes = int64_t{other.maskWidth} * other.maskHeight;
    if (mask->maskPlane != nullptr && maskBytes > 0) {
        plane = CopyBytes(mask->maskPlane, static_cast<size_t>(maskBytes));
        if (plane == nullptr) {
            MemFree(stored);
            return false;
        }
    }
    const int index = AddChannel(kPsdChannelUserMask);
    if (index < 0) {
        MemFree(stored);
        MemFree(plane);
        return false;
    }
    maskTop = other.maskTop;
    maskLeft = other.maskLeft;
    maskBottom = other.maskBottom;
    maskRight = other.maskRight;
    maskWidth = other.maskWidth;
    maskHeight = other.maskHeight;
    maskDefault = other.maskDefault;
    maskFlags = other.maskFlags;
    PsdChannel& channel = channels[index];
    channel.length = mask->length;
    channel.stored = stored;
    channel.maskPlane = plane;
    KeepLastUserMask(*this);
    return true;
}

}  // namespace render
