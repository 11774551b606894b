// Queries over a document's layers and slices, and the renderings that cut
// it into pieces for the user interface.

#include <algorithm>
#include <cstring>

#include "render/psd_bytes.h"
#include "render/psd_document.h"
#include "render/render_namespace.h"

namespace render {

namespace {

// Looks up layers and groups, reports clipped bounds and cuts images out of a decoded document.
// Bounds queries end in ClipRect. Layer pictures are allocated and cleared by Create8, filled by
// CopyLayerPixels and, where asked, masked by ApplyMask; coverage images take the same path with a
// fill of 255 in place of the copy. Layers and slices lie in document coordinates, and each
// rendering shifts them to its own top-left. An index out of range leaves the caller's output as
// it was. ApplyOwnMask, ClearAutoSliceNames and PrepareComposite change the document in place.
constexpr const char* kEffectKeys[] = {"8BIMlfx2", "8BIMlrFX", "8BIMGdFl"};
constexpr uint8_t kSolidColourKey[8] = {'8', 'B', 'I', 'M', 'S', 'o', 'C', 'o'};
// The solid colour descriptor: version 16, then the three colour items at
// fixed offsets, each a key, the type "doub" and a big-endian double.
constexpr uint32_t kDescriptorVersion = 16;
constexpr size_t kColourKeyOffsets[3] = {68, 88, 108};
// Four characters each, padded with spaces; the fifth byte is the terminator and is left out of
// the comparison. The order here fixes the order of the colours SolidColour returns.
constexpr char kColourKeys[3][5] = {"Rd  ", "Grn ", "Bl  "};
constexpr char kDoubleType[5] = "doub";
// End of the last item: offset 108 plus key, type and double gives 124 bytes. A block at least
// this long can be read at all the offsets above without further checks.
constexpr size_t kSolidColourBytes = 108 + 4 + 4 + 8;

// Bit of maskFlags: when set, the mask bounds already count from the layer's top-left; when clear,
// they are document coordinates and ApplyMask shifts them.
constexpr uint8_t kMaskRelativeToLayer = 1;
// Disc radius of the colour bleed into the composite's transparent pixels.
constexpr int32_t kCompositeFillRadius = 4;
constexpr char16_t kAutoSliceMark = u'~';

bool InRange(int index, int count) {
    return index >= 0 && index < count;
}

// The alpha byte of a target pixel: the last byte of a pixel with alpha, the
// byte of a one-byte (coverage) pixel; -1 when there is none.
int32_t AlphaPosition(const ImageBuffer& target) {
    // Tested before hasAlpha, since coverage images are created without alpha and yet are masked
    // through their single byte.
    if (target.pixelBytes == 1) return 0;
    if (target.hasAlpha && (target.pixelBytes == 2 || target.pixelBytes == 4))
        return target.pixelBytes - 1;
    return -1;
}

// Sides are taken in 64 bits: bounds and slices come from files.
bool ClipRect(PsdRect* rect, int64_t left, int64_t top, int64_t right, int64_t bottom,
              int32_t width, int32_t height) {
    // Only the near sides are held at 0 and only the far sides at the size, so a rectangle wholly
    // outside comes back with left >= right or top >= bottom, which loops over it take as empty.
    // With width 100, sides -5 and 30 give 0 and 30, while 120 and 150 give 120 and 100.
    rect->left = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
    rect->top = static_cast<int32_t>(std::clamp<int64_t>(top, 0, INT32_MAX));
    rect->right = static_cast<int32_t>(std::clamp<int64_t>(right, INT32_MIN, width));
    rect->bottom = static_cast<int32_t>(std::clamp<int64_t>(bottom, INT32_MIN, height));
    // True means that the rectangle differs from the full area, not that it holds any pixels.
    return !(rect->left == 0 && rect->top == 0 && rect->right == width && rect->bottom == height);
}

PsdRect SliceRect(const PsdSlice& slice) {
    return {slice.left, slice.top, slice.right, slice.bottom};
}

// Negative sizes, as from a slice with swapped sides, become 0. Clearing matters because the
// callers fill only the part of the image that the layer reaches.
bool Create8(ImageBuffer& out, int32_t w, int32_t h, bool alpha, int32_t colourChannels) {
    if (!out.Create(std::max(w, 0), std::max(h, 0), alpha, kPixels8, colourChannels)) return false;
    out.Clear();
    return true;
}

// Copies the layer image's pixels that fall inside rect (document
// coordinates) into out, whose pixel (0, 0) is the rect's top-left.
void CopyLayerPixels(const PsdLayer& layer, ImageBuffer& out, const PsdRect& rect) {
    const ImageBuffer& image = layer.image;
    if (image.pixels8 == nullptr || image.pixelType != kPixels8 || out.pixels8 == nullptr) return;
    // Alpha is copied only when both images have it; otherwise just the three colour bytes move
    // and the target's own alpha, if any, stays as it was.
    const int32_t bytes = out.hasAlpha && image.hasAlpha ? 4 : 3;
    if (image.pixelBytes < bytes || out.pixelBytes < bytes) return;
    // The overlap of the rect, the layer image and the target, in document coordinates. Negative
    // document positions are left out as well, and an empty overlap makes the loops run zero
    // times.
    const int32_t x0 = std::max({rect.left, layer.left, 0});
    const int32_t y0 = std::max({rect.top, layer.top, 0});
    const int32_t x1 = std::min({rect.right, layer.left + image.width, rect.left + out.width});
    const int32_t y1 = std::min({rect.bottom, layer.top + image.height, rect.top + out.height});
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x)
            std::memcpy(out.Pixel(x - rect.left, y - rect.top),
                        image.Pixel(x - layer.left, y - layer.top), static_cast<size_t>(bytes));
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer masks and information blocks

bool PsdLayer::HasUserMask() const {
    // Goes by the channel's id alone, so this can be true for a mask without a decoded plane,
    // which ApplyMask skips.
    for (const PsdChannel& channel : channels)
        if (channel.id == kPsdChannelUserMask) return true;
    return false;
}

// Multiplies the target's alpha by the mask over the layer's area. The offset is where the layer's
// top-left falls in the target and may be negative. A target without an alpha or coverage byte is
// left unchanged.
void PsdLayer::ApplyMask(ImageBuffer& target, int32_t offsetX, int32_t offsetY) const {
    const int32_t a = AlphaPosition(target);
    if (target.pixels8 == nullptr || target.pixelType != kPixels8 || a < 0) return;
    for (const PsdChannel& channel : channels) {
        // Only a decoded plane masks; a mask channel without one is passed over.
        if (channel.id != kPsdChannelUserMask || channel.maskPlane == nullptr) continue;
        int64_t mTop = maskTop, mLeft = maskLeft, mBottom = maskBottom, mRight = maskRight;
        // From here on the mask bounds count from the layer's top-left, as r and c do below. The
        // 64-bit copies keep the subtraction from overflowing.
        if ((maskFlags & kMaskRelativeToLayer) == 0) {
            mTop -= top;
            mBottom -= top;
            mLeft -= left;
            mRight -= left;
        }
        // The plane holds maskWidth x maskHeight bytes; the bounds may not say more.
        mRight = std::min<int64_t>(mRight, mLeft + maskWidth);
        // Together with the limit on mRight this keeps the plane index below maskWidth x
        // maskHeight, even where the recorded bounds are larger.
        mBottom = std::min<int64_t>(mBottom, mTop + maskHeight);
        // Starts at the first layer column and row that land inside the target: an offset of -30
        // skips columns 0 to 29. The offsets are widened before negation, as INT32_MIN has no
        // positive 32-bit counterpart.
        const int64_t c0 = std::max<int64_t>(0, -int64_t{offsetX});
        const int64_t r0 = std::max<int64_t>(0, -int64_t{offsetY});
        const int64_t c1 = std::min<int64_t>(Width(), int64_t{target.width} - offsetX);
        const int64_t r1 = std::min<int64_t>(Height(), int64_t{target.height} - offsetY);
        for (int64_t r = r0; r < r1; ++r) {
            for (int64_t c = c0; c < c1; ++c) {
                // Outside the plane the layer's default value applies, so a default of 0 hides all
                // that the mask bounds don't cover and 255 leaves it as it is.
                const bool inside = c >= mLeft && c < mRight && r >= mTop && r < mBottom;
                const int32_t m =
                    inside ? channel.maskPlane[(r - mTop) * maskWidth + (c - mLeft)] : maskDefault;
                uint8_t* p = target.Pixel(static_cast<int32_t>(offsetX + c),
                                          static_cast<int32_t>(offsetY + r));
                // Scales rather than replaces, rounding down: alpha 200 under mask 128 gives 25600
                // / 255 = 100.
                p[a] = static_cast<uint8_t>(p[a] * m / 255);
            }
        }
    }
}

// Works on the stored image itself, so each further call, or a later RenderLayer with applyMask,
// multiplies the same mask in again.
void PsdLayer::ApplyOwnMask() {
    ApplyMask(image, 0, 0);
}

bool PsdLayer::HasEffects() const {
    for (const PsdBlock& block : blocks)
        for (const char* key : kEffectKeys)
            if (block.size >= 8 && std::memcmp(block.data, key, 8) == 0) return true;
    return false;
}

// The result is premultiplied by the layer's opacity: a red of 255 at opacity 128 gives about
// 0.502 for both red and alpha. When no block fits, the result is false and colour holds opaque
// white.
bool PsdLayer::SolidColour(float colour[4]) const {
    colour[0] = colour[1] = colour[2] = colour[3] = 1.0f;
    for (const PsdBlock& block : blocks) {
        if (static_cast<size_t>(block.size) < kSolidColourBytes ||
            std::memcmp(block.data, kSolidColourKey, 8) != 0 ||
            GetU32BE(block.data + 12) != kDescriptorVersion)
            continue;
        double values[3];
        bool found = true;
        for (int k = 0; k < 3 && found; ++k) {
            const uint8_t* item = block.data + kColourKeyOffsets[k];
            found = std::memcmp(item, kColourKeys[k], 4) == 0 &&
                    std::memcmp(item + 4, kDoubleType, 4) == 0;
            PsdReadCursor cursor(item + 8, 8);
            values[k] = cursor.F64();
        }
        // A block with any item out of place is passed over and the search goes on; values may
        // then be only partly filled and must not be used.
        if (!found) continue;
        const float scale = opacity / 255.0f;
        for (int k = 0; k < 3; ++k) colour[k] = static_cast<float>(values[k] / 255.0) * scale;
        colour[3] = scale;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Queries

int PsdDocument::FindLayer(TextRef name) const {
    for (int i = 0; i < layers.count; ++i)
        if (layers[i].name.Equals(name)) return i;
    return -1;
}

// Walks from the last layer down, meeting a folder's record before its contents and its divider
// after them. The range runs from the divider up to, but not including, the folder: divider 2,
// layers 3 and 4, folder 5 give first 2 and count 3. Both outputs stay untouched when nothing is
// found.
bool PsdDocument::FindGroup(TextRef name, int* first, int* count) const {
    // The divider that closes the folder is the one met at the folder's own
    // depth, so nested groups are found as well as top-level ones.
    int depth = 0, folder = -1, folderDepth = 0;
    for (int i = layers.count - 1; i >= 0; --i) {
        const PsdLayer& layer = layers[i];
        if (layer.sectionType == kPsdOpenFolder || layer.sectionType == kPsdClosedFolder) {
            ++depth;
            // Only the first match on the way down is kept, so of several folders with one name
            // the one with the highest index is taken.
            if (folder == -1 && layer.name.Equals(name)) {
                folder = i;
                folderDepth = depth;
            }
        } else if (layer.sectionType == kPsdSectionDivider) {
            // Compared before depth is lowered: a nested folder's divider is met at a greater
            // depth and merely steps back out.
            if (folder != -1 && depth == folderDepth) {
                *first = i;
                *count = folder - i;
                return true;
            }
            --depth;
        }
    }
    return false;
}

// Names come in descending layer index. A folder's name is added at whatever depth it stands, a
// plain layer's only outside all folders, and a divider's not at all.
void PsdDocument::ListTopNames(StringArray* names) const {
    int depth = 0;
    for (int i = layers.count - 1; i >= 0; --i) {
        const PsdLayer& layer = layers[i];
        bool add = false;
        if (layer.sectionType == kPsdOpenFolder || layer.sectionType == kPsdClosedFolder) {
            add = true;
            ++depth;
        } else if (layer.sectionType == kPsdSectionDivider) {
            --depth;
        } else {
            add = depth == 0;
        }
        if (add) names->Add(layer.name);
    }
}

// Clears names that begin with the mark, and names made of the document's name, an underscore and
// digits: for "page", "page_12" goes and "page_1a" stays.
void PsdDocument::ClearAutoSliceNames(TextRef documentName) {
    for (PsdSlice& slice : slices) {
        if (slice.name.IsEmpty()) continue;
        if (slice.name[0] == kAutoSliceMark) {
            slice.name.Release();
            continue;
        }
        // Units are compared whole: a unit whose low byte alone matches (a
        // Cyrillic letter for a digit, say) is another character.
        const WString& name = slice.name;
        const int32_t n = documentName.length;
        // The length test comes first so that name[n] exists. A name that ends at the underscore
        // passes too and, with no digits to fail on, is cleared.
        if (name.Length() <= n || name[n] != u'_') continue;
        bool match = true;
        for (int32_t i = 0; i < n && match; ++i)
            match = name[i] == static_cast<uint8_t>(documentName.data[i]);
        for (int32_t i = n + 1; i < name.Length() && match; ++i)
            match = name[i] >= u'0' && name[i] <= u'9';
        if (match) slice.name.Release();
    }
}

// False means either a bad index, with rect untouched, or bounds that cover the whole composite,
// with rect filled. A caller that needs to tell them apart must check the index itself.
bool PsdDocument::LayerBounds(int layer, PsdRect* rect) const {
    if (!InRange(layer, layers.count)) return false;
    const PsdLayer& l = layers[layer];
    return ClipRect(rect, l.left, l.top, l.right, l.bottom, composite.width, composite.height);
}

// Tells where the mask's bounds lie, not what the mask leaves visible: beyond them ApplyMask uses
// the default value.
bool PsdDocument::LayerMaskBounds(int layer, PsdRect* rect) const {
    if (!InRange(layer, layers.count)) return false;
    const PsdLayer& l = layers[layer];
    return ClipRect(rect, l.maskLeft, l.maskTop, l.maskRight, l.maskBottom, composite.width,
                    composite.height);
}

// The result counts from the slice's top-left and is clipped to the slice's size: a layer from 50
// to 150 in a slice from 100 to 300 gives 0 to 50.
bool PsdDocument::LayerSliceBounds(int slice, int layer, PsdRect* rect) const {
    if (!InRange(slice, slices.count) || !InRange(layer, layers.count)) return false;
    const PsdSlice& s = slices[slice];
    const PsdLayer& l = layers[layer];
    return ClipRect(rect, int64_t{l.left} - s.left, int64_t{l.top} - s.top,
                    int64_t{l.right} - s.left, int64_t{l.bottom} - s.top,
                    PsdLayer::Side(s.left, s.right), PsdLayer::Side(s.top, s.bottom));
}

bool PsdDocument::LayerMaskSliceBounds(int slice, int layer, PsdRect* rect) const {
    if (!InRange(slice, slices.count) || !InRange(layer, layers.count)) return false;
    const PsdSlice& s = slices[slice];
    const PsdLayer& l = layers[layer];
    return ClipRect(rect, int64_t{l.maskLeft} - s.left, int64_t{l.maskTop} - s.top,
                    int64_t{l.maskRight} - s.left, int64_t{l.maskBottom} - s.top,
                    PsdLayer::Side(s.left, s.right), PsdLayer::Side(s.top, s.bottom));
}

// ---------------------------------------------------------------------------
// Renderings

void PsdDocument::RenderLayer(int layer, ImageBuffer& out, bool applyMask) const {
    if (!InRange(layer, layers.count)) return;
    const PsdLayer& l = layers[layer];
    const bool alpha = l.image.hasAlpha;
    if (!Create8(out, composite.width, composite.height, alpha, 3)) return;
    CopyLayerPixels(l, out, {0, 0, composite.width, composite.height});
    // Output pixel (0, 0) is the document's origin, so the layer's own position serves as the
    // offset.
    if (applyMask) l.ApplyMask(out, l.left, l.top);
}

// The mask isn't applied here; LayerCoverageRect over the same rect gives it as a separate image.
void PsdDocument::RenderLayerRect(int layer, ImageBuffer& out, const PsdRect& rect) const {
    if (!InRange(layer, layers.count)) return;
    const PsdLayer& l = layers[layer];
    if (!Create8(out, PsdLayer::Side(rect.left, rect.right), PsdLayer::Side(rect.top, rect.bottom),
                 l.image.hasAlpha, 3))
        return;
    CopyLayerPixels(l, out, rect);
}

void PsdDocument::LayerCoverage(int layer, ImageBuffer& out) const {
    LayerCoverageRect(layer, out, {0, 0, composite.width, composite.height});
}

// One byte per pixel: 255 inside the layer's bounds, scaled by its mask, and the cleared value
// elsewhere. The alpha of the layer's image plays no part.
void PsdDocument::LayerCoverageRect(int layer, ImageBuffer& out, const PsdRect& rect) const {
    if (!InRange(layer, layers.count)) return;
    const PsdLayer& l = layers[layer];
    if (!Create8(out, PsdLayer::Side(rect.left, rect.right), PsdLayer::Side(rect.top, rect.bottom),
                 false, 1) ||
        out.pixels8 == nullptr)
        return;
    const int64_t x0 = std::max<int64_t>(int64_t{l.left} - rect.left, 0);
    const int64_t y0 = std::max<int64_t>(int64_t{l.top} - rect.top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{l.right} - rect.left, out.width);
    const int64_t y1 = std::min<int64_t>(int64_t{l.bottom} - rect.top, out.height);
    for (int64_t y = y0; y < y1; ++y)
        if (x1 > x0)
            std::memset(out.Pixel(static_cast<int32_t>(x0), static_cast<int32_t>(y)), 255,
                        static_cast<size_t>(x1 - x0));
    // Unlike x0 and y0 these aren't held at 0: a layer that starts 30 pixels left of the rect
    // needs dx = -30, so that mask column 30 falls on output column 0.
    const int64_t dx = int64_t{l.left} - rect.left, dy = int64_t{l.top} - rect.top;
    // A mask placed beyond the image covers nothing of it.
    if (dx > INT32_MAX || dx < INT32_MIN || dy > INT32_MAX || dy < INT32_MIN) return;
    l.ApplyMask(out, static_cast<int32_t>(dx), static_cast<int32_t>(dy));
}

// Draws one layer over what target already holds, so the order of calls decides what ends up on
// top. Opacity and blend mode aren't consulted; only the image's alpha and the mask count.
void PsdDocument::CompositeLayer(int layer, ImageBuffer& target) const {
    if (!InRange(layer, layers.count) || !target.HasPixels32() || target.width != composite.width ||
        target.height != composite.height)
        return;
    const PsdLayer& l = layers[layer];
    ImageBuffer rendered;
    RenderLayer(layer, rendered, true);
    if (rendered.pixels8 != nullptr) {
        PsdRect bounds;
        // The return value can be ignored: the index was checked above, so bounds is filled in
        // either case, and its clipping keeps both Pixel calls inside the images.
        LayerBounds(layer, &bounds);
        for (int32_t y = bounds.top; y < bounds.bottom; ++y) {
            for (int32_t x = bounds.left; x < bounds.right; ++x) {
                const uint8_t* s = rendered.Pixel(x, y);
                uint8_t* d = target.Pixel(x, y);
                if (!l.image.hasAlpha) {
                    std::memcpy(d, s, 3);
                    d[3] = 255;
                    continue;
                }
                const int32_t a = s[3];
                // Weighted by the layer's alpha, rounding down: 200 at alpha 128 over 100 gives
                // (25600 + 12700) / 255 = 150.
                for (int k = 0; k < 3; ++k)
                    d[k] = static_cast<uint8_t>((s[k] * a + d[k] * (255 - a)) / 255);
                // The alphas are added and held at 255, since a larger sum would wrap in the byte.
                d[3] = static_cast<uint8_t>(std::min(255, d[3] + a));
            }
        }
    }
    rendered.Free();
}

// Keeps the composite's depth and alpha, whereas the layer renderings are made in 8 bits.
void PsdDocument::CropToSlice(int slice, ImageBuffer& out) const {
    if (!InRange(slice, slices.count)) return;
    const PsdSlice& s = slices[slice];
    const int32_t w = std::max(PsdLayer::Side(s.left, s.right), 0);
    const int32_t h = std::max(PsdLayer::Side(s.top, s.bottom), 0);
    if (!out.Create(w, h, composite.hasAlpha, composite.pixelType, 3)) return;
    out.Clear();
    if (composite.pixelType == kPixels16) {
        composite.CopyRectOut16(s.left, s.top, w, h, reinterpret_cast<uint8_t*>(out.pixels16),
                                out.pitch);
    } else {
        composite.CopyRectOut(s.left, s.top, w, h, out.pixels8, out.pitch);
    }
}

void PsdDocument::LayerSliceImage(int slice, int layer, ImageBuffer& out) const {
    if (!InRange(slice, slices.count) || !InRange(layer, layers.count)) return;
    RenderLayerRect(layer, out, SliceRect(slices[slice]));
    // The alpha of the result tells the caller how to read it: none for an opaque image, otherwise
    // colours premultiplied by it. Opacity is tested first, which spares opaque images the
    // multiplication.
    if (out.IsOpaque()) {
        out.SetAlpha(false, 255);
    } else {
        out.Premultiply();
    }
}

void PsdDocument::LayerSliceCoverage(int slice, int layer, ImageBuffer& out) const {
    if (!InRange(slice, slices.count)) return;
    LayerCoverageRect(layer, out, SliceRect(slices[slice]));
}

// Leaves the composite with alpha only if the first extra channel supplies one that isn't fully
// opaque.
void PsdDocument::PrepareComposite() {
    // Has to come first: taking out the white needs the alpha the composite was matted with, which
    // the steps below replace or drop. The matted flag makes a repeated call harmless.
    Unmatte();
    // Also done while the old alpha still shows which pixels are transparent; once it is dropped,
    // their colours can be seen.
    if (composite.hasAlpha) composite.FillTransparent(kCompositeFillRadius, true);
    if (extraChannels.count > 0 && extraChannels[0].bytes != nullptr) {
        // Gives each pixel an alpha byte first, so that channel 3 exists for the extra channel's
        // values.
        composite.SetAlpha(true, 255);
        composite.SetChannel(3, extraChannels[0].bytes, composite.PixelCount());
        if (!composite.IsOpaque()) return;
    }
    composite.SetAlpha(false, 255);
}

}  // namespace render
