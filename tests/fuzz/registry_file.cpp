// Reads arbitrary bytes as the registry's store file. Every key a section
// line names is opened in both roots, and its default value and the values
// named in the lines below the section are read through the store's calls
// and through RegistryKey. Then a value is added, which rewrites the whole
// file: every value read before must read back the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/os_text.h"
#include "platform/registry/registry.h"
#include "runtime/system/registry_key.h"

using namespace runtime;

using namespace platform;

namespace {

// Later sections are ignored. This bounds the work, since each section is opened in two roots and
// its values are read in several ways.
constexpr size_t kMaxKeys = 8;
// Includes the empty name each section starts with, so at most seven quoted names are kept.
constexpr size_t kMaxNames = 8;
// Two characters, 0x1F and '#': the '#' is no hex digit, so it ends the escape. An input can still
// contain this name, which the final comparison allows for.
constexpr char16_t kProbeName[] = u"\x1f#";

volatile uint64_t g_sink;

// Traps in every build, unlike assert, which NDEBUG removes, so a broken rule always stops the
// fuzzer.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The two name lists run in parallel, and entry 0 is the empty name of the default value.
struct Section {
    std::string narrowPath;  // as the file has it, for RegistryKey
    std::u16string path;
    std::vector<std::string> narrowNames;
    std::vector<std::u16string> names;
};

// What the first pass read, with enough to find it again after the file has been rewritten.
struct ReadValue {
    RegistryHandle root;
    std::u16string path;
    std::u16string name;
    uint32_t type;
    std::string data;
};

// The first call has no buffer and only sizes the text; the second fills it. The string is one
// unit longer during the conversion, so even empty text passes a real buffer, and that unit is
// dropped afterwards.
std::u16string FromOs(const std::string& bytes) {
    std::u16string out(OsToUtf16(bytes.data(), bytes.size(), nullptr, 0) + 1, u'\0');
    OsToUtf16(bytes.data(), bytes.size(), out.data(), out.size());
    out.pop_back();
    return out;
}

// A quoted name at the start of the line, escapes undone.
bool QuotedName(const std::string& line, std::string* name) {
    if (line.empty() || line[0] != '"') return false;
    name->clear();
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '"') return true;
        // A backslash makes the next character literal, so "a\"b" gives a"b. One at the very end
        // of the line has nothing to escape and is kept.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        name->push_back(line[i]);
    }
    return false;
}

std::vector<Section> FindSections(const std::string& text) {
    std::vector<Section> sections;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line[0] == '[' && line.back() == ']') {
            // Stops the whole scan, because names below a ninth section would otherwise be added
            // to the eighth.
            if (sections.size() == kMaxKeys) break;
            const std::string name = line.substr(1, line.size() - 2);
            const size_t slash = name.find('\\');
            Section section;
            // Drops the root's name, as each path is tried in both roots: [X\Software\A] becomes
            // Software\A. Without a backslash the path stays empty and means the root itself.
            if (slash != std::string::npos) section.narrowPath = name.substr(slash + 1);
            section.path = FromOs(section.narrowPath);
            section.narrowNames.push_back(std::string());
            section.names.push_back(u"");
            sections.push_back(std::move(section));
            continue;
        }
        std::string name;
        if (!sections.empty() && sections.back().names.size() < kMaxNames &&
            QuotedName(line, &name)) {
            sections.back().narrowNames.push_back(name);
            sections.back().names.push_back(FromOs(name));
        }
    }
    return sections;
}

// Asks for the size without a buffer, then reads with exactly that much room. False means the
// value is missing or the final read did not fill the size announced.
bool Query(RegistryHandle key, const std::u16string& name, uint32_t* type, std::string* data) {
    uint32_t size = 0;
    if (RegQueryValue(key, name.c_str(), type, nullptr, &size) != kRegSuccess) return false;
    data->assign(size, '\0');
    if (size > 0) {
        // One byte short first: the call must ask for more and change nothing.
        uint32_t shortSize = size - 1;
        Check(RegQueryValue(key, name.c_str(), type, data->data(), &shortSize) == kRegMoreData &&
              shortSize == size);
    }
    uint32_t got = size;
    return RegQueryValue(key, name.c_str(), type, data->data(), &got) == kRegSuccess && got == size;
}

