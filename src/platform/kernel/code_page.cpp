#include "platform/kernel/code_page.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr char kUtf16Name[] = "UTF-16LE";
constexpr char kDefaultByte = '?';
constexpr char16_t kReplacementUnit = 0xFFFD;

void CodePageName(uint32_t codePage, char* name, size_t size) {
    switch (codePage) {
        case kCodePageAnsi:
        case kCodePageOem:
        case kCodePageThread:
            codePage = kCodePageWestern;
            break;
        default:
            break;
    }
    if (codePage == kCodePageUtf8) {
        snprintf(name, size, "UTF-8");
    } else if (codePage == 20127) {
        snprintf(name, size, "ASCII");
    } else if (codePage >= 28591 && codePage <= 28599) {
        snprintf(name, size, "ISO-8859-%u", codePage - 28590);
    } else {
        snprintf(name, size, "CP%u", codePage);
    }
}

// Writes out what the converter still holds: CP1255 and CP1258 keep the last
// character they read back to see whether a combining mark follows it.
void Flush(iconv_t cd, char** dst, size_t* dstLeft) {
    iconv(cd, nullptr, nullptr, dst, dstLeft);
}

// Runs iconv over the whole input, putting the fallback in place of what it
// cannot convert, until the input or the room ends. Returns bytes written.
size_t Convert(const char* to, const char* from, const char* in, size_t inBytes, size_t inStep,
               char* out, size_t outBytes, const char* fallback, size_t fallbackBytes) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t srcLeft = inBytes;
    size_t dstLeft = outBytes;
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;
        // EILSEQ or EINVAL: one input step cannot be converted. What came
        // before it goes out first.
        Flush(cd, &dst, &dstLeft);
        if (dstLeft < fallbackBytes) break;
        memcpy(dst, fallback, fallbackBytes);
        dst += fallbackBytes;
        dstLeft -= fallbackBytes;
        const size_t skip = srcLeft < inStep ? srcLeft : inStep;
        src += skip;
        srcLeft -= skip;
    }
    Flush(cd, &dst, &dstLeft);
    iconv_close(cd);
    return static_cast<size_t>(dst - out);
}

}  // namespace

size_t WideToMultiByte(uint32_t codePage, const char16_t* units, size_t count, char* out,
                       size_t capacity) {
    char name[32];
    CodePageName(codePage, name, sizeof name);
    return Convert(name, kUtf16Name, reinterpret_cast<const char*>(units), count * 2, 2, out,
                   capacity, &kDefaultByte, 1);
}

size_t MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, char16_t* out,
                       size_t capacity) {
    char name[32];
    CodePageName(codePage, name, sizeof name);
    const char replacement[2] = {static_cast<char>(kReplacementUnit & 0xFF),
                                 static_cast<char>(kReplacementUnit >> 8)};
    return Convert(kUtf16Name, name, bytes, count, 1, reinterpret_cast<char*>(out), capacity * 2,
                   replacement, 2) /
           2;
}

}  // namespace platform
