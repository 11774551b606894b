// Feeds arbitrary bytes to the readers of short outside texts.
//
// Byte 0 chooses the reader, the rest is its text:
//   0: a command line (pairs of bytes are UTF-16 units), split into an
//      allocated block, into a buffer of a fixed size and behind a program;
//   1: a network address and hexadecimal digits;
//   2: the path fixup rules file, then paths under the base rewritten by
//      its rules, in both tables;
//   3: the settings file "setup.ini".
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/hex_text.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/message_sink.h"
#include "runtime/files/path_redirect_table.h"
#include "runtime/system/command_line.h"
#include "runtime/system/network_address.h"
#include "script/shells/script_startup_services.h"
#include "shell/app/setup_record.h"

using namespace runtime;
using namespace shell;
using namespace script;

namespace {

volatile uint64_t g_sink;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every argument and its terminator lie in [begin, end).
uint64_t TouchArguments(const CommandLine& line, const void* begin, const void* end) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < line.count; ++i) {
        const char16_t* arg = line.args[i];
        for (;; ++arg) {
            Check(begin == nullptr || (static_cast<const void*>(arg) >= begin &&
                                       static_cast<const void*>(arg + 1) <= end));
            if (*arg == 0) break;
            sum += *arg;
        }
    }
    return sum;
}

void SplitCommandLine(const uint8_t* data, size_t size) {
    std::vector<char16_t> text(size / 2 + 1, u'\0');
    memcpy(text.data(), data, size / 2 * 2);
    uint64_t sum = 0;

    CommandLine line;
    line.Parse(text.data(), nullptr, 0);
    Check(line.count >= 1 && line.ownedBlock != nullptr);
    sum += TouchArguments(line, nullptr, nullptr);

    // Behind the program name, in a buffer of exactly the size asked for.
    const size_t needed = line.SplitArguments(text.data(), nullptr, 0);
    void* buffer = malloc(needed);
    Check(buffer != nullptr);
    Check(line.SplitArguments(text.data(), buffer, needed) == needed);
    Check(line.count >= 1 && line.args == buffer);
    sum += TouchArguments(line, buffer, static_cast<char*>(buffer) + needed);

    // A fixed buffer: everything in it, or nothing split.
    alignas(char16_t*) unsigned char fixed[256];
    CommandLine inFixed;
    inFixed.Parse(text.data(), fixed, sizeof(fixed));
    Check(inFixed.ownedBlock == nullptr);
    sum += TouchArguments(inFixed, fixed, fixed + sizeof(fixed));
    line.Clear();
    free(buffer);
    g_sink = sum;
}

void ReadAddressAndHex(const uint8_t* data, size_t size) {
    const TextRef text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    const uint32_t address = ParseIPv4(text);
    if (address != 0) {
        for (int32_t i = 0; i < text.length; ++i)
            Check(text[i] == '.' || (text[i] >= '0' && text[i] <= '9'));
        char again[16];
        snprintf(again, sizeof(again), "%u.%u.%u.%u", address & 0xFF, address >> 8 & 0xFF,
                 address >> 16 & 0xFF, address >> 24);
        Check(ParseIPv4(TextRef(again)) == address);
    }

    TextRef digits;
    const uint64_t value = ParseHexPrefix(text, &digits);
    Check(digits.data == text.data && digits.length >= 0 && digits.length <= text.length);
    Check(digits.length == text.length || !IsHexDigit(text[digits.length]));
    Check(ParseHex64(digits) == value);

    const int32_t n = text.length / 2;
    std::vector<uint8_t> bytes(static_cast<size_t>(n) + 1);
    HexDecodeInto(bytes.data(), text.data, n);
    std::vector<char> back(static_cast<size_t>(n) * 2 + 1);
    HexEncodeInto(back.data(), bytes.data(), n, false);
    for (int32_t i = 0; i < 2 * n; ++i) {
        const char c = text[i];
        Check(back[static_cast<size_t>(i)] ==
              (IsHexDigit(c) ? static_cast<char>(tolower(static_cast<unsigned char>(c))) : '0'));
    }
    g_sink = value + address;
}

