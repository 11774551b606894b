// Package files: named binary elements behind a small header, plus a
// payload that a derived class writes and reads itself. Tools save them;
// readers map the whole file (elements used in place) or read the element
// data into one block.
//
// Readers check every count, offset and size of the header against the
// file before using it: an element lies wholly inside the element data.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"
#include "runtime/files/mapped_file.h"

namespace runtime {

class DataStream;
class Path;

constexpr char kPackageMagic[] = "package";
constexpr uint32_t kPackageMagicSize = 7;
constexpr uint32_t kPackageVersion = 8;

struct PackageElement {
    uint32_t offset;       // file position when mapped, block offset when loaded
    uint8_t* elementData;  // bytes the package owns (std::malloc), or null
    uint32_t elementSize;
};

class Package : public baseArray<PackageElement> {
public:
    Package() = default;
    virtual ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    virtual bool Hook1(uintptr_t, uintptr_t) { return true; }
    virtual bool Hook2(uintptr_t, uintptr_t) { return true; }
    virtual uint32_t Kind() const { return 0; }
    // False ends the header early (the read still succeeds).
    virtual bool LoadPayload(DataStream&) { return true; }
    virtual void SavePayload(DataStream&) {}

    // Takes ownership of data (std::malloc'ed); the new index, or -1 (data
    // freed, nothing added) when memory runs out.
    int AddElement(const String& name, void* data, uint32_t size);
    void GetElement(int index, const uint8_t** data, uint32_t* size) const;
    // The file's last-write time, 0 when it cannot be read whole or is 4 GiB
    // or more (nothing changes).
    uint64_t LoadElementFile(int index, const Path& path);

    // Written through an atomic replacement: false, with the old file left,
    // when the output cannot be created, any write fails, or the elements
    // would end past 4 GiB in the file (offsets and sizes are 32-bit words).
    bool Save(const Path& path, uint64_t newStamp);
    bool ReadHeader(DataStream& stream, uint64_t expectedStamp);
    bool MapFile(const Path& path, uint64_t expectedStamp, bool writableMapping);
    bool LoadFile(const Path& path, uint64_t expectedStamp, bool headerOnly);
    bool OpenMapping(const Path& path, bool writableMapping);
    void MapView();
    void SetMapped(bool mapped);
    void UnmapView();
    void Unload();
    void ReleaseData();

    HashedStringArray names;
    uint8_t* dataBlock = nullptr;
    uint32_t dataSize = 0;
    MappedFile mapping;
    uint64_t stamp = 0;
    uint64_t buildTime = 0;
    bool writable = false;
    bool changed = false;
    bool ownsData = false;

private:
    void DropData(bool keepLayout);
};

}  // namespace runtime
