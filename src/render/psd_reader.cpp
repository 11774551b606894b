// Reading PSD documents. Each section is read whole into memory (its length
// first bounded by the bytes left in the stream) and parsed with a bounded
// cursor, so no length found in the file can make the reader step past the
// data it has; pixel storages are only made as large as the data present can
// fill (PackBits expands at most 64 times, deflate 1032 times).

#include <algorithm>
#include <cstring>

#include "render/psd_bytes.h"
#include "render/psd_document.h"
#include "render/render_namespace.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace render {

namespace {

constexpr uint8_t kSignature[4] = {'8', 'B', 'P', 'S'};
constexpr uint8_t kSectionKey[8] = {'8', 'B', 'I', 'M', 'l', 's', 'c', 't'};
// Bytes of a layer mask record with only the user mask, and with the real
// (vector and user) mask after it.
constexpr uint32_t kMaskRecordShort = 20;
constexpr uint32_t kMaskRecordLong = 36;
constexpr uint32_t kSliceVersion = 6;
// The slice origin that is followed by an associated layer id.
constexpr uint32_t kSliceOriginLayer = 1;
// Smallest stored slice (all texts empty), which bounds a slice count.
constexpr size_t kMinSliceBytes = 12 + 4 + 4 + 16 + 4 * 4 + 1 + 4 + 12;
// Smallest layer record (no channels, empty extra data).
constexpr size_t kMinLayerRecordBytes = 16 + 2 + 4 + 4 + 4 + 4;

// Reads count bytes of the stream into a new heap block; null when fewer are
// there or memory runs out.
uint8_t* ReadBlock(DataStream& stream, uint64_t count) {
    if (count == 0) return nullptr;
    auto* block = static_cast<uint8_t*>(MemResize(nullptr, static_cast<size_t>(count)));
    if (block == nullptr) return nullptr;
    if (stream.Read(block, static_cast<int64_t>(count)) != count) {
        MemFree(block);
        return nullptr;
    }
    return block;
}

struct ScopedBlock {
    uint8_t* data = nullptr;
    ~ScopedBlock() { MemFree(data); }
};

// Whether data of size bytes can fill a plane of planeBytes (raw or PackBits).
bool CanFill(uint64_t size, uint64_t planeBytes) {
    return planeBytes <= size * kPackBitsMaxExpansion;
}

// Whether a layer channel stored in size bytes (its compression code first)
// can fill a plane of planeBytes.
bool ChannelCanFill(const uint8_t* stored, uint64_t size, uint64_t planeBytes) {
    const bool zip = stored != nullptr && size >= 2 &&
                     (GetU16BE(stored) == kPsdZip || GetU16BE(stored) == kPsdZipPredicted);
    return planeBytes <= size * (zip ? kDeflateMaxExpansion : kPackBitsMaxExpansion);
}

// 16-bit big-endian samples to their high bytes, in place.
void HighBytes(uint8_t* plane, size_t samples) {
    for (size_t i = 0; i < samples; ++i) plane[i] = plane[2 * i];
}

// 16-bit big-endian samples to native order, in place.
void NativeOrder16(uint8_t* plane, size_t samples) {
    auto* out = reinterpret_cast<uint16_t*>(plane);
    for (size_t i = 0; i < samples; ++i) out[i] = GetU16BE(plane + 2 * i);
}

// Composite placement of plane p: a byte position of the pixel (-1 for none)
// or the extra channels.
constexpr int32_t kToExtra = -2;

// A greyscale document has one colour plane whatever its channel count.
int32_t RawPlaneTarget(int32_t p, int32_t channels, bool noMergedAlpha, bool grey) {
    if (channels >= 3 && !grey) {
        if (p < 3) return 2 - p;
        if (p == 3 && !noMergedAlpha && channels >= 4) return 3;
        return kToExtra;
    }
    if (p == 0) return 0;  // grey: all three colour bytes
    if (p == 1 && !noMergedAlpha) return 3;
    return kToExtra;
}

// Passes reads through to a stream and notes one that delivers fewer bytes
// than the stream holds: the data is there, but the read failed. (A short
// file only ever gives what it holds.)
class ReadWatch : public DataStream {
public:
    explicit ReadWatch(DataStream& source) : source_(source) {}

