/*
 * Runs supervised services under libfaketime. SupervisorWithServiceClock sets the preload
 * variables only while the supervisor is started, so the processes spawned then inherit them and
 * this program does not. SetServiceClock rewrites the offset file that the faked command reads
 * when it next starts.
 */
#include "support/ServiceClock.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>

#include "support/TestGatewaySite.h"

namespace testsupport {

namespace {
constexpr const char* kFakeTimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr const char* kFakeTimeVars[] = {"LD_PRELOAD", "FAKETIME_ONLY_CMDS", "FAKETIME_TIMESTAMP_FILE",
                                         "FAKETIME_DONT_FAKE_MONOTONIC"};
}  // namespace

bool ServiceClockAvailable() { return access(kFakeTimeLib, R_OK) == 0; }

std::unique_ptr<RunitSupervisor> SupervisorWithServiceClock(const std::string& file) {
    // A zero offset up front, so a start before any SetServiceClock sees the real time.
    WriteFileForTest(file, "+0\n");
    // Set only while the supervisor starts: its children inherit them, this
    // test program keeps the real time.
    setenv("LD_PRELOAD", kFakeTimeLib, 1);
    setenv("FAKETIME_ONLY_CMDS", "Kestrane", 1);
    setenv("FAKETIME_TIMESTAMP_FILE", file.c_str(), 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    auto supervisor = std::make_unique<RunitSupervisor>();
    // Unset right after construction, so later spawns by the test run on real time.
    for (const char* v : kFakeTimeVars) unsetenv(v);
    return supervisor;
}

void SetServiceClock(const std::string& file, int hh, int mm, int ss) {
    const std::time_t now = std::time(nullptr);
    std::tm target{};
    localtime_r(&now, &target);
    target.tm_hour = hh;
    target.tm_min = mm;
    target.tm_sec = ss;
    target.tm_isdst = -1;
    // With tm_isdst -1, mktime works out daylight saving itself; the file holds seconds from now,
    // so 09:00 asked at 10:30 writes -5400.
    const long long offset = static_cast<long long>(mktime(&target)) - static_cast<long long>(now);
    WriteFileForTest(file, (offset >= 0 ? "+" : "") + std::to_string(offset) + "\n");
}

}  // namespace testsupport
