// Layered Photoshop documents (PSD version 1, RGB, 8 or 16 bits per channel)
// as the data tools read, edit and write them: the flattened composite, the
// layers with their channels, bounds, blending settings, masks and
// additional information blocks, the image resources, the slices, the paths,
// the guides and the extra alpha channels.
//
// Every multi-byte number in the file is big-endian. The reader bounds every
// length it finds (sections, records, channels, blocks, PackBits runs) by the
// bytes actually present: a damaged file loads as far as it is whole, never
// reads past its data and never allocates more than its data can fill.
//
// Records are plain: the arrays own their elements, and an element's buffers
// and texts are released when it is removed or the array is cleared (the
// ReleaseArrayItem functions beside each record).
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/image_buffer.h"
#include "render/render_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"

namespace runtime {
class DataStream;
class Path;
}  // namespace runtime

namespace render {

constexpr size_t kPsdHeaderBytes = 26;
// The header and the length of the colour mode data section.
constexpr size_t kPsdHeadBytes = 30;
constexpr int16_t kPsdColourModeGrey = 1;
constexpr int16_t kPsdColourModeRgb = 3;

// Channel ids.
constexpr int16_t kPsdChannelRed = 0;
constexpr int16_t kPsdChannelGreen = 1;
constexpr int16_t kPsdChannelBlue = 2;
constexpr int16_t kPsdChannelAlpha = -1;
constexpr int16_t kPsdChannelUserMask = -2;

// Channel and composite compression codes.
constexpr uint16_t kPsdRaw = 0;
constexpr uint16_t kPsdPackBits = 1;
// A zlib stream, and one of each row's differences.
constexpr uint16_t kPsdZip = 2;
constexpr uint16_t kPsdZipPredicted = 3;
// Some writers mark raw channels this way.
constexpr uint16_t kPsdRawAlternate = 13;

// Section types of the "lsct" block.
constexpr int32_t kPsdNormalLayer = 0;
constexpr int32_t kPsdOpenFolder = 1;
constexpr int32_t kPsdClosedFolder = 2;
constexpr int32_t kPsdSectionDivider = 3;

// Image resource ids.
constexpr int32_t kPsdResourceSlices = 1050;
constexpr int32_t kPsdResourceGuides = 1032;
constexpr int32_t kPsdResourceResolution = 1005;
constexpr int32_t kPsdFirstPathResource = 2000;
constexpr int32_t kPsdLastPathResource = 2998;

// Load flags.
constexpr uint32_t kPsdHeaderOnly = 1;      // no composite pixels
constexpr uint32_t kPsdKeepStoredOnly = 2;  // layer channels stay undecoded

struct PsdHeader {
    int32_t width = 0;
    int32_t height = 0;
    int16_t channels = 0;
    int16_t depth = 8;
    int16_t colourMode = kPsdColourModeRgb;

    // bytes holds kPsdHeaderBytes; false unless it starts with "8BPS".
    bool Parse(const uint8_t* bytes);
    // The header and an empty colour mode data section (kPsdHeadBytes).
    static void Build(const PsdHeader& header, uint8_t* out30);
};

struct PsdChannel {
    int16_t id = 0;
    int32_t length = 0;            // stored bytes, the 2-byte compression code included
    uint8_t* stored = nullptr;     // the bytes as stored in the file
    uint8_t* maskPlane = nullptr;  // decoded user mask, maskWidth x maskHeight
};
void ReleaseArrayItem(PsdChannel& item);

// An additional layer information block kept whole (signature, key, length
// and data).
struct PsdBlock {
    int32_t size = 0;
    uint8_t* data = nullptr;
};
void ReleaseArrayItem(PsdBlock& item);

struct PsdResource {
    int32_t id = 0;
    String name;
    int32_t size = 0;
    uint8_t* data = nullptr;
};
void ReleaseArrayItem(PsdResource& item);

struct PsdSlice {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    WString name;
    WString url;
    WString target;
    WString message;
    WString altTag;
    WString cellText;
};
void ReleaseArrayItem(PsdSlice& item);

// Positions are fractions of the document's size, as stored.
struct PsdKnot {
    float anchorX = 0.0f;
    float anchorY = 0.0f;
    float precedingX = 0.0f;
    float precedingY = 0.0f;
    float leavingX = 0.0f;
    float leavingY = 0.0f;
    uint8_t linked = 0;
    uint8_t lastInSubpath = 0;
    uint8_t closed = 0;  // on the last knot of a subpath
};

struct PsdPath {
    String name;
    baseArray<PsdKnot> knots;