    uint64_t Write(const void*, int64_t) override { return 0; }
    uint64_t Read(void* data, int64_t count) override {
        const uint64_t held =
            count > 0 ? std::min(static_cast<uint64_t>(count), source_.Remaining()) : 0;
        const uint64_t got = source_.Read(data, count);
        if (got < held) failed_ = true;
        return got;
    }
    uint64_t Tell() override { return source_.Tell(); }
    uint64_t SetPosition(uint64_t position) override { return source_.SetPosition(position); }
    uint64_t Size() override { return source_.Size(); }

    bool Failed() const { return failed_; }

private:
    DataStream& source_;
    bool failed_ = false;
};

}  // namespace

bool PsdHeader::Parse(const uint8_t* bytes) {
    if (std::memcmp(bytes, kSignature, 4) != 0) return false;
    channels = static_cast<int16_t>(GetU16BE(bytes + 12));
    height = static_cast<int32_t>(GetU32BE(bytes + 14));
    width = static_cast<int32_t>(GetU32BE(bytes + 18));
    depth = static_cast<int16_t>(GetU16BE(bytes + 22));
    colourMode = static_cast<int16_t>(GetU16BE(bytes + 24));
    return true;
}

bool PsdDocument::Load(const Path& path, bool readLayers, uint32_t flags) {
    WinFileStream* stream = OpenReadStream(path.ToWide().View());
    if (stream == nullptr) return false;
    const bool ok = Read(*stream, readLayers, flags);
    delete stream;
    if (ok) ReadSlices();
    return ok;
}

bool PsdDocument::Read(DataStream& source, bool readLayers, uint32_t flags) {
    // The document holds the file alone: nothing of what it held before
    // (pixels under the new header's size, layers, resources, channels, the
    // merged alpha's absence) stays to be mixed with what is read.
    Release();
    ReadWatch stream(source);
    uint8_t head[kPsdHeadBytes];
    if (stream.Read(head, kPsdHeadBytes) != kPsdHeadBytes) return false;
    PsdHeader header;
    if (!header.Parse(head)) return false;
    channels = std::max<int32_t>(header.channels, 0);
    colourMode = header.colourMode;
    // Indexed and duotone documents keep colour data here; it is passed over.
    const uint64_t colourData = GetU32BE(head + kPsdHeaderBytes);
    stream.SetPosition(stream.Tell() + std::min(colourData, stream.Remaining()));

    const int32_t pixelType = header.depth == 16 ? kPixels16 : kPixels8;
    // The layer decoder reads the sample size from here.
    composite.pixelType = pixelType;
    ReadResources(stream, false);
    ReadLayers(stream, !readLayers, flags);

    const bool grey = colourMode == kPsdColourModeGrey;
    const bool alpha = (channels == 2 || channels > (grey ? 1 : 3)) && !noMergedAlpha;
    composite.width = header.width;
    composite.height = header.height;
    composite.hasAlpha = alpha;
    composite.pixelType = pixelType;
    if ((flags & kPsdHeaderOnly) == 0) ReadComposite(stream, header);
    // What a failed read left out would be missing from the document, and
    // from the file it is saved to: nothing half-read stays.
    if (stream.Failed()) {
        Release();
        return false;
    }
    return true;
}

