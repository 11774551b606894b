/*
 * Puts Windows-style system services on top of Linux calls: address ranges, thread-local slots,
 * threads, events, locks, clocks and fatal errors. A ThreadRecord is shared by a running thread
 * and its handles and lives until the last of them lets go. New threads are started on the cores
 * the process began with, where these can be had. Timed waits build their deadline on the
 * monotonic clock, so the condition variables they use must be set to that clock too. The hooks
 * near the end are atomic pointers that replace the default reporting.
 */
#include "platform/kernel/kernel.h"

#include "platform/kernel/counter_deadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" char __executable_start;

namespace platform {

// ---------------------------------------------------------------------------
// Virtual memory

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t AllocationGranule() {
    return kAllocationGranule;
}

// The range is claimed without access; CommitPages makes parts of it usable. With at given, the
// range lies exactly there or the call fails, and MAP_FIXED_NOREPLACE keeps it from wiping out a
// mapping that is already there.
void* ReserveAddressRange(void* at, size_t size) {
    if (size == 0) return nullptr;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (at != nullptr) flags |= MAP_FIXED_NOREPLACE;
    void* p = mmap(at, size, PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (at != nullptr && p != at) {
        // Older kernels treat the address as a hint only.
        munmap(p, size);
        return nullptr;
    }
    return p;
}

bool CommitPages(void* p, size_t size) {
    if (size == 0) return true;
    return mprotect(p, size, PROT_READ | PROT_WRITE) == 0;
}

// MADV_DONTNEED gives the memory back, so the pages read as zero when committed again. Taking the
// access away afterwards leaves the range itself reserved.
bool DecommitPages(void* p, size_t size) {
    if (size == 0) return true;
    if (madvise(p, size, MADV_DONTNEED) != 0) return false;
    return mprotect(p, size, PROT_NONE) == 0;
}

bool ReleaseAddressRange(void* base, size_t size) {
    if (base == nullptr || size == 0) return false;
    return munmap(base, size) == 0;
}

namespace {

// Highest user address of an x86-64 process with 4-level paging.
constexpr uintptr_t kUserAddressEnd = uintptr_t{1} << 47;

// Reads a whole /proc file into buf without allocating; returns its length.
size_t ReadProcFile(const char* path, char* buf, size_t capacity) {
    // One byte is kept for the terminator, so callers can search the result as a string; a file
    // longer than capacity - 1 is cut. When the open fails, buf is not written.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used + 1 < capacity) {
        ssize_t n = read(fd, buf + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = 0;
    return used;
}

uintptr_t ParseHex(const char*& s) {
    uintptr_t v = 0;
    for (;; ++s) {
        char c = *s;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else
            break;
    }
    return v;
}

}  // namespace

// Walks the maps file in ascending order, remembering the highest end seen so far. An address
// below a line's start lies in the gap before it: with mappings 0x1000-0x2000 and 0x5000-0x6000,
// address 0x3000 gives a free region from 0x2000 of 0x3000 bytes. A mapping without read, write or
// execute permission, as ReserveAddressRange makes, is Reserved.
bool QueryAddress(uintptr_t address, RegionInfo* info) {
    if (address >= kUserAddressEnd) return false;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;

    // Stream the file through a small buffer, one line at a time.
    char buf[4096];
    constexpr size_t kMapLineKept = 256;
    size_t have = 0;
    bool eof = false;
    uintptr_t previousEnd = 0;
    bool found = false;
    while (!found) {
        char* nl = static_cast<char*>(memchr(buf, '\n', have));
        if (nl == nullptr) {
            if (eof) break;
            // A line longer than the buffer (a mapped file's long path) keeps
            // only its start, the addresses and permissions; the rest of it
            // is read over until its end arrives.
            if (have == sizeof(buf) - 1) have = kMapLineKept;
            ssize_t n = read(fd, buf + have, sizeof(buf) - 1 - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof = true;
                if (have == 0) break;
                // A last line without a line feed gets one, so the loop handles it like the
                // others; there is room because the reads leave one byte of buf free.
                buf[have++] = '\n';
            } else {
                have += static_cast<size_t>(n);
            }
            continue;
        }
        *nl = 0;
        const char* s = buf;
        uintptr_t start = ParseHex(s);
        if (*s == '-') ++s;
        uintptr_t end = ParseHex(s);
        while (*s == ' ') ++s;
        bool accessible = s[0] == 'r' || s[1] == 'w' || s[2] == 'x';

        if (address < start) {
            *info = {previousEnd, start - previousEnd, RegionState::Free};
            found = true;
        } else if (address < end) {
            *info = {start, end - start,
                     accessible ? RegionState::Committed : RegionState::Reserved};
            found = true;
        }
        if (end > previousEnd) previousEnd = end;
        size_t consumed = static_cast<size_t>(nl + 1 - buf);
        memmove(buf, nl + 1, have - consumed);
        have -= consumed;
    }
    close(fd);
    if (!found) {
        if (previousEnd >= kUserAddressEnd) return false;
        *info = {previousEnd, kUserAddressEnd - previousEnd, RegionState::Free};
    }
    return true;
}

uintptr_t ProgramImageBase() {
    return reinterpret_cast<uintptr_t>(&__executable_start);
}

// Takes the first of three variables that is set and not empty, and maps its two-letter code to a
// Windows language id: "de_DE.UTF-8" gives 0x0407. The character after the code must end it, so
// "fil" does not pass as "fi". "C" and unlisted languages give US English.
uint16_t GetUserDefaultUILanguage() {
    struct Known {
        char code[4];
        uint16_t id;
    };
    static const Known kKnown[] = {
        {"en", kLanguageEnglishUs},
        {"de", 0x0407},
        {"fr", 0x040C},
        {"es", 0x0C0A},
        {"it", 0x0410},
        {"ru", 0x0419},
        {"pl", 0x0415},
        {"cs", 0x0405},
        {"hu", 0x040E},
        {"pt", 0x0416},
        {"nl", 0x0413},
        {"sv", 0x041D},
        {"tr", 0x041F},
        {"ja", 0x0411},
        {"ko", 0x0412},
        {"zh", 0x0804},
        {"uk", 0x0422},
        {"fi", 0x040B},
        {"da", 0x0406},
        {"nb", 0x0414},
    };
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != 0) {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return kLanguageEnglishUs;
    for (const Known& known : kKnown)
        if (strncmp(locale, known.code, 2) == 0 &&
            (locale[2] == 0 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@'))
            return known.id;
    return kLanguageEnglishUs;
}

// Reads the two leading numbers of the kernel release: "6.8.0-45-generic" gives 6 and 8. On
// failure neither output is written.
bool GetOsVersion(uint32_t* major, uint32_t* minor) {
    utsname names;
    if (uname(&names) != 0) return false;
    unsigned first = 0;
    unsigned second = 0;
    if (sscanf(names.release, "%u.%u", &first, &second) != 2) return false;
    *major = first;
    *minor = second;
    return true;
}

uint32_t ProgramLinkTime() {
    struct stat st;
    if (stat("/proc/self/exe", &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_mtime);
}

// ---------------------------------------------------------------------------
// Spin locks

void SpinLock(volatile int32_t* word) {
    // A waiter reads the word until it looks free (which keeps the cache
    // line shared instead of bouncing it with failed swaps) and yields
    // only after a bounded spin.
    for (int spins = 0;; ++spins) {
        // The swap is what takes the lock; the relaxed read only tells when trying is worthwhile.
        // The lock is not recursive: a thread that takes it twice spins for ever.
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
            __sync_val_compare_and_swap(word, 0, 1) == 0)
            return;
        if (spins < 64)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}

void SpinUnlock(volatile int32_t* word) {
    __atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST);
}

bool FlushProcessWriteBuffers() {
    // membarrier's private expedited command interrupts only the cores that
    // run this process; it must be registered once. Without it the global
    // command (every core, slower) does the same.
    constexpr int kQuery = 0, kGlobal = 1, kPrivate = 8, kRegisterPrivate = 16;
    // Worked out once, on the first call. -1 means that neither command can be used, and the
    // function then returns false each time.
    static const int command = [] {
        const long supported = syscall(SYS_membarrier, kQuery, 0, 0);
        if (supported > 0 && (supported & kPrivate) &&
            syscall(SYS_membarrier, kRegisterPrivate, 0, 0) == 0)
            return kPrivate;
        return supported > 0 && (supported & kGlobal) ? kGlobal : -1;
    }();
    return command >= 0 && syscall(SYS_membarrier, command, 0, 0) == 0;
}

// ---------------------------------------------------------------------------
// Thread-local slots

namespace {
constexpr uint32_t kTlsSlots = 64;
std::atomic<uint64_t> g_tlsUsed{0};
// Each free advances the slot's generation. A thread's value counts only
// while it was set in the slot's current generation, so a slot handed out
// again reads as empty on every thread, as a fresh one does.
std::atomic<uint32_t> g_tlsGenerations[kTlsSlots];
thread_local void* t_tlsValues[kTlsSlots];
thread_local uint32_t t_tlsGenerations[kTlsSlots];
}  // namespace

uint32_t TlsAlloc() {
    uint64_t used = g_tlsUsed.load();
    for (;;) {
        if (used == ~uint64_t{0}) return kInvalidTlsSlot;
        // The lowest clear bit is the slot: with used at binary 0111, the trailing zeros of ~used
        // number 3. The count is undefined for zero, hence the test for a full mask before it. A
        // failed swap loads the current bits into used, and the search starts over.
        uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(~used));
        if (g_tlsUsed.compare_exchange_weak(used, used | (uint64_t{1} << slot))) return slot;
    }
}

void TlsFree(uint32_t slot) {
    if (slot >= kTlsSlots) return;
    // The generation moves on before the bit is cleared. The other way round, another thread could
    // be given the slot and store a value that this step would then make stale.
    g_tlsGenerations[slot].fetch_add(1);
    g_tlsUsed.fetch_and(~(uint64_t{1} << slot));
}

void* TlsGetValue(uint32_t slot) {
    if (slot >= kTlsSlots || t_tlsGenerations[slot] != g_tlsGenerations[slot].load())
        return nullptr;
    return t_tlsValues[slot];
}

void TlsSetValue(uint32_t slot, void* value) {
    if (slot >= kTlsSlots) return;
    t_tlsValues[slot] = value;
    t_tlsGenerations[slot] = g_tlsGenerations[slot].load();
}

// ---------------------------------------------------------------------------
// Threads

struct ThreadRecord {
    pthread_t thread;
    ThreadRoutine routine;
    void* argument;
    uint32_t exitCode;
    char name[16];
    // Set under the mutex together with exitCode; atomic because the affinity functions read it
    // without the mutex.
    std::atomic<bool> ended{false};
    std::atomic<int> references{2};  // the handle and the running thread
    std::atomic<bool> detached{false};
    std::atomic<int32_t> idealProcessor{-1};
    bool adopted = false;  // a running thread this layer did not start
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
};

namespace {

// fetch_sub returns the count before the subtraction, so 1 marks the last reference, which frees
// the record.
void ReleaseThreadRecord(ThreadRecord* record) {
    if (record->references.fetch_sub(1) == 1) {
        pthread_mutex_destroy(&record->mutex);
        pthread_cond_destroy(&record->cond);
        delete record;
    }
}

void* ThreadEntry(void* p) {
    auto* record = static_cast<ThreadRecord*>(p);
    if (record->name[0] != 0) pthread_setname_np(pthread_self(), record->name);
    uint32_t code = record->routine(record->argument);
    // The result is set and broadcast under the mutex, so a waiter cannot miss it between its test
    // and its wait. The thread's reference goes last, since the record may be freed there.
    pthread_mutex_lock(&record->mutex);
    record->exitCode = code;
    record->ended = true;
    pthread_cond_broadcast(&record->cond);
    pthread_mutex_unlock(&record->mutex);
    ReleaseThreadRecord(record);
    return nullptr;
}

// Absolute time, as pthread_cond_timedwait takes it. The carry keeps tv_nsec below a second: 2500
// ms after 10.7 s gives 12 s and 1200000000 ns, which becomes 13.2 s.
timespec DeadlineAfter(uint32_t timeoutMs) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Condition variables measure timeouts on the real-time clock by default. Against it a deadline
// from DeadlineAfter would normally lie far in the past, and timed waits would end at once.
void InitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

}  // namespace

namespace {
bool MaskToSet(uint64_t mask, cpu_set_t* set);
uint64_t ReadCallingThreadAffinity();
}  // namespace

// The record starts with two references, one for the returned handle and one for ThreadEntry, so
// it outlives whichever goes first. Null when the memory or the thread cannot be had.
ThreadHandle CreateThread(ThreadRoutine routine, void* argument, const char* name) {
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) return nullptr;
    record->routine = routine;
    record->argument = argument;
    record->exitCode = 0;
    record->name[0] = 0;
    if (name != nullptr) {
        strncpy(record->name, name, sizeof(record->name) - 1);
        record->name[sizeof(record->name) - 1] = 0;
    }
    // The member initializer made a condition variable on the default clock; it is replaced before
    // the thread can use it.
    pthread_cond_destroy(&record->cond);
    InitMonotonicCond(&record->cond);
    // The process's cores, not the creator's: a pinned creator would pass
    // its pinning on. A creator on the process's cores passes them on as
    // they are (all of them, past the 64 a mask holds); when the cores given
    // cannot be had any more, the thread starts as the system starts it.
    int created = -1;
    const uint64_t processCores = ProcessAffinity();
    cpu_set_t cores;
    if (ReadCallingThreadAffinity() != processCores && MaskToSet(processCores, &cores)) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setaffinity_np(&attributes, sizeof(cores), &cores);
        created = pthread_create(&record->thread, &attributes, ThreadEntry, record);
        pthread_attr_destroy(&attributes);
    }
    if (created != 0) created = pthread_create(&record->thread, nullptr, ThreadEntry, record);
    // No thread runs, so the second reference has no owner and the record is deleted directly.
    if (created != 0) {
        pthread_mutex_destroy(&record->mutex);
        pthread_cond_destroy(&record->cond);
        delete record;
        return nullptr;
    }
    return record;
}

// Waits on the record instead of joining, so several callers may wait and a wait may time out. A
// limit of 0 only tests, as its deadline has passed at once. exitCode is written only when the
// result is true.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs, uint32_t* exitCode) {
    if (thread == nullptr) return false;
    pthread_mutex_lock(&thread->mutex);
    if (timeoutMs == kInfinite) {
        while (!thread->ended) pthread_cond_wait(&thread->cond, &thread->mutex);
    } else {
        timespec deadline = DeadlineAfter(timeoutMs);
        while (!thread->ended) {
            if (pthread_cond_timedwait(&thread->cond, &thread->mutex, &deadline) == ETIMEDOUT)
                break;
        }
    }
    bool ended = thread->ended;
    if (ended && exitCode != nullptr) *exitCode = thread->exitCode;
    pthread_mutex_unlock(&thread->mutex);
    return ended;
}

// Each duplicate needs its own close. Detaching lets the system free a finished thread without a
// join; it comes before the release, which may delete the record that holds the pthread_t. An
// adopted thread is not detached, since this layer did not start it.
void CloseThread(ThreadHandle thread) {
    if (thread == nullptr) return;
    // Duplicated handles share one record: the thread is detached once.
    if (!thread->adopted && !thread->detached.exchange(true)) pthread_detach(thread->thread);
    ReleaseThreadRecord(thread);
}

ThreadHandle OpenCurrentThread() {
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) return nullptr;
    record->thread = pthread_self();
    record->routine = nullptr;
    record->argument = nullptr;
    record->exitCode = 0;
    record->name[0] = 0;
    record->references = 1;  // the handle only: the thread was not started here
    record->adopted = true;
    // Timed waits measure their deadline on the monotonic clock.
    pthread_cond_destroy(&record->cond);
    InitMonotonicCond(&record->cond);
    return record;
}

