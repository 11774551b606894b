/*
 * Checks how address text is parsed, how the machine's own address is picked from its adapters,
 * and whether host names resolve. The parsing and picking tests use fixed data; the others ask the
 * running system, so their outcome is compared with its adapter list or limited to "localhost" and
 * the empty name.
 */
#include "runtime/system/network_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace runtime;

namespace {

TEST(NetworkAddress, ParseIPv4) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"10.0.0.1", 0x0100000Au},
        {"192.168.1.20", 0x1401A8C0u},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"10.0.0.1a", 0},  // more than the address
        {"10.0.0", 0},     // a part missing
        {"10.0..1", 0},
        {"10.0.0.256", 0},  // not a byte
        {"-1.0.0.1", 0},
        {" 10.0.0.1", 0},
        {"10.0.0.1.", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseIPv4(c.text), c.value) << c.text;
}

platform::AdapterInfo Adapter(const char* address, const char* gateway) {
    platform::AdapterInfo a{};
    snprintf(a.name, sizeof(a.name), "eth");
    snprintf(a.address, sizeof(a.address), "%s", address);
    snprintf(a.gateway, sizeof(a.gateway), "%s", gateway);
    return a;
}

TEST(NetworkAddress, TheFirstAdapterWithAGatewayElseTheLastWithAnAddress) {
    const platform::AdapterInfo list[] = {
        Adapter("0.0.0.0", "10.0.0.1"), Adapter("172.17.0.1", "0.0.0.0"),
        Adapter("10.0.0.5", "10.0.0.1"), Adapter("10.1.0.5", "10.1.0.1")};
    // The first entry has a gateway but no address, so the third wins. Among the first two none
    // has both, so the address without a gateway is taken; the first alone yields nothing.
    EXPECT_TRUE(ChooseLocalAddress(list, 4).Equals("10.0.0.5"));
    EXPECT_TRUE(ChooseLocalAddress(list, 2).Equals("172.17.0.1"));
    EXPECT_TRUE(ChooseLocalAddress(list, 1).IsEmpty());
}

TEST(NetworkAddress, TheMachinesOwnAddressIsOneOfItsAdapters) {
    platform::AdapterInfo adapters[platform::kMaxAdapters];
    const int32_t count = platform::ListAdapters(adapters, platform::kMaxAdapters);
    String address;
    const bool found = GetLocalAddress(address);
    EXPECT_EQ(found, count > 0);
    if (!found) GTEST_SKIP() << "no network adapter with an address";
    bool listed = false;
    // Both limits apply, so the loop stays inside the array even if more adapters are counted than
    // fit.
    for (int32_t i = 0; i < count && i < platform::kMaxAdapters; ++i)
        listed |= address.Equals(adapters[i].address);
    EXPECT_TRUE(listed);
    EXPECT_NE(ParseIPv4(address), 0u);
}

TEST(NetworkAddress, LocalNamesResolve) {
    EXPECT_TRUE(HostNameResolves("localhost"));
    EXPECT_FALSE(HostNameResolves(""));
}

}  // namespace
