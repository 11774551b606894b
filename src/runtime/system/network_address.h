// The local network address and host-name look-ups.
#pragma once

#include <cstdint>

#include "platform/net/net.h"
#include "runtime/base/counted_string.h"

namespace runtime {

constexpr char kUnsetAddress[] = "0.0.0.0";

// The address of the first adapter that has an address and a gateway, else
// of the last adapter that has an address; false when there is none.
bool GetLocalAddress(String& out);
// The choice itself, over a given adapter list.
String ChooseLocalAddress(const platform::AdapterInfo* adapters, int32_t count);
// The first address of the local host's name, in network order; 0 and false
// on failure.
bool GetHostAddress(uint32_t& address);
bool HostNameResolves(const char* name);
// "a.b.c.d" to (d << 24) | (c << 16) | (b << 8) | a; 0 unless the text is
// exactly four numbers of 0 to 255 with dots between them.
uint32_t ParseIPv4(TextRef text);

}  // namespace runtime