ThreadHandle DuplicateThreadHandle(ThreadHandle thread) {
    if (thread == nullptr) return nullptr;
    thread->references.fetch_add(1);
    return thread;
}

// Only remembers the core and returns the former one, -1 when none was set; the scheduler is not
// told.
int32_t SetThreadIdealProcessor(ThreadHandle thread, uint32_t core) {
    if (thread == nullptr) return -1;
    return thread->idealProcessor.exchange(static_cast<int32_t>(core));
}

int32_t ThreadIdealProcessor(ThreadHandle thread) {
    return thread != nullptr ? thread->idealProcessor.load() : -1;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

namespace {
bool MaskToSet(uint64_t mask, cpu_set_t* set) {
    CPU_ZERO(set);
    for (int i = 0; i < 64; ++i)
        if (mask & (uint64_t{1} << i)) CPU_SET(i, set);
    return mask != 0;
}

uint64_t SetToMask(const cpu_set_t& set) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= uint64_t{1} << i;
    return mask;
}

uint64_t ReadCallingThreadAffinity() {
    cpu_set_t set;
    // When the cores cannot be read, core 0 alone is reported.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return SetToMask(set);
}

// Taken before main runs, while no thread of the program is pinned yet.
const uint64_t g_processAffinity = ReadCallingThreadAffinity();
}  // namespace

