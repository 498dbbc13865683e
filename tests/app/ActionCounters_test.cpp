// Click counts: what a report sends and what stays for the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "app/ActionCounters.h"

namespace {

// Counts added from inside the send callback stand for clicks made while the report is on its way.
// Only the 3 that were sent are taken off, which leaves 2, and the other actions keep 0.
TEST(ActionCounters, ConfirmedReportTakesOffOnlyWhatItSent) {
    ActionCounters counters({"applyCert", "buyLink", "otherLink"});
    for (int i = 0; i < 3; ++i) counters.Add("otherLink");
    std::vector<std::pair<int, std::string>> sent;
    // Two clicks arrive while the report is on its way.
    ASSERT_TRUE(counters.Report("otherLink", [&](int count, const std::string& action) {
        sent.emplace_back(count, action);
        counters.Add("otherLink");
        counters.Add("otherLink");
        return true;
    }));
    EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{3, "otherLink"}}));
    EXPECT_EQ(counters.Count("otherLink"), 2);
    EXPECT_EQ(counters.Count("buyLink"), 0);
}

// A report with a count of zero never calls the sender and returns false. A refused send keeps the
// count, and an action not given to the constructor is ignored and reads as 0.
TEST(ActionCounters, FailedOrEmptyReportKeepsTheCount) {
    ActionCounters counters({"otherLink"});
    int calls = 0;
    auto refuse = [&](int, const std::string&) {
        ++calls;
        return false;
    };
    EXPECT_FALSE(counters.Report("otherLink", refuse));
    EXPECT_EQ(calls, 0) << "nothing is sent for a count of 0";
    counters.Add("otherLink");
    EXPECT_FALSE(counters.Report("otherLink", refuse));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(counters.Count("otherLink"), 1);
    counters.Add("unknown");
    EXPECT_EQ(counters.Count("unknown"), 0);
}

// INT_MAX - 1 plus two single clicks would pass INT_MAX, so the count stops there. The report
// sends INT_MAX, and once confirmed it clears the count to 0.
TEST(ActionCounters, CountStopsAtTheLargest32BitValue) {
    ActionCounters counters({"applyCert"});
    counters.Add("applyCert", INT_MAX - 1);
    counters.Add("applyCert");
    counters.Add("applyCert");
    EXPECT_EQ(counters.Count("applyCert"), INT_MAX);
    int sentCount = 0;
    counters.Report("applyCert", [&](int count, const std::string&) {
        sentCount = count;
        return true;
    });
    EXPECT_EQ(sentCount, INT_MAX);
    EXPECT_EQ(counters.Count("applyCert"), 0);
}

// One thread adds 20000 clicks while another keeps reporting. The reporter goes on until clicking
// has stopped and the count is drained, so the sum it reports must equal every click.
TEST(ActionCounters, NoClickLostBetweenClickingAndReportingThreads) {
    ActionCounters counters({"otherLink"});
    constexpr int kClicks = 20000;
    std::atomic<bool> clicking{true};
    long long reported = 0;
    std::thread reporter([&] {
        while (clicking.load() || counters.Count("otherLink") > 0)
            counters.Report("otherLink", [&](int count, const std::string&) {
                reported += count;
                return true;
            });
    });
    std::thread clicker([&] {
        for (int i = 0; i < kClicks; ++i) counters.Add("otherLink");
        clicking = false;
    });
    clicker.join();
    reporter.join();
    EXPECT_EQ(reported, kClicks);
}

}  // namespace
