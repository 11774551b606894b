// A stream over a file handle of the files platform layer, and the factories
// that make such streams on the calling thread's current heap (deleted
// through the stream's destructor).
//
// The openers that replace a whole file (CreateAlways, ReplaceFileStream,
// and the general ones given write access and kCreateAlways) write through
// an atomic replacement: the old file stays as it was until
// Close, and stays for good when any write came up short or failed. Close
// then returns false and writes an error line to the log.
#pragma once

#include "platform/files/files.h"
#include "runtime/files/data_stream.h"

namespace runtime {

class WinFileStream : public DataStream {
public:
    WinFileStream() = default;
    // Flushes when writable and closes (committing a replacement).
    ~WinFileStream() override;
    WinFileStream(const WinFileStream&) = delete;
    WinFileStream& operator=(const WinFileStream&) = delete;

    // Opens with exactly these; writable follows the access mask.
    bool Open(WTextRef name, uint32_t access, uint32_t disposition, uint32_t shareMode);
    bool OpenRead(WTextRef name);
    // Fails when the file exists.
    bool CreateNew(WTextRef name);
    // Replaces the file atomically at Close.
    bool CreateAlways(WTextRef name);
    bool OpenReadWrite(WTextRef name);
    // False without a handle; otherwise flushes when writable and closes.
    // False when the data did not reach the file.
    bool Close();
    // Closes without committing a replacement (the old file stays).
    void Abandon();

    // One transfer of at most 0xFFFFFFFF bytes; the bytes moved.
    uint64_t Write(const void* data, int64_t count) override;
    uint64_t Read(void* data, int64_t count) override;
    uint64_t Tell() override;
    // Returns 1 on success, else 0.
    uint64_t SetPosition(uint64_t position) override;
    uint64_t Size() override;

    platform::FileHandle handle = nullptr;
    bool writable = false;

private:
    bool OpenWith(WTextRef name, uint32_t access, uint32_t disposition, uint32_t shareMode,
                  uint32_t flags);
};

// Each gives a new stream, or null when the file cannot be opened.
WinFileStream* OpenFileStream(WTextRef name, uint32_t access, uint32_t disposition,
                              uint32_t shareMode);
WinFileStream* OpenReadStream(WTextRef name);
WinFileStream* OpenNewFileStream(WTextRef name);
// The old file is replaced atomically when the stream is closed.
WinFileStream* ReplaceFileStream(WTextRef name);
WinFileStream* OpenReadWriteStream(WTextRef name);

}  // namespace runtime