bool SetThreadAffinity(ThreadHandle thread, uint64_t mask) {
    cpu_set_t set;
    if (thread == nullptr || thread->ended || !MaskToSet(mask, &set)) return false;
    return pthread_setaffinity_np(thread->thread, sizeof(set), &set) == 0;
}

uint64_t ThreadAffinity(ThreadHandle thread) {
    cpu_set_t set;
    if (thread == nullptr || thread->ended) return 0;
    if (pthread_getaffinity_np(thread->thread, sizeof(set), &set) != 0) return 0;
    return SetToMask(set);
}

bool SetCurrentThreadAffinity(uint64_t mask) {
    cpu_set_t set;
    if (!MaskToSet(mask, &set)) return false;
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

uint64_t ProcessAffinity() {
    // The saved value is 0 when the process may run only on cores past 63, or before the
    // initializer above has run; then the calling thread's own cores are read.
    return g_processAffinity != 0 ? g_processAffinity : ReadCallingThreadAffinity();
}

// For the life of the scope the calling thread has the process's cores, and the destructor puts
// the former ones back. When both are equal, neither end sets anything. The scope must end on the
// thread that made it, since both ends act on the calling thread.
ProcessCoresScope::ProcessCoresScope() : saved_(ReadCallingThreadAffinity()) {
    if (saved_ != ProcessAffinity()) SetCurrentThreadAffinity(ProcessAffinity());
}

ProcessCoresScope::~ProcessCoresScope() {
    if (saved_ != ProcessAffinity()) SetCurrentThreadAffinity(saved_);
}

uint32_t ProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// ---------------------------------------------------------------------------
// Events and critical sections

namespace {
struct EventParts {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};
// Both types are built inside raw storage_ buffers, so a platform whose types outgrow these sizes
// must fail to compile.
static_assert(sizeof(EventParts) <= 128);
static_assert(sizeof(pthread_mutex_t) <= 64);
}  // namespace

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {
    auto* parts = new (storage_) EventParts;
    pthread_mutex_init(&parts->mutex, nullptr);
    InitMonotonicCond(&parts->cond);
}

Event::~Event() {
    auto* parts = reinterpret_cast<EventParts*>(storage_);
    pthread_cond_destroy(&parts->cond);
    pthread_mutex_destroy(&parts->mutex);
}

// The state stays set until a wait takes it or Reset clears it, so a Set with nobody waiting is
// not lost; for an automatic event two of them before one wait count as one. A manual event lets
// all waiters through, hence the broadcast.
void Event::Set() {
    auto* parts = reinterpret_cast<EventParts*>(storage_);
    pthread_mutex_lock(&parts->mutex);
    signalled_ = true;
    if (manual_)
        pthread_cond_broadcast(&parts->cond);
    else
        pthread_cond_signal(&parts->cond);
    pthread_mutex_unlock(&parts->mutex);
}

void Event::Reset() {
    auto* parts = reinterpret_cast<EventParts*>(storage_);
    pthread_mutex_lock(&parts->mutex);
    signalled_ = false;
    pthread_mutex_unlock(&parts->mutex);
}

// A timeout of 0 tests the state without waiting. The waits stand in loops because a condition
// variable can wake without a signal.
bool Event::Wait(uint32_t timeoutMs) {
    auto* parts = reinterpret_cast<EventParts*>(storage_);
    pthread_mutex_lock(&parts->mutex);
    if (timeoutMs == kInfinite) {
        while (!signalled_) pthread_cond_wait(&parts->cond, &parts->mutex);
    } else if (!signalled_ && timeoutMs > 0) {
        timespec deadline = DeadlineAfter(timeoutMs);
        while (!signalled_) {
            if (pthread_cond_timedwait(&parts->cond, &parts->mutex, &deadline) == ETIMEDOUT) break;
        }
    }
    bool result = signalled_;
    // An automatic event is used up by the wait that saw it, still under the mutex, so one Set
    // releases one waiter.
    if (result && !manual_) signalled_ = false;
    pthread_mutex_unlock(&parts->mutex);
    return result;
}

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the owning thread may enter again; each successful entry needs its own Leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}