void PsdDocument::ReadComposite(DataStream& stream, const PsdHeader& header) {
    const uint64_t rest = stream.Remaining();
    ScopedBlock data;
    data.data = ReadBlock(stream, rest);
    if (data.data == nullptr || rest < 2) return;
    const uint16_t compression = GetU16BE(data.data);
    const uint8_t* body = data.data + 2;
    const uint64_t bodySize = rest - 2;
    const bool knownDepth = header.depth == 8 || header.depth == 16;
    const bool zip = compression == kPsdZip || compression == kPsdZipPredicted;
    if (header.width <= 0 || header.height <= 0 || channels == 0 || !knownDepth ||
        (compression != kPsdRaw && compression != kPsdPackBits && !zip))
        return;
    const uint64_t sampleBytes = header.depth / 8;
    const uint64_t planeBytes = uint64_t(header.width) * uint64_t(header.height) * sampleBytes;
    const uint64_t allPlanes = planeBytes * uint64_t(channels);
    const bool feasible = compression == kPsdRaw ? bodySize >= planeBytes
                          : zip                  ? allPlanes <= bodySize * kDeflateMaxExpansion
                                                 : CanFill(bodySize, planeBytes);
    if (!feasible) return;
    // ZIP data is one stream of all planes, each row of each plane predicted
    // from its start when the code says so; inflated, it reads as raw.
    ScopedBlock inflated;
    if (zip) {
        inflated.data = static_cast<uint8_t*>(MemResize(nullptr, static_cast<size_t>(allPlanes)));
        if (inflated.data == nullptr ||
            !InflatePlane(body, static_cast<size_t>(bodySize), inflated.data,
                          static_cast<size_t>(allPlanes)))
            return;
        if (compression == kPsdZipPredicted)
            UndoRowPrediction(inflated.data, static_cast<size_t>(header.width),
                              static_cast<size_t>(header.height) * static_cast<size_t>(channels),
                              static_cast<size_t>(sampleBytes));
    }
    if (!composite.Create(header.width, header.height, composite.hasAlpha, composite.pixelType,
                          3)) {
        composite.Free();
        composite.Init();
        return;
    }
    composite.Clear();
    matted = true;
    if (zip) {
        ReadRawImage(inflated.data, static_cast<size_t>(allPlanes), header.depth);
    } else if (compression == kPsdRaw) {
        ReadRawImage(body, static_cast<size_t>(bodySize), header.depth);
    } else {
        ReadRleImage(body, static_cast<size_t>(bodySize), header.depth);
    }
}

bool PsdDocument::ReadResources(DataStream& stream, bool skip) {
    uint8_t word[4];
    if (stream.Read(word, 4) != 4) return false;
    const uint64_t length = std::min<uint64_t>(GetU32BE(word), stream.Remaining());
    if (skip) {
        stream.SetPosition(stream.Tell() + length);
        return true;
    }
    ScopedBlock section;
    section.data = ReadBlock(stream, length);
    if (section.data == nullptr) return length == 0;
    PsdReadCursor cursor(section.data, static_cast<size_t>(length));
    while (!cursor.AtEnd()) {
        cursor.Skip(4);  // signature, not checked
        const int32_t id = cursor.U16();
        String name;
        cursor.PascalString(&name);
        // The name field (length byte and characters) takes an even count.
        if (name.Length() % 2 == 0) cursor.Skip(1);
        const uint32_t size = cursor.U32();
        const uint8_t* data = cursor.Bytes(size);
        if (cursor.Failed() || size > INT32_MAX) break;
        if (size % 2 != 0 && !cursor.AtEnd()) cursor.Skip(1);
        if (AddResource(id, name.View(), data, static_cast<int32_t>(size)) < 0) break;
    }
    return !cursor.Failed();
}

void PsdLayer::ReadSectionType() {
    for (const PsdBlock& block : blocks) {
        if (block.size >= 16 && std::memcmp(block.data, kSectionKey, 8) == 0) {
            sectionType = static_cast<int32_t>(GetU32BE(block.data + 12));
            return;
        }
    }
}

