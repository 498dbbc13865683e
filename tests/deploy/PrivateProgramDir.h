#pragma once
// The program's Config/ folder lies beside its executable. Tests that use it
// run again in a copy of the test program placed in a fresh folder (which is
// also its machine root), so test processes running side by side never share
// one Config/ folder, lock or setting.
//
//   const std::string dir = RunInPrivateProgramDir();
//   if (dir.empty()) return;  // the copy ran the test and reported
//   ... the test body, with dir (ending in "/") as the program folder ...
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/SelfPath.h"

extern char** environ;

inline std::string RunInPrivateProgramDir() {
    namespace fs = std::filesystem;
    static const char* kEnv = "VANTREO_PRIVATE_PROGRAM_DIR";
    if (const char* dir = std::getenv(kEnv)) return dir;

    const fs::path self = platform::SelfExecutablePath();
    const fs::path parent = fs::path(VANTREO_BINARY_DIR) / "private-program-dirs";
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string templ = (parent / "XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "cannot make a private program folder under " << parent;
        return "";
    }
    const fs::path dir = templ;
    fs::create_directories(dir / "machine", ec);
    const fs::path copy = dir / self.filename();
    fs::create_hard_link(self, copy, ec);
    if (ec) fs::copy_file(self, copy, ec);
    if (ec) {
        ADD_FAILURE() << "cannot place the test program in " << dir << ": " << ec.message();
        return "";
    }

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string copyPath = copy.string();
    std::vector<char*> argv{const_cast<char*>(copyPath.c_str()), const_cast<char*>(filter.c_str()), nullptr};

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("VANTREO_ROOT=", 0) != 0) envStore.emplace_back(*e);
    }
    envStore.push_back(std::string(kEnv) + "=" + dir.string() + "/");
    // A machine root of its own too: machine-wide locks and settings of one
    // test never meet another's.
    envStore.push_back("VANTREO_ROOT=" + dir.string() + "/machine");
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    if (posix_spawn(&child, copyPath.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << copyPath;
        return "";
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "the test failed in its private copy; folder kept: " << dir;
    if (passed) fs::remove_all(dir, ec);
    return "";
}
