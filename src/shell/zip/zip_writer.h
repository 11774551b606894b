// Writes zip archives (crash and bug reports): entries from files, memory
// buffers, streams, folders and raw entries copied from another archive,
// deflated by the writer's own compressor unless their name says they are
// compressed already, then the central directory.
//
// The archive file is replaced atomically: until ZipClose has written the
// whole archive the old file stays, and a failed write anywhere leaves it
// and makes ZipClose report 0x400. Sizes and offsets are 32-bit: a source
// longer than that is refused with 0x10000 (its bytes so far stay outside
// every entry), and an archive that would grow past 4 GiB fails as a write.
#pragma once

#include <cstdint>

#include "shell/shell_namespace.h"
#include "shell/zip/zip_result.h"

namespace runtime {
class DataStream;
class Path;
}  // namespace runtime

namespace shell {

// An entry as it lies in an archive, for copying without recompressing.
struct ZipRawEntry {
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t dosTime;  // 0: use the time given to the add
    uint32_t crc32;
    uint32_t method;
    const void* data;
};

// Source kinds of ZipAdd.
constexpr int kZipSourceStream = 1;
constexpr int kZipSourceFile = 2;
constexpr int kZipSourceMemory = 3;
constexpr int kZipSourceFolder = 4;
constexpr int kZipSourceRaw = 5;
constexpr int kZipSourceFolderFromRecord = 6;

// Entry names are at most this many bytes.
constexpr uint32_t kZipMaxNameLength = 1023;

// Null on failure (the last result says why).
ZipHandle* ZipCreate(const Path& file, const char* password);

// Times are FILETIME values (100 ns since 1601, UTC).
uint32_t ZipAddFile(ZipHandle* zip, const Path& name, const Path& source);
// Time 0 means now.
uint32_t ZipAddBuffer(ZipHandle* zip, const Path& name, const void* data, uint32_t length,
                      uint64_t fileTime);
uint32_t ZipAddStream(ZipHandle* zip, const Path& name, DataStream* stream, uint64_t fileTime);
// The length is not used: the stream is read until it ends.
uint32_t ZipAddStreamSized(ZipHandle* zip, const Path& name, DataStream* stream, uint32_t length,
                           uint64_t fileTime);
uint32_t ZipAddFolder(ZipHandle* zip, const Path& name, uint64_t fileTime);
uint32_t ZipAddRawEntry(ZipHandle* zip, const Path& name, const ZipRawEntry* record,
                        uint64_t fileTime);
uint32_t ZipAddFolderFromRecord(ZipHandle* zip, const Path& name, const ZipRawEntry* record);
// The general form: source is a DataStream*, a const Path*, bytes or a
// const ZipRawEntry* by kind.
uint32_t ZipAdd(ZipHandle* zip, const Path& name, const void* source, uint32_t length, int kind,
                uint64_t fileTime);

// Ends the archive; archives are never in memory here, so 0x20000.
uint32_t ZipGetMemory(ZipHandle* zip, void** buffer, uint32_t* length);
// Ends the archive when not ended and frees the handle; the ending's result.
uint32_t ZipClose(ZipHandle* zip);
// Entries added afterwards carry MS-DOS attributes and no extra fields.
uint32_t ZipSetDosMode(ZipHandle* zip);

}  // namespace shell
