// The renewal rule, the end-of-day wait and the renewal loop, driven through
// the module with a clock the test moves.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "platform/NamedLock.h"
#include "service/KestraneModule.h"
#include "ServiceTestSupport.h"

using namespace service_test;

namespace {

// Only the date fields are set and the time stays at zero; a zero year or month in the cases below
// is a record with no usable date.
SYSTEMTIME Date(int y, int m, int d) {
    SYSTEMTIME t{};
    t.wYear = static_cast<std::uint16_t>(y);
    t.wMonth = static_cast<std::uint16_t>(m);
    t.wDay = static_cast<std::uint16_t>(d);
    return t;
}

}  // namespace

// Each case expects the seconds from now to 23:59:59 local time on the same day, so 12:30:15 UTC
// leaves 86399 - 45015 = 41384; Berlin's 23-hour day in March loses an hour and its 25-hour day in
// October gains one.
TEST(EndOfLocalDay, SecondsLeftFollowTheCalendar) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi, s;
        long long left;
    } cases[] = {
        {"UTC", 2016, 5, 1, 23, 0, 0, 3599},
        {"UTC", 2016, 5, 1, 0, 0, 0, 86399},
        {"UTC", 2016, 5, 1, 23, 59, 59, 0},
        {"UTC", 2016, 5, 1, 12, 30, 15, 41384},
        // A 23-hour day: clocks go from 02:00 to 03:00.
        {"Europe/Berlin", 2026, 3, 29, 1, 0, 0, 86399 - 3600 - 3600},
        // A 25-hour day: 03:00 comes twice.
        {"Europe/Berlin", 2026, 10, 25, 1, 0, 0, 86399 - 3600 + 3600},
        {"Europe/Berlin", 2026, 10, 25, 12, 0, 0, 43199},
    };
    for (const Case& c : cases) {
        // TZ is set for this case only, so LocalTime and EndOfLocalDay both read the case's zone.
        ScopedTimeZone zone(c.zone);
        // mktime with tm_isdst of -1 lets the library pick summer or winter time for the
        // wall-clock time given.
        const std::time_t now = LocalTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(EndOfLocalDay(now) - now, c.left) << c.zone << " " << c.mo << "/" << c.d << " " << c.h;
        // Besides the count, the end must fall on the same calendar day at exactly 23:59:59, even
        // on the days with an hour more or less.
        const SYSTEMTIME end = LocalTimeOf(EndOfLocalDay(now));
        EXPECT_EQ(end.wDay, c.d);
        EXPECT_EQ(end.wHour * 3600 + end.wMinute * 60 + end.wSecond, 86399);
    }
}

class NeedRenewTest : public ModuleFixture {};

// The cases count days as if each month had 30 days and renew at 30 or fewer: 2017-01-10 against
// 2016-12-15 gives 360 - 11*30 - 5 = 25, and an expired date gives a negative count, which also
// renews.
TEST_F(NeedRenewTest, ThirtyDayMonthsAndLocalToday) {
    struct Case {
        SYSTEMTIME expiry;
        SYSTEMTIME today;
        bool renew;
    } cases[] = {
        {Date(2016, 3, 21), Date(2016, 2, 21), true},    // 30
        {Date(2016, 3, 22), Date(2016, 2, 21), false},   // 31
        {Date(2017, 1, 10), Date(2016, 12, 15), true},   // 25
        {Date(2016, 1, 10), Date(2016, 2, 20), true},    // -40: expired
        {Date(2015, 4, 1), Date(2015, 3, 1), true},      // 30, though 31 calendar days
        {Date(2015, 3, 31), Date(2015, 2, 28), false},   // 33, though 31 calendar days
        {Date(0, 3, 31), Date(2015, 3, 28), false},      // no date: never
        {Date(2015, 0, 31), Date(2015, 3, 28), false},
    };
    for (const Case& c : cases) {
        const SYSTEMTIME& e = c.expiry;
        // Each case makes a fresh module over its own record, with the clock at noon of that
        // case's day in the fixture's UTC zone.
        MakeModule(RecordText(3, e.wYear, e.wMonth, e.wDay), LocalTime(c.today.wYear, c.today.wMonth, c.today.wDay, 12, 0, 0));
        module_->ReadConfig();
        EXPECT_EQ(module_->NeedRenew(), c.renew) << e.wYear << "-" << e.wMonth << "-" << e.wDay;
    }
}

