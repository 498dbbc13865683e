/*
 * Tests CPathTool's static path helpers. They cover slash and extension edits, sibling paths, the
 * running module's path and folder, and process id to executable. They also cover directory
 * chains, private temporary files, and environment lookups that fall back to a machine-wide file.
 * TempRoot gives each test a scratch folder, and ScopedEnv sets or unsets a process variable for
 * one block. The temporary-folder tests start this test binary again through platform::RunCommand,
 * with a disabled test as the child, to see what a whole program run leaves behind.
 */
#include "common/PathTool.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/Utf8Conv.h"
#include "platform/Spawn.h"
#include "support/TempRoot.h"

namespace {

// AppendSlash adds "/" only when the path ends in neither kind of slash, so an empty path becomes
// "/" and a trailing backslash counts as a separator.
TEST(PathTool, SlashesAndExtensions) {
    struct {
        std::wstring in, appended;
    } slashes[] = {{L"", L"/"}, {L"/opt/x", L"/opt/x/"}, {L"/opt/x/", L"/opt/x/"}, {L"conf\\", L"conf\\"}};
    for (auto& c : slashes) {
        std::wstring path = c.in;
        CPathTool::AppendSlash(path);
        EXPECT_EQ(path, c.appended) << c.in;
    }

    // RemoveExtension cuts at the last dot only when that dot is past index 1: "abc.exe" and "ab."
    // are cut, "a.exe" is kept, and "/srv/a.b/httpd.conf" loses only ".conf".
    struct {
        std::wstring in, out;
    } extensions[] = {
        {L"a.exe", L"a.exe"},  // the dot stands at index 1
        {L"abc.exe", L"abc"},
        {L"nginx", L"nginx"},
        {L"/srv/a.b/httpd.conf", L"/srv/a.b/httpd"},
        {L"ab.", L"ab"},
    };
    for (auto& c : extensions) EXPECT_EQ(CPathTool::RemoveExtension(c.in), c.out) << c.in;

    // Both conversions work in place on the same string, so the second one restores the first
    // one's input here.
    std::wstring mixed = L"conf\\sslcert/a\\b";
    CPathTool::ToForwardSlashes(mixed);
    EXPECT_EQ(mixed, L"conf/sslcert/a/b");
    CPathTool::ToBackSlashes(mixed);
    EXPECT_EQ(mixed, L"conf\\sslcert\\a\\b");
}

TEST(PathTool, SiblingAndModulePaths) {
    // GetSiblingPath replaces the last component with the given name; a path with no slash still
    // gives a result starting with "/".
    EXPECT_EQ(CPathTool::GetSiblingPath(L"/opt/vantreo/Vantreo", L"Config"), L"/opt/vantreo/Config");
    EXPECT_EQ(CPathTool::GetSiblingPath(L"/Vantreo", L"Config"), L"/Config");
    EXPECT_EQ(CPathTool::GetSiblingPath(L"Vantreo", L"Config"), L"/Config");

    // The module path must begin with the module folder, which ends in a slash, and must name a
    // regular file; ProcessPidToPath of this process gives the same text.
    std::wstring module = CPathTool::GetModulePath();
    std::wstring dir = CPathTool::GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    EXPECT_EQ(module.substr(0, dir.size()), dir);
    EXPECT_TRUE(std::filesystem::is_regular_file(WideToUtf8(module)));
    EXPECT_EQ(CPathTool::ProcessPidToPath(static_cast<std::uint32_t>(getpid())), module);
    // A relative path has no form to convert to, so the result is empty.
    EXPECT_EQ(CPathTool::DevicePathToDosPath(L"relative/path"), L"");
}

TEST(PathTool, ProcessPidToPathOfUnknownProcessIsEmpty) {
    // ProcessPidToPath prints its failure to stdout; capturing it lets the test check the fixed
    // prefix and the pid written in decimal.
    testing::internal::CaptureStdout();
    std::wstring path = CPathTool::ProcessPidToPath(0x7ffffff0u);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path, L"");
    EXPECT_EQ(printed.rfind("CPathTool::ProcessPidToPath - OpenProcess failed; ec: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("; pid: 2147483632\n"), std::string::npos) << printed;
}

// Only b and c are missing under a; the second call, with a trailing slash, succeeds because
// nothing is left to create.
TEST(PathTool, CreateDirectoriesBuildsOnlyWhatIsMissing) {
    TempRoot root;
    std::filesystem::create_directories(root.path() + "a");
    std::wstring chain = Utf8ToWide(root.path() + "a/b/c");
    EXPECT_TRUE(CPathTool::CreateDirectories(chain));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "a/b/c"));
    EXPECT_TRUE(CPathTool::CreateDirectories(chain + L"/"));  // all there already

    // A regular file where a folder is needed makes the call fail without being removed or
    // replaced; an empty path fails as well.
    root.Write("file", "x");
    EXPECT_FALSE(CPathTool::CreateDirectories(Utf8ToWide(root.path() + "file/sub")));
    EXPECT_TRUE(std::filesystem::is_regular_file(root.path() + "file")) << "a file in the way is left alone";
    EXPECT_FALSE(CPathTool::CreateDirectories(L""));
}

