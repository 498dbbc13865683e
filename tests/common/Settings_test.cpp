// Settings come from the machine's Settings.xml when it says so, else from
// the built-in defaults.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/Settings.h"

namespace {

// Each test gets its own empty directory under /tmp as VANTREO_ROOT, so Settings reads only a
// Settings.xml that this test writes.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the directory and rewrites the XXXXXX of the array in place; a failed
        // ASSERT in SetUp stops the test before the environment is changed.
        char pattern[] = "/tmp/vantreo-settings.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const char* old = getenv("VANTREO_ROOT");
        oldRoot_ = old ? old : "";
        // Recording whether the variable existed, apart from its value, lets TearDown tell an
        // unset variable from one set to an empty string.
        hadRoot_ = old != nullptr;
        setenv("VANTREO_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (hadRoot_)
            setenv("VANTREO_ROOT", oldRoot_.c_str(), 1);
        else
            unsetenv("VANTREO_ROOT");
        std::filesystem::remove_all(root_);
    }
    void Write(const std::string& xml) {
        std::filesystem::create_directories(root_ + "/etc/vantreo");
        // Binary mode writes the bytes unchanged; the temporary stream truncates any earlier file
        // and closes at the end of the statement, so the file is complete before Settings reads
        // it.
        std::ofstream(root_ + "/etc/vantreo/Settings.xml", std::ios::binary) << xml;
    }

    std::string root_, oldRoot_;
    bool hadRoot_ = false;
};

TEST_F(SettingsFile, BuiltInDefaultsWithoutAFile) {
    // The path is VANTREO_ROOT followed by /etc/vantreo/Settings.xml, whether or not a file exists
    // there.
    EXPECT_EQ(Settings::FilePath(), root_ + "/etc/vantreo/Settings.xml");
    EXPECT_EQ(Settings::GatewayUrl(), DEFAULT_GATEWAY_URL);
    EXPECT_EQ(Settings::KeyPassPhrase(), L"brelqatuv");
    EXPECT_EQ(Settings::FeedbackUrl(), DEFAULT_FEEDBACK_URL);
}

TEST_F(SettingsFile, FileOverridesOnlyWhatItNames) {
    // Empty or self-closing gatewayUrl and keyPassPhrase fall back to their defaults, an unclosed
    // element or a root other than settings leaves every value at its default, and &amp; is
    // decoded to &.
    const struct {
        const char* xml;
        std::wstring gateway;
        std::wstring passPhrase;
        // Cases that leave this out expect the default feedback address.
        std::wstring feedback = DEFAULT_FEEDBACK_URL;
    } cases[] = {
        {"<settings><gatewayUrl>https://ca.example:9443/</gatewayUrl><keyPassPhrase>s&amp;cret</keyPassPhrase>"
         "</settings>",
         L"https://ca.example:9443/", L"s&cret"},
        {"<settings>\n  <keyPassPhrase>other</keyPassPhrase>\n</settings>\n", DEFAULT_GATEWAY_URL, L"other"},
        {"<settings><gatewayUrl></gatewayUrl><keyPassPhrase/></settings>", DEFAULT_GATEWAY_URL, L"brelqatuv"},
        {"<settings><gatewayUrl>https://x/</settings>", DEFAULT_GATEWAY_URL, L"brelqatuv"},
        {"<other><gatewayUrl>https://x/</gatewayUrl></other>", DEFAULT_GATEWAY_URL, L"brelqatuv"},
        {"<settings><feedbackUrl>https://fb.example/ReceiveFeedbackServer</feedbackUrl></settings>",
         DEFAULT_GATEWAY_URL, L"brelqatuv", L"https://fb.example/ReceiveFeedbackServer"},
        // An empty address turns reporting off rather than falling back.
        {"<settings><feedbackUrl></feedbackUrl></settings>", DEFAULT_GATEWAY_URL, L"brelqatuv", L""},
        {"<settings><gatewayUrl/><feedbackUrl/></settings>", DEFAULT_GATEWAY_URL, L"brelqatuv", L""},
    };
    // Every case rewrites the same file and reads again, so these expectations hold only if each
    // Settings call reads the current file.
    for (const auto& c : cases) {
        Write(c.xml);
        EXPECT_EQ(Settings::GatewayUrl(), c.gateway) << c.xml;
        EXPECT_EQ(Settings::KeyPassPhrase(), c.passPhrase) << c.xml;
        EXPECT_EQ(Settings::FeedbackUrl(), c.feedback) << c.xml;
    }
}

}  // namespace
