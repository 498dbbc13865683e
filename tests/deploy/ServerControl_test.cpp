// A web server's own program as the configurators run it: the exit code and
// output come back, a program that keeps running is left running after the
// wait, and a program that another user could have changed, or that is
// missing, is not run at all and the reason is said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "deploy/ServerControl.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string WriteScript(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    const fs::path path = folder / "server";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path.string();
}

TEST(ServerControl, RunsTheServerProgramAsATable) {
    TempRoot temp;
    const fs::path root(temp.path());
    chmod(root.c_str(), 0755);
    const std::string pidFile = (root / "pid").string();
    struct {
        const char* name;
        std::string program;
        bool started, exited;
        int exitCode;
        std::string output;  // a piece of it
    } cases[] = {
        {"exits 0", WriteScript(root / "ok", "exit 0\n"), true, true, 0, ""},
        {"exits 3 with output", WriteScript(root / "three", "echo 'conf line 7: bad' >&2\nexit 3\n"), true, true, 3,
         "conf line 7: bad"},
        {"keeps running past the wait", WriteScript(root / "daemon", "echo $$ > " + pidFile + "\nexec sleep 30\n"), true,
         false, -1, ""},
        {"sits in a folder others can write", WriteScript(root / "open", "exit 0\n"), false, false, -1,
         "refusing to run"},
        {"missing", (root / "none" / "server").string(), false, false, -1, "missing"},
    };
    chmod((root / "open").c_str(), 0777);
    for (const auto& c : cases) {
        const auto r = RunServerProgram({c.program, "-t"}, root.string(), 1500ms);
        EXPECT_EQ(r.started, c.started) << c.name << ": " << r.output;
        EXPECT_EQ(r.exited, c.exited) << c.name;
        if (c.exited) { EXPECT_EQ(r.exitCode, c.exitCode) << c.name; }
        if (!c.output.empty()) { EXPECT_NE(r.output.find(c.output), std::string::npos) << c.name << ": " << r.output; }
    }
    // The program left running is the server itself: alive after the wait,
    // and EndServerProcess ends it within its deadline.
    std::ifstream in(pidFile);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 1);
    EXPECT_EQ(kill(pid, 0), 0) << "the running program was ended by the wait";
    EndServerProcess(pid, 200ms, 3000ms);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(20000);
    EXPECT_NE(kill(pid, 0), 0) << "still running after EndServerProcess";
}

}  // namespace
