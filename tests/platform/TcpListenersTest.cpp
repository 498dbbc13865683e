/*
 * Checks ParseTcpListenTable against text laid out like /proc/net/tcp and /proc/net/tcp6. Only
 * rows in the listening state are kept, their addresses and ports are decoded from hex, and IPv6
 * rows survive only when an IPv4 client could reach them.
 */
#include "platform/TcpListeners.h"

#include <gtest/gtest.h>

namespace {

TEST(TcpListenTable, ParsesListeningRowsReachableOverIpv4) {
    const char* v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
        "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2222 1 0 100 0 0 10 0\n"
        "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 3333 1 0 100 0 0 10 0\n";
    auto rows = platform::ParseTcpListenTable(v4, false);
    ASSERT_EQ(rows.size(), 2u) << "an established connection is no listener";
    EXPECT_EQ(rows[0].address, "127.0.0.1");
    EXPECT_EQ(rows[0].port, 8080);
    EXPECT_EQ(rows[0].inode, 1111u);
    EXPECT_EQ(rows[1].address, "0.0.0.0");
    EXPECT_EQ(rows[1].port, 80);

    const char* v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1\n"
        "   1: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5555 1\n"
        "   2: 0000000000000000FFFF00000100007F:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6666 1\n"
        "   3: garbage\n";
    rows = platform::ParseTcpListenTable(v6, true);
    ASSERT_EQ(rows.size(), 2u) << "[::1] cannot be reached over IPv4";
    EXPECT_EQ(rows[0].address, "0.0.0.0");
    EXPECT_EQ(rows[0].port, 443);
    EXPECT_TRUE(rows[0].fromIpv6Table);
    EXPECT_EQ(rows[1].address, "127.0.0.1");
    EXPECT_EQ(rows[1].port, 0x1F92);
    EXPECT_EQ(rows[1].inode, 6666u);
}

}  // namespace