    // 26-byte path records to knots, and back (a fill-rule record first).
    static void ParseRecords(PsdPath* path, const uint8_t* records, size_t byteCount);
    // Appends the records to out (heap bytes, MemFree); returns its size.
    static size_t BuildRecords(uint8_t** out, const PsdPath& path);
};
void ReleaseArrayItem(PsdPath& item);

struct PsdGuide {
    int32_t location = 0;
    uint8_t direction = 0;
};

// An extra alpha channel of the composite: width x height bytes.
struct PsdPlane {
    uint8_t* bytes = nullptr;
};
void ReleaseArrayItem(PsdPlane& item);

struct PsdLayer {
    ImageBuffer image;  // 8-bit B, G, R(, A), (right - left) x (bottom - top)
    bool fromFile = false;
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
    baseArray<PsdChannel> channels;
    char blendMode[4] = {'n', 'o', 'r', 'm'};
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 8;  // bit 3: bit 4 carries information
    int32_t blendingRangesSize = 0;
    uint8_t* blendingRanges = nullptr;
    int32_t maskTop = 0;
    int32_t maskLeft = 0;
    int32_t maskBottom = 0;
    int32_t maskRight = 0;
    int32_t maskWidth = 0;
    int32_t maskHeight = 0;
    uint8_t maskDefault = 0;
    uint8_t maskFlags = 0;  // bit 0: mask position relative to the layer
    String name;
    int32_t sectionType = kPsdNormalLayer;
    baseArray<PsdBlock> blocks;

    // A layer with the defaults, owning nothing.
    void Init();
    // Frees everything the layer owns; it must be initialised again to be used.
    void Release();
    // Sides of the bounds (a side that does not fit 32 bits is cut to fit).
    int32_t Width() const { return Side(left, right); }
    int32_t Height() const { return Side(top, bottom); }
    static int32_t Side(int32_t from, int32_t to) {
        const int64_t d = int64_t{to} - from;
        return static_cast<int32_t>(d > INT32_MAX ? INT32_MAX : (d < INT32_MIN ? INT32_MIN : d));
    }

    // The first "8BIMlsct" block's section type.
    void ReadSectionType();
    bool HasUserMask() const;
    // Multiplies the alpha byte of the target (byte 3 of a 4-byte pixel,
    // byte 0 of any other) by the decoded user mask, the layer's pixel (0, 0)
    // placed at (offsetX, offsetY).
    void ApplyMask(ImageBuffer& target, int32_t offsetX, int32_t offsetY) const;
    void ApplyOwnMask();
    bool HasEffects() const;
    // A solid-colour fill's colour x opacity; false and {1, 1, 1, 1} without one.
    bool SolidColour(float colour[4]) const;

    // Vector masks ("8BIMvmsk").
    bool ReadVectorMask(PsdPath* path) const;
    bool WriteVectorMask(const PsdPath& path);
    // Releases the blocks and stored channel bytes, so that the writer takes
    // the planes from the layer image.
    void DropStoredData();
    bool AddMaskFromAlpha(const PsdLayer& sourceLayer);
    bool CopyMaskFrom(const PsdLayer& other);

    // Element operations; -1 when memory runs out.
    int AddChannel(int16_t id);
    void RemoveChannel(int index);
    int AddBlock(const uint8_t* data, int32_t size);
    void RemoveBlock(int index);
};
inline void ReleaseArrayItem(PsdLayer& item) {
    item.Release();
}

struct PsdRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct PsdDocument {
    ImageBuffer composite;
    int32_t channels = 0;
    // From the header: a greyscale document's layers have one colour channel.
    int16_t colourMode = kPsdColourModeRgb;
    bool matted = false;         // colours matted with white, as stored in a file
    bool noMergedAlpha = false;  // the file gives the composite no transparency
    baseArray<PsdLayer> layers;  // bottom layer first
    baseArray<PsdResource> resources;
    baseArray<PsdSlice> slices;
    baseArray<PsdPath> paths;
    baseArray<PsdPlane> extraChannels;
    baseArray<PsdGuide> guides;

