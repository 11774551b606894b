/*
 * Reads and writes values below one open registry key held by the object. Open and Create close
 * the held key before they try the new one, so a failure leaves the object closed, and reads,
 * writes and deletes do nothing on a closed key. Names pass through WideName on their way to the
 * platform; the readers share QueryBytes, which fetches a value's raw bytes, and both string
 * writers end in WriteValue. Strings are stored as UTF-16 units with a terminator, which the
 * readers take off again.
 */
#include "runtime/system/registry_key.h"

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/text_convert.h"

namespace runtime {

namespace {

// A narrow name widened byte by byte; null stays null (the default value).
class WideName {
public:
    explicit WideName(const char* text) : isNull_(text == nullptr) {
        if (text == nullptr) return;
        const int32_t n = static_cast<int32_t>(strlen(text));
        units_.resize(static_cast<size_t>(n));
        WidenBytes(units_.data(), text, n);
    }
    const char16_t* Get() const { return isNull_ ? nullptr : units_.c_str(); }

private:
    std::u16string units_;
    bool isNull_;
};

// The raw bytes of a value, or false when it is missing. Another process may
// change the value between asking its size and reading it: a value grown
// since is read again at its new size, and the bytes are those read.
bool QueryBytes(platform::RegistryHandle key, const char* name, uint32_t* type,
                std::vector<char>* bytes) {
    const WideName wide(name);
    uint32_t size = 0;
    if (platform::RegQueryValue(key, wide.Get(), type, nullptr, &size) != platform::kRegSuccess)
        return false;
    for (;;) {
        bytes->resize(size);
        // An empty value is present: true with no bytes, not a missing one.
        if (size == 0) return true;
        // The size goes in as the buffer's length; on kRegMoreData the loop goes round with the
        // size the call left in it, so the buffer grows to fit.
        const int32_t result = platform::RegQueryValue(key, wide.Get(), type, bytes->data(), &size);
        if (result == platform::kRegSuccess) {
            bytes->resize(size);
            return true;
        }
        if (result != platform::kRegMoreData) return false;
    }
}

}  // namespace

bool RegistryKey::Open(platform::RegistryHandle root, const char* path) {
    Close();
    platform::RegistryHandle opened = 0;
    if (platform::RegOpenKey(root, WideName(path).Get(), &opened) != platform::kRegSuccess)
        return false;
    key = opened;
    return true;
}

// False has two meanings: the key could not be opened, or it already existed. IsOpen tells them
// apart, since an existing key is held open.
bool RegistryKey::Create(platform::RegistryHandle root, const char* path) {
    Close();
    platform::RegistryHandle opened = 0;
    bool made = false;
    if (platform::RegCreateKey(root, WideName(path).Get(), &opened, &made) != platform::kRegSuccess)
        return false;
    key = opened;
    created = made ? 1 : 0;
    return made;
}

void RegistryKey::Close() {
    if (key != 0) platform::RegCloseKey(key);
    key = 0;
    created = 0;
}

bool RegistryKey::ReadString(WString& out, const char* name) {
    std::vector<char> bytes;
    uint32_t type = 0;
    if (key == 0 || !QueryBytes(key, name, &type, &bytes)) return false;
    // Two bytes or fewer hold at most a terminator, so the text is empty.
    if (bytes.size() <= 2) {
        out.Clear();
        return true;
    }
    // The last unit is the terminator and is left out: 6 bytes for "ab" make 2 units.
    const int32_t units = static_cast<int32_t>(bytes.size() / 2 - 1);
    char16_t* chars = out.Allocate(units);
    if (chars != nullptr) memcpy(chars, bytes.data(), static_cast<size_t>(units) * 2);
    return true;
}

bool RegistryKey::ReadStringA(String& out, const char* name) {
    std::vector<char> bytes;
    uint32_t type = 0;
    if (key == 0 || !QueryBytes(key, name, &type, &bytes)) return false;
    // The store keeps strings wide; the narrow form takes each unit's low byte.
    const int32_t units = static_cast<int32_t>(bytes.size() / 2);
    if (units <= 1) {
        out.Clear();
        return true;
    }
    std::u16string wide(static_cast<size_t>(units), u'\0');
    memcpy(wide.data(), bytes.data(), static_cast<size_t>(units) * 2);
    char* chars = out.Allocate(units - 1);
    if (chars != nullptr) NarrowUnits(chars, wide.data(), units - 1);
    return true;
}

bool RegistryKey::ReadDword(uint32_t& out, const char* name) {
    std::vector<char> bytes;
    uint32_t type = 0;
    // Any length other than four bytes counts as missing, and out keeps its old value.
    if (key == 0 || !QueryBytes(key, name, &type, &bytes) || bytes.size() != 4) return false;
    memcpy(&out, bytes.data(), 4);
    return true;
}

void RegistryKey::WriteValue(WTextRef text, const char* name) {
    if (key == 0) return;
    // A WTextRef need not end in a zero, so the text is copied into a string that does.
    std::u16string units(text.data != nullptr ? text.data : u"", static_cast<size_t>(text.length));
    // "ab" is written as (2 + 1) * 2 = 6 bytes, an empty text as 0.
    const uint32_t size = text.length == 0 ? 0 : static_cast<uint32_t>((text.length + 1) * 2);
    platform::RegSetValue(key, WideName(name).Get(), platform::kRegSz, units.c_str(), size);
}

void RegistryKey::WriteStringA(TextRef text, const char* name) {
    std::u16string wide(static_cast<size_t>(text.length), u'\0');
    if (text.length > 0) WidenBytes(wide.data(), text.data, text.length);
    WriteValue(WTextRef(wide.c_str(), text.length), name);
}

void RegistryKey::WriteDword(uint32_t value, const char* name) {
    if (key == 0) return;
    platform::RegSetValue(key, WideName(name).Get(), platform::kRegDword, &value, 4);
}

void RegistryKey::DeleteKey(const char* path) {
    if (key != 0) platform::RegDeleteKey(key, WideName(path).Get());
}

void RegistryKey::DeleteValue(const char* name) {
    if (key != 0) platform::RegDeleteValue(key, WideName(name).Get());
}

}  // namespace runtime
