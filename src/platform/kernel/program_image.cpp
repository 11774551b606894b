/*
 * Answers two questions about the running program: where its read-only data lies, found by asking
 * the loader which mapped segment holds a constant of this code, and which file it runs from, read
 * from a /proc link.
 */
#include "platform/kernel/program_image.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// A constant of this image: the read-only segment that holds it is the one
// holding every other constant of the program linked with this library.
const char kReadOnlyProbe[] = "read-only data";

struct SegmentSearch {
    uintptr_t probe;
    uintptr_t start;
    uintptr_t end;
};

int FindReadOnlySegment(dl_phdr_info* info, size_t, void* context) {
    auto* search = static_cast<SegmentSearch*>(context);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
        // p_vaddr is relative to the image's load base, which is added to get the running address.
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        const uintptr_t end = start + header.p_memsz;
        if (search->probe >= start && search->probe < end) {
            search->start = start;
            search->end = end;
            // Non-zero ends dl_iterate_phdr; 0 goes on to the next image.
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool ProgramReadOnlyData(uintptr_t* start, uintptr_t* end) {
    SegmentSearch search{reinterpret_cast<uintptr_t>(kReadOnlyProbe), 0, 0};
    dl_iterate_phdr(FindReadOnlySegment, &search);
    *start = search.start;
    *end = search.end;
    return search.end != 0;
}

size_t ProgramFilePath(char* out, size_t capacity) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return 0;
    const size_t length = static_cast<size_t>(n);
    // readlink writes no zero, so one is added here; when both do not fit, out stays untouched.
    if (capacity > length) {
        memcpy(out, path, length);
        out[length] = 0;
    }
    return length;
}

}  // namespace platform
