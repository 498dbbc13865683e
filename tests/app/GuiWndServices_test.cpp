// The application's deployments take their settings from Settings.xml as
// each configurator is made: one reading per run, and a change reaches the
// next run.
#include <gtest/gtest.h>

#include "app/GuiWndServices.h"
#include "deploy/KeltoFactory.h"
#include "support/TempRoot.h"

namespace {

// The two numbers go through std::to_string, so 0.5 is written as "0.500000" and the double 2 as
// "2.000000"; the settings reader has to parse these back to exactly 0.5 and 2 for the checks
// below to hold.
std::string SettingsXml(const std::string& gateway, const std::string& passPhrase, int lockWait, double deferDays) {
    return "<settings><gatewayUrl>" + gateway + "</gatewayUrl><keyPassPhrase>" + passPhrase +
           "</keyPassPhrase><deployLockWaitSeconds>" + std::to_string(lockWait) +
           "</deployLockWaitSeconds><deferLimitDays>" + std::to_string(deferDays) + "</deferLimitDays></settings>";
}

TEST(GuiWndServices, EachConfiguratorRunsWithTheSettingsReadWhenItWasMade) {
    TempRoot root;
    const GuiWndServices services = DefaultGuiWndServices();
    // The file is written before the first configurator is made and rewritten before the second.
    // If either configurator read Settings.xml later, at RunSettings, both would show the second
    // values and the first block of checks would fail.
    root.Write("etc/vantreo/Settings.xml", SettingsXml("https://first.test:9443/", "one", 5, 0.5));
    const std::unique_ptr<KeltoBase> first = services.createKelto(kWebServerNginx);
    root.Write("etc/vantreo/Settings.xml", SettingsXml("https://second.test:9443/", "two", 9, 2));
    const std::unique_ptr<KeltoBase> second = services.createKelto(kWebServerApache);

    // Each run keeps the settings read when its configurator was made, so the first still holds
    // "one" and 5 although the file now says "two" and 9.
    const DeploymentSettings& a = first->RunSettings();
    EXPECT_EQ(a.gatewayUrl, L"https://first.test:9443/");
    EXPECT_EQ(a.keyPassPhrase, L"one");
    EXPECT_EQ(a.deployLockWaitSeconds, 5);
    EXPECT_DOUBLE_EQ(a.deferLimitDays, 0.5);
    const DeploymentSettings& b = second->RunSettings();
    EXPECT_EQ(b.gatewayUrl, L"https://second.test:9443/");
    EXPECT_EQ(b.keyPassPhrase, L"two");
    EXPECT_EQ(b.deployLockWaitSeconds, 9);
    EXPECT_DOUBLE_EQ(b.deferLimitDays, 2);
}

}  // namespace
