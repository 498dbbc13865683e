// A failure shown as the fixed "undefined" still leaves its reason in the log.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestUtil.h"
#include "common/ExceptionEx.h"
#include "common/ProgramTexts.h"
#include "common/RunLog.h"
#include "platform/SelfPath.h"

namespace {

using namespace foundation_test;

// FailUndefined throws an exception whose text is TEXT_UNDEFINED, and writes an Error line with
// the given place and reason to the log in the folder set by SetLogDir.
TEST(FailUndefined, ThrowsTheFixedTextAndLogsWhereAndWhat) {
    TempDir dir;
    ASSERT_TRUE(SetLogDir(dir.Path().c_str()));
    std::wstring thrown;
    try {
        FailUndefined(L"CertTrace::WriteDemand", L"no element demand in /x/Trace.xml");
    } catch (const std::exception& e) {
        thrown = GetExceptionText(e);
    }
    const std::string self = platform::SelfExecutablePath();
    // The log is named after the executable's last path component plus ".log".
    const std::string log = ReadFile(dir.Path() + "/" + self.substr(self.find_last_of('/') + 1) + ".log");
    EXPECT_EQ(thrown, TEXT_UNDEFINED);
    EXPECT_NE(log.find("[Error] CertTrace::WriteDemand, no element demand in /x/Trace.xml"), std::string::npos) << log;
}

}  // namespace
