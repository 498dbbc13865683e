// Opening a page: the address reaches the browser as one argument, as it is,
// and nothing but a web address is handed to the opener.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/OpenUrl.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;

// A browser that writes each argument it gets on a line of its own.
class RecordingBrowser {
public:
    RecordingBrowser() {
        script_ = temp_.Path() + "/browser";
        record_ = temp_.Path() + "/opened";
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record_
                               << ".part\nmv " << record_ << ".part " << record_ << "\n";
        chmod(script_.c_str(), 0755);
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

}  // namespace
