// Only addresses this machine holds can go into a server's listen.
#include <gtest/gtest.h>

#include "platform/Resolver.h"

TEST(LocalAddress, OnlyAddressesOfThisMachine) {
    struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.10", true},      // the whole loopback network is this machine's
        {"203.0.113.5", false},    // documentation network, never assigned
        {"0.0.0.0", false},        // the wildcard is no address to name
        {"127.0.0.1:80", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::IsLocalIpv4Address(c.address), c.local) << c.address;
}
