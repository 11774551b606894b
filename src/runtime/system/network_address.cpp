/*
 * Looks up addresses through the platform layer and turns dotted text into a number.
 * GetLocalAddress lists the adapters and leaves the choice to ChooseLocalAddress; the host-name
 * look-ups ask the resolver directly. Nothing is kept between calls.
 */
#include "runtime/system/network_address.h"

#include <cstring>

#include "runtime/base/text_parser.h"

namespace runtime {

namespace {
constexpr int32_t kHostNameCapacity = 1024;
constexpr int32_t kAddressParts = 4;
constexpr int32_t kLargestPart = 255;
}  // namespace

String ChooseLocalAddress(const platform::AdapterInfo* adapters, int32_t count) {
    const char* candidate = "";
    for (int32_t i = 0; i < count; ++i) {
        if (strcmp(adapters[i].address, kUnsetAddress) == 0) continue;
        // Kept as the fallback: a later adapter with an address replaces it until one with a
        // gateway ends the search.
        candidate = adapters[i].address;
        if (strcmp(adapters[i].gateway, kUnsetAddress) != 0) break;
    }
    return String::FromCString(candidate);
}

bool GetLocalAddress(String& out) {
    platform::AdapterInfo adapters[platform::kMaxAdapters];
    const int32_t count = platform::ListAdapters(adapters, platform::kMaxAdapters);
    // Capped so the choice never reads past the array.
    out = ChooseLocalAddress(adapters,
                             count < platform::kMaxAdapters ? count : platform::kMaxAdapters);
    return !out.IsEmpty();
}

bool GetHostAddress(uint32_t& address) {
    address = 0;
    char name[kHostNameCapacity];
    if (!platform::GetHostName(name, sizeof(name))) return false;
    return platform::ResolveHostIPv4(name, &address);
}

bool HostNameResolves(const char* name) {
    return platform::ResolveHostIPv4(name, nullptr);
}

uint32_t ParseIPv4(TextRef text) {
    TextParser parser(text);
    uint32_t value = 0;
    for (int32_t part = 0; part < kAddressParts; ++part) {
        if (part > 0 && !parser.Match(".", 1)) return 0;
        // Digits only: no sign, no blank.
        if (parser.AtEnd() || text[parser.position] < '0' || text[parser.position] > '9') return 0;
        int32_t number = 0;
        TextRef digits;
        // At most three digits, so 0001 is refused though its value fits.
        if (!parser.ReadInt(&number, &digits) || digits.length > 3 || number > kLargestPart)
            return 0;
        parser.position += digits.length;
        value |= static_cast<uint32_t>(number) << (8 * part);
    }
    return parser.AtEnd() ? value : 0;
}

}  // namespace runtime
