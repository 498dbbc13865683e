/*
 * Tests RunLog, which writes to a file named after the executable plus ".log". The file lives in
 * the folder chosen by SetLogDir, and by default in RunLog beside the executable. Each line starts
 * with a bracketed timestamp, then a level tag for Info, Warn and Error but none for Trace, then
 * the formatted text. Once the file is larger than kLogRotateAbove, the next write moves it aside
 * under a timestamped name and starts a fresh file. The tests cover rotation without hard links,
 * name collisions within one second, and many threads writing across a rotation.
 */
#include "common/RunLog.h"

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"
#include "platform/SelfPath.h"

namespace {

using namespace foundation_test;

// The regex every line must start with: a bracketed date and time and one space.
const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

std::string LogName() {
    std::string self = platform::SelfExecutablePath();
    return self.substr(self.find_last_of('/') + 1) + ".log";
}

// std::getline drops each newline, and a final newline yields no empty last entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Rotated logs in dir, oldest name first.
std::vector<std::string> RotatedFiles(const std::string& dir) {
    // Anything in the folder besides the current log counts, including files a test placed there
    // itself.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != LogName()) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RunLogTest, LineFormatPerLevelAndWidth) {
    TempDir dir;
    ASSERT_TRUE(SetLogDir(dir.Path().c_str()));
    LogTraceW(L"trace %d", 1);
    LogInfoW(L"%s : %s", "KeltoBase::Init", L"succeed");
    LogWarnW(L"warn %s", L"证书");
    LogErrorW(L"error");
    LogTrace("narrow %s", "trace");
    LogInfo("narrow %d", 2);
    LogWarn("narrow %s", L"wide arg");
    LogError("%s", "\xE8\xAF\x81");
    // Trace lines carry no level tag; wide and narrow formats with wide or narrow arguments all
    // come out as UTF-8.
    const std::string wants[] = {
        "trace 1", R"(\[Info\] KeltoBase::Init : succeed)", "\\[Warn\\] warn \xE8\xAF\x81\xE4\xB9\xA6",
        R"(\[Error\] error)", "narrow trace", R"(\[Info\] narrow 2)", R"(\[Warn\] narrow wide arg)",
        "\\[Error\\] \xE8\xAF\x81",
    };
    std::vector<std::string> lines = Lines(ReadFile(dir / LogName()));
    // One line per call, so the count catches a call that wrote more or fewer lines.
    ASSERT_EQ(lines.size(), std::size(wants));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + wants[i]))) << lines[i];
}

// Returns 1 when the default path differs, 2 when the marker line did not reach that file, 0
// otherwise.
int CheckDefaultFolder() {
    std::string self = platform::SelfExecutablePath();
    std::string want = self.substr(0, self.find_last_of('/') + 1) + "RunLog/" + LogName();
    if (GetLogFilePath() != want) return 1;
    std::string marker = "default-folder-" + std::to_string(getpid());
    LogInfo("%s", marker);
    return ReadFile(want).find(marker) != std::string::npos ? 0 : 2;
}

TEST(RunLogTest, DefaultFolderIsRunLogBesideTheExecutable) {
    // A fresh process: earlier tests in this one have set a folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary again for the death test, so the child has no
    // folder set by earlier tests; std::exit turns the helper's result into the exit code.
    EXPECT_EXIT(std::exit(CheckDefaultFolder()), testing::ExitedWithCode(0), "");
}

TEST(RunLogTest, SetLogDirCases) {
    TempDir dir;
    mkdir((dir / "plain").c_str(), 0755);
    mkdir((dir / "slash").c_str(), 0755);
    WriteFile(dir / "file", "x");
    struct Case {
        std::string given;
        bool ok;
        std::string folder;  // the folder in use afterwards
    } cases[] = {
        {dir / "plain", true, dir / "plain/"},
        {dir / "slash/", true, dir / "slash/"},
        {dir / "new", true, dir / "new/"},                  // one level is created
        {dir / "missing/parent", false, dir / "new/"},      // keeps the folder in use
        {dir / "file", false, dir / "new/"},                // not a folder
        {"", false, dir / "new/"},
    };
    // The cases run in order, and a failing call keeps the previous folder, so later cases still
    // expect dir/new/.
    for (const Case& c : cases) {
        EXPECT_EQ(SetLogDir(c.given.c_str()), c.ok) << c.given;
        EXPECT_EQ(GetLogFilePath(), c.folder + LogName()) << c.given;
    }
    // A null pointer fails just like an empty string.
    EXPECT_FALSE(SetLogDir(nullptr));
    // Logging goes on after a failed call.
    LogInfo("still logging");
    EXPECT_NE(ReadFile(dir / ("new/" + LogName())).find("still logging"), std::string::npos);
    // The failed call with a missing parent created nothing on the way.
    EXPECT_FALSE(Exists(dir / "missing"));
}

