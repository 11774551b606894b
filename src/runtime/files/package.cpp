/*
 * Builds, saves and reads packages whose element records and names run in parallel, index for
 * index. Element bytes lie either in the element's own heap block or in the shared dataBlock,
 * which is a mapped view or a heap block; ownsData tells which. ReadHeader serves both readers:
 * MapFile uses its offsets as they are, from the start of the file, and LoadFile rebases them onto
 * its block. Save first moves shared bytes into element blocks, then lays the file out anew.
 */
#include "runtime/files/package.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/system_clock.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/file_system.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

namespace {

constexpr uint32_t kElementRecordSize = 8;

}  // namespace

Package::~Package() {
    DropData(false);
    names.Clear();
    clear();
}

// ownsData decides how dataBlock goes: freed here when set, otherwise taken away by the mapping
// with its view. With keepLayout the records keep offset and size, so a mapped package only has to
// open and map its file again to reach the data.
void Package::DropData(bool keepLayout) {
    // A block LoadFile read may stay beside a mapping opened later: each
    // goes on its own.
    if (ownsData) std::free(dataBlock);
    if (mapping.mapping != nullptr) mapping.Close();
    dataBlock = nullptr;
    dataSize = 0;
    ownsData = false;
    for (PackageElement& element : *this) {
        std::free(element.elementData);
        element.elementData = nullptr;
        if (!keepLayout) element.offset = element.elementSize = 0;
    }
}

void Package::Unload() {
    DropData(false);
}

void Package::ReleaseData() {
    DropData(true);
}

// Name and element are added together or not at all: when the second Add fails, the name just
// added is taken back, which keeps both arrays at the same length.
int Package::AddElement(const String& name, void* data, uint32_t size) {
    // Every element has its name: the file stores one for each.
    if (names.Add(name) < 0) {
        std::free(data);
        return -1;
    }
    const int index = Add(PackageElement{0, static_cast<uint8_t*>(data), size});
    if (index < 0) {
        names.RemoveAt(names.count - 1);
        std::free(data);
        return -1;
    }
    changed = true;
    return index;
}

// An element's own bytes win over the shared block, so bytes put in by LoadElementFile hide the
// old ones. The size is given even when there is nothing to point at, for example after
// ReleaseData, so callers must test the pointer.
void Package::GetElement(int index, const uint8_t** data, uint32_t* size) const {
    const PackageElement& element = (*this)[index];
    *size = element.elementSize;
    *data = element.elementData != nullptr ? element.elementData
            : dataBlock != nullptr         ? dataBlock + element.offset
                                           : nullptr;
}

uint64_t Package::LoadElementFile(int index, const Path& path) {
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return 0;
    // An element's size is a 32-bit word: a larger file cannot be taken
    // whole, and its low bits would keep only its first bytes.
    const uint64_t fileSize = stream->Size();
    if (fileSize > UINT32_MAX) {
        delete stream;
        return 0;
    }
    const auto size = static_cast<uint32_t>(fileSize);
    auto* bytes = size != 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
    if (size != 0 && (bytes == nullptr || stream->Read(bytes, size) != size)) {
        std::free(bytes);
        delete stream;
        return 0;
    }
    const uint64_t time = GetStreamWriteTime(*stream);
    delete stream;
    // The element changes only from here on, with the whole file in memory, so each failure above
    // leaves it as it was. An empty file gives null bytes and size 0.
    PackageElement& element = (*this)[index];
    std::free(element.elementData);
    element.elementData = bytes;
    element.elementSize = size;
    return time;
}