struct Sink : MessageSink {
    void Report(const ReportInfo&, TextRef text) override { g_sink = g_sink + text.length; }
};

// A folder with the rules file and a base folder holding one file.
struct RuleFolder {
    RuleFolder() {
        char name[] = "/tmp/text_fields_XXXXXX";
        if (mkdtemp(name) == nullptr) abort();
        folder = name;
        rules = folder + "/rules.txt";
        const std::string data = folder + "/data";
        const std::string kept = data + "/Kept";
        mkdir(data.c_str(), 0700);
        mkdir(kept.c_str(), 0700);
        file = kept + "/file.txt";
        if (FILE* f = fopen(file.c_str(), "wb")) fclose(f);
    }
    ~RuleFolder() {
        unlink(rules.c_str());
        unlink(file.c_str());
        rmdir((folder + "/data/Kept").c_str());
        rmdir((folder + "/data").c_str());
        rmdir(folder.c_str());
    }
    // The engine's names of the folders.
    Path Base() const { return Path(("C:" + folder + "/data").c_str()); }
    Path Rules() const { return Path(("C:" + rules).c_str()); }

    std::string folder;
    std::string rules;
    std::string file;
};

void ApplyRules(const uint8_t* data, size_t size) {
    static RuleFolder folder;
    FILE* f = fopen(folder.rules.c_str(), "wb");
    if (f == nullptr) return;
    const bool written = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !written) return;

    Sink sink;
    PathFixupTable fixups;
    fixups.ruleFile = folder.Rules();
    fixups.base = folder.Base();
    fixups.log = &sink;
    // A file that is there needs no rules, a missing one reads them.
    Path kept = Path::CombineCStr(fixups.base, "kept\\file.txt");
    Check(!fixups.Fixup(kept) && !fixups.loaded);
    Path missing = Path::CombineCStr(fixups.base, "none.txt");
    fixups.Fixup(missing);
    Check(fixups.loaded && fixups.from.count == fixups.to.count);

    PathRedirectTable redirects;
    redirects.base = fixups.base;
    redirects.log = &sink;
    for (const Path& from : fixups.from) AddPath(redirects.from, from);
    for (const Path& to : fixups.to) AddPath(redirects.to, to);

    // Each rule's own path, and one below it.
    for (int i = 0; i < fixups.from.count && i < 8; ++i) {
        for (const char* below : {"", "kept\\file.txt"}) {
            Path path = Path::CombinePath(fixups.base, fixups.from[i]);
            if (below[0] != 0) path = Path::CombineCStr(path, below);
            Path again(path);
            fixups.Fixup(path);
            redirects.Redirect(again, true);
            g_sink = g_sink + static_cast<uint64_t>(path.count + again.count);
        }
    }
}

void ReadSetup(const uint8_t* data, size_t size) {
    SetupRecord record;
    ReadSetupText(String(reinterpret_cast<const char*>(data), static_cast<int32_t>(size)), &record);
    uint64_t sum = static_cast<uint32_t>(record.randBase);
    for (int32_t i = 0; i < record.locale.Length(); ++i)
        sum += static_cast<uint8_t>(record.locale[i]);
    for (const uint8_t on : record.performance) Check(on <= 1);
    Check(record.builderEnabled == 0);
    g_sink = sum;
}

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size == 0 || size > (1u << 16)) return 0;
    switch (data[0] % 4) {
        case 0:
            SplitCommandLine(data + 1, size - 1);
            break;
        case 1:
            ReadAddressAndHex(data + 1, size - 1);
            break;
        case 2:
            ApplyRules(data + 1, size - 1);
            break;
        default:
            ReadSetup(data + 1, size - 1);
            break;
    }
    return 0;
}
