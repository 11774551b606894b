// Vector paths: the 26-byte path records of path resources and layer vector
// masks, and the knot lists the tools edit.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/psd_bytes.h"
#include "render/psd_document.h"
#include "render/render_namespace.h"

namespace render {

namespace {

// Converts between 26-byte path records and a flat knot list, in which a subpath's end and its
// open or closed state are flags on its last knot. ParseRecords and BuildRecords do the
// conversion. The vector mask methods wrap the records in a layer block, while ReadPaths and
// BuildPathResources move them between the document's resources and its path list. ReadPaths
// removes the path resources it reads, so paths are written back through BuildPathResources.
constexpr size_t kRecordBytes = 26;
// Path record types.
constexpr uint16_t kClosedLength = 0;
constexpr uint16_t kClosedLinked = 1;
constexpr uint16_t kClosedUnlinked = 2;
constexpr uint16_t kOpenLength = 3;
constexpr uint16_t kOpenLinked = 4;
constexpr uint16_t kOpenUnlinked = 5;
constexpr uint16_t kFillRule = 6;
// Fixed-point values carry 24 fraction bits.
constexpr double kFixedOne = 16777216.0;

constexpr uint8_t kVectorMaskKey[8] = {'8', 'B', 'I', 'M', 'v', 'm', 's', 'k'};
// Block head, version and flags before the records.
constexpr size_t kVectorMaskHeader = 20;
constexpr uint32_t kVectorMaskVersion = 3;

// The big-endian word is taken as signed before dividing: 0x00800000 gives 0.5 and 0xFF000000
// gives -1.0.
float Fixed(const uint8_t* p) {
    return static_cast<float>(static_cast<int32_t>(GetU32BE(p)) / kFixedOne);
}

uint32_t ToFixed(float v) {
    const double scaled = std::trunc(static_cast<double>(v) * kFixedOne);
    // Clamped while still a double, because casting an out-of-range double to int32_t is
    // undefined. 200.0 scales to 3355443200 and is stored as 2147483647, just under 128.
    const double clamped = std::clamp(scaled, -2147483648.0, 2147483647.0);
    return static_cast<uint32_t>(static_cast<int32_t>(clamped));
}

int FindVectorMask(const PsdLayer& layer) {
    for (int i = 0; i < layer.blocks.count; ++i) {
        const PsdBlock& block = layer.blocks[i];
        if (block.size >= 8 && std::memcmp(block.data, kVectorMaskKey, 8) == 0) return i;
    }
    return -1;
}

}  // namespace

void PsdPath::ParseRecords(PsdPath* path, const uint8_t* records, size_t byteCount) {
    const size_t count = byteCount / kRecordBytes;
    bool closed = false;
    // Marks the newest knot as the end of its subpath. It does nothing before the first knot.
    const auto finish = [&]() {
        if (path->knots.count == 0) return;
        PsdKnot& last = path->knots[path->knots.count - 1];
        last.lastInSubpath = 1;
        last.closed = closed ? 1 : 0;
    };
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = records + i * kRecordBytes;
        const uint16_t type = GetU16BE(r);
        if (type == kClosedLength || type == kOpenLength) {
            // Must run before closed changes, since it still needs the state of the subpath that
            // is ending.
            finish();
            closed = type == kClosedLength;
            continue;
        }
        // Other record types are skipped. Open or closed comes from the length record alone; a
        // knot's type only tells whether it is linked.
        if (type != kClosedLinked && type != kClosedUnlinked && type != kOpenLinked &&
            type != kOpenUnlinked)
            continue;
        PsdKnot knot;
        knot.precedingY = Fixed(r + 2);
        knot.precedingX = Fixed(r + 6);
        knot.anchorY = Fixed(r + 10);
        knot.anchorX = Fixed(r + 14);
        knot.leavingY = Fixed(r + 18);
        knot.leavingX = Fixed(r + 22);
        knot.linked = type == kClosedLinked || type == kOpenLinked ? 1 : 0;
        if (path->knots.Add(knot) < 0) return;
    }
    finish();
}

