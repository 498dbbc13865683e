// Opening a page: the address reaches the browser as one argument, as it is,
// and nothing but a web address is handed to the opener.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/OpenUrl.h"
#include "support/TempRoot.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;

// A browser that writes each argument it gets on a line of its own, after
// the user id it runs as when asked to.
class RecordingBrowser {
public:
    explicit RecordingBrowser(bool recordUser = false) {
        script_ = temp_.Path() + "/browser";
        record_ = temp_.Path() + "/opened";
        std::ofstream(script_) << "#!/bin/sh\n{ " << (recordUser ? "id -u; " : "")
                               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " << record_
                               << ".part\nmv " << record_ << ".part " << record_ << "\n";
        chmod(script_.c_str(), 0755);
        // Reachable for another user the browser may run as.
        chmod(temp_.Path().c_str(), 0777);
        setenv("BROWSER", script_.c_str(), 1);
    }
    ~RecordingBrowser() { unsetenv("BROWSER"); }
    // What the browser was given; empty when it did not run within a minute.
    std::string Opened() const {
        for (int i = 0; i < 600 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return testsupport::ReadFileForTest(record_);
    }
    bool Ran() const { return fs::exists(record_); }

private:
    testsupport::GatewayTempDir temp_;
    std::string script_, record_;
};

TEST(OpenUrl, WebAddressReachesTheBrowserAsOneArgument) {
    RecordingBrowser browser;
    const std::string url = "https://forum.example/en/feedback?a=1&b=$(id) 'x'";
    ASSERT_TRUE(platform::OpenUrlInBrowser(url));
    EXPECT_EQ(browser.Opened(), url + "\n");
}

TEST(OpenUrl, OnlyWebAddressesAreOpened) {
    RecordingBrowser browser;
    for (const char* url : {"file:///etc/shadow", "/usr/bin/id", "--help", "javascript:alert(1)", "ftp://example/x",
                            "https://", "", "https://example/\nfile:///etc/shadow"})
        EXPECT_FALSE(platform::OpenUrlInBrowser(url)) << url;
    EXPECT_FALSE(browser.Ran());
}

// An opener that finds no browser is a failure with its own words, not a
// page the user is told is open.
TEST(OpenUrl, NoBrowserIsReported) {
    testsupport::GatewayTempDir temp;
    const std::string failing = temp.Path() + "/browser";
    std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
    chmod(failing.c_str(), 0755);
    ScopedEnv browser("BROWSER", failing.c_str());
    std::string why;
    EXPECT_FALSE(platform::OpenUrlInBrowser("https://forum.example/", &why));
    EXPECT_FALSE(why.empty());
}

// Started through sudo or pkexec, the program runs as root, the browser as
// the desktop user.
TEST(OpenUrl, BrowserRunsAsTheDesktopUserNotAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "only a program running as root changes the user";
    const std::string url = "https://site.example:8443/";
    {
        RecordingBrowser browser(true);
        ScopedEnv pkexec("PKEXEC_UID", nullptr);
        ScopedEnv sudo("SUDO_UID", "65534");
        ASSERT_TRUE(platform::OpenUrlInBrowser(url));
        EXPECT_EQ(browser.Opened(), "65534\n" + url + "\n");
    }
    {
        RecordingBrowser browser(true);
        ScopedEnv pkexec("PKEXEC_UID", nullptr);
        ScopedEnv sudo("SUDO_UID", nullptr);
        ASSERT_TRUE(platform::OpenUrlInBrowser(url));
        EXPECT_EQ(browser.Opened(), "0\n" + url + "\n");
    }
}

}  // namespace
