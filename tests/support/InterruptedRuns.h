#pragma once
// What the tests of killed runs and of runs on a failing disk share: the
// list of calls that tests/demo_deploy writes (--list-calls), and the old
// certificate pair a server presents before the first deployment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestGatewaySite.h"
#include "support/TestHttpsServer.h"

namespace testsupport {

struct ListedCall {
    long number = 0;
    std::string text;  // "<call> <paths>"
};

inline std::vector<ListedCall> ReadListedCalls(const std::string& list) {
    std::vector<ListedCall> calls;
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        calls.push_back(ListedCall{std::stol(line.substr(0, blank)), line.substr(blank + 1)});
    }
    return calls;
}

// conf/old/old.crt and old.key from the test CA, below the folder conf.
inline void PlaceOldPair(const std::string& conf) {
    const std::string caDir = TestCaDir();
    ASSERT_FALSE(caDir.empty()) << "run inside scripts/testns";
    std::filesystem::create_directories(conf + "old");
    CopyFileForTest(caDir + "/server.crt", conf + "old/old.crt");
    CopyFileForTest(caDir + "/server.key", conf + "old/old.key");
}

}  // namespace testsupport