void ReadThroughKey(RegistryHandle root, const Section& section) {
    // Here names pass as C strings. A zero byte would cut the path short and open some other key,
    // so such paths, and such names below, are left out.
    if (section.narrowPath.find('\0') != std::string::npos) return;
    RegistryKey key;
    if (!key.Open(root, section.narrowPath.c_str())) return;
    uint64_t sum = 0;
    for (const std::string& name : section.narrowNames) {
        if (name.find('\0') != std::string::npos) continue;
        // The default value is asked for with a null name.
        const char* narrow = name.empty() ? nullptr : name.c_str();
        WString wide;
        if (key.ReadString(wide, narrow))
            for (int32_t i = 0; i < wide.Length(); ++i) sum += wide[i];
        String text;
        if (key.ReadStringA(text, narrow))
            for (int32_t i = 0; i < text.Length(); ++i) sum += static_cast<uint8_t>(text[i]);
        uint32_t word = 0;
        if (key.ReadDword(word, narrow)) sum += word;
    }
    g_sink = sum;
}

// Owns a temporary folder with the store file and points the registry at it for as long as it
// lives. The destructor detaches the registry before deleting the file, and the folder goes last
// because rmdir needs it empty.
struct Store {
    Store() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/registry_file_XXXXXX";
        if (mkdtemp(folder) == nullptr) abort();
        this->folder = folder;
        file = this->folder + "/registry";
        SetRegistryFile(file.c_str());
    }
    ~Store() {
        SetRegistryFile(nullptr);
        unlink(file.c_str());
        rmdir(folder.c_str());
    }
    bool Write(const uint8_t* data, size_t size) const {
        FILE* f = fopen(file.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = fwrite(data, 1, size, f) == size;
        // The file is closed even after a short write, and a failed close counts as failure
        // because buffered bytes may only reach the disk then.
        return fclose(f) == 0 && ok;
    }

    std::string folder;
    std::string file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One folder serves the whole process; each input overwrites the file, including the probe
    // value left by the previous one.
    static Store store;
    // Damaged stores are the point here; their complaints would only be noise.
    SetRegistryMessageHook(nullptr);
    if (size > (1u << 14) || !store.Write(data, size)) return 0;
    const std::vector<Section> sections =
        FindSections(std::string(reinterpret_cast<const char*>(data), size));

    std::vector<ReadValue> values;
    for (const RegistryHandle root : {kHkeyCurrentUser, kHkeyLocalMachine}) {
        for (const Section& section : sections) {
            ReadThroughKey(root, section);
            RegistryHandle key = 0;
            if (RegOpenKey(root, section.path.c_str(), &key) != kRegSuccess) continue;
            for (const std::u16string& name : section.names) {
                ReadValue value{root, section.path, name, 0, {}};
                if (value.name.find(u'\0') != std::u16string::npos) continue;
                if (Query(key, value.name, &value.type, &value.data)) values.push_back(value);
            }
            Check(RegCloseKey(key) == kRegSuccess);
        }
    }

    // Another value makes the store write every key back.
    const uint32_t probe = 1;
    // If the store refuses the new value there is no rewritten file to compare, so the input ends
    // here.
    if (RegSetValue(kHkeyCurrentUser, kProbeName, kRegDword, &probe, 4) != kRegSuccess) return 0;
    for (const ReadValue& before : values) {
        // The probe has just replaced this value if the input had one, so its old content is not
        // expected back.
        if (before.root == kHkeyCurrentUser && before.path.empty() && before.name == kProbeName)
            continue;
        RegistryHandle key = 0;
        // The key opened before the rewrite, so failing to open now means the rewrite lost it.
        Check(RegOpenKey(before.root, before.path.c_str(), &key) == kRegSuccess);
        ReadValue after{before.root, before.path, before.name, 0, {}};
        Check(Query(key, after.name, &after.type, &after.data));
        Check(after.type == before.type && after.data == before.data);
        RegCloseKey(key);
    }
    return 0;
}