namespace {

// One layer record from the cursor; false when it is cut short.
bool ReadLayerRecord(PsdReadCursor& cursor, PsdLayer& layer) {
    layer.fromFile = true;
    layer.top = cursor.I32();
    layer.left = cursor.I32();
    layer.bottom = cursor.I32();
    layer.right = cursor.I32();
    const uint16_t channelCount = cursor.U16();
    if (cursor.Failed() || size_t{channelCount} * 6 > cursor.Remaining()) return false;
    for (uint16_t i = 0; i < channelCount; ++i) {
        const int index = layer.AddChannel(cursor.I16());
        if (index < 0) return false;
        const uint32_t length = cursor.U32();
        layer.channels[index].length = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
    }
    cursor.Skip(4);  // blend signature, not checked
    const uint8_t* key = cursor.Bytes(4);
    if (key != nullptr) std::memcpy(layer.blendMode, key, 4);
    layer.opacity = cursor.U8();
    layer.clipping = cursor.U8();
    layer.flags = cursor.U8();
    cursor.Skip(1);
    const uint32_t extraLength = cursor.U32();
    const uint8_t* extra = cursor.Bytes(extraLength);
    if (cursor.Failed()) return false;

    PsdReadCursor record(extra, extraLength);
    const uint32_t maskLength = record.U32();
    const size_t maskStart = record.Position();
    if (maskLength == kMaskRecordShort) {
        layer.maskTop = record.I32();
        layer.maskLeft = record.I32();
        layer.maskBottom = record.I32();
        layer.maskRight = record.I32();
        layer.maskDefault = record.U8();
        layer.maskFlags = record.U8();
    } else if (maskLength == kMaskRecordLong) {
        record.Skip(18);
        layer.maskFlags = record.U8();
        layer.maskDefault = record.U8();
        layer.maskTop = record.I32();
        layer.maskLeft = record.I32();
        layer.maskBottom = record.I32();
        layer.maskRight = record.I32();
    }
    record.Seek(maskStart + maskLength);
    // Sides taken as the layer's: a rectangle from a file may span more than 32 bits.
    layer.maskWidth = PsdLayer::Side(layer.maskLeft, layer.maskRight);
    layer.maskHeight = PsdLayer::Side(layer.maskTop, layer.maskBottom);

    const uint32_t rangesLength = record.U32();
    const uint8_t* ranges = record.Bytes(rangesLength);
    if (ranges != nullptr && rangesLength > 0) {
        layer.blendingRanges = CopyBytes(ranges, rangesLength);
        if (layer.blendingRanges != nullptr)
            layer.blendingRangesSize = static_cast<int32_t>(rangesLength);
    }

    const size_t nameStart = record.Position();
    record.PascalString(&layer.name);
    // Length byte and characters padded to a multiple of 4.
    const size_t nameBytes = (1 + static_cast<size_t>(layer.name.Length()) + 3) & ~size_t{3};
    record.Seek(std::min(nameStart + nameBytes, extraLength > 0 ? size_t{extraLength} : 0));

    while (record.Remaining() >= 12) {
        const uint8_t* head = record.Bytes(12);
        const uint32_t length = GetU32BE(head + 8);
        if (record.Bytes(length) == nullptr || length > INT32_MAX - 12) break;
        if (layer.AddBlock(head, static_cast<int32_t>(12 + length)) < 0) break;
    }
    layer.ReadSectionType();
    return true;
}

}  // namespace

