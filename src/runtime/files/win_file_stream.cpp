/*
 * Puts a file handle behind the stream interface: an opener turns its request into access,
 * disposition, share and flag words, CreateFile gives the handle, and transfers go straight to it.
 * The member openers pass through OpenWith and can reuse one object, while the factories pass
 * through MakeStream and allocate an object once a handle exists. Both paths record write access
 * in writable, which Close uses to decide on flushing and on logging. A stream ends through Close,
 * through the destructor that calls it, or through Abandon, which skips the flush and the commit.
 */
#include "runtime/files/win_file_stream.h"

#include <cstring>

#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"

namespace runtime {

namespace {

constexpr uint32_t kShareReadWrite = platform::kShareRead | platform::kShareWrite;
constexpr uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
constexpr uint32_t kReplaceFlags = platform::kFlagSequentialScan | platform::kFlagReplaceAtomically;
// A single transfer moves at most this many bytes.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFu;

// Clamps instead of truncating: a count of 0x100000005 becomes 0xFFFFFFFF, where a plain cast
// would ask for 5 bytes. Zero and negative counts become 0. Callers moving more than the limit
// have to loop on the returned byte count.
uint32_t TransferCount(int64_t count) {
    if (count <= 0) return 0;
    return static_cast<uint64_t>(count) > kMaxTransfer ? static_cast<uint32_t>(kMaxTransfer)
                                                       : static_cast<uint32_t>(count);
}

// Whole-file writers go through the atomic replacement, whichever opener
// they use.
uint32_t OpenFlags(uint32_t access, uint32_t disposition) {
    // Both conditions are needed: kCreateAlways without write access gets only the sequential
    // flag, and so does write access with any other disposition.
    const bool replaces =
        disposition == platform::kCreateAlways && (access & platform::kGenericWrite) != 0;
    return replaces ? kReplaceFlags : platform::kFlagSequentialScan;
}

// The stream is allocated after the handle is known to be good, so a failed open leaves nothing to
// delete. The caller owns the result.
WinFileStream* MakeStream(WTextRef name, uint32_t access, uint32_t disposition, uint32_t shareMode,
                          uint32_t flags) {
    platform::FileHandle handle =
        platform::CreateFile(platform::FileName(name.data, static_cast<size_t>(name.length)),
                             access, shareMode, disposition, flags);
    if (handle == nullptr) return nullptr;
    auto* stream = new WinFileStream;
    stream->handle = handle;
    stream->writable = (access & platform::kGenericWrite) != 0;
    return stream;
}

}  // namespace

WinFileStream::~WinFileStream() {
    Close();
}

// Whatever the object had open is closed first, which commits a pending replacement even when the
// new open then fails. That close result is not returned; a failed write shows up only in the log.
// After a failed open the handle is null and writable is false.
bool WinFileStream::OpenWith(WTextRef name, uint32_t access, uint32_t disposition,
                             uint32_t shareMode, uint32_t flags) {
    Close();
    handle = platform::CreateFile(platform::FileName(name.data, static_cast<size_t>(name.length)),
                                  access, shareMode, disposition, flags);
    writable = handle != nullptr && (access & platform::kGenericWrite) != 0;
    return handle != nullptr;
}

bool WinFileStream::Open(WTextRef name, uint32_t access, uint32_t disposition, uint32_t shareMode) {
    return OpenWith(name, access, disposition, shareMode, OpenFlags(access, disposition));
}

bool WinFileStream::OpenRead(WTextRef name) {
    return OpenWith(name, platform::kGenericRead, platform::kOpenExisting, kShareReadWrite,
                    platform::kFlagSequentialScan);
}

// Needs no replacement flag, since kCreateNew never meets an old file that would have to be kept.
bool WinFileStream::CreateNew(WTextRef name) {
    return OpenWith(name, platform::kGenericWrite, platform::kCreateNew, kShareReadWrite,
                    platform::kFlagSequentialScan);
}

bool WinFileStream::CreateAlways(WTextRef name) {
    return Open(name, platform::kGenericWrite, platform::kCreateAlways, kShareReadWrite);
}

// Opens the existing file without the replacement flag, so the old content is not held back until
// Close as it is with CreateAlways.
bool WinFileStream::OpenReadWrite(WTextRef name) {
    return OpenWith(name, kReadWrite, platform::kOpenExisting, kShareReadWrite,
                    platform::kFlagSequentialScan);
}

// Safe to repeat in the sense that a second call finds no handle and returns false, so false alone
// does not prove that data was lost.
bool WinFileStream::Close() {
    if (handle == nullptr) return false;
    bool flushed = true;
    if (writable) flushed = platform::FlushFileBuffers(handle);
    // The path is asked for while the handle is still open and copied here, because the log line
    // is built after CloseHandle. The zeroed array and the length limit of one less than its size
    // keep the copy terminated.
    char path[platform::kMaxSystemPath] = {};
    if (const char* opened = platform::FilePathOf(handle)) {
        strncpy(path, opened, sizeof(path) - 1);
    }
    const bool closed = platform::CloseHandle(handle);
    handle = nullptr;
    // A stream opened for reading logs nothing, though a failed close still makes the result
    // false. writable may be cleared only after this test.
    if (writable && (!closed || !flushed)) {
        const uint32_t error = platform::GetLastError();
        char line[kTextBuilderLong];
        auto text = TextBuilder::OnBuffer1024(line, "file not written: %s (error %u)");
        text.ArgText(path).ArgInt(error);
        LogLine(kLogError, text.Data());
    }
    writable = false;
    // Written data that could not be flushed may not be in the file.
    return closed && flushed;
}

// With the handle nulled here, a later Close or the destructor does nothing, so the abandoned data
// cannot be committed afterwards.
void WinFileStream::Abandon() {
    if (handle == nullptr) return;
    platform::AbandonFile(handle);
    handle = nullptr;
    writable = false;
}

// The platform call's own result is not passed on: a return smaller than count is the caller's
// only sign of a short or failed write. Read reports the same way, and there a short count can
// also mean the end of the file.
uint64_t WinFileStream::Write(const void* data, int64_t count) {
    uint32_t transferred = 0;
    platform::WriteFile(handle, data, TransferCount(count), &transferred);
    return transferred;
}

uint64_t WinFileStream::Read(void* data, int64_t count) {
    uint32_t transferred = 0;
    platform::ReadFile(handle, data, TransferCount(count), &transferred);
    return transferred;
}

// Moves the file pointer by 0 from where it stands, which changes nothing but reports the
// position.
uint64_t WinFileStream::Tell() {
    uint64_t position = 0;
    platform::SetFilePointerEx(handle, 0, platform::kFileCurrent, &position);
    return position;
}

uint64_t WinFileStream::SetPosition(uint64_t position) {
    return platform::SetFilePointerEx(handle, static_cast<int64_t>(position), platform::kFileBegin,
                                      nullptr)
               ? 1
               : 0;
}

// An empty file gives 0, and so does a query that fails without storing a size.
uint64_t WinFileStream::Size() {
    uint64_t size = 0;
    platform::GetFileSizeEx(handle, &size);
    return size;
}

WinFileStream* OpenFileStream(WTextRef name, uint32_t access, uint32_t disposition,
                              uint32_t shareMode) {
    return MakeStream(name, access, disposition, shareMode, OpenFlags(access, disposition));
}

WinFileStream* OpenReadStream(WTextRef name) {
    return MakeStream(name, platform::kGenericRead, platform::kOpenExisting, kShareReadWrite,
                      platform::kFlagSequentialScan);
}

WinFileStream* OpenNewFileStream(WTextRef name) {
    return MakeStream(name, platform::kGenericWrite, platform::kCreateNew, kShareReadWrite,
                      platform::kFlagSequentialScan);
}

// Goes through OpenFileStream so that OpenFlags sees write access with kCreateAlways and adds the
// replacement flag; calling MakeStream with the sequential flag alone would lose the atomic
// replacement.
WinFileStream* ReplaceFileStream(WTextRef name) {
    return OpenFileStream(name, platform::kGenericWrite, platform::kCreateAlways, kShareReadWrite);
}

WinFileStream* OpenReadWriteStream(WTextRef name) {
    return MakeStream(name, kReadWrite, platform::kOpenExisting, kShareReadWrite,
                      platform::kFlagSequentialScan);
}

}  // namespace runtime