bool Package::Save(const Path& path, uint64_t newStamp) {
    // The file stores a hash for every name.
    if (names.hashedCount != names.count && !names.Rehash(true)) return false;
    // Every element gets its own bytes, so the source file may be replaced.
    // A mapping whose view is not mapped (a lightmap package as opened, or
    // one unmapped with SetMapped) is mapped for the copy.
    if (dataBlock == nullptr && mapping.mapping != nullptr) MapView();
    // Copies only what still lives in the shared block. After the loop no element needs dataBlock,
    // so it can be freed or unmapped; a failed allocation returns before that, with the block
    // still in place.
    if (dataBlock != nullptr) {
        for (PackageElement& element : *this) {
            if (element.elementData != nullptr || element.elementSize == 0) continue;
            element.elementData = static_cast<uint8_t*>(std::malloc(element.elementSize));
            if (element.elementData == nullptr) return false;
            std::memcpy(element.elementData, dataBlock + element.offset, element.elementSize);
        }
        if (ownsData) std::free(dataBlock);
        ownsData = false;
        if (mapping.mapping != nullptr) mapping.Close();
        dataBlock = nullptr;
    }
    if (buildTime == 0) buildTime = static_cast<uint64_t>(SystemFileTime());
    WinFileStream* stream = CreateFileForWrite(path);
    if (stream == nullptr) return false;
    if (newStamp != 0) stamp = newStamp;
    const auto n = static_cast<uint32_t>(count);
    bool ok = stream->Write(kPackageMagic, kPackageMagicSize) == kPackageMagicSize &&
              stream->WriteU32(kPackageVersion) && stream->WriteU32(Kind()) &&
              stream->WriteU64(stamp) && stream->WriteU64(buildTime) && stream->WriteU32(n) &&
              stream->WriteAlign();
    ok = ok && stream->WriteStringArray(names) &&
         stream->WriteU32(static_cast<uint32_t>(names.count));
    for (int i = 0; ok && i < names.hashedCount; ++i) ok = stream->WriteU32(names.hashes[i]);
    if (ok) SavePayload(*stream);
    ok = ok && stream->WriteAlign();
    // Offsets and the data size are 32-bit words: elements that together
    // end past them cannot be saved.
    const uint64_t dataStart = stream->Tell() + uint64_t{kElementRecordSize} * n + 4;
    // With the table at 96 and two elements of 10 and 6 bytes, dataStart is 96 + 8 * 2 + 4 = 116,
    // the offsets are 116 and 126, and total ends at 16.
    uint64_t total = 0;
    for (PackageElement& element : *this) {
        element.offset = static_cast<uint32_t>(dataStart + total);
        total += element.elementSize;
        ok = ok && dataStart + total <= UINT32_MAX && stream->WriteU32(element.offset) &&
             stream->WriteU32(element.elementSize);
    }
    ok = ok && stream->WriteU32(static_cast<uint32_t>(total));
    for (const PackageElement& element : *this) {
        if (!ok || element.elementSize == 0) continue;
        ok = stream->Write(element.elementData, element.elementSize) == element.elementSize;
    }
    if (!ok) {
        stream->Abandon();
        delete stream;
        return false;
    }
    ok = stream->Close();
    delete stream;
    if (ok) changed = false;
    return ok;
}

// Reads the layout but no element bytes. A false return can leave names and records partly added,
// so both callers here clear them.
bool Package::ReadHeader(DataStream& stream, uint64_t expectedStamp) {
    char magic[kPackageMagicSize];
    if (stream.Read(magic, kPackageMagicSize) != kPackageMagicSize ||
        std::memcmp(magic, kPackageMagic, kPackageMagicSize) != 0) {
        return false;
    }
    uint32_t version = 0;
    uint32_t kind = 0;
    uint32_t n = 0;
    if (!stream.ReadU32(&version) || version != kPackageVersion) return false;
    if (!stream.ReadU32(&kind) || kind != Kind()) return false;
    uint64_t storedStamp = 0;
    uint64_t storedTime = 0;
    if (!stream.ReadU64(&storedStamp) || !stream.ReadU64(&storedTime)) return false;
    if (expectedStamp != 0 && storedStamp != expectedStamp) return false;
    if (!stream.ReadU32(&n)) return false;
    // Each element needs its record in the element table.
    if (n > stream.Remaining() / kElementRecordSize || n > INT32_MAX) return false;
    if (!stream.SkipAlign()) return false;
    StringArray readNames;
    baseArray<uint32_t> hashes;
    if (!stream.ReadStringArray(&readNames) || !stream.ReadU32Array(&hashes)) return false;
    if (static_cast<uint32_t>(readNames.count) != n) return false;
    stamp = storedStamp;
    buildTime = storedTime;
    const int first = n != 0 ? Grow(static_cast<int>(n)) : count;
    if (first < 0) return false;
    // Records start at zero, so a payload that ends the header early leaves them without a layout.
    for (uint32_t i = 0; i < n; ++i) data[first + i] = PackageElement{0, nullptr, 0};
    for (int i = 0; i < readNames.count; ++i) {
        if (names.Add(readNames[i]) < 0) return false;
    }
    // The hashes are computed anew from the names; the stored ones are read only to move past
    // them.
    names.Rehash(true);
    if (!LoadPayload(stream)) return true;
    if (!stream.SkipAlign()) return false;
    const uint64_t tableEnd = stream.Tell() + uint64_t{kElementRecordSize} * n + 4;
    const uint64_t fileSize = stream.Size();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t offset = 0;
        uint32_t size = 0;
        if (!stream.ReadU32(&offset) || !stream.ReadU32(&size)) return false;
        // The offset is tested against fileSize first, as fileSize - offset would wrap for one
        // beyond the end.
        if (offset < tableEnd || offset > fileSize || size > fileSize - offset) return false;
        data[first + i].offset = offset;
        data[first + i].elementSize = size;
    }
    if (!stream.ReadU32(&dataSize)) return false;
    if (dataSize > fileSize - tableEnd) return false;
    // Each element must also end inside dataSize, since LoadFile's block is no longer than that.
    // With tableEnd 116, an element of 6 bytes at 126 needs a dataSize of at least 10 + 6 = 16.
    for (uint32_t i = 0; i < n; ++i) {
        const PackageElement& element = data[first + i];
        if (element.offset - tableEnd + uint64_t{element.elementSize} > dataSize) return false;
    }
    return true;
}

