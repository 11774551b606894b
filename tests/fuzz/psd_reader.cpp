// Feeds arbitrary bytes to the PSD reader (decoding layers at once and on
// request), then uses what it loaded: paths, vector masks, slices, layer
// renderings, and a write that is read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "render/psd_document.h"
#include "runtime/files/memory_stream.h"

using namespace runtime;
using namespace render;

namespace {

constexpr uint64_t kMaxWrittenArea = uint64_t{1} << 22;

void UseDocument(PsdDocument& doc) {
    doc.ReadSlices();
    doc.ReadPaths();
    for (int i = 0; i < doc.layers.count; ++i) {
        PsdPath mask;
        doc.layers[i].ReadVectorMask(&mask);
        mask.knots.clear();
        mask.name.Release();
        float colour[4];
        doc.layers[i].SolidColour(colour);
        doc.layers[i].ApplyOwnMask();
    }
    int first = 0, count = 0;
    doc.FindGroup("group", &first, &count);
    StringArray names;
    doc.ListTopNames(&names);
    doc.ClearAutoSliceNames("doc");
    // Renderings are document-sized: only for documents whose pixels were there.
    if (doc.composite.pixels8 != nullptr) {
        ImageBuffer target;
        target.Create(doc.composite.width, doc.composite.height, true, kPixels8, 3);
        target.Clear();
        for (int i = 0; i < doc.layers.count && i < 8; ++i) {
            ImageBuffer out;
            doc.LayerCoverage(i, out);
            out.Free();
            doc.CompositeLayer(i, target);
        }
        target.Free();
        for (int s = 0; s < doc.slices.count && s < 4; ++s) {
            const PsdSlice& slice = doc.slices[s];
            if (PsdLayer::Side(slice.left, slice.right) > doc.composite.width ||
                PsdLayer::Side(slice.top, slice.bottom) > doc.composite.height)
                continue;
            ImageBuffer out;
            doc.CropToSlice(s, out);
            out.Free();
        }
        doc.BuildPathResources();
        // Each channel of a layer is written as a plane at its bounds' size
        // (a file may give a layer dozens of channels): only small ones.
        uint64_t area = 0;
        for (const PsdLayer& layer : doc.layers) {
            const uint64_t plane =
                uint64_t(std::max(layer.Width(), 0)) * uint64_t(std::max(layer.Height(), 0)) +
                uint64_t(std::max(layer.maskWidth, 0)) * uint64_t(std::max(layer.maskHeight, 0));
            area += plane * uint64_t(std::max(layer.channels.count, 1));
        }
        MemoryStream written;
        if (area <= kMaxWrittenArea && doc.Write(written)) {
            MemoryStream again(written.data, written.size);
            PsdDocument back;
            back.Read(again, true, 0);
        }
        doc.PrepareComposite();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const uint32_t flags : {0u, kPsdKeepStoredOnly, kPsdHeaderOnly}) {
        MemoryStream stream(const_cast<uint8_t*>(data), size);
        PsdDocument doc;
        if (!doc.Read(stream, true, flags)) continue;
        if (flags == kPsdKeepStoredOnly)
            for (int i = 0; i < doc.layers.count; ++i) doc.DecodeLayer(i);
        if (flags == 0) UseDocument(doc);
    }
    return 0;
}