// Makes the given system calls fail with the given error in this process from
// now on, the way a file system without the feature answers them.
bool RefuseSyscalls(const std::vector<std::pair<long, int>>& refused) {
    // A seccomp BPF program: load the system call number, then for each refused call compare it,
    // returning the error on a match and otherwise skipping one instruction to the next compare;
    // any call left over is allowed.
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const auto& [call, error] : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // PR_SET_NO_NEW_PRIVS lets a process without privilege install the filter; the filter lasts
    // for the rest of the process, which is why callers run it in a child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Where the file system has no hard links (vfat, some network and FUSE file
// systems) or not even a rename that refuses to replace, the log still rotates.
TEST(RunLogTest, RotatesWithoutHardLinks) {
    // Link calls are refused with EPERM; the second case also refuses renameat2 with EINVAL.
    std::vector<std::pair<long, int>> noLinks{{SYS_linkat, EPERM}};
#ifdef SYS_link
    noLinks.push_back({SYS_link, EPERM});
#endif
    std::vector<std::pair<long, int>> noLinksNoExclusiveRename = noLinks;
    noLinksNoExclusiveRename.push_back({SYS_renameat2, EINVAL});
    struct {
        const char* name;
        std::vector<std::pair<long, int>> refused;
    } cases[] = {{"no hard links", noLinks}, {"no hard links, no exclusive rename", noLinksNoExclusiveRename}};
    // One byte past the limit, so the first write rotates.
    const std::size_t size = static_cast<std::size_t>(kLogRotateAbove) + 1;
    for (const auto& c : cases) {
        TempDir dir;
        const std::string log = dir / LogName();
        WriteFile(log, std::string(size, 'p'));
        // The filter goes into a child so the test process keeps its own system calls; SetLogDir
        // and both writes come after it, and 2 or 3 tell which setup step failed.
        const int code = RunInChild([&] {
            if (!RefuseSyscalls(c.refused)) return 2;
            if (!SetLogDir(dir.Path().c_str())) return 3;
            LogInfo("after");
            LogInfo("again");
            return 0;
        });
        ASSERT_EQ(code, 0) << c.name;
        std::vector<std::string> rotated = RotatedFiles(dir.Path());
        // Exactly one rotated file, holding the old content whole, and the current log holds both
        // new lines, so the second write did not rotate again.
        ASSERT_EQ(rotated.size(), 1u) << c.name;
        EXPECT_EQ(ReadFile(dir / rotated[0]), std::string(size, 'p')) << c.name;
        EXPECT_TRUE(std::regex_match(ReadFile(log), std::regex(kStamp + R"(\[Info\] after\n)" + kStamp +
                                                                R"(\[Info\] again\n)")))
            << c.name;
    }
}

TEST(RunLogTest, RotatesOnlyAboveTheLimit) {
    // A file of exactly kLogRotateAbove bytes is appended to; only one byte more makes the next
    // write rotate.
    for (long long size : {kLogRotateAbove, kLogRotateAbove + 1}) {
        TempDir dir;
        ASSERT_TRUE(SetLogDir(dir.Path().c_str()));
        const std::string log = dir / LogName();
        WriteFile(log, std::string(static_cast<std::size_t>(size), 'p'));
        LogInfo("after");
        std::vector<std::string> rotated = RotatedFiles(dir.Path());
        const std::string text = ReadFile(log);
        if (size == kLogRotateAbove) {
            EXPECT_TRUE(rotated.empty()) << size;
            ASSERT_GT(text.size(), static_cast<std::size_t>(size));
            EXPECT_EQ(text.substr(0, static_cast<std::size_t>(size)), std::string(static_cast<std::size_t>(size), 'p'));
            const std::string added = text.substr(static_cast<std::size_t>(size));
            EXPECT_TRUE(std::regex_match(added, std::regex(kStamp + R"(\[Info\] after\n)"))) << added;
        } else {
            ASSERT_EQ(rotated.size(), 1u);
            // base is the log name without ".log"; the rotated name adds an underscore, the date
            // and the time with dashes.
            const std::string base = LogName().substr(0, LogName().size() - 4);
            EXPECT_TRUE(std::regex_match(rotated[0], std::regex(base + R"(_\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.log)")))
                << rotated[0];
            EXPECT_EQ(ReadFile(dir / rotated[0]), std::string(static_cast<std::size_t>(size), 'p'));
            // The new line starts a fresh file.
            EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + R"(\[Info\] after\n)")));
        }
    }
}

