// runsv's 20-byte status record, as it writes it.
#include <gtest/gtest.h>

#include <string>

#include "platform/RunitStatus.h"

namespace {

using platform::ParseRunitStatus;
using platform::RunitStatus;

// A record: stamp (12 bytes), pid little-endian, paused, want, term flag, state.
std::string Record(unsigned pid, char want, unsigned char state, char stampByte = 'k', char paused = 0) {
    std::string r(12, '\0');
    r[0] = '@';
    r[11] = stampByte;
    for (int i = 0; i < 4; ++i) r += static_cast<char>((pid >> (8 * i)) & 0xff);
    r += paused;
    r += want;
    r += '\0';
    r += static_cast<char>(state);
    return r;
}

TEST(RunitStatus, RecordFields) {
    struct Case {
        std::string record;
        RunitStatus::State state;
        pid_t pid;
        bool wantUp, running;
    } cases[] = {
        {Record(23337, 'u', 1), RunitStatus::State::Run, 23337, true, true},
        {Record(0x01020304, 'u', 1), RunitStatus::State::Run, 0x01020304, true, true},
        // Down between two restarts of a crashing service: still meant up.
        {Record(0, 'u', 0), RunitStatus::State::Down, 0, true, false},
        // Running, told to go down, not yet gone.
        {Record(812, 'd', 1), RunitStatus::State::Run, 812, false, true},
        {Record(0, 'd', 0), RunitStatus::State::Down, 0, false, false},
        {Record(0, 'd', 2), RunitStatus::State::Finish, 0, false, false},
    };
    for (const Case& c : cases) {
        const auto s = ParseRunitStatus(c.record);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->pid, c.pid);
        EXPECT_EQ(s->wantUp, c.wantUp);
        EXPECT_EQ(s->Running(), c.running);
    }
    EXPECT_TRUE(ParseRunitStatus(Record(5, 'u', 1, 'k', 1))->paused);
    // Another run has another stamp.
    EXPECT_NE(ParseRunitStatus(Record(5, 'u', 1, 'a'))->changed, ParseRunitStatus(Record(5, 'u', 1, 'b'))->changed);
}

TEST(RunitStatus, WhatIsNoRecord) {
    std::string tooLong = Record(1, 'u', 1) + "x";
    for (const std::string& bad : {std::string(), Record(1, 'u', 1).substr(0, 19), tooLong, Record(1, 'x', 1),
                                   Record(1, 'u', 3), Record(0x80000000u, 'u', 1)}) {
        EXPECT_FALSE(ParseRunitStatus(bad)) << bad.size();
    }
}

}  // namespace
