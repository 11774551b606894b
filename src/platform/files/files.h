// The engine's file interface: handles with the system's open dispositions,
// find records, attributes, times, folders, memory mapping and an atomic
// replace for whole-file writers. Linux backend (POSIX calls).
//
// Names come in as UTF-16 and follow these rules:
// - "\" and "/" both separate components; a leading "\\?\" or "\??\" is
//   dropped; a network name "\\host\share\x" becomes "//host/share/x".
// - A drive root maps to "/": "C:\game\data" and "C:/game/data" are
//   "/game/data", "C:" alone is "/". The drive letter itself is ignored.
// - Units go to UTF-8, except 0xFF80-0xFFFF, which stand for the raw bytes
//   0x80-0xFF (what a narrow name widened byte by byte holds). Names read from
//   the disk come back the other way: valid UTF-8 is decoded, every other
//   byte becomes 0xFF00 | byte. So every name on the disk round-trips.
// - When a name does not exist as spelled, each missing component is looked
//   up in its folder with ASCII letters compared without case, and the real
//   spelling is used (and reported by FindFirstFile). Folder listings for the
//   lookup are cached and checked against the folder's change time.
// - Listings are sorted by name (UTF-8 byte order), "." and ".." first, so
//   walks are reproducible.
//
// Emulated Windows behaviour: a file without the owner's write bit is
// read-only (writing opens and DeleteFile fail with kErrorAccessDenied, as
// they would for the read-only attribute); share mode 0 opens a file
// exclusively against other handles of this layer (an advisory lock), other
// share modes are not enforced. Creation times are the file system's birth
// time where it has one, else the last-write time, and cannot be set.
//
// Every failing call sets the calling thread's last error (GetLastError).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A borrowed UTF-16 file name.
struct FileName {
    const char16_t* units = nullptr;
    size_t length = 0;

    constexpr FileName() = default;
    constexpr FileName(const char16_t* text, size_t count) : units(text), length(count) {}
    // From zero-terminated text (null gives the empty name).
    FileName(const char16_t* zeroTerminated);  // NOLINT: implicit on purpose
};

// ---------------------------------------------------------------------------
// Errors (the system's codes)

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
// A name the system cannot hold (a zero unit inside it).
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorFileInvalid = 1006;
// A module asked for by name is not there.
constexpr uint32_t kErrorModuleNotFound = 126;

uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system's text for an error code, as FormatMessage gives it (a sentence
// with its full stop, then CR LF), zero-terminated and cut to capacity; the
// length written. An unknown code gives the code's number.
size_t FormatSystemMessage(uint32_t code, char* out, size_t capacity);
// The same text without its closing line end, to quote inside a line.
size_t FormatSystemReason(uint32_t code, char* out, size_t capacity);

// ---------------------------------------------------------------------------
// Name conversion (exposed for the callers that compare names and for tests)

// Longest system path (bytes, terminator included) the layer handles.
constexpr size_t kMaxSystemPath = 4096;

// UTF-16 units to system name bytes by the rule above. Writes at most
// capacity bytes (no terminator) and returns the number of bytes the whole
// conversion needs.
size_t EncodeFileName(const char16_t* units, size_t count, char* out, size_t capacity);
// System name bytes to UTF-16 units; returns the units the whole conversion
// needs, writing at most capacity.
size_t DecodeFileName(const char* bytes, size_t count, char16_t* out, size_t capacity);

// The system path of a name (separators, prefixes, drive root, encoding),
// zero-terminated, without any lookup on the disk. False (kErrorPathNotFound
// for an empty name, kErrorFilenameTooLong) when it does not fit.
bool SystemPathOf(FileName name, char* out, size_t capacity);
// The way back, for system paths that come from elsewhere (the program's
// own file, the environment): an absolute path gets the drive "C:", and "/"
// becomes "\". Writes at most capacity units (no terminator) and returns
// the number the whole name needs.
size_t NameFromSystemPath(const char* path, char16_t* out, size_t capacity);
// The same with the case-insensitive fall-back applied: as far as the
// components exist on the disk, out holds their real spelling. True when the
// whole path exists.
bool ResolveSystemPath(FileName name, char* out, size_t capacity);

// ---------------------------------------------------------------------------
// Times: 100-nanosecond intervals since 1601-01-01 UTC (FILETIME).

constexpr uint64_t kFileTimeTicksPerSecond = 10000000u;
// 1970-01-01 in file time.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000u;

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void FileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds);

// ---------------------------------------------------------------------------
// Attributes

constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeNormal = 0x80;
// Accepted and ignored: the system keeps such files in its cache.
constexpr uint32_t kAttributeTemporary = 0x100;
// The entry is a symbolic link; its other attributes are its target's (a
// dangling link shows as a file).
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// kInvalidFileAttributes when the name does not exist.
uint32_t GetFileAttributes(FileName name);
// Only kAttributeReadOnly has an effect (on files, not folders or links).
bool SetFileAttributes(FileName name, uint32_t attributes);

// ---------------------------------------------------------------------------
// File handles

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;

constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareWrite = 2;
constexpr uint32_t kShareDelete = 4;

constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;

