// The C library's and C++'s allocation entry points, routed to the heaps.
// Symbol interposition puts them in place from the first allocation of the
// process (the dynamic loader's and the C++ runtime's start-up included), so
// nothing here may allocate or depend on a static initialiser; the first
// call creates StartupHeap.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

bool runtime::HeapsOwnCLibraryAllocator() {
    return true;
}

namespace {

inline void* SetErrno(void* p) {
    if (p == nullptr) errno = ENOMEM;
    return p;
}

bool IsPowerOfTwo(size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// operator new must not return null: a failed allocation is fatal. Should
// the raise handler let execution go on, the failure is reported the way
// the language expects.
[[gnu::noinline, gnu::cold]] void NewFailed(size_t n) {
    char line[64];
    snprintf(line, sizeof(line), "out of virtual memory: alloc size %08zX", n);
    WriteHeapLogLine(line);
    platform::RaiseException(platform::kExceptionAccessViolation, line);
    throw std::bad_alloc();
}

// A failure injected by a test is passed over: the heap may still have room.
[[gnu::noinline, gnu::cold]] void* NewAfterFailure(size_t n, size_t alignment) {
    void* p = MspaceAllocPastFaults(CurrentHeap(), alignment, n);
    if (p == nullptr) NewFailed(n);
    return p;
}

inline void* NewBlock(size_t n) {
    void* p = MspaceAlloc(CurrentHeap(), n);
    if (p == nullptr) [[unlikely]]
        return NewAfterFailure(n, 0);
    return p;
}

inline void* NewAligned(size_t n, std::align_val_t alignment) {
    void* p = MspaceAllocAligned(CurrentHeap(), static_cast<size_t>(alignment), n);
    if (p == nullptr) [[unlikely]]
        return NewAfterFailure(n, static_cast<size_t>(alignment));
    return p;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    return SetErrno(MspaceAlloc(CurrentHeap(), n));
}

void free(void* p) {
    MemFree(p);
}

void* calloc(size_t count, size_t size) {
    return SetErrno(MspaceCalloc(CurrentHeap(), count, size));
}

void* realloc(void* p, size_t n) {
    if (p != nullptr && n == 0) {
        MemFree(p);
        return nullptr;
    }
    return SetErrno(MemResize(p, n));
}

void* reallocarray(void* p, size_t count, size_t size) {
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, n);
}

void* memalign(size_t alignment, size_t n) {
    return SetErrno(MspaceAllocAligned(CurrentHeap(), alignment, n));
}

void* aligned_alloc(size_t alignment, size_t n) {
    if (!IsPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    void* p = MspaceAllocAligned(CurrentHeap(), alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) {
    return memalign(platform::PageSize(), n);
}

void* pvalloc(size_t n) {
    const size_t page = platform::PageSize();
    // Rounding such a size up to whole pages would wrap to 0; the request
    // is too large either way.
    if (n > kMaxRequest - page) return memalign(page, kMaxRequest);
    return memalign(page, (n + page - 1) & ~(page - 1));
}

size_t malloc_usable_size(void* p) {
    return MemBlockSize(p);
}

}  // extern "C"

void* operator new(size_t n) {
    return NewBlock(n);
}
void* operator new[](size_t n) {
    return NewBlock(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return MspaceAlloc(CurrentHeap(), n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return MspaceAlloc(CurrentHeap(), n);
}
void* operator new(size_t n, std::align_val_t a) {
    return NewAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return NewAligned(n, a);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return MspaceAllocAligned(CurrentHeap(), static_cast<size_t>(a), n);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return MspaceAllocAligned(CurrentHeap(), static_cast<size_t>(a), n);
}

void operator delete(void* p) noexcept {
    MemFree(p);
}
void operator delete[](void* p) noexcept {
    MemFree(p);
}
void operator delete(void* p, size_t) noexcept {
    MemFree(p);
}
void operator delete[](void* p, size_t) noexcept {
    MemFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    MemFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    MemFree(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    MemFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    MemFree(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    MemFree(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    MemFree(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    MemFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    MemFree(p);
}
