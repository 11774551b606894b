/*
 * Turns a fatal signal into a FaultInfo for one process-wide handler and gives that handler the
 * means to describe the fault. The signal arrives in OnFault, which copies the registers, picks an
 * exception code and calls the handler. The memory queries answer from one fixed table without a
 * lock, so SnapshotMemoryMap has to fill it first. ListModules supplies the load addresses by
 * which DescribeAddress matches a running address to a section and a symbol in the module's file.
 */
#include "platform/kernel/fault_signals.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);
// How near the stack pointer an unreadable address must be to count as the
// stack running out.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

std::atomic<FaultHandler> g_handler{nullptr};
struct sigaction g_previous[kFaultSignalCount];
bool g_installed = false;

// A code raised by RaiseFault on this thread, 0 for none.
thread_local uint32_t t_raisedCode = 0;
thread_local void* t_faultStack = nullptr;

// An unreadable address within 64 KiB of the stack pointer, on either side, counts as stack
// overflow: with rsp at 0x7000 and a push touching 0x6FF8 the distance is 8. The distance is
// tested first, so the map is read only for nearby addresses; that read also replaces the snapshot
// table. When the map cannot be read, the fault stays an access violation.
uint32_t CodeOf(int signal, const siginfo_t* info, uintptr_t rsp) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: {
            const auto data = reinterpret_cast<uintptr_t>(info->si_addr);
            const uintptr_t distance = data > rsp ? data - rsp : rsp - data;
            if (signal == SIGSEGV && distance <= kStackOverflowReach && SnapshotMemoryMap() &&
                !IsReadableMemory(data, 1))
                return kExceptionStackOverflow;
            return kExceptionAccessViolation;
        }
        case SIGILL:
            return kExceptionIllegalInstruction;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV:
                    return kExceptionIntDivideByZero;
                case FPE_INTOVF:
                    return kExceptionIntOverflow;
                case FPE_FLTDIV:
                    return kExceptionFltDivideByZero;
                case FPE_FLTOVF:
                    return kExceptionFltOverflow;
                case FPE_FLTUND:
                    return kExceptionFltUnderflow;
                case FPE_FLTRES:
                    return kExceptionFltInexactResult;
                default:
                    // FPE_FLTINV lands here, as does a SIGFPE whose cause is not listed, such as
                    // one sent by kill.
                    return kExceptionFltInvalidOperation;
            }
        default:
            return kExceptionAbort;
    }
}

// Runs on the faulting thread, on its alternate stack if it installed one. With no handler set it
// returns at once; SA_RESETHAND has already restored the default action, which applies when the
// fault recurs.
void OnFault(int signal, siginfo_t* info, void* context) {
    FaultHandler handler = g_handler.load();
    if (handler == nullptr) return;
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    FaultInfo fault{};
    FaultRegisters& r = fault.registers;
    r.rip = static_cast<uint64_t>(g[REG_RIP]);
    r.rdi = static_cast<uint64_t>(g[REG_RDI]);
    r.rsi = static_cast<uint64_t>(g[REG_RSI]);
    r.rbx = static_cast<uint64_t>(g[REG_RBX]);
    r.rdx = static_cast<uint64_t>(g[REG_RDX]);
    r.rcx = static_cast<uint64_t>(g[REG_RCX]);
    r.rax = static_cast<uint64_t>(g[REG_RAX]);
    r.rbp = static_cast<uint64_t>(g[REG_RBP]);
    r.rsp = static_cast<uint64_t>(g[REG_RSP]);
    r.r8 = static_cast<uint64_t>(g[REG_R8]);
    r.r9 = static_cast<uint64_t>(g[REG_R9]);
    r.r10 = static_cast<uint64_t>(g[REG_R10]);
    r.r11 = static_cast<uint64_t>(g[REG_R11]);
    r.r12 = static_cast<uint64_t>(g[REG_R12]);
    r.r13 = static_cast<uint64_t>(g[REG_R13]);
    r.r14 = static_cast<uint64_t>(g[REG_R14]);
    r.r15 = static_cast<uint64_t>(g[REG_R15]);
    r.rflags = static_cast<uint64_t>(g[REG_EFL]);
    fault.signal = signal;
    fault.address = static_cast<uintptr_t>(r.rip);
    fault.dataAddress = reinterpret_cast<uintptr_t>(info->si_addr);
    // RaiseFault sends its signal by tgkill, which shows as SI_TKILL. A real memory fault carries
    // another si_code, so it is classified by CodeOf even if t_raisedCode is set.
    const bool raised = info->si_code == SI_TKILL && t_raisedCode != 0;
    fault.code = raised ? t_raisedCode : CodeOf(signal, info, static_cast<uintptr_t>(r.rsp));
    if (raised) fault.dataAddress = 0;
    handler(fault);
}