bool PsdDocument::ReadLayers(DataStream& stream, bool skip, uint32_t flags) {
    uint8_t word[4];
    if (stream.Read(word, 4) != 4) return false;
    const uint64_t length = std::min<uint64_t>(GetU32BE(word), stream.Remaining());
    if (length == 0) {
        noMergedAlpha = true;
        return true;
    }
    uint8_t head[6] = {};
    const uint64_t headBytes = std::min<uint64_t>(6, length);
    if (stream.Read(head, static_cast<int64_t>(headBytes)) != headBytes) return false;
    int32_t count = static_cast<int16_t>(GetU16BE(head + 4));
    // A negative count: the composite's first alpha channel is its transparency.
    if (count < 0) {
        count = -count;
    } else {
        noMergedAlpha = true;
    }
    const uint64_t rest = length - headBytes;
    if (skip) {
        stream.SetPosition(stream.Tell() + rest);
        return true;
    }
    ScopedBlock section;
    section.data = ReadBlock(stream, rest);
    if (section.data == nullptr) return rest == 0 && count == 0;
    PsdReadCursor cursor(section.data, static_cast<size_t>(rest));
    // A count that the records could not fit in is cut to what fits.
    count = static_cast<int32_t>(std::min<uint64_t>(count, rest / kMinLayerRecordBytes));
    const int first = layers.count;
    if (!ResizeLayers(first + count)) return false;
    int read = 0;
    while (read < count && ReadLayerRecord(cursor, layers[first + read])) ++read;
    ResizeLayers(first + read);

    for (int i = first; i < layers.count; ++i) {
        for (PsdChannel& channel : layers[i].channels) {
            const size_t length =
                std::min<size_t>(static_cast<size_t>(channel.length), cursor.Remaining());
            const uint8_t* bytes = cursor.Bytes(length);
            channel.stored = bytes != nullptr ? CopyBytes(bytes, length) : nullptr;
            channel.length = channel.stored != nullptr ? static_cast<int32_t>(length) : 0;
        }
    }
    if ((flags & kPsdKeepStoredOnly) == 0)
        for (int i = first; i < layers.count; ++i) DecodeLayer(i);
    return read == count;
}

bool PsdDocument::DecodeLayer(int index) {
    if (index < 0 || index >= layers.count) return false;
    PsdLayer& layer = layers[index];
    if (layer.image.pixels8 != nullptr) return true;
    const int64_t w = int64_t{layer.right} - layer.left;
    const int64_t h = int64_t{layer.bottom} - layer.top;
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
    const uint64_t sampleBytes = composite.pixelType == kPixels16 ? 2 : 1;
    bool canFill = false;
    bool hasAlphaChannel = false;
    const uint64_t layerPlane = uint64_t(w) * uint64_t(h) * sampleBytes;
    for (const PsdChannel& channel : layer.channels) {
        if (channel.id == kPsdChannelUserMask) continue;
        // Channels whose stored bytes were released have nothing to give.
        canFill = canFill || (channel.stored != nullptr &&
                              ChannelCanFill(channel.stored, static_cast<uint64_t>(channel.length),
                                             layerPlane));
        hasAlphaChannel = hasAlphaChannel || channel.id == kPsdChannelAlpha;
    }
    if (!canFill) return false;
    ImageBuffer& image = layer.image;
    // A greyscale layer's channel 0 is its grey, held in all three colour
    // bytes; channels past its colours give it alpha.
    const bool grey = colourMode == kPsdColourModeGrey;
    const bool alpha = layer.channels.count > (grey ? 1 : 3);
    if (!image.Create(static_cast<int32_t>(w), static_cast<int32_t>(h), alpha, kPixels8, 3)) {
        image.Free();
        image.Init();
        return false;
    }
    image.Clear();
    // Without a transparency channel (colour and user mask only) the layer is opaque.
    if (alpha && !hasAlphaChannel) image.FillChannel(3, 255);

    for (PsdChannel& channel : layer.channels) {
        const bool mask = channel.id == kPsdChannelUserMask;
        int64_t pw = w, ph = h;
        if (mask) {
            pw = layer.maskWidth;
            ph = layer.maskHeight;
        }
        if (channel.stored == nullptr || channel.length < 2 || pw <= 0 || ph <= 0) continue;
        const uint64_t planeBytes = uint64_t(pw) * uint64_t(ph) * sampleBytes;
        if (!ChannelCanFill(channel.stored, static_cast<uint64_t>(channel.length), planeBytes))
            continue;
        uint16_t code = GetU16BE(channel.stored);
        if (code == kPsdRawAlternate) code = kPsdRaw;
        if (code != kPsdRaw && code != kPsdPackBits && code != kPsdZip && code != kPsdZipPredicted)
            continue;
        auto* plane = static_cast<uint8_t*>(MemResize(nullptr, static_cast<size_t>(planeBytes)));
        if (plane == nullptr) continue;
        std::memset(plane, 0, static_cast<size_t>(planeBytes));
        const uint8_t* data = channel.stored + 2;
        const size_t size = static_cast<size_t>(channel.length) - 2;
        if (code == kPsdRaw) {
            std::memcpy(plane, data, std::min<size_t>(size, static_cast<size_t>(planeBytes)));
        } else if (code == kPsdZip || code == kPsdZipPredicted) {
            // A damaged stream leaves the plane empty rather than part filled.
            if (!InflatePlane(data, size, plane, static_cast<size_t>(planeBytes))) {
                std::memset(plane, 0, static_cast<size_t>(planeBytes));
            } else if (code == kPsdZipPredicted) {
                UndoRowPrediction(plane, static_cast<size_t>(pw), static_cast<size_t>(ph),
                                  static_cast<size_t>(sampleBytes));
            }
        } else {
            const size_t rows = static_cast<size_t>(ph) * 2;
            if (size > rows)
                DecodePackBits(data + rows, size - rows, plane, static_cast<size_t>(planeBytes));
        }
        const size_t samples = static_cast<size_t>(uint64_t(pw) * uint64_t(ph));
        if (sampleBytes == 2) HighBytes(plane, samples);
        if (mask) {
            MemFree(channel.maskPlane);
            channel.maskPlane = plane;
            if (sampleBytes == 2) ResizeBlock(&channel.maskPlane, samples);
            continue;
        }
        switch (channel.id) {
            case kPsdChannelRed:
                if (grey) {
                    for (int32_t k = 0; k < 3; ++k) image.SetChannel(k, plane, samples);
                } else {
                    image.SetChannel(2, plane, samples);
                }
                break;
            case kPsdChannelGreen:
                image.SetChannel(1, plane, samples);
                break;
            case kPsdChannelBlue:
                image.SetChannel(0, plane, samples);
                break;
            case kPsdChannelAlpha:
                if (alpha) image.SetChannel(3, plane, samples);
                break;
            default:
                break;
        }
        MemFree(plane);
    }
    return true;
}

