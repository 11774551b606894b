// The kernel services the engine needs from the operating system: virtual
// memory, thread-local slots, threads, events, critical sections, interlocked
// operations, clocks, sleeping, debugger detection and the raise path for
// fatal errors. Linux backend (mmap, pthreads, clock_gettime, /proc).
//
// Nothing in this file allocates from the C library: the heaps are built on
// top of it and call it before any heap exists.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Virtual memory

// Reservations are made in whole granules; commits in whole pages.
constexpr size_t kAllocationGranule = 64 * 1024;

size_t PageSize();
size_t AllocationGranule();

// Reserves size bytes of address space without access. With a non-null
// address the range must start exactly there (it fails when any of it is
// in use); with null the system chooses. Returns null on failure.
void* ReserveAddressRange(void* at, size_t size);
// Makes [p, p + size) readable and writable; the pages read as zero.
bool CommitPages(void* p, size_t size);
// Gives the pages back to the system and makes them inaccessible again; the
// range stays reserved.
bool DecommitPages(void* p, size_t size);
// Releases a reservation made by ReserveAddressRange (base and whole size).
bool ReleaseAddressRange(void* base, size_t size);

enum class RegionState : uint8_t { Free, Reserved, Committed };

struct RegionInfo {
    uintptr_t base;  // start of the area holding the queried address
    size_t size;     // length of that area
    RegionState state;
};

// Describes the area of the address space that holds address: a free gap
// between mappings, or a mapping (reserved when inaccessible, else committed).
// Returns false past the end of the user address space.
bool QueryAddress(uintptr_t address, RegionInfo* info);

// Lowest address of the program's own image.
uintptr_t ProgramImageBase();

// Link time of the program file (seconds since 1970, UTC): the time its file
// was last written, as the closest thing an ELF file has to a link stamp.
uint32_t ProgramLinkTime();

// Major and minor version of the running system's kernel ("6.1" of
// "6.1.0-18-amd64"); false when it cannot be told.
bool GetOsVersion(uint32_t* major, uint32_t* minor);

// The user's interface language as a Windows language id, from the locale
// variables (LC_ALL, LC_MESSAGES, LANG, in that order): "de_DE.UTF-8" gives
// 0x0407. A locale without a known language, or none, gives US English.
constexpr uint16_t kLanguageEnglishUs = 0x0409;
uint16_t GetUserDefaultUILanguage();

// ---------------------------------------------------------------------------
// Interlocked operations on 32-bit and pointer-sized words. Each returns the
// value the word held before the operation (Increment/Decrement: after).
// Each is a full barrier. They are defined here so that they compile to the
// single locked instruction at the caller: an out-of-line call costs more
// than the operation on hot paths such as the command pump.

inline int32_t InterlockedCompareExchange(volatile int32_t* target, int32_t exchange,
                                          int32_t comparand) {
    return __sync_val_compare_and_swap(target, comparand, exchange);
}

