// Conversions between UTF-16 and the byte encodings named by Windows code
// page numbers (1252, 1251, 932, 65001, ...), with the system's rules: at
// most the given room is written, a character the target cannot hold
// becomes the default character, and the count of units or bytes written is
// returned (0 when the code page is unknown).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The "current" code pages of a process or thread have no meaning on Linux;
// they stand for Western European here.
constexpr uint32_t kCodePageAnsi = 0;
constexpr uint32_t kCodePageOem = 1;
constexpr uint32_t kCodePageThread = 3;
constexpr uint32_t kCodePageWestern = 1252;
constexpr uint32_t kCodePageUtf8 = 65001;

size_t WideToMultiByte(uint32_t codePage, const char16_t* units, size_t count, char* out,
                       size_t capacity);
size_t MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, char16_t* out,
                       size_t capacity);

}  // namespace platform