void PsdDocument::ReadRawImage(const uint8_t* planes, size_t size, int32_t depth) {
    // Plane 0 is the grey of a greyscale document, or of one with fewer than
    // three channels, and goes to all three colour bytes.
    const bool grey = colourMode == kPsdColourModeGrey;
    const bool greyPlane = grey || channels < 3;
    const size_t samples = composite.PixelCount();
    const size_t sampleBytes = depth == 16 ? 2 : 1;
    const size_t planeBytes = samples * sampleBytes;
    for (int32_t p = 0; p < channels; ++p) {
        if (planeBytes * (static_cast<size_t>(p) + 1) > size) break;
        const uint8_t* plane = planes + planeBytes * static_cast<size_t>(p);
        const int32_t target = RawPlaneTarget(p, channels, noMergedAlpha, grey);
        if (depth == 16) {
            if (target == kToExtra) continue;
            auto* native = static_cast<uint8_t*>(MemResize(nullptr, planeBytes));
            if (native == nullptr) return;
            std::memcpy(native, plane, planeBytes);
            NativeOrder16(native, samples);
            const auto* values = reinterpret_cast<const uint16_t*>(native);
            if (target == 0 && greyPlane) {
                for (int32_t k = 0; k < 3; ++k) composite.SetChannel16(k, values, planeBytes);
            } else {
                composite.SetChannel16(target, values, planeBytes);
            }
            MemFree(native);
            continue;
        }
        if (target == kToExtra) {
            const int index = AppendDefault(extraChannels);
            if (index >= 0) extraChannels[index].bytes = CopyBytes(plane, planeBytes);
        } else if (target == 0 && greyPlane) {
            for (int32_t k = 0; k < 3; ++k) composite.SetChannel(k, plane, planeBytes);
        } else {
            composite.SetChannel(target, plane, planeBytes);
        }
    }
}