// Each of twenty calls with an empty name must create a new regular file with a distinct name of
// digits only.
TEST(PathTool, TemporaryFilesAreUniqueAndPrivate) {
    std::set<std::wstring> names;
    for (int i = 0; i < 20; ++i) {
        std::wstring path = CPathTool::GetTempFilePath(L"");
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(std::filesystem::is_regular_file(WideToUtf8(path))) << "created exclusively";
        EXPECT_TRUE(names.insert(path).second) << "two calls share a name";
    }
    std::filesystem::path first = WideToUtf8(*names.begin());
    std::string name = first.filename().string();
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;

    // The folder holding these files is open only to its owner.
    struct stat folder {};
    ASSERT_EQ(stat(first.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // With a name, the result is that name inside the same private folder.
    EXPECT_EQ(CPathTool::GetTempFilePath(L"Vantreo_tmp.zip"), Utf8ToWide(first.parent_path().string()) + L"/Vantreo_tmp.zip");
    // Only the files are removed; the folder itself goes when the process ends, as the next tests
    // check.
    for (const auto& path : names) std::filesystem::remove(WideToUtf8(path));
}

// Run as a program of its own by the next test: makes the private folder,
// says where, and ends normally.
TEST(PathTool, DISABLED_TemporaryFolderOfAProgramRun) {
    // The parent test passes the report path through the environment; without it this child has
    // nowhere to write.
    const char* report = std::getenv("VANTREO_TEST_TEMP_REPORT");
    ASSERT_NE(report, nullptr);
    const std::string file = WideToUtf8(CPathTool::GetTempFilePath(L""));
    // Writes just the folder, the parent of a fresh temporary file, so the parent can check it is
    // gone after this run ends.
    std::ofstream(report) << std::filesystem::path(file).parent_path().string();
}

// The private temporary folder goes, with what is in it, when the process that
// made it ends; a forked child that ends leaves its parent's folder alone.
TEST(PathTool, PrivateTemporaryFolderIsRemovedAtExit) {
    TempRoot root;
    const std::string report = root.path() + "report";
    {
        // The variable is set only for this block, long enough for the child program to inherit
        // it.
        ScopedEnv env("VANTREO_TEST_TEMP_REPORT", report.c_str());
        // /proc/self/exe starts this same test binary as a separate program that runs only the
        // disabled test, so its temporary folder belongs to a process that really ends.
        auto run = platform::RunCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=PathTool.DISABLED_TemporaryFolderOfAProgramRun"},
                                        std::chrono::seconds(60));
        ASSERT_TRUE(run.exited && run.exitCode == 0) << run.output;
    }
    std::ifstream in(report);
    std::string folder((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The report must name a vantreo folder, so an empty or unrelated report cannot pass the
    // existence check below.
    ASSERT_NE(folder.find("/vantreo-"), std::string::npos) << folder;
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " left behind";

    // Making a file here gives this process its own private folder before the fork.
    const std::string ours = std::filesystem::path(WideToUtf8(CPathTool::GetTempFilePath(L""))).parent_path();
    pid_t child = fork();
    // The child uses the folder it inherited and ends through std::exit, so static destructors run
    // as at a normal end; the parent's folder must survive that.
    if (child == 0) {
        CPathTool::GetTempFilePath(L"");
        std::exit(0);  // a normal end: static objects are destroyed
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(std::filesystem::is_directory(ours)) << "a forked child removed its parent's folder";
}

// GetSystemEnvVar prefers a non-empty process variable and otherwise reads the etc/environment
// file written under the test root; quotes around a value and an "export " prefix are dropped.
TEST(PathTool, SystemEnvironmentVariables) {
    TempRoot root;
    root.Write("etc/environment", "# machine settings\nCATALINA_HOME=\"/opt/tomcat\"\nexport JAVA_HOME=/usr/lib/jvm\n");
    {
        ScopedEnv process("CATALINA_HOME", "/from/process");
        EXPECT_EQ(CPathTool::GetSystemEnvVar(L"CATALINA_HOME"), L"/from/process");
    }
    {
        ScopedEnv empty("CATALINA_HOME", "");  // an empty process value does not count
        EXPECT_EQ(CPathTool::GetSystemEnvVar(L"CATALINA_HOME"), L"/opt/tomcat");
    }
    ScopedEnv unsetJava("JAVA_HOME", nullptr);
    EXPECT_EQ(CPathTool::GetSystemEnvVar(L"JAVA_HOME"), L"/usr/lib/jvm");
    // A name found in neither place throws "env variable is not exist"; once the file is gone, the
    // same lookup throws "undefined".
    try {
        CPathTool::GetSystemEnvVar(L"VANTREO_NOT_SET_ANYWHERE");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "env variable is not exist");
    }
    std::filesystem::remove(root.path() + "etc/environment");
    try {
        CPathTool::GetSystemEnvVar(L"VANTREO_NOT_SET_ANYWHERE");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "undefined");
    }
}

}  // namespace
