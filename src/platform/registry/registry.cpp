#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"

namespace platform {

namespace {

struct Value {
    std::u16string name;  // empty: the default value
    uint32_t type;
    std::string data;
};

// A section of the file. Lines that are no value of one of the two roots
// (comments, values the parser does not take, whole sections of other
// roots, lines before the first section) are kept as they stand and written
// back with their section, so that a rewrite loses nothing people wrote.
struct Key {
    RegistryHandle root;  // 0: the lines before the first section, or another root's
    std::u16string path;  // components joined by "\", no leading or trailing one
    std::vector<Value> values;
    std::vector<std::string> kept;
    std::string header;  // another root's section line, as written
};

struct OpenKey {
    RegistryHandle root = 0;
    std::u16string path;
    bool used = false;
};

constexpr RegistryHandle kFirstHandle = 0x1000;
constexpr char kRootMachine[] = "HKEY_LOCAL_MACHINE";
constexpr char kRootUser[] = "HKEY_CURRENT_USER";
constexpr char kStoreFolder[] = "game";
constexpr char kStoreName[] = "registry";

std::mutex g_lock;
std::string g_fileOverride;
std::vector<OpenKey> g_handles;

char16_t Fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// a is b or lies below it.
bool IsAtOrBelow(const std::u16string& a, const std::u16string& b) {
    if (b.empty()) return true;
    if (a.size() < b.size()) return false;
    if (!SameNoCase(a.substr(0, b.size()), b)) return false;
    return a.size() == b.size() || a[b.size()] == u'\\';
}

std::u16string Text16(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : u"";
}

std::u16string Normalize(const std::u16string& path) {
    std::u16string out;
    for (char16_t c : path) {
        if (c == u'/') c = u'\\';
        if (c == u'\\' && (out.empty() || out.back() == u'\\')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == u'\\') out.pop_back();
    return out;
}

std::u16string Join(const std::u16string& a, const std::u16string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + u'\\' + b;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    out.resize(Utf16ToOs(text.data(), text.size(), nullptr, 0) + 1);
    Utf16ToOs(text.data(), text.size(), out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    out.resize(OsToUtf16(text.data(), text.size(), nullptr, 0) + 1);
    OsToUtf16(text.data(), text.size(), out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

// A name the file can carry: its UTF-8 form reads back as the same units
// (no lone surrogate, no raw-byte units that together spell a character).
// A key path stands unquoted on its section line, so it has no line break
// either.
bool IsStorableName(const std::u16string& name, bool keyPath) {
    if (keyPath && name.find(u'\n') != std::u16string::npos) return false;
    return FromUtf8(ToUtf8(name)) == name;
}

// Empty when neither XDG_CONFIG_HOME nor HOME names a folder: the store is
// then missing, and every change fails.
std::string StorePath() {
    if (!g_fileOverride.empty()) return g_fileOverride;
    std::string base;
    const char* config = GetEnvironmentVariable("XDG_CONFIG_HOME");
    const char* home = GetEnvironmentVariable("HOME");
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.config";
    } else {
        return "";
    }
    return base + "/" + kStoreFolder + "/" + kStoreName;
}

// ---------------------------------------------------------------------------
// The file

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Reads a quoted text at pos (just past the opening quote on return of the
// closing one); false when it does not end.
bool Unquote(const std::string& line, size_t* pos, std::string* out) {
    size_t i = *pos;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    out->clear();
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            out->push_back(line[i] == 'n' ? '\n' : line[i]);
        } else {
            out->push_back(line[i]);
        }
        ++i;
    }
    if (i >= line.size()) return false;
    *pos = i + 1;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseValue(const std::string& text, Value* value) {
    if (text.rfind("sz:", 0) == 0) {
        size_t pos = 3;
        std::string utf8;
        if (!Unquote(text, &pos, &utf8)) return false;
        // More after the closing quote: a command line of quoted parts
        // ("/usr/bin/meld" "%1" "%2"), taken as written, quotes and all.
        if (pos != text.size()) utf8 = text.substr(3);
        const std::u16string units = FromUtf8(utf8) + u'\0';
        value->type = kRegSz;
        value->data.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        return true;
    }
    if (text.rfind("dword:", 0) == 0) {
        uint32_t v = 0;
        if (text.size() == 6 || text.size() > 6 + 8) return false;
        for (size_t i = 6; i < text.size(); ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        value->type = kRegDword;
        value->data.assign(reinterpret_cast<const char*>(&v), 4);
        return true;
    }
    size_t pos;
    if (text.rfind("hex:", 0) == 0) {
        value->type = kRegBinary;
        pos = 4;
    } else if (text.rfind("hex(", 0) == 0) {
        // The type in one to eight hex digits, as a dword is written: a
        // longer one would be cut to 32 bits and saved back as another type.
        const size_t close = text.find("):");
        if (close == std::string::npos || close == 4 || close > 4 + 8) return false;
        uint32_t type = 0;
        for (size_t i = 4; i < close; ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0) return false;
            type = (type << 4) | static_cast<uint32_t>(d);
        }
        value->type = type;
        pos = close + 2;
    } else {
        return false;
    }
    value->data.clear();
    while (pos < text.size()) {
        if (text[pos] == ',') {
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) return false;
        const int hi = HexDigit(text[pos]);
        const int lo = HexDigit(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        value->data.push_back(static_cast<char>(hi * 16 + lo));
        pos += 2;
    }
    return true;
}

std::string FormatValue(const Value& v) {
    std::string out = v.name.empty() ? "@" : Quote(ToUtf8(v.name));
    out.push_back('=');
    const bool evenSz = v.data.size() % 2 == 0;
    if (v.type == kRegSz && evenSz) {
        std::u16string units(v.data.size() / 2, u'\0');
        memcpy(units.data(), v.data.data(), v.data.size());
        const bool terminated = !units.empty() && units.back() == 0 &&
                                std::find(units.begin(), units.end() - 1, u'\0') == units.end() - 1;
        if (terminated) {
            units.pop_back();
            // Units that UTF-8 cannot carry (a lone surrogate, raw-byte units
            // that together spell a valid sequence) keep the hex form.
            const std::string utf8 = ToUtf8(units);
            if (FromUtf8(utf8) == units) return out + "sz:" + Quote(utf8);
        }
    }
    if (v.type == kRegDword && v.data.size() == 4) {
        uint32_t d;
        memcpy(&d, v.data.data(), 4);
        char hex[16];
        snprintf(hex, sizeof(hex), "%08x", d);
        return out + "dword:" + hex;
    }
    char head[24];
    snprintf(head, sizeof(head), "hex(%x):", v.type);
    out += head;
    for (size_t i = 0; i < v.data.size(); ++i) {
        char byte[4];
        snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ",%02x",
                 static_cast<unsigned char>(v.data[i]));
        out += byte;
    }
    return out;
}

// The store's name for the files layer, which both reads and rewrites go
// through, so that both follow the same path rules.
std::u16string StoreFileName(const std::string& path) {
    std::u16string name(kMaxSystemPath, u'\0');
    const size_t units = NameFromSystemPath(path.c_str(), name.data(), name.size());
    name.resize(units < name.size() ? units : 0);
    return name;
}

// What the store says about itself goes to the hook, once for each thing
// it has to say: every call reads the store, and a store that stays as it
// is would otherwise fill the log with the same line.
void ReportDefault(const char* text) {
    WriteStderr(text);
    WriteStderr("\n");
}
RegistryMessageHook g_messageHook = &ReportDefault;
std::string g_lastReport;

void Report(const std::string& text) {
    if (text == g_lastReport) return;
    g_lastReport = text;
    if (g_messageHook != nullptr) g_messageHook(text.c_str());
}

std::string SystemText(uint32_t code) {
    char text[256];
    return std::string(text, FormatSystemReason(code, text, sizeof(text)));
}

// True with the bytes, or with none when there is no store; false (said
// once) when it is there but cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out) {
    out->clear();
    const std::u16string name = StoreFileName(path);
    FileHandle file = CreateFile(FileName(name.data(), name.size()), kGenericRead,
                                 kShareRead | kShareWrite | kShareDelete, kOpenExisting, 0);
    uint32_t error = GetLastError();
    if (file == nullptr && (error == kErrorFileNotFound || error == kErrorPathNotFound))
        return true;
    bool read = file != nullptr;
    char buffer[4096];
    while (read) {
        uint32_t n = 0;
        read = ReadFile(file, buffer, sizeof(buffer), &n);
        if (!read) error = GetLastError();
        if (n == 0) break;
        out->append(buffer, n);
    }
    if (file != nullptr) CloseHandle(file);
    if (!read) {
        out->clear();
        Report("registry: cannot read \"" + path + "\": " + SystemText(error));
    }
    return read;
}

// A line "NAME"=VALUE or @=VALUE.
bool ParseValueLine(const std::string& line, Value* value) {
    size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        std::string name;
        if (!Unquote(line, &pos, &name)) return false;
        value->name = FromUtf8(name);
    }
    return pos < line.size() && line[pos] == '=' && ParseValue(line.substr(pos + 1), value);
}

Key* FindKey(std::vector<Key>& keys, RegistryHandle root, const std::u16string& path) {
    for (Key& k : keys)
        if (k.root == root && SameNoCase(k.path, path)) return &k;
    return nullptr;
}

// False when the store exists but cannot be read: nothing may then be
// written over it.
bool Load(std::vector<Key>* out) {
    std::vector<Key>& keys = *out;
    keys.clear();
    std::string text;
    const std::string path = StorePath();
    if (!path.empty() && !ReadWholeFile(path, &text)) return false;
    keys.push_back(Key{0, u"", {}, {}, ""});
    // A UTF-8 byte-order mark an editor put first is no part of the first
    // line: a section line behind it would be read as no section, and its
    // values kept as unread text.
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    Key* current = &keys.back();
    int lineNumber = 0;
    int unread = 0;
    int firstUnread = 0;
    while (start < text.size()) {
        ++lineNumber;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string written = text.substr(start, end - start);
        start = end + 1;
        if (!written.empty() && written.back() == '\r') written.pop_back();
        // Blanks a hand edit leaves around a line are no part of it; a line
        // that is kept is kept as written.
        const size_t first = written.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const std::string line =
            written.substr(first, written.find_last_not_of(" \t\r") + 1 - first);
        if (line[0] == ';' || line[0] == '#') {
            current->kept.push_back(std::move(written));
            continue;
        }
        if (line[0] == '[' && line.back() == ']') {
            const std::string name = line.substr(1, line.size() - 2);
            const size_t slash = name.find('\\');
            const std::string root = name.substr(0, slash);
            Key key{0, u"", {}, {}, ""};
            if (strcasecmp(root.c_str(), kRootMachine) == 0) {
                key.root = kHkeyLocalMachine;
            } else if (strcasecmp(root.c_str(), kRootUser) == 0) {
                key.root = kHkeyCurrentUser;
            } else {
                // Another root: its section is kept, and read by no call.
                key.header = std::move(written);
            }
            if (key.root != 0) {
                key.path =
                    Normalize(slash == std::string::npos ? u"" : FromUtf8(name.substr(slash + 1)));
                // A key named again (a section added by hand below) goes on
                // with its first section, so its values are read, and a
                // rewrite writes them there.
                if (Key* earlier = FindKey(keys, key.root, key.path)) {
                    current = earlier;
                    continue;
                }
            }
            keys.push_back(std::move(key));
            current = &keys.back();
            continue;
        }
        Value value;
        const bool parsed = ParseValueLine(line, &value);
        // Kept either way; what is no value of any root is said.
        if (!parsed && ++unread == 1) firstUnread = lineNumber;
        if (parsed && current->root != 0) {
            current->values.push_back(std::move(value));
        } else {
            current->kept.push_back(std::move(written));
        }
    }
    if (unread == 0) {
        g_lastReport.clear();
    } else {
        char counts[128];
        snprintf(counts, sizeof(counts),
                 "%d line%s of no section, value or comment skipped (the first: line %d)", unread,
                 unread == 1 ? "" : "s", firstUnread);
        Report("registry: \"" + path + "\": " + counts);
    }
    return true;
}

// Missing folders of the file at path are made one by one.
void MakeFolders(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

// Through the files layer's atomic replace: a temporary of its own beside
// the store, flushed, renamed over it and the folder flushed, so a failed
// write leaves the old store and two writers never share a temporary. The
// store keeps its mode; a new one is made for the user alone first.
bool WriteAll(const std::string& path, const std::string& bytes) {
    MakeFolders(path);
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    const std::u16string name = StoreFileName(path);
    return !name.empty() &&
           ReplaceFileContents(FileName(name.data(), name.size()), bytes.data(), bytes.size());
}

bool Store(const std::vector<Key>& keys) {
    std::string out;
    for (const Key& key : keys) {
        if (key.root != 0) {
            out += '[';
            out += key.root == kHkeyLocalMachine ? kRootMachine : kRootUser;
            if (!key.path.empty()) out += '\\' + ToUtf8(key.path);
            out += "]\n";
        } else if (!key.header.empty()) {
            out += key.header + "\n";
        } else if (key.kept.empty()) {
            continue;
        }
        for (const Value& v : key.values) out += FormatValue(v) + "\n";
        for (const std::string& line : key.kept) out += line + "\n";
        out += '\n';
    }
    const std::string path = StorePath();
    return !path.empty() && WriteAll(path, out);
}

// Holds the store's lock file for one read, change and rewrite, so that the
// changes of two processes do not replace each other. Without a lock file
// (its folder cannot be written) the change goes on unlocked; its write
// then reports its own failure.
class StoreLock {
public:
    StoreLock() {
        const std::string store = StorePath();
        if (store.empty()) return;
        const std::string path = store + ".lock";
        MakeFolders(path);
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

bool KeyExists(const std::vector<Key>& keys, RegistryHandle root, const std::u16string& path) {
    if (path.empty()) return true;
    for (const Key& k : keys)
        if (k.root == root && IsAtOrBelow(k.path, path)) return true;
    return false;
}

// The root and path a handle names; false for an unknown handle.
bool Resolve(RegistryHandle key, RegistryHandle* root, std::u16string* path) {
    if (key == kHkeyCurrentUser || key == kHkeyLocalMachine) {
        *root = key;
        path->clear();
        return true;
    }
    if (key < kFirstHandle || key - kFirstHandle >= g_handles.size()) return false;
    const OpenKey& k = g_handles[key - kFirstHandle];
    if (!k.used) return false;
    *root = k.root;
    *path = k.path;
    return true;
}

RegistryHandle NewHandle(RegistryHandle root, const std::u16string& path) {
    for (size_t i = 0; i < g_handles.size(); ++i) {
        if (g_handles[i].used) continue;
        g_handles[i] = OpenKey{root, path, true};
        return kFirstHandle + i;
    }
    g_handles.push_back(OpenKey{root, path, true});
    return kFirstHandle + g_handles.size() - 1;
}

Value* FindValue(Key* key, const std::u16string& name) {
    if (key == nullptr) return nullptr;
    for (Value& v : key->values)
        if (SameNoCase(v.name, name)) return &v;
    return nullptr;
}

}  // namespace

RegistryMessageHook SetRegistryMessageHook(RegistryMessageHook hook) {
    std::lock_guard<std::mutex> guard(g_lock);
    const RegistryMessageHook previous = g_messageHook;
    g_messageHook = hook;
    g_lastReport.clear();
    return previous;
}

void SetRegistryFile(const char* systemPath) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fileOverride = systemPath != nullptr ? systemPath : "";
}

int32_t RegOpenKey(RegistryHandle parent, const char16_t* path, RegistryHandle* out) {
    if (out == nullptr) return kRegInvalidParameter;
    *out = 0;
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string base;
    if (!Resolve(parent, &root, &base)) return kRegInvalidHandle;
    const std::u16string full = Join(base, Normalize(Text16(path)));
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    if (!KeyExists(keys, root, full)) return kRegFileNotFound;
    *out = NewHandle(root, full);
    return kRegSuccess;
}

int32_t RegCreateKey(RegistryHandle parent, const char16_t* path, RegistryHandle* out,
                     bool* created) {
    if (out == nullptr) return kRegInvalidParameter;
    *out = 0;
    if (created != nullptr) *created = false;
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string base;
    if (!Resolve(parent, &root, &base)) return kRegInvalidHandle;
    const std::u16string full = Join(base, Normalize(Text16(path)));
    if (!IsStorableName(full, true)) return kRegInvalidParameter;
    const StoreLock lock;
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    if (!KeyExists(keys, root, full)) {
        keys.push_back(Key{root, full, {}, {}, ""});
        if (!Store(keys)) return kRegWriteFault;
        if (created != nullptr) *created = true;
    }
    *out = NewHandle(root, full);
    return kRegSuccess;
}

int32_t RegCloseKey(RegistryHandle key) {
    if (key == kHkeyCurrentUser || key == kHkeyLocalMachine) return kRegSuccess;
    std::lock_guard<std::mutex> guard(g_lock);
    if (key < kFirstHandle || key - kFirstHandle >= g_handles.size() ||
        !g_handles[key - kFirstHandle].used)
        return kRegInvalidHandle;
    g_handles[key - kFirstHandle] = OpenKey{};
    return kRegSuccess;
}

int32_t RegQueryValue(RegistryHandle key, const char16_t* name, uint32_t* type, void* data,
                      uint32_t* size) {
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string path;
    if (!Resolve(key, &root, &path)) return kRegInvalidHandle;
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    const Value* v = FindValue(FindKey(keys, root, path), Text16(name));
    if (v == nullptr) return kRegFileNotFound;
    if (type != nullptr) *type = v->type;
    const uint32_t needed = static_cast<uint32_t>(v->data.size());
    if (data == nullptr) {
        if (size != nullptr) *size = needed;
        return kRegSuccess;
    }
    if (size == nullptr) return kRegInvalidParameter;
    if (*size < needed) {
        *size = needed;
        return kRegMoreData;
    }
    memcpy(data, v->data.data(), needed);
    *size = needed;
    return kRegSuccess;
}

int32_t RegSetValue(RegistryHandle key, const char16_t* name, uint32_t type, const void* data,
                    uint32_t size) {
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string path;
    if (!Resolve(key, &root, &path)) return kRegInvalidHandle;
    if (data == nullptr && size != 0) return kRegInvalidParameter;
    if (!IsStorableName(Text16(name), false)) return kRegInvalidParameter;
    const StoreLock lock;
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    Key* k = FindKey(keys, root, path);
    if (k == nullptr) {
        if (!KeyExists(keys, root, path) && !path.empty()) return kRegFileNotFound;
        keys.push_back(Key{root, path, {}, {}, ""});
        k = &keys.back();
    }
    Value* v = FindValue(k, Text16(name));
    if (v == nullptr) {
        k->values.push_back(Value{Text16(name), type, {}});
        v = &k->values.back();
    }
    v->type = type;
    v->data.assign(static_cast<const char*>(data), size);
    return Store(keys) ? kRegSuccess : kRegWriteFault;
}

int32_t RegDeleteValue(RegistryHandle key, const char16_t* name) {
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string path;
    if (!Resolve(key, &root, &path)) return kRegInvalidHandle;
    const StoreLock lock;
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    Key* k = FindKey(keys, root, path);
    const std::u16string gone = Text16(name);
    if (FindValue(k, gone) == nullptr) return kRegFileNotFound;
    // A hand edit may give the value more than once; a copy left behind
    // would be read in its place.
    k->values.erase(std::remove_if(k->values.begin(), k->values.end(),
                                   [&](const Value& v) { return SameNoCase(v.name, gone); }),
                    k->values.end());
    return Store(keys) ? kRegSuccess : kRegWriteFault;
}

int32_t RegDeleteKey(RegistryHandle key, const char16_t* path) {
    std::lock_guard<std::mutex> guard(g_lock);
    RegistryHandle root;
    std::u16string base;
    if (!Resolve(key, &root, &base)) return kRegInvalidHandle;
    const std::u16string full = Join(base, Normalize(Text16(path)));
    if (full.empty()) return kRegAccessDenied;
    const StoreLock lock;
    std::vector<Key> keys;
    if (!Load(&keys)) return kRegAccessDenied;
    if (!KeyExists(keys, root, full)) return kRegFileNotFound;
    for (const Key& k : keys)
        if (k.root == root && IsAtOrBelow(k.path, full) && !SameNoCase(k.path, full))
            return kRegAccessDenied;
    // The key has no subkeys, so it has a section of its own; a parent that
    // existed only through it (made with it by RegCreateKey) stays, under
    // the name it was stored with, where the key's section was.
    const auto gone = [&](const Key& k) { return k.root == root && SameNoCase(k.path, full); };
    const auto first = std::find_if(keys.begin(), keys.end(), gone);
    const std::u16string stored = first->path;
    const ptrdiff_t at = first - keys.begin();
    keys.erase(std::remove_if(keys.begin(), keys.end(), gone), keys.end());
    const size_t slash = stored.rfind(u'\\');
    if (slash != std::u16string::npos && !KeyExists(keys, root, stored.substr(0, slash)))
        keys.insert(keys.begin() + at, Key{root, stored.substr(0, slash), {}, {}, ""});
    return Store(keys) ? kRegSuccess : kRegWriteFault;
}

}  // namespace platform
