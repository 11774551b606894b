// Whole-file mappings: read-only views and private copy-on-write views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files_internal.h"

namespace platform {

// Maps an open file into memory, whole or by range, through a record that owns a duplicated
// descriptor. CreateFileMapping fills the record once, the view calls only read it, and
// CloseMapping closes the descriptor and frees the record. Whole views are unmapped with the size
// kept in the record, so they must go before CloseMapping; range views need only their own length.
struct MappingRecord {
    int fd;
    // Taken once by fstat: a file that grows later is still mapped and range-checked at this size.
    uint64_t size;
    bool copyOnWrite;
};

MappingHandle CreateFileMapping(FileHandle file, bool copyOnWrite) {
    const int source = files_internal::FileDescriptorOf(file);
    if (source < 0) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    struct stat st;
    if (fstat(source, &st) != 0) {
        files_internal::SetErrorFromErrno(errno, nullptr);
        return nullptr;
    }
    if (st.st_size == 0) {
        SetLastError(kErrorFileInvalid);
        return nullptr;
    }
    // The mapping holds the file open by a descriptor of its own.
    const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        files_internal::SetErrorFromErrno(errno, nullptr);
        return nullptr;
    }
    return new MappingRecord{fd, static_cast<uint64_t>(st.st_size), copyOnWrite};
}

uint64_t MappingSize(MappingHandle mapping) {
    return mapping != nullptr ? mapping->size : 0;
}

void* MapViewOfFile(MappingHandle mapping) {
    if (mapping == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    const int protection = mapping->copyOnWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    // MAP_PRIVATE gives written pages their own copy, so PROT_WRITE works even on a descriptor
    // opened only for reading.
    const int sharing = mapping->copyOnWrite ? MAP_PRIVATE : MAP_SHARED;
    void* view = mmap(nullptr, mapping->size, protection, sharing, mapping->fd, 0);
    if (view == MAP_FAILED) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return view;
}

const void* MapViewOfFileRange(MappingHandle mapping, uint64_t offset, uint64_t length) {
    if (mapping == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    // Testing offset against size first keeps the subtraction from wrapping: with size 100000,
    // offset 65536 leaves at most 34464 bytes, and offset 131072 is refused before it.
    if (length == 0 || offset % kMappingGranularity != 0 || offset > mapping->size ||
        length > mapping->size - offset) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // Range views are read through at once: fault the pages in with the call.
    void* view =
        mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, mapping->fd, off_t(offset));
    if (view == MAP_FAILED) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return view;
}

// Pass the length given to MapViewOfFileRange; a shorter one can leave tail pages mapped.
bool UnmapViewOfFileRange(const void* view, uint64_t length) {
    if (view == nullptr || munmap(const_cast<void*>(view), length) != 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return true;
}

bool UnmapViewOfFile(MappingHandle mapping, void* view) {
    if (mapping == nullptr || view == nullptr || munmap(view, mapping->size) != 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return true;
}

bool CloseMapping(MappingHandle mapping) {
    if (mapping == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    const bool ok = close(mapping->fd) == 0;
    // The record goes even when close fails, so the handle is dead whatever the result.
    delete mapping;
    return ok;
}

}  // namespace platform
