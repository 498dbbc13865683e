// The one address parser the configurators share.
#include <gtest/gtest.h>

#include "deploy/HostName.h"

namespace {

// Exactly four dot-separated decimal parts, each at most 255 and at most three digits long; a
// leading zero is accepted, as in 010, but four digits are not, even for a small value such as
// 0004.
TEST(HostName, IPv4AddressIsFourPartsOfAtMost255) {
    struct Case {
        const char* text;
        bool ipv4;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"255.255.255.255", true}, {"010.0.0.1", true},  {"999.0.0.1", false},
        {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false}, {"1..2.3", false},
        {"1.2.3.4.", false},  {"a.b.c.d", false},        {"1.2.3.0004", false}, {"", false},
        {"localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.ipv4) << c.text;
}

}  // namespace