size_t PsdPath::BuildRecords(uint8_t** out, const PsdPath& path) {
    PsdWriteBuffer b;
    b.U16(kFillRule);
    b.Zeros(kRecordBytes - 2);
    const int n = path.knots.count;
    for (int i = 0; i < n; ++i) {
        // A subpath starts at knot 0 or after a marked knot. With end marks 0, 0, 1, 0 the length
        // records are written at knots 0 and 3, with counts 3 and 1.
        if (i == 0 || path.knots[i - 1].lastInSubpath != 0) {
            // A subpath whose end is not marked runs to the last knot.
            int k = i;
            while (k < n - 1 && path.knots[k].lastInSubpath == 0) ++k;
            b.U16(path.knots[k].closed != 0 ? kClosedLength : kOpenLength);
            b.U16(static_cast<uint16_t>(k - i + 1));
            b.Zeros(kRecordBytes - 4);
        }
        const PsdKnot& knot = path.knots[i];
        b.U16(knot.linked != 0 ? kOpenLinked : kOpenUnlinked);
        b.U32(ToFixed(knot.precedingY));
        b.U32(ToFixed(knot.precedingX));
        b.U32(ToFixed(knot.anchorY));
        b.U32(ToFixed(knot.anchorX));
        b.U32(ToFixed(knot.leavingY));
        b.U32(ToFixed(knot.leavingX));
    }
    // Write failures are checked once, here. Callers detect them by the null pointer; otherwise
    // they own the block and release it with MemFree.
    if (b.Failed()) {
        *out = nullptr;
        return 0;
    }
    size_t size = 0;
    *out = b.Take(&size);
    return size;
}

bool PsdLayer::ReadVectorMask(PsdPath* path) const {
    const int index = FindVectorMask(*this);
    if (index < 0) return false;
    const PsdBlock& block = blocks[index];
    if (static_cast<size_t>(block.size) < kVectorMaskHeader) return false;
    const size_t records = (static_cast<size_t>(block.size) - kVectorMaskHeader) / kRecordBytes;
    PsdPath::ParseRecords(path, block.data + kVectorMaskHeader, records * kRecordBytes);
    return true;
}

bool PsdLayer::WriteVectorMask(const PsdPath& path) {
    const int old = FindVectorMask(*this);
    // FindVectorMask returns the first match, so an old block left in place could hide the new
    // one.
    if (old >= 0) RemoveBlock(old);
    uint8_t* records = nullptr;
    const size_t size = PsdPath::BuildRecords(&records, path);
    if (records == nullptr) return false;
    PsdWriteBuffer b;
    b.Append(kVectorMaskKey, 8);
    // The length leaves out the 12-byte block head but counts version and flags. One subpath of
    // three knots makes 5 records, 130 bytes, so 138 is stored.
    b.U32(static_cast<uint32_t>(size + kVectorMaskHeader - 12));
    b.U32(kVectorMaskVersion);
    b.U32(0);  // flags
    b.Append(records, size);
    MemFree(records);
    return !b.Failed() && AddBlock(b.Data(), static_cast<int32_t>(b.Size())) >= 0;
}

void PsdDocument::ReadPaths() {
    // The index advances only past resources that are kept, because a removal brings the next one
    // to the same index.
    for (int i = 0; i < resources.count;) {
        const PsdResource& resource = resources[i];
        if (resource.id < kPsdFirstPathResource || resource.id > kPsdLastPathResource) {
            ++i;
            continue;
        }
        const int index = AddPath(resource.name.View());
        if (index >= 0 && resource.data != nullptr)
            PsdPath::ParseRecords(&paths[index], resource.data, static_cast<size_t>(resource.size));
        RemoveResource(i);
    }
}

bool PsdDocument::BuildPathResources() {
    int32_t base = kPsdFirstPathResource;
    // New ids start after the highest path id still among the resources, so none of those is
    // reused.
    for (const PsdResource& resource : resources)
        if (resource.id >= kPsdFirstPathResource && resource.id <= kPsdLastPathResource)
            base = std::max(base, resource.id + 1);
    bool ok = true;
    for (int j = 0; j < paths.count; ++j) {
        // Ids above the path range belong to other resources: such paths are left out.
        if (base + j > kPsdLastPathResource) return false;
        uint8_t* records = nullptr;
        const size_t size = PsdPath::BuildRecords(&records, paths[j]);
        // ok is tested last so that an earlier failure doesn't stop later paths from being added.
        ok =
            records != nullptr &&
            AddResource(base + j, paths[j].name.View(), records, static_cast<int32_t>(size)) >= 0 &&
            ok;
        MemFree(records);
    }
    return ok;
}

}  // namespace render