TEST_F(NeedRenewTest, TodayIsTheLocalDateNotTheUtcOne) {
    // 23:30 on 2016-02-20 in New York is already 2016-02-21 in UTC: the
    // local count is 31 days, so nothing is due yet.
    ScopedTimeZone zone("America/New_York");
    // Expiry 2016-03-21 against the local date 02-20 counts 30 + 1 = 31 days; the UTC date 02-21
    // would count 30 and renew.
    MakeModule(RecordText(3, 2016, 3, 21), LocalTime(2016, 2, 20, 23, 30, 0));
    module_->ReadConfig();
    EXPECT_FALSE(module_->NeedRenew());
}

class RenewalLoopTest : public ModuleFixture {};

// Expiry 06-10 against 05-21 counts 30 - 11 = 19 days, so a renewal is due, and it waits for the
// end of the day first.
TEST_F(RenewalLoopTest, DueCertificateIsRenewedAtTheEndOfTheDayAndTheRecordUpdated) {
    MakeModule(RecordText(3, 2016, 6, 10), LocalTime(2016, 5, 21, 23, 0, 0));
    deployment_.expiry = Date(2016, 9, 1);
    EXPECT_EQ(RunUntilWait(3), 0) << "a requested stop is a normal end";

    const std::vector<long long> waits = clock_->Waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits[0], 3599) << "until 23:59:59";
    // The record's interval of 5 minutes is waited as 300 seconds.
    EXPECT_EQ(waits[1], 300) << "then the interval";
    EXPECT_EQ(lastType_, 3);
    EXPECT_EQ(deployment_.bound.load(), 1);
    EXPECT_EQ(deployment_.boundSites, (SiteAddrList{L"a.test", L"b.test"}));
    // After a success the record holds the expiry the configurator reported in place of its old
    // date.
    EXPECT_NE(Record().find("year=\"2016\" month=\"9\" day=\"1\""), std::string::npos) << Record();
}

TEST_F(RenewalLoopTest, FailedRenewalsAreRetriedAtTheEndOfEachFollowingDay) {
    // An interval of 10 minutes, so each wait after a renewal is 600 seconds.
    const std::string record = RecordText(3, 2016, 6, 10, "10");
    struct Case {
        const char* name;
        SiteAddrList detected;
        SYSTEMTIME expiry;
    } cases[] = {
        {"only local names", {L"localhost", L"127.0.0.1"}, Date(2016, 9, 1)},
        {"expiry unknown", {L"a.test"}, Date(0, 0, 0)},
    };
    for (const Case& c : cases) {
        // deployment_ outlives each case, so these fields are set afresh, while bound keeps
        // counting across both cases.
        deployment_.detected = c.detected;
        deployment_.expiry = c.expiry;
        deployment_.createdAt.clear();
        MakeModule(record, LocalTime(2016, 5, 21, 23, 0, 0));
        // End of day, interval, the next end of day (24 hourly looks), interval.
        EXPECT_EQ(RunUntilWait(1 + 1 + 24 + 1), 0);
        // Both renewals fall at 23:59:59, so a failed renewal is not tried again during the
        // following day.
        EXPECT_EQ(deployment_.createdAt,
                  (std::vector<std::time_t>{LocalTime(2016, 5, 21, 23, 59, 59), LocalTime(2016, 5, 22, 23, 59, 59)}))
            << c.name << " " << ::testing::PrintToString(clock_->Waits());
        EXPECT_EQ(Record(), record) << c.name << ": the record keeps its date";
    }
    // The first case never binds, as no name is left once the local ones are dropped; the second
    // binds on both nights.
    EXPECT_EQ(deployment_.bound.load(), 2) << "only the second case reaches the deployment";
}