void PsdDocument::ReadRleImage(const uint8_t* data, size_t size, int32_t depth) {
    // Plane 0 is the grey of a greyscale document, or of one with fewer than
    // three channels, and goes to all three colour bytes.
    const bool grey = colourMode == kPsdColourModeGrey;
    const bool greyPlane = grey || channels < 3;
    const size_t samples = composite.PixelCount();
    const size_t sampleBytes = depth == 16 ? 2 : 1;
    const size_t planeBytes = samples * sampleBytes;
    const size_t rowCounts =
        static_cast<size_t>(composite.height) * static_cast<size_t>(channels) * 2;
    if (rowCounts >= size || planeBytes == 0) return;
    auto* plane = static_cast<uint8_t*>(MemResize(nullptr, planeBytes));
    if (plane == nullptr) return;
    size_t position = rowCounts;
    for (int32_t p = 0; p < channels && position < size; ++p) {
        std::memset(plane, 0, planeBytes);
        position += DecodePackBits(data + position, size - position, plane, planeBytes);
        const int32_t target = RawPlaneTarget(p, channels, noMergedAlpha, grey);
        if (depth == 16) {
            if (target == kToExtra) continue;
            NativeOrder16(plane, samples);
            const auto* values = reinterpret_cast<const uint16_t*>(plane);
            if (target == 0 && greyPlane) {
                for (int32_t k = 0; k < 3; ++k) composite.SetChannel16(k, values, planeBytes);
            } else {
                composite.SetChannel16(target, values, planeBytes);
            }
            continue;
        }
        if (target == kToExtra) {
            const int index = AppendDefault(extraChannels);
            if (index >= 0) extraChannels[index].bytes = CopyBytes(plane, planeBytes);
        } else if (target == 0 && greyPlane) {
            for (int32_t k = 0; k < 3; ++k) composite.SetChannel(k, plane, planeBytes);
        } else {
            composite.SetChannel(target, plane, planeBytes);
        }
    }
    MemFree(plane);
}

void PsdDocument::ReadSlices() {
    const int index = FindResource(kPsdResourceSlices);
    if (index < 0) return;
    const PsdResource& resource = resources[index];
    PsdReadCursor cursor(resource.data, static_cast<size_t>(resource.size));
    if (cursor.U32() != kSliceVersion || cursor.Failed()) return;
    cursor.Skip(16);
    WString group;
    cursor.UnicodeString(&group);
    const uint32_t count = cursor.U32();
    if (cursor.Failed()) return;
    const int32_t fits =
        static_cast<int32_t>(std::min<uint64_t>(count, cursor.Remaining() / kMinSliceBytes));
    // The list becomes the resource's: reading it again does not add the
    // same slices a second time.
    if (!ResizeSlices(fits)) return;
    int read = 0;
    for (; read < fits; ++read) {
        PsdSlice& slice = slices[read];
        cursor.Skip(8);  // id, group id
        if (cursor.U32() == kSliceOriginLayer) cursor.Skip(4);
        cursor.UnicodeString(&slice.name);
        cursor.Skip(4);  // type
        slice.left = cursor.I32();
        slice.top = cursor.I32();
        slice.right = cursor.I32();
        slice.bottom = cursor.I32();
        cursor.UnicodeString(&slice.url);
        cursor.UnicodeString(&slice.target);
        cursor.UnicodeString(&slice.message);
        cursor.UnicodeString(&slice.altTag);
        cursor.Skip(1);  // the cell text is HTML
        cursor.UnicodeString(&slice.cellText);
        cursor.Skip(12);  // alignments, alpha and colour
        if (cursor.Failed()) break;
    }
    ResizeSlices(read);
}

}  // namespace render