// ---------------------------------------------------------------------------
// Memory map snapshot

struct Region {
    uintptr_t start;
    uintptr_t end;
    bool readable;
};

constexpr int32_t kMaxRegions = 8192;
// Static and of fixed size, because the table is filled inside a fault handler, where allocating
// could deadlock. Regions keep the ascending, non-overlapping order of the maps file, which the
// search in RegionOf relies on.
Region g_regions[kMaxRegions];
int32_t g_regionCount = 0;

// Leaves p at the first character that is not a lower-case hex digit; false when there was no
// digit. The text has no terminator, so end is the limit.
bool ParseHex(const char*& p, const char* end, uintptr_t* out) {
    uintptr_t v = 0;
    const char* start = p;
    while (p < end) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = (v << 4) | static_cast<uintptr_t>(d);
        ++p;
    }
    *out = v;
    return p != start;
}

// One line: "start-end perms ...".
void AddRegionLine(const char* line, const char* end) {
    // Mappings past the table's size are dropped, so addresses in them count as unreadable.
    if (g_regionCount >= kMaxRegions) return;
    const char* p = line;
    Region r{};
    if (!ParseHex(p, end, &r.start) || p >= end || *p != '-') return;
    ++p;
    if (!ParseHex(p, end, &r.end) || p + 2 > end || *p != ' ') return;
    r.readable = p[1] == 'r';
    g_regions[g_regionCount++] = r;
}

// Binary search over half-open ranges: an address equal to a region's end is not in it. Null when
// the address falls in a gap.
const Region* RegionOf(uintptr_t address) {
    int32_t lo = 0;
    int32_t hi = g_regionCount - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        if (address < g_regions[mid].start)
            hi = mid - 1;
        else if (address >= g_regions[mid].end)
            lo = mid + 1;
        else
            return &g_regions[mid];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// ELF reading with plain system calls

bool ReadAt(int fd, uint64_t offset, void* out, size_t count) {
    auto* p = static_cast<char*>(out);
    while (count > 0) {
        const ssize_t n = pread(fd, p, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<size_t>(n);
    }
    return true;
}

// A zero-terminated name from a string table, cut to capacity.
void ReadName(int fd, uint64_t offset, char* out, size_t capacity) {
    out[0] = 0;
    const ssize_t n = pread(fd, out, capacity - 1, static_cast<off_t>(offset));
    out[n > 0 ? static_cast<size_t>(n) : 0] = 0;
    out[capacity - 1] = 0;
}

struct ModuleListState {
    ModuleEntry* out;
    int32_t capacity;
    int32_t count;
};

void CopyPath(char* out, const char* text) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < kModulePathCapacity; ++i) out[i] = text[i];
    out[i] = 0;
}

// Callback of dl_iterate_phdr, run once per loaded object; returning 0 keeps the iteration going.
// count rises even past capacity, and ListModules cuts it back.
int AddModule(dl_phdr_info* info, size_t, void* data) {
    auto* state = static_cast<ModuleListState*>(data);
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < low) low = start;
        if (start + ph.p_memsz > high) high = start + ph.p_memsz;
    }
    if (high == 0) return 0;
    if (state->count < state->capacity) {
        ModuleEntry& m = state->out[state->count];
        // Rounded down to a 4 KiB page, where the mapping itself starts: a segment at 0x401234
        // gives 0x401000.
        m.base = low & ~static_cast<uintptr_t>(0xFFF);
        m.end = high;
        m.bias = info->dlpi_addr;
        const char* name = info->dlpi_name;
        if (name == nullptr || name[0] == 0) {
            // The program itself.
            const ssize_t n = readlink("/proc/self/exe", m.path, kModulePathCapacity - 1);
            m.path[n > 0 ? n : 0] = 0;
        } else {
            CopyPath(m.path, name);
        }
    }
    ++state->count;
    return 0;
}

}  // namespace