bool Package::OpenMapping(const Path& path, bool writableMapping) {
    // Opening closes a mapping that is open, its view with it: a data block
    // that is that view goes too (one LoadFile read stays).
    if (mapping.mapping != nullptr && !ownsData) dataBlock = nullptr;
    if (!mapping.Open(path, writableMapping)) return false;
    // Holds the low 32 bits of the file's length until ReadHeader puts the stored data size here.
    dataSize = mapping.fileSize;
    return true;
}

void Package::MapView() {
    if (mapping.mapping == nullptr) return;
    dataBlock = static_cast<uint8_t*>(mapping.Map());
}

// Unmapping leaves the mapping open, so the view can come back, perhaps at another address:
// pointers from GetElement must then be fetched again, while offsets stay valid.
void Package::SetMapped(bool mapped) {
    if (!mapped) {
        UnmapView();
    } else if (dataBlock == nullptr) {
        MapView();
    }
}

void Package::UnmapView() {
    // A data block that LoadFile read is no view: it stays with the package.
    if (ownsData) return;
    mapping.Unmap();
    dataBlock = nullptr;
}

bool Package::MapFile(const Path& path, uint64_t expectedStamp, bool writableMapping) {
    if (count != 0 || dataBlock != nullptr) {
        platform::BreakOrReport("Package::MapFile on a filled package");
        return false;
    }
    writable = writableMapping;
    if (!OpenMapping(path, writableMapping)) return false;
    MapView();
    bool ok = false;
    if (dataBlock != nullptr) {
        // The stream keeps its own copy of the size, so ReadHeader can overwrite dataSize while it
        // reads.
        MemoryStream view(dataBlock, dataSize);
        ok = ReadHeader(view, expectedStamp);
    }
    // With no element data nothing needs the view, so the mapping is closed while names and
    // records stay. A payload that ends the header early leaves dataSize at the file's length and
    // the mapping open.
    if (!ok || dataSize == 0) {
        mapping.Close();
        dataBlock = nullptr;
        if (!ok) {
            // Nothing half-read stays behind.
            clear();
            names.Clear();
        }
    }
    return ok;
}

bool Package::LoadFile(const Path& path, uint64_t expectedStamp, bool headerOnly) {
    if (count != 0 || dataBlock != nullptr) {
        platform::BreakOrReport("Package::LoadFile on a filled package");
        return false;
    }
    writable = false;
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return false;
    if (!ReadHeader(*stream, expectedStamp)) {
        delete stream;
        clear();
        names.Clear();
        return false;
    }
    // With headerOnly the offsets stay file positions, as a mapping opened later needs them.
    if (!headerOnly) {
        // After the element table the stream stands at the first data byte, where the block
        // begins. With position 116, an element at file offset 126 gets block offset 10.
        const auto position = static_cast<uint32_t>(stream->Tell());
        dataBlock = dataSize != 0 ? static_cast<uint8_t*>(std::malloc(dataSize)) : nullptr;
        if (dataSize != 0 &&
            (dataBlock == nullptr || stream->Read(dataBlock, dataSize) != dataSize)) {
            std::free(dataBlock);
            dataBlock = nullptr;
            delete stream;
            clear();
            names.Clear();
            return false;
        }
        // No data gives no block: a view mapped later is then the mapping's.
        ownsData = dataBlock != nullptr;
        for (PackageElement& element : *this) element.offset -= position;
    }
    delete stream;
    return true;
}

}  // namespace runtime
