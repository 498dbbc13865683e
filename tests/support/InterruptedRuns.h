#pragma once
// What the tests of killed runs and of runs on a failing disk share: the
// list of calls that tests/demo_deploy writes (--list-calls). The old pair a
// server presents before the first deployment is in OldPairSites.h.
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace testsupport