bool InstallFaultHandlers(FaultHandler handler) {
    g_handler.store(handler);
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    // SA_ONSTACK uses the stack from InstallFaultStack, needed once the thread's own is used up.
    // SA_RESETHAND restores the default action on entry, so when the handler returns and the
    // faulting instruction runs again, the process ends instead of looping.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    // Only the first installation saves the old actions; saving again would record OnFault as the
    // action to go back to.
    for (int i = 0; i < kFaultSignalCount; ++i)
        ok &= sigaction(kFaultSignals[i], &action, g_installed ? nullptr : &g_previous[i]) == 0;
    g_installed = true;
    return ok;
}

void RemoveFaultHandlers() {
    if (!g_installed) return;
    for (int i = 0; i < kFaultSignalCount; ++i)
        sigaction(kFaultSignals[i], &g_previous[i], nullptr);
    g_installed = false;
    g_handler.store(nullptr);
}

void RaiseFault(uint32_t code) {
    t_raisedCode = code;
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSEGV);
    // The handler has reported (or there was none): the default action ends it.
    signal(SIGSEGV, SIG_DFL);
    // Sent a second time because a delivered signal does not recur by itself, as a faulting
    // instruction does.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSEGV);
    // Reached only if the signal did not end the process, for instance while SIGSEGV is blocked;
    // 128 + 11 = 139 is what a shell shows for a death by SIGSEGV.
    _exit(128 + SIGSEGV);
}

// Works per thread, and a second call on a thread that has a stack changes nothing. The mapping is
// one page larger than the stack, which begins above that page because it grows down toward it.
bool InstallFaultStack() {
    if (t_faultStack != nullptr) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* block = mmap(nullptr, kFaultStackSize + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return false;
    // The lowest page stays a guard: a handler that overflows faults there.
    mprotect(block, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(block) + page;
    stack.ss_size = kFaultStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(block, kFaultStackSize + page);
        return false;
    }
    t_faultStack = block;
    return true;
}

// The kernel stops using the stack before it is unmapped; the other order would let a signal land
// on missing memory.
void RemoveFaultStack() {
    if (t_faultStack == nullptr) return;
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    munmap(t_faultStack, kFaultStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    t_faultStack = nullptr;
}

// Replaces the whole table. The file is read in pieces and cut into lines by hand, as a line may
// span two reads. When the open fails, the former table stays.
bool SnapshotMemoryMap() {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    g_regionCount = 0;
    char buffer[4096];
    char line[512];
    size_t lineLength = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                AddRegionLine(line, line + lineLength);
                lineLength = 0;
            } else if (lineLength < sizeof(line)) {
                // Bytes past the first 512 of a line are dropped: addresses and permissions stand
                // at its start, and only the path can be long.
                line[lineLength++] = buffer[i];
            }
        }
    }
    if (lineLength > 0) AddRegionLine(line, line + lineLength);
    close(fd);
    return g_regionCount > 0;
}

bool IsReadableMemory(uintptr_t address, size_t length) {
    if (length == 0) return true;
    // A range that wraps past the top of the address space is refused; otherwise end would lie
    // below at and the loop would pass it untested.
    if (address + length < address) return false;
    uintptr_t at = address;
    const uintptr_t end = address + length;
    while (at < end) {
        const Region* r = RegionOf(at);
        if (r == nullptr || !r->readable) return false;
        at = r->end;
    }
    return true;
}

bool MemoryRegionOf(uintptr_t address, uintptr_t* start, uintptr_t* end) {
    const Region* r = RegionOf(address);
    if (r == nullptr) return false;
    *start = r->start;
    *end = r->end;
    return true;
}

int32_t ListModules(ModuleEntry* out, int32_t capacity) {
    ModuleListState state{out, capacity, 0};
    dl_iterate_phdr(&AddModule, &state);
    return state.count < capacity ? state.count : capacity;
}

