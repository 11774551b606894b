/*
 * Loads and saves compiled blocks stored as a version word followed by the block itself, whose
 * last header word is its size. Path and stream readers all end in ReadBlock, which differs only
 * by header length; the writers share WriteBlockFile and take the size from the block. The version
 * word is not part of the block in memory and is not counted in its size.
 */
#include "runtime/files/versioned_block.h"

#include "runtime/base/heap_scope.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/thread_memory.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

namespace {

void ReportBadBlock(const char* name) {
    TextBuilder line;
    line.SetFormat("missing: %s");
    line.ArgText(TextRef(name));
    LogLine(kLogError, line.Data());
}

// Reads the rest of a block whose header words (headerWords of them, the
// last one the size) came first.
void* ReadBlock(DataStream& stream, uint32_t version, uint32_t headerBytes, BlockCheck check,
                const char* name) {
    uint32_t word = 0;
    // Another version, or a stream too short to hold one, gives null without a log line; every
    // later failure is reported.
    if (!stream.ReadU32(&word) || word != version) return nullptr;
    uint32_t header[kTaggedBlockHeader / 4] = {};
    const uint32_t headerWords = headerBytes / 4;
    for (uint32_t i = 0; i < headerWords; ++i) {
        if (!stream.ReadU32(&header[i])) {
            ReportBadBlock(name);
            return nullptr;
        }
    }
    const uint32_t size = header[headerWords - 1];
    // The first test keeps the subtraction from wrapping below zero. With an 8-byte header and a
    // size of 100, 92 bytes must still be left in the stream. Checking this before allocating
    // keeps a damaged size from asking for a huge block.
    if (size < headerBytes || size - headerBytes > stream.Remaining()) {
        ReportBadBlock(name);
        return nullptr;
    }
    auto* block = static_cast<uint32_t*>(MemResize(nullptr, size));
    if (block == nullptr) {
        ReportBadBlock(name);
        return nullptr;
    }
    // The stream is already past the header, so its words are put back from the local copy.
    for (uint32_t i = 0; i < headerWords; ++i) block[i] = header[i];
    const int64_t rest = size - headerBytes;
    // The check runs only on a completely read block, as it may look at any part of it; a refusal
    // frees the block.
    if (static_cast<int64_t>(stream.Read(block + headerWords, rest)) != rest ||
        (check != nullptr && !check(block, size))) {
        MemFree(block);
        ReportBadBlock(name);
        return nullptr;
    }
    return block;
}

void* ReadBlockFile(const Path& path, uint32_t version, uint32_t headerBytes, BlockCheck check) {
    WinFileStream* stream = nullptr;
    String name;
    {
        // Covers just the stream and the name. It ends before ReadBlock, so the block that the
        // caller receives is not allocated under this scope.
        HeapScope scope(ThreadOwnHeap());
        stream = OpenFileRead(path);
        if (stream != nullptr) name = path.ToNarrow();
    }
    if (stream == nullptr) return nullptr;
    void* block = ReadBlock(*stream, version, headerBytes, check, name.Data());
    delete stream;
    return block;
}

}  // namespace

WinFileStream* OpenFileRead(const Path& path) {
    return OpenReadStream(path.ToWide());
}

void* ReadVersionedBlock(const Path& path, uint32_t version, BlockCheck check) {
    return ReadBlockFile(path, version, kSizedBlockHeader, check);
}

void* ReadTaggedBlock(const Path& path, uint32_t version, BlockCheck check) {
    return ReadBlockFile(path, version, kTaggedBlockHeader, check);
}

void* ReadVersionedBlockFrom(DataStream& stream, uint32_t version, BlockCheck check,
                             const char* name) {
    return ReadBlock(stream, version, kSizedBlockHeader, check, name);
}

void* ReadTaggedBlockFrom(DataStream& stream, uint32_t version, BlockCheck check,
                          const char* name) {
    return ReadBlock(stream, version, kTaggedBlockHeader, check, name);
}

bool WriteBlockFile(const Path& path, uint32_t version, const void* block, uint32_t size) {
    WinFileStream* stream = CreateFileForWrite(path);
    if (stream == nullptr) return false;
    bool ok = stream->WriteU32(version);
    // The block is written even if the version failed; ok carries the earlier result along.
    ok = stream->Write(block, size) == size && ok;
    if (!ok) {
        stream->Abandon();
        delete stream;
        return false;
    }
    // Closing can fail as well, so its result decides success. The stream object is deleted either
    // way.
    ok = stream->Close();
    delete stream;
    return ok;
}

bool WriteVersionedBlock(const Path& path, uint32_t version, const void* block) {
    return WriteBlockFile(path, version, block, SizedBlockSize(block));
}

bool WriteTaggedBlock(const Path& path, uint32_t version, const void* block) {
    return WriteBlockFile(path, version, block, TaggedBlockSize(block));
}

}  // namespace runtime
