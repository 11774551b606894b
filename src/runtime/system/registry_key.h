// Holder of one open registry key. Names and paths are narrow; they widen
// one unit per byte on the way to the store.
#pragma once

#include <cstdint>

#include "platform/registry/registry.h"
#include "runtime/base/counted_string.h"

namespace runtime {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens an existing key (any previously open key is closed first).
    bool Open(platform::RegistryHandle root, const char* path);
    // Opens the key, making it when missing; true only when it was made.
    bool Create(platform::RegistryHandle root, const char* path);
    void Close();
    bool IsOpen() const { return key != 0; }

    // name null: the key's default value. False when the value is missing.
    bool ReadString(WString& out, const char* name);
    bool ReadStringA(String& out, const char* name);
    bool ReadDword(uint32_t& out, const char* name);
    // Strings are stored with their terminator; an empty one with no bytes.
    void WriteValue(WTextRef text, const char* name);
    void WriteStringA(TextRef text, const char* name);
    void WriteDword(uint32_t value, const char* name);
    void DeleteKey(const char* path);
    void DeleteValue(const char* name);

    platform::RegistryHandle key = 0;
    uint32_t created = 0;  // the last Create made a new key
};

}  // namespace runtime
