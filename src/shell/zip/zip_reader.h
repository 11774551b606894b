// Reads zip archives from a file handle, a named file or memory: lists and
// finds entries and extracts one into a memory buffer, inflated (through
// zlib) or as its raw stored bytes for copying into another archive.
//
// Every offset, size and count of the archive is checked against the bytes
// the source holds before it is used; an entry whose data does not match
// its CRC-32 is reported as corrupt.
#pragma once

#include <cstdint>

#include "platform/files/files.h"
#include "shell/shell_namespace.h"
#include "shell/zip/zip_result.h"

namespace shell {

constexpr int kZipEntryNameSize = 260;

struct ZipEntryInfo {
    int32_t index;
    char name[kZipEntryNameSize];
    uint32_t attributes;  // MS-DOS attribute bits
    uint64_t accessTime;  // FILETIME, UTC
    uint64_t creationTime;
    uint64_t modificationTime;
    // These five and a data pointer make a ZipRawEntry (zip_writer.h).
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t dosTime;
    uint32_t crc32;
    uint32_t method;
};

// Extraction modes of UnzipItem.
constexpr int kUnzipToHandle = 1;
constexpr int kUnzipToFile = 2;
constexpr int kUnzipToMemory = 3;
constexpr int kUnzipRaw = 4;

// Each gives null on failure (UnzipLastResult says why). The handle's
// archive starts at its current position; the handle stays the caller's.
ZipHandle* UnzipOpenHandle(platform::FileHandle file, const char* password);
ZipHandle* UnzipOpenFile(const char* name, const char* password);
// The buffer must outlive the handle.
ZipHandle* UnzipOpenMemory(const void* buffer, uint32_t length, const char* password);

// Index -1 gives the entry count in info->index.
uint32_t UnzipGetItem(ZipHandle* zip, int index, ZipEntryInfo* info);
uint32_t UnzipFindItem(ZipHandle* zip, const char* name, bool ignoreCase, int* index,
                       ZipEntryInfo* info);
// 0 at the entry's end, 0x600 when the buffer is full and more remains (the
// next call for the same index goes on). Extraction to files or handles is
// not offered and is refused with 0x10000.
uint32_t UnzipItem(ZipHandle* zip, int index, void* buffer, uint32_t length, int mode);
uint32_t UnzipItemToMemory(ZipHandle* zip, int index, void* buffer, uint32_t length);
// Encrypted entries have no raw form to copy: 0x10000.
uint32_t UnzipItemRaw(ZipHandle* zip, int index, void* buffer, uint32_t length);
uint32_t UnzipCheckHandle(ZipHandle* zip);
uint32_t UnzipClose(ZipHandle* zip);
bool IsUnzipHandle(const ZipHandle* zip);

}  // namespace shell