// Works from the file on disk. The address minus the bias is the address the file's own tables
// use: 0x7F0000001500 with bias 0x7F0000000000 is looked up as 0x1500. The section headers are
// scanned for the section that holds it, then the dynamic symbols for the nearest function.
// Without a matching section the symbols are not searched.
bool DescribeAddress(const ModuleEntry& module, uintptr_t address, AddressOwner* out) {
    if (address < module.base || address >= module.end || module.path[0] == 0) return false;
    const int fd = open(module.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    ElfW(Ehdr) header;
    const uintptr_t fileAddress = address - module.bias;
    if (ReadAt(fd, 0, &header, sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(ElfW(Shdr)) &&
        header.e_shstrndx < header.e_shnum) {
        ElfW(Shdr) names;
        ReadAt(fd, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(ElfW(Shdr)), &names,
               sizeof(names));
        ElfW(Shdr) dynsym{};
        bool haveDynsym = false;
        for (uint32_t i = 0; i < header.e_shnum; ++i) {
            ElfW(Shdr) s;
            if (!ReadAt(fd, header.e_shoff + uint64_t{i} * sizeof(s), &s, sizeof(s))) break;
            if (s.sh_type == SHT_DYNSYM) {
                dynsym = s;
                haveDynsym = true;
            }
            // The scan runs on after the section is found, because the dynamic symbol table may
            // come later. Sections without SHF_ALLOC take no memory at run time, so their
            // addresses cannot match.
            if (found || !(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
            if (fileAddress < s.sh_addr || fileAddress >= s.sh_addr + s.sh_size) continue;
            found = true;
            ReadName(fd, names.sh_offset + s.sh_name, out->section, sizeof(out->section));
            out->sectionStart = module.bias + s.sh_addr;
            out->sectionEnd = module.bias + s.sh_addr + s.sh_size;
            out->sectionFlags = s.sh_flags;
        }
        out->hasExport = false;
        if (found && haveDynsym && dynsym.sh_entsize == sizeof(ElfW(Sym)) &&
            dynsym.sh_link < header.e_shnum) {
            ElfW(Shdr) strings;
            ReadAt(fd, header.e_shoff + uint64_t{dynsym.sh_link} * sizeof(strings), &strings,
                   sizeof(strings));
            const uint64_t count = dynsym.sh_size / sizeof(ElfW(Sym));
            // Read in batches to keep the buffer small on the fault stack; 150 symbols come as 64,
            // 64 and 22.
            ElfW(Sym) batch[64];
            uint64_t bestValue = 0;
            uint32_t bestName = 0;
            for (uint64_t first = 0; first < count; first += 64) {
                const uint64_t n = count - first < 64 ? count - first : 64;
                if (!ReadAt(fd, dynsym.sh_offset + first * sizeof(ElfW(Sym)), batch,
                            n * sizeof(ElfW(Sym))))
                    break;
                for (uint64_t k = 0; k < n; ++k) {
                    const ElfW(Sym)& sym = batch[k];
                    const int type = ELF64_ST_TYPE(sym.st_info);
                    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
                    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
                    // Keeps the highest value not above the address, whatever the order of the
                    // table. With functions at 0x1000, 0x1400 and 0x1800, address 0x1500 settles
                    // on 0x1400.
                    if (sym.st_value > fileAddress || sym.st_value <= bestValue) continue;
                    bestValue = sym.st_value;
                    bestName = sym.st_name;
                }
            }
            if (bestValue != 0) {
                out->hasExport = true;
                out->exportAddress = module.bias + bestValue;
                ReadName(fd, strings.sh_offset + bestName, out->exportName,
                         sizeof(out->exportName));
            }
        }
        struct stat st;
        out->buildStamp = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
    }
    close(fd);
    return found;
}

bool AppendToFileInFault(const char* path, const void* bytes, size_t count, const void* prefix,
                         size_t prefixLength) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    bool ok = true;
    auto writeAll = [fd](const void* data, size_t n) {
        auto* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    // If fstat fails, the size is unknown and the prefix is left out, but the bytes are still
    // written.
    if (prefix != nullptr && prefixLength > 0 && fstat(fd, &st) == 0 && st.st_size == 0)
        ok = writeAll(prefix, prefixLength);
    ok = ok && writeAll(bytes, count);
    close(fd);
    return ok;
}

}  // namespace platform