constexpr uint32_t kFlagSequentialScan = 0x08000000u;
constexpr uint32_t kFlagDeleteOnClose = 0x04000000u;
// Our own: with kCreateAlways, the writes go to a temporary file beside the
// target, and CloseHandle flushes it and renames it over the target only when
// every write went through in full. A failed or short write, a failed flush
// or rename, or AbandonFile leave the old file as it was.
constexpr uint32_t kFlagReplaceAtomically = 0x00400000u;

// Seek origins.
constexpr uint32_t kFileBegin = 0;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;

struct FileRecord;  // opaque
using FileHandle = FileRecord*;

// Null on failure. kCreateAlways and kOpenAlways set kErrorAlreadyExists
// when the file was there, else kErrorSuccess. Folders cannot be opened.
FileHandle CreateFile(FileName name, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flags);
// Reads until count bytes or the end of the file; true unless an error
// stopped it. *transferred gets the bytes read.
bool ReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* transferred);
// Writes all count bytes unless an error stops it (then false, with the bytes
// written so far in *transferred).
bool WriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* transferred);
bool SetFilePointerEx(FileHandle file, int64_t distance, uint32_t origin, uint64_t* newPosition);
bool GetFileSizeEx(FileHandle file, uint64_t* size);
// Needs write access.
bool FlushFileBuffers(FileHandle file);
// A null pointer leaves that time alone.
bool GetFileTime(FileHandle file, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite);
// A null pointer or 0 leaves that time unchanged; the creation time is ignored.
bool SetFileTime(FileHandle file, const uint64_t* creation, const uint64_t* lastAccess,
                 const uint64_t* lastWrite);
// Releases the handle. For an atomic replacement this is the commit, and its
// result says whether the target now holds what was written.
bool CloseHandle(FileHandle file);
// Releases the handle without committing an atomic replacement (the
// temporary file is removed). Plain handles are just closed.
bool AbandonFile(FileHandle file);

// The system path the handle was opened with (for a replacement, the
// target), valid while the handle is open; for messages.
const char* FilePathOf(FileHandle file);

// Writes a whole file through an atomic replacement.
bool ReplaceFileContents(FileName name, const void* data, size_t size);

// Test hook for I/O faults: after this many more bytes, WriteFile writes no
// further and fails with kErrorDiskFull. Negative switches it off (default).
void SetWriteFaultAfter(int64_t bytes);
// The same for reads: after this many more bytes, ReadFile reads no further
// and fails with kErrorReadFault.
void SetReadFaultAfter(int64_t bytes);

// ---------------------------------------------------------------------------
// Paths

// Fails on folders and on read-only files (kErrorAccessDenied).
bool DeleteFile(FileName name);
// kErrorAlreadyExists when the name exists, kErrorPathNotFound when the
// parent is missing.
bool CreateDirectory(FileName name);
// The folder must be empty (kErrorDirNotEmpty).
bool RemoveDirectory(FileName name);

// ---------------------------------------------------------------------------
// Find records

// Longest name a find record holds (units, terminator included).
constexpr size_t kMaxFindName = 260;

struct FindData {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t fileSize;
    // The entry's identity (a link's: its target's), as the system gives
    // it: two entries with both equal are one file or folder.
    uint64_t volumeId;
    uint64_t fileId;
    uint32_t nameLength;          // units, terminator not counted
    char16_t name[kMaxFindName];  // zero-terminated
};

struct FindRecord;  // opaque
using FindHandle = FindRecord*;

// The pattern's last component may hold "*" and "?" (matched without ASCII
// case; "*.*" matches every name); without them it names one entry, which is
// reported with its real spelling. Null with kErrorFileNotFound when nothing
// matches, kErrorPathNotFound when the folder is missing.
FindHandle FindFirstFile(FileName pattern, FindData* data);
// False with kErrorNoMoreFiles at the end.
bool FindNextFile(FindHandle find, FindData* data);
bool FindClose(FindHandle find);

// ---------------------------------------------------------------------------
// Memory mapping (the whole file, or a read-only range of it)

struct MappingRecord;  // opaque
using MappingHandle = MappingRecord*;

// The mapping keeps the file open, so the handle may be closed at once. Null
// for an empty file (kErrorFileInvalid).
MappingHandle CreateFileMapping(FileHandle file, bool copyOnWrite);
uint64_t MappingSize(MappingHandle mapping);
// A read-only view, or a private copy-on-write view whose changes never reach
// the file. Null with kErrorNotEnoughMemory when no address space is left.
void* MapViewOfFile(MappingHandle mapping);
// A read-only view of bytes [offset, offset + length) of the file; offset is
// a multiple of kMappingGranularity. Null with kErrorInvalidParameter when
// the range is empty or reaches past the end of the file.
constexpr uint64_t kMappingGranularity = 65536;
const void* MapViewOfFileRange(MappingHandle mapping, uint64_t offset, uint64_t length);
bool UnmapViewOfFileRange(const void* view, uint64_t length);
// Views are unmapped before their mapping is closed.
bool UnmapViewOfFile(MappingHandle mapping, void* view);
bool CloseMapping(MappingHandle mapping);

}  // namespace platform