inline int32_t InterlockedExchange(volatile int32_t* target, int32_t value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

inline int32_t InterlockedExchangeAdd(volatile int32_t* target, int32_t value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

inline int32_t InterlockedIncrement(volatile int32_t* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

inline int32_t InterlockedDecrement(volatile int32_t* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange,
                                               void* comparand) {
    return __sync_val_compare_and_swap(target, comparand, exchange);
}

// A 32-bit spin lock word: acquire swaps 0 for 1, yielding between tries.
void SpinLock(volatile int32_t* word);
void SpinUnlock(volatile int32_t* word);
// Makes every other running thread of the process pass a full memory
// barrier before this returns, so that a thread that publishes a flag with
// plain stores needs no fence of its own. False when the system offers no
// such barrier (nothing was done).
bool FlushProcessWriteBuffers();

// ---------------------------------------------------------------------------
// Thread-local slots (a small fixed table per thread, like the system's).

constexpr uint32_t kInvalidTlsSlot = 0xFFFFFFFFu;
uint32_t TlsAlloc();
void TlsFree(uint32_t slot);
void* TlsGetValue(uint32_t slot);
void TlsSetValue(uint32_t slot, void* value);

// ---------------------------------------------------------------------------
// Threads

using ThreadRoutine = uint32_t (*)(void* argument);
struct ThreadRecord;  // opaque
using ThreadHandle = ThreadRecord*;

// Starts a thread running routine(argument), free to run on every core of
// the process whatever cores its creator is pinned to. Returns null on
// failure.
ThreadHandle CreateThread(ThreadRoutine routine, void* argument, const char* name = nullptr);
// Waits for the thread to end (timeoutMs = kInfinite waits forever); true
// when it has ended. The exit code is stored when asked for.
bool WaitThread(ThreadHandle thread, uint32_t timeoutMs, uint32_t* exitCode = nullptr);
// Releases the handle (the thread itself runs on, detached, when not ended).
void CloseThread(ThreadHandle thread);
uint32_t CurrentThreadId();
// Pins a thread to the cores whose bits are set (bit i = core i); true on success.
bool SetThreadAffinity(ThreadHandle thread, uint64_t mask);
bool SetCurrentThreadAffinity(uint64_t mask);
// The cores the process may use, as it was started (bit i = core i). Linux
// keeps masks per thread, so the mask is taken once before any thread is
// pinned; later pinning of the main thread does not shrink it.
uint64_t ProcessAffinity();
uint32_t ProcessorCount();

// A thread started on Linux takes its creator's cores. While this lives, the
// calling thread runs on every core of the process, so that the threads a
// library starts meanwhile (a renderer's workers, which also size their
// number by the cores they see) are not confined to the caller's pinning;
// the caller's own cores come back after.
class ProcessCoresScope {
public:
    ProcessCoresScope();
    ~ProcessCoresScope();
    ProcessCoresScope(const ProcessCoresScope&) = delete;
    ProcessCoresScope& operator=(const ProcessCoresScope&) = delete;

private:
    uint64_t saved_ = 0;
};

// A handle of the calling thread, as OpenThread gives one: it can be placed
// on cores but not waited for. Null on failure.
ThreadHandle OpenCurrentThread();
// A second handle of the same thread (DuplicateHandle); each handle is
// released by CloseThread.
ThreadHandle DuplicateThreadHandle(ThreadHandle thread);
// The cores the thread may run on (bit i = core i); 0 on failure.
uint64_t ThreadAffinity(ThreadHandle thread);
// Linux has no soft core preference: the preferred core is kept with the
// thread for whoever asks, and the scheduler still runs the thread on any
// core its affinity allows. Both return the preference (the previous one
// when setting), -1 for none.
int32_t SetThreadIdealProcessor(ThreadHandle thread, uint32_t core);
int32_t ThreadIdealProcessor(ThreadHandle thread);

// ---------------------------------------------------------------------------
// Events and critical sections

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Auto-reset events release one waiter and clear themselves; manual-reset
// events stay set until Reset.
class Event {
public:
    explicit Event(bool manualReset, bool initialState = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled, false on time-out.
    bool Wait(uint32_t timeoutMs = kInfinite);

private:
    alignas(8) unsigned char storage_[128];
    bool manual_;
    bool signalled_;
};

// A recursive lock, as the system's critical sections are.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

private:
    alignas(8) unsigned char storage_[64];
};

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
    ~CriticalSectionLock() { section_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& section_;
};

// ---------------------------------------------------------------------------
// Clocks and sleeping

// The high-resolution counter and its ticks per second. The offset is added
// to every counter reading so that tests can let time pass at once.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
void SetPerformanceCounterOffset(int64_t ticks);

// The performance counter as the kernel last stamped it at a clock tick:
// several times cheaper to read than QueryPerformanceCounter, never ahead of
// it and normally behind it by less than CoarsePerformanceCounterLag()
// ticks. It carries the same offset.
int64_t QueryCoarsePerformanceCounter();
int64_t CoarsePerformanceCounterLag();

// Milliseconds since an arbitrary start, wrapping at 2^32. The offset is
// added to every reading so that tests can cross the wrap.
uint32_t GetTickCount();
void SetTickCountOffset(uint32_t offset);

// Seconds since 1970-01-01 UTC with sub-second part, from the wall clock.
int64_t SystemTimeMicroseconds();

// Sleep(0) gives up the rest of the time slice.
void Sleep(uint32_t milliseconds);

// Seconds that local time is ahead of UTC at the Unix time t.
int32_t LocalTimeOffset(int64_t t);

// ---------------------------------------------------------------------------
// Environment and standard output

// The value of an environment variable; null when it is not set.
const char* GetEnvironmentVariable(const char* name);

// The standard output the process was started with (what GetStartupInfo's
// hStdOutput names when the parent hands its handles over): descriptor 1,
// while it is open.
bool HasStandardOutput();
// Writes all bytes to it; false when a write fails.
bool WriteStandardOutput(const void* bytes, size_t count);

// ---------------------------------------------------------------------------
// Debugging, breaks and fatal errors

bool IsDebuggerPresent();

// Text for the debugger's output window. Goes to the installed hook, else to
// standard error while a debugger is attached, else nowhere.
using DebugOutputHook = void (*)(const char* text);
void OutputDebugString(const char* text);
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

// "Break into the debugger and go on": stops in the debugger when one is
// attached, otherwise hands the text to the break hook (the log installs
// one; the default writes to standard error) and returns.
using BreakHook = void (*)(const char* text);
void BreakOrReport(const char* text);
BreakHook SetBreakHook(BreakHook hook);

// Exception codes of the raise path.
constexpr uint32_t kExceptionAccessViolation = 0xC0000005u;

// Raises a fatal error. The installed hook decides; when it returns, the
// caller goes on and returns its failure value. Without a hook the code is
// written to standard error and the process aborts.
using RaiseHook = void (*)(uint32_t code, const char* text);
void RaiseException(uint32_t code, const char* text = nullptr);
RaiseHook SetRaiseHook(RaiseHook hook);

// Writes bytes to standard error without allocating (usable in fatal paths).
void WriteStderr(const char* text);

// Ends the process at once with the given code: no static destructors run.
[[noreturn]] void ExitProcess(uint32_t code);

}  // namespace platform