void CriticalSection::Enter() {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

bool CriticalSection::TryEnter() {
    return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(storage_)) == 0;
}

void CriticalSection::Leave() {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}

// ---------------------------------------------------------------------------
// Clocks and sleeping

std::atomic<int64_t> g_performanceCounterOffset{0};

namespace {
std::atomic<uint32_t> g_tickOffset{0};

int64_t MonotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
}  // namespace

int64_t QueryPerformanceCounter() {
    return MonotonicNanoseconds() + g_performanceCounterOffset.load();
}

void SetPerformanceCounterOffset(int64_t ticks) {
    // The exact and the coarse counter both add this offset. A change while a CounterDeadline runs
    // shifts that deadline, as its start was read with the old one.
    g_performanceCounterOffset = ticks;
}

int64_t QueryCoarsePerformanceCounter() {
    return CoarseCounterReading();
}

int64_t QueryPerformanceFrequency() {
    return 1000000000;
}

int64_t CoarsePerformanceCounterLag() {
    // The coarse clock's resolution is the kernel's tick.
    static const int64_t lag = [] {
        timespec ts;
        // With a lag of one second CounterDeadline uses the exact counter for limits up to two
        // seconds, so they stay right at a higher cost.
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return int64_t{1000000000};
        return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }();
    return lag;
}

