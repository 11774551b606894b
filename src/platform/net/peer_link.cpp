#include <enet/enet.h>

#include <atomic>

#include "platform/net/net.h"

namespace platform {

namespace {
std::atomic<int32_t> g_peerLinkUsers{0};
}  // namespace

bool InitializePeerLink() {
    if (enet_initialize() != 0) return false;
    ++g_peerLinkUsers;
    return true;
}

void ShutdownPeerLink() {
    // An end without a start would take the library down under another user.
    int32_t users = g_peerLinkUsers.load();
    while (users > 0 && !g_peerLinkUsers.compare_exchange_weak(users, users - 1)) {
    }
    if (users > 0) enet_deinitialize();
}

int32_t PeerLinkUsers() {
    return g_peerLinkUsers.load();
}

}  // namespace platform
