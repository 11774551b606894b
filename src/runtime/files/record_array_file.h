// Files stored as a sequence of record arrays: each array is a u32 count
// followed by count raw records of one fixed size, and a string list is a
// u32 count followed by each string's u32 length and bytes. The reader of
// an array resets it, grows it to count records and reads them in one call;
// a count larger than the bytes left fails the read (the array stays empty).
//
// The navigation files are written this way; the writers below mirror the
// navigation readers field for field (the navigation code gives the records
// their meaning).
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"
#include "runtime/files/data_stream.h"

namespace runtime {

template <int Size>
struct RawRecord {
    uint8_t bytes[Size];
};
using Record4 = RawRecord<4>;
using Record8 = RawRecord<8>;
using Record12 = RawRecord<12>;
using Record16 = RawRecord<16>;
using Record24 = RawRecord<24>;
using Record28 = RawRecord<28>;
using Record32 = RawRecord<32>;
using Record44 = RawRecord<44>;

template <typename T>
bool WriteRecordArray(DataStream& stream, const baseArray<T>& records) {
    static_assert(std::is_trivially_copyable_v<T>);
    const int64_t bytes = static_cast<int64_t>(sizeof(T)) * records.count;
    bool ok = stream.WriteU32(static_cast<uint32_t>(records.count));
    return (bytes == 0 || stream.Write(records.data, bytes) == static_cast<uint64_t>(bytes)) && ok;
}

template <typename T>
bool ReadRecordArray(DataStream& stream, baseArray<T>* records) {
    static_assert(std::is_trivially_copyable_v<T>);
    records->clear();
    uint32_t count = 0;
    if (!stream.ReadU32(&count) || count > stream.Remaining() / sizeof(T) || count > INT32_MAX) {
        return false;
    }
    if (count == 0) return true;
    if (records->Grow(static_cast<int>(count)) < 0) return false;
    const int64_t bytes = static_cast<int64_t>(sizeof(T)) * count;
    if (stream.Read(records->data, bytes) != static_cast<uint64_t>(bytes)) {
        records->clear();
        return false;
    }
    return true;
}

// Version word of the navigation files (".p000" and the graph files).
constexpr uint32_t kNavigationFileVersion = 22;
constexpr int kNavMeshTrailerSize = 24;
constexpr int kNavGraphHeaderSize = 8;

struct NavMeshRecords {
    baseArray<Record12> records0;
    baseArray<Record4> records1;
    baseArray<Record12> records2;
    baseArray<Record4> records3;
    baseArray<Record4> records4;
    baseArray<Record4> records5;
    baseArray<Record12> records6;
    uint8_t trailer[kNavMeshTrailerSize] = {};
};

// One graph file: version, header bytes, its mesh, then its own arrays.
struct NavGraphRecords {
    uint8_t header[kNavGraphHeaderSize] = {};
    NavMeshRecords mesh;
    baseArray<Record32> records0;
    baseArray<Record24> records1;
    baseArray<Record4> records2;
    baseArray<Record28> records3;
    baseArray<Record8> records4;
    baseArray<Record4> records5;
};

// The scene's ".p000" file.
struct NavWorldRecords {
    baseArray<Record44> records0;
    StringArray names;
    baseArray<Record4> records1;
    baseArray<Record4> records2;
    baseArray<Record4> records3;
    baseArray<Record16> records4;
    baseArray<Record28> records5;
    baseArray<Record4> records6;
};

// Each writer returns true when every byte went through, each reader true
// when the whole file was there in the right version.
bool WriteNavMesh(DataStream& stream, const NavMeshRecords& mesh);
bool ReadNavMesh(DataStream& stream, NavMeshRecords* mesh);
bool WriteNavGraph(DataStream& stream, const NavGraphRecords& graph);
bool ReadNavGraph(DataStream& stream, NavGraphRecords* graph);
bool WriteNavWorld(DataStream& stream, const NavWorldRecords& world);
bool ReadNavWorld(DataStream& stream, NavWorldRecords* world);

}  // namespace runtime