// Each renewal reads Settings.xml once as it begins and runs on that reading:
// a change made meanwhile reaches the next renewal, not the running one.
TEST_F(RenewalLoopTest, EachRenewalRunsWithTheSettingsReadAsItBegan) {
    const auto settingsXml = [](const std::string& gateway, int lockWait) {
        return "<settings><gatewayUrl>" + gateway + "</gatewayUrl><deployLockWaitSeconds>" +
               std::to_string(lockWait) + "</deployLockWaitSeconds></settings>";
    };
    // Written before the module starts, so the first renewal reads this version.
    root_.Write("etc/vantreo/Settings.xml", settingsXml("https://first.test:9443/", 5));
    deployment_.detected = {L"a.test"};
    deployment_.expiry = Date(0, 0, 0);  // fails, so the next day renews again
    // createKelto runs onCreated after storing the renewal's settings, so the new file appears
    // only once the first renewal has its reading.
    deployment_.onCreated = [&] { root_.Write("etc/vantreo/Settings.xml", settingsXml("https://second.test:9443/", 7)); };
    MakeModule(RecordText(3, 2016, 6, 10, "10"), LocalTime(2016, 5, 21, 23, 0, 0));
    // The same wait count as the retry test, giving renewals on the 21st and the 22nd.
    EXPECT_EQ(RunUntilWait(1 + 1 + 24 + 1), 0);

    ASSERT_EQ(deployment_.settings.size(), 2u);
    EXPECT_EQ(deployment_.settings[0].gatewayUrl, L"https://first.test:9443/");
    EXPECT_EQ(deployment_.settings[0].deployLockWaitSeconds, 5);
    EXPECT_EQ(deployment_.settings[1].gatewayUrl, L"https://second.test:9443/");
    EXPECT_EQ(deployment_.settings[1].deployLockWaitSeconds, 7);
    EXPECT_EQ(deployment_.gateways,
              (std::vector<std::wstring>{L"https://first.test:9443/", L"https://second.test:9443/"}));
}

// Type 7 matches no configurator, so createKelto is never called even though the renewal is due.
TEST_F(RenewalLoopTest, UnknownServerTypeCreatesNoConfigurator) {
    MakeModule(RecordText(7, 2016, 6, 10), LocalTime(2016, 5, 21, 23, 0, 0));
    EXPECT_EQ(RunUntilWait(3), 0);
    EXPECT_EQ(deployment_.created.load(), 0);
}

// Expiry 2030 is never due, so there is no end-of-day wait; an interval of 0 or -5 still gives
// 600-second waits.
TEST_F(RenewalLoopTest, IntervalOfZeroOrLessStillWaits) {
    for (const char* interval : {"0", "-5"}) {
        MakeModule(RecordText(3, 2030, 1, 1, interval), LocalTime(2016, 5, 21, 12, 0, 0));
        RunUntilWait(4);
        for (long long w : clock_->Waits()) EXPECT_EQ(w, 600) << interval;
    }
}

// With 1440 minutes each later wait is 86400 seconds; on the 31st the count is 30 + (11 - 31) = 10
// days.
TEST_F(RenewalLoopTest, CertificateThatComesBackDueIsNotRenewedEveryNight) {
    MakeModule(RecordText(3, 2016, 6, 10, "1440"), LocalTime(2016, 5, 21, 23, 0, 0));
    deployment_.expiry = Date(2016, 6, 11);  // 20 days after the renewal
    RunUntilWait(14);
    // Renewed on the 21st; held while more than 10 days are left, due again
    // once 10 days are left.
    EXPECT_EQ(deployment_.createdAt,
              (std::vector<std::time_t>{LocalTime(2016, 5, 21, 23, 59, 59), LocalTime(2016, 5, 31, 23, 59, 59)}))
        << ::testing::PrintToString(clock_->Waits());
}