// Milliseconds cut to 32 bits, so the count wraps about every 49.7 days (2^32 ms); compare
// readings by unsigned subtraction. The offset is added with the same wrap.
uint32_t GetTickCount() {
    return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000) + g_tickOffset.load();
}

void SetTickCountOffset(uint32_t offset) {
    g_tickOffset = offset;
}

int64_t SystemTimeMicroseconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// t is in seconds since 1970. The result is the offset at that moment, daylight saving included,
// in seconds east of UTC: 3600 for one hour ahead. 0 when the conversion fails.
int32_t LocalTimeOffset(int64_t t) {
    const time_t seconds = static_cast<time_t>(t);
    tm local;
    if (localtime_r(&seconds, &local) == nullptr) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

const char* GetEnvironmentVariable(const char* name) {
    return getenv(name);
}

bool HasStandardOutput() {
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

namespace {

// Writes all bytes to the descriptor; false when a write fails. A pipe whose
// reader has gone raises SIGPIPE, and its default action would end the
// process: the signal is held on this thread for the writes, one they raised
// is taken off again, and the write fails with EPIPE instead. Plain system
// calls only, so that fatal reports can use it.
bool WriteAllTo(int fd, const char* p, size_t count) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was waiting already is not ours to take.
    const bool waiting = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (count > 0) {
        const ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    // The signal is taken off while still blocked, since restoring the mask first would deliver
    // it. The zero timeout collects only what is already pending.
    if (broken && !waiting) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return count == 0;
}

}  // namespace

bool WriteStandardOutput(const void* bytes, size_t count) {
    return WriteAllTo(STDOUT_FILENO, static_cast<const char*>(bytes), count);
}

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so after a signal the sleep goes on with the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// Debugging, breaks and fatal errors

namespace {
std::atomic<DebugOutputHook> g_debugOutputHook{nullptr};
std::atomic<BreakHook> g_breakHook{nullptr};
std::atomic<RaiseHook> g_raiseHook{nullptr};

// Fills from the right, four bits a step, and needs 9 bytes with the terminator.
void WriteHex32(char* out, uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i, v >>= 4) out[i] = digits[v & 15];
    out[8] = 0;
}
}  // namespace

bool IsDebuggerPresent() {
    char buf[4096];
    if (ReadProcFile("/proc/self/status", buf, sizeof(buf)) == 0) return false;
    const char* tracer = strstr(buf, "TracerPid:");
    if (tracer == nullptr) return false;
    tracer += 10;
    while (*tracer == ' ' || *tracer == '\t') ++tracer;
    // The number after "TracerPid:" is the tracing process's id, and 0 when there is none; an id
    // never starts with 0, so one character decides.
    return *tracer != '0';
}

void WriteStderr(const char* text) {
    WriteAllTo(STDERR_FILENO, text, strlen(text));
}

// The hook comes first; without one the text goes to stderr only under a debugger and is otherwise
// dropped.
void OutputDebugString(const char* text) {
    if (DebugOutputHook hook = g_debugOutputHook.load()) {
        hook(text);
    } else if (IsDebuggerPresent()) {
        WriteStderr(text);
    }
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
    return g_debugOutputHook.exchange(hook);
}

// A debugger wins over the hook, since SIGTRAP stops in it right here; without a tracer the
// signal's default action would end the process.
void BreakOrReport(const char* text) {
    if (IsDebuggerPresent()) {
        raise(SIGTRAP);
        return;
    }
    if (BreakHook hook = g_breakHook.load()) {
        hook(text);
        return;
    }
    WriteStderr("error: ");
    WriteStderr(text != nullptr ? text : "debugger break");
    WriteStderr("\n");
}

BreakHook SetBreakHook(BreakHook hook) {
    return g_breakHook.exchange(hook);
}

// With a hook set, control comes back to the caller if the hook returns. Without one, abort raises
// SIGABRT, which OnFault, when installed, reports as kExceptionAbort and not as the code given
// here.
void RaiseException(uint32_t code, const char* text) {
    if (RaiseHook hook = g_raiseHook.load()) {
        hook(code, text);
        return;
    }
    char hex[9];
    WriteHex32(hex, code);
    WriteStderr("fatal exception ");
    WriteStderr(hex);
    if (text != nullptr) {
        WriteStderr(": ");
        WriteStderr(text);
    }
    WriteStderr("\n");
    abort();
}

RaiseHook SetRaiseHook(RaiseHook hook) {
    return g_raiseHook.exchange(hook);
}

// The stdio buffers are flushed by hand because _exit runs neither exit handlers nor static
// destructors. The parent normally sees only the low 8 bits of code: 256 arrives as 0.
void ExitProcess(uint32_t code) {
    fflush(nullptr);
    _exit(static_cast<int>(code));
}

}  // namespace platform
