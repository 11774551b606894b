/*
 * Reads the machine's IPv4 adapters, its host name and the address of a name through the system's
 * network calls. ListAdapters walks the interface list and, for each entry it fills, has
 * DefaultGateway read the kernel's routing table afresh; an address or gateway that cannot be had
 * becomes kNoAddress. Results go into the caller's buffers, and the lists the system allocates are
 * freed before returning.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr char kNoAddress[] = "0.0.0.0";

void CopyText(char* out, size_t capacity, const char* text) {
    snprintf(out, capacity, "%s", text);
}

// The default route's gateway of an interface, from the kernel's routing
// table ("/proc/net/route": hexadecimal words in network order).
bool DefaultGateway(const char* interface, char* out, size_t capacity) {
    int fd = open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t start = text.find('\n');  // past the heading
    // start stands on the line break before the next line, so the loop ends at the final one.
    while (start != std::string::npos && start + 1 < text.size()) {
        const size_t end = text.find('\n', start + 1);
        const std::string line =
            text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        // Moved on before the tests, since a continue would otherwise read the same line again.
        start = end;
        char name[64];
        unsigned destination = 0, gateway = 0, flags = 0;
        if (sscanf(line.c_str(), "%63s %x %x %x", name, &destination, &gateway, &flags) != 4)
            continue;
        constexpr unsigned kRouteGateway = 0x2;
        // A default route has destination 0; one without the gateway flag names no gateway.
        if (strcmp(name, interface) != 0 || destination != 0 || !(flags & kRouteGateway)) continue;
        in_addr a{};
        // The word is already in network order, so it goes in without a byte swap.
        a.s_addr = gateway;
        return inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(capacity)) != nullptr;
    }
    return false;
}

}  // namespace

int32_t ListAdapters(AdapterInfo* out, int32_t capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int32_t count = 0;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface with two IPv4 addresses gives two entries.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (a->ifa_flags & IFF_LOOPBACK) continue;
        // Entries past capacity are still counted: three adapters with capacity 2 fill two and
        // return 3, and a null out only counts.
        if (count < capacity && out != nullptr) {
            AdapterInfo& info = out[count];
            CopyText(info.name, sizeof(info.name), a->ifa_name);
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, info.address, sizeof(info.address)) == nullptr)
                CopyText(info.address, sizeof(info.address), kNoAddress);
            if (!DefaultGateway(a->ifa_name, info.gateway, sizeof(info.gateway)))
                CopyText(info.gateway, sizeof(info.gateway), kNoAddress);
        }
        ++count;
    }
    freeifaddrs(list);
    return count;
}

bool GetHostName(char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    if (gethostname(out, capacity) != 0) return false;
    // gethostname may leave a cut name without its zero.
    out[capacity - 1] = 0;
    return true;
}

bool ResolveHostIPv4(const char* name, uint32_t* address) {
    // Cleared first so that a failure leaves 0.
    if (address != nullptr) *address = 0;
    if (name == nullptr || name[0] == 0) return false;
    addrinfo hints{};
    // Limits the results to IPv4, which the sockaddr_in cast below relies on.
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (address != nullptr) *address = in->sin_addr.s_addr;
    freeaddrinfo(result);
    return true;
}

}  // namespace platform