    PsdDocument() = default;
    ~PsdDocument() { Release(); }
    PsdDocument(const PsdDocument&) = delete;
    PsdDocument& operator=(const PsdDocument&) = delete;

    // Frees everything; the document is empty afterwards.
    void Release();

    // ---- reading (psd_reader.cpp)
    bool Load(const Path& path, bool readLayers, uint32_t flags);
    // The same from any stream positioned at the file's start; the document
    // is emptied first. False, and the document emptied, also when the
    // stream fails to deliver bytes it holds (a short file is read as far as
    // it goes).
    bool Read(DataStream& stream, bool readLayers, uint32_t flags);
    bool ReadResources(DataStream& stream, bool skip);
    bool ReadLayers(DataStream& stream, bool skip, uint32_t flags);
    // False when the layer's channels cannot make its image.
    bool DecodeLayer(int index);
    void ReadRawImage(const uint8_t* planes, size_t size, int32_t depth);
    void ReadRleImage(const uint8_t* data, size_t size, int32_t depth);
    // The rest of the stream: the composite's compression code and planes.
    void ReadComposite(DataStream& stream, const PsdHeader& header);
    void ReadSlices();

    // ---- elements (psd_document.cpp)
    int AddLayer();
    void RemoveLayer(int index);
    bool ResizeLayers(int count);
    int AddResource(int32_t id, TextRef name, const uint8_t* data, int32_t size);
    void RemoveResource(int index);
    int AddSlice();
    void RemoveSlice(int index);
    bool ResizeSlices(int count);
    int AddPath(TextRef name);
    void RemovePath(int index);
    int FindResource(int32_t id) const;
    void ReleaseLayerData(int index);

    // ---- writing, resources and paths (psd_writer.cpp)
    // False when the file cannot be created or a write fails (the old file
    // then stays as it was).
    bool Save(const Path& path);
    bool Write(DataStream& stream);
    bool WriteResources(DataStream& stream) const;
    bool WriteLayerSection(DataStream& stream) const;
    // Layer records and channel data (heap bytes, MemFree); the size.
    size_t BuildLayerRecords(uint8_t** out) const;
    void KeepKnownResources();
    void PrepareForSave();
    void ReadPaths();
    bool BuildPathResources();
    bool BuildGuideResource();
    void PrepareNewLayers();
    void Matte();
    void Unmatte();

    // ---- layer queries and rendering (psd_render.cpp)
    int FindLayer(TextRef name) const;
    bool FindGroup(TextRef name, int* first, int* count) const;
    // From the top layer down: every folder's name and the names of the
    // other layers outside any folder (the strings share the layers' text).
    void ListTopNames(StringArray* names) const;
    void ClearAutoSliceNames(TextRef documentName);
    // Inclusive-exclusive rectangles; false only when the rectangle covers
    // the whole reference area.
    bool LayerBounds(int layer, PsdRect* rect) const;
    bool LayerMaskBounds(int layer, PsdRect* rect) const;
    bool LayerSliceBounds(int slice, int layer, PsdRect* rect) const;
    bool LayerMaskSliceBounds(int slice, int layer, PsdRect* rect) const;
    void RenderLayer(int layer, ImageBuffer& out, bool applyMask) const;
    void RenderLayerRect(int layer, ImageBuffer& out, const PsdRect& rect) const;
    void LayerCoverage(int layer, ImageBuffer& out) const;
    void LayerCoverageRect(int layer, ImageBuffer& out, const PsdRect& rect) const;
    void CompositeLayer(int layer, ImageBuffer& target) const;
    void CropToSlice(int slice, ImageBuffer& out) const;
    void LayerSliceImage(int slice, int layer, ImageBuffer& out) const;
    void LayerSliceCoverage(int slice, int layer, ImageBuffer& out) const;
    void PrepareComposite();
};

}  // namespace render
