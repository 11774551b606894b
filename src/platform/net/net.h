// The machine's network adapters and host names, as much as the engine asks
// of them: the IPv4 address and default gateway of each adapter, and name
// resolution of the local host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Dotted texts; "0.0.0.0" when an adapter has no address or no gateway.
struct AdapterInfo {
    char name[32];
    char address[16];
    char gateway[16];
};

constexpr int32_t kMaxAdapters = 32;

// Fills up to capacity adapters (interfaces other than loopback that have an
// IPv4 address, in the system's order) and returns how many there are.
int32_t ListAdapters(AdapterInfo* out, int32_t capacity);

// The host's name, zero-terminated; false when it does not fit.
bool GetHostName(char* out, size_t capacity);
// The first IPv4 address of a name in network order (the bytes as they go
// on the wire); false when the name does not resolve.
bool ResolveHostIPv4(const char* name, uint32_t* address);

// The peer-link library (ENet) that the online client's links between game
// instances run on. Start-up initialises it once and shut-down ends it; the
// calls nest, so a restart may initialise it again. Initialise is false when
// the library refused.
bool InitializePeerLink();
void ShutdownPeerLink();
// How many initialisations are not yet ended.
int32_t PeerLinkUsers();

}  // namespace platform
