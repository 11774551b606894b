/*
 * Manages the ownership side of PSD documents: adding, removing and releasing layers, channels,
 * blocks, resources, slices and paths. Additions copy the caller's bytes and return an index, or
 * -1 on failure; removals release the item's buffers and close the gap, so later indices drop by
 * one. The arrays hold plain records, and the ReleaseArrayItem overloads free what each one owns.
 */
#include "render/psd_document.h"

#include <cstring>
#include <new>

#include "render/psd_bytes.h"
#include "runtime/base/mspace.h"

namespace render {

void ReleaseArrayItem(PsdChannel& item) {
    MemFree(item.stored);
    MemFree(item.maskPlane);
    // Nulled so that releasing the item again can't free the same buffers twice.
    item.stored = nullptr;
    item.maskPlane = nullptr;
}

void ReleaseArrayItem(PsdBlock& item) {
    MemFree(item.data);
    item.data = nullptr;
}

void ReleaseArrayItem(PsdResource& item) {
    item.name.Release();
    MemFree(item.data);
    item.data = nullptr;
}

void ReleaseArrayItem(PsdSlice& item) {
    item.name.Release();
    item.url.Release();
    item.target.Release();
    item.message.Release();
    item.altTag.Release();
    item.cellText.Release();
}

void ReleaseArrayItem(PsdPath& item) {
    item.name.Release();
    item.knots.clear();
}

void ReleaseArrayItem(PsdPlane& item) {
    MemFree(item.bytes);
    item.bytes = nullptr;
}

// ---------------------------------------------------------------------------
// PsdLayer

void PsdLayer::Init() {
    // Constructs over the old contents without freeing them, so a layer that owns buffers needs
    // Release first.
    new (this) PsdLayer();
}

void PsdLayer::Release() {
    image.Free();
    image.Init();
    channels.clear();
    MemFree(blendingRanges);
    blendingRanges = nullptr;
    blendingRangesSize = 0;
    name.Release();
    blocks.clear();
}

int PsdLayer::AddChannel(int16_t id) {
    const int index = AppendDefault(channels);
    if (index >= 0) channels[index].id = id;
    return index;
}

void PsdLayer::RemoveChannel(int index) {
    RemoveItem(channels, index);
}

int PsdLayer::AddBlock(const uint8_t* data, int32_t size) {
    if (size <= 0) return -1;
    uint8_t* copy = CopyBytes(data, static_cast<size_t>(size));
    if (copy == nullptr) return -1;
    const int index = blocks.Add(PsdBlock{size, copy});
    // Until Add succeeds the copy belongs to this method; afterwards the block owns it.
    if (index < 0) MemFree(copy);
    return index;
}

void PsdLayer::RemoveBlock(int index) {
    RemoveItem(blocks, index);
}

// ---------------------------------------------------------------------------
// PsdDocument elements

void PsdDocument::Release() {
    extraChannels.clear();
    guides.clear();
    paths.clear();
    slices.clear();
    resources.clear();
    layers.clear();
    composite.Free();
    composite.Init();
    channels = 0;
    colourMode = kPsdColourModeRgb;
    matted = false;
    noMergedAlpha = false;
}

int PsdDocument::AddLayer() {
    return AppendDefault(layers);
}

void PsdDocument::RemoveLayer(int index) {
    RemoveItem(layers, index);
}

bool PsdDocument::ResizeLayers(int count) {
    // Shrinking drops items from the end, which are the topmost layers.
    return ResizeItems(layers, count);
}

// Unlike AddBlock, accepts an empty resource: a size of 0 or less is stored as size 0 with null
// data.
int PsdDocument::AddResource(int32_t id, TextRef name, const uint8_t* data, int32_t size) {
    uint8_t* copy = nullptr;
    if (size > 0) {
        // Copied before the array grows, so running out of memory here leaves no half-filled
        // resource behind.
        copy = CopyBytes(data, static_cast<size_t>(size));
        if (copy == nullptr) return -1;
    }
    const int index = AppendDefault(resources);
    if (index < 0) {
        MemFree(copy);
        return -1;
    }
    // Taken only after the append, since growing may move the items.
    PsdResource& resource = resources[index];
    resource.id = id;
    resource.name = String::FromRef(name);
    resource.size = size > 0 ? size : 0;
    resource.data = copy;
    return index;
}

void PsdDocument::RemoveResource(int index) {
    RemoveItem(resources, index);
}

int PsdDocument::AddSlice() {
    return AppendDefault(slices);
}

void PsdDocument::RemoveSlice(int index) {
    RemoveItem(slices, index);
}

bool PsdDocument::ResizeSlices(int count) {
    return ResizeItems(slices, count);
}

int PsdDocument::AddPath(TextRef name) {
    const int index = AppendDefault(paths);
    if (index >= 0) paths[index].name = String::FromRef(name);
    return index;
}

void PsdDocument::RemovePath(int index) {
    RemoveItem(paths, index);
}

int PsdDocument::FindResource(int32_t id) const {
    // With duplicate ids the lowest index wins.
    for (int i = 0; i < resources.count; ++i)
        if (resources[i].id == id) return i;
    return -1;
}

// Drops a layer's pixels and stored channel bytes but keeps the layer in place, so other indices
// stay valid. Its bounds, name, blocks and decoded mask planes remain, and so do the channel
// entries with their ids.
void PsdDocument::ReleaseLayerData(int index) {
    if (index < 0 || index >= layers.count) return;
    PsdLayer& layer = layers[index];
    layer.image.Free();
    layer.image.Init();
    for (PsdChannel& channel : layer.channels) {
        MemFree(channel.stored);
        channel.stored = nullptr;
    }
}

}  // namespace render