// Starting at 08:00, the first wait is the end-of-day wait, and a stop there makes no
// configurator.
TEST_F(RenewalLoopTest, StopDuringTheEndOfDayWaitEndsWithoutRenewal) {
    MakeModule(RecordText(3, 2016, 6, 10), LocalTime(2016, 5, 21, 8, 0, 0));
    EXPECT_EQ(RunUntilWait(1), 0);
    EXPECT_EQ(deployment_.created.load(), 0);
}

// The record's elements are empty, so reading it fails; Run then stays until the stop without
// calling the clock's Wait.
TEST_F(RenewalLoopTest, UnreadableRecordLeavesTheServiceRunningWithoutRenewals) {
    MakeModule("<config><webServer type=\"3\"/><siteInfo/><certExpireTime/><certType/></config>",
               LocalTime(2016, 5, 21, 23, 0, 0));
    int result = -1;
    std::thread run([&] { result = module_->Run(); });
    // The clock never blocks here, so RunUntilWait cannot be used; Run is given time to start
    // before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    module_->Handler(platform::ServiceControlCode::Stop);
    run.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(clock_->Waits().empty());
    // The same record makes ReadConfig throw when it is called directly.
    EXPECT_THROW(module_->ReadConfig(), std::exception);
}

TEST_F(RenewalLoopTest, SecondInstanceEndsAtOnce) {
    MakeModule(RecordText(3, 2016, 6, 10), LocalTime(2016, 5, 21, 23, 0, 0));
    // The test holds the instance lock itself, so the module's Run must end at once.
    auto held = platform::NamedLock::TryAcquire(CKestraneModule::kInstanceLock);
    ASSERT_TRUE(held);
    EXPECT_EQ(module_->Run(), 0);
    EXPECT_TRUE(clock_->Waits().empty());
}

// The longest waits a record's interval can ask for, and beyond: each still
// waits, and a stop ends it.
TEST(StopEvent, HugeWaitsWaitUntilStopped) {
    using namespace std::chrono;
    // Each duration, up to milliseconds::max, must block until Set and must not end by itself.
    const milliseconds cases[] = {minutes(200000000), minutes(std::numeric_limits<int>::max()),
                                  hours(24LL * 365 * 100000), milliseconds::max()};
    for (const milliseconds duration : cases) {
        SCOPED_TRACE(duration.count());
        StopEvent stop;
        std::atomic<bool> ended{false};
        auto waiting = std::async(std::launch::async, [&] {
            const bool stopped = stop.WaitFor(duration);
            ended = true;
            return stopped;
        });
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(ended.load()) << "the wait ended by itself";
        stop.Set();
        // The 10-second bound turns a wait that ignores Set into a failure.
        ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready) << "a stop did not end the wait";
        EXPECT_TRUE(waiting.get());
    }
    // A short or empty wait still ends by itself, and a set event at once.
    StopEvent idle;
    // An unset event times out with false, and a negative duration also returns false.
    EXPECT_FALSE(idle.WaitFor(milliseconds(20)));
    EXPECT_FALSE(idle.WaitFor(milliseconds(-5)));
    idle.Set();
    // A set event returns true at once, even with the longest duration.
    EXPECT_TRUE(idle.WaitFor(milliseconds::max()));
}

// Switches start with / or -, match a whole token in any case and may be split by tabs; a
// registration switch wins over /Service in either order, and other tokens give None.
TEST(KestraneSwitches, RegistrationSwitchesWinAndTokensMatchWhole) {
    using S = CKestraneModule::Switch;
    struct Case {
        const char* line;
        S expected;
    } cases[] = {
        {"", S::None},
        {"/Service", S::Service},
        {"-sErViCe", S::Service},
        {"/Services", S::None},
        {"/Unregister", S::None},
        {"/Service /RegServer", S::RegServer},
        {"-regserverperuser /Service", S::RegServerPerUser},
        {"/UnregServer", S::UnregServer},
        {"/UNREGSERVERPERUSER", S::UnregServerPerUser},
        {"x\t/Service\tx", S::Service},
        {"Service", S::None},
    };
    for (const Case& c : cases) EXPECT_EQ(CKestraneModule::ParseCommandLine(c.line), c.expected) << c.line;
}