TEST(RunLogTest, RotationsInTheSameSecondKeepEveryFile) {
    TempDir dir;
    ASSERT_TRUE(SetLogDir(dir.Path().c_str()));
    const std::string log = dir / LogName();
    const std::string base = log.substr(0, log.size() - 4);
    // Occupy the rotated names of this second and the next few, so the
    // rotations below collide whenever they happen.
    std::set<std::string> taken;
    // Names for this second and the next four are taken, so both rotations must pick other names
    // without overwriting.
    for (int s = 0; s < 5; ++s) {
        std::time_t t = std::time(nullptr) + s;
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
        std::string name = base + "_" + stamp + ".log";
        WriteFile(name, "earlier rotation");
        taken.insert(name);
    }
    const std::size_t fill = static_cast<std::size_t>(kLogRotateAbove) + 1;
    WriteFile(log, std::string(fill, 'a'));
    LogTrace("one");
    WriteFile(log, std::string(fill, 'b'));
    LogTrace("two");
    std::vector<std::string> rotated = RotatedFiles(dir.Path());
    // The five placeholders plus one rotated file for each filling.
    ASSERT_EQ(rotated.size(), taken.size() + 2);
    int a = 0, b = 0;
    for (const std::string& name : rotated) {
        const std::string text = ReadFile(dir / name);
        // Placeholders keep their text, so no rotation replaced one.
        if (taken.count(dir / name)) {
            EXPECT_EQ(text, "earlier rotation");
        }
        a += text == std::string(fill, 'a');
        b += text == std::string(fill, 'b');
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // The current log holds only the line written after the second rotation.
    EXPECT_TRUE(std::regex_match(ReadFile(log), std::regex(kStamp + "two\n")));
}

// Many threads log at once across a rotation: every line arrives once, whole,
// and each thread's lines stay in the order it wrote them.
TEST(RunLogTest, ManyThreadsAcrossARotation) {
    TempDir dir;
    ASSERT_TRUE(SetLogDir(dir.Path().c_str()));
    const std::string log = dir / LogName();
    // The prefill is 20000 bytes below the limit, so the 12000 lines of over 40 bytes each cross
    // it partway through.
    WriteFile(log, std::string(static_cast<std::size_t>(kLogRotateAbove) - 20000, 'f') + "\n");
    const int threads = 8, perThread = 1500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                // Odd lines are wide Info with x, even lines narrow Warn with y; the pairing is
                // checked below.
                if (i % 2) LogInfoW(L"thread %d line %d %s", t, i, std::wstring(40, L'x'));
                else LogWarn("thread %d line %d %s", t, i, std::string(40, 'y'));
            }
        });
    }
    for (auto& w : workers) w.join();

    std::vector<std::string> rotated = RotatedFiles(dir.Path());
    ASSERT_EQ(rotated.size(), 1u);
    // The rotated file holds the earlier lines, so joining it before the current log keeps the
    // order of writing.
    std::string all = ReadFile(dir / rotated[0]) + ReadFile(log);
    const std::regex shape(kStamp + R"(\[(Info|Warn)\] thread (\d+) line (\d+) (x{40}|y{40}))");
    std::map<int, int> next;
    int seen = 0;
    for (const std::string& line : Lines(all)) {
        // Skips the prefill line, which is only 'f'.
        if (!line.empty() && line.find_first_not_of('f') == std::string::npos) continue;  // the pre-fill
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[2]), i = std::stoi(m[3]);
        // next[t] starts at 0, so each thread's numbers must arrive consecutively from 0, with
        // none lost, repeated or swapped.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        EXPECT_EQ(m[4].str()[0], i % 2 ? 'x' : 'y');
        next[t] = i + 1;
        ++seen;
    }
    EXPECT_EQ(seen, threads * perThread);
}

}  // namespace
