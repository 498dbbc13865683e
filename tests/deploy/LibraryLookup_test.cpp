// Where the loader and OpenSSL find a library named without its path: the
// start-form check judges that file, so it must be the one they would take.
#include "deploy/LibraryLookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/Spawn.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Files = std::vector<std::string>;

TEST(LibraryLookup, BareNamesAsTheLoaderFindsThem) {
    TempRoot dir;
    const std::string d = dir.path();
    for (const char* folder : {"first", "second", "cached", "empty"}) fs::create_directories(d + folder);
    for (const char* copy : {"second/librecord.so", "cached/librecord.so"}) fs::copy_file(LOAD_RECORDER, d + copy);
    // The library path's first folder that holds it wins over later ones and the cache.
    EXPECT_EQ(FindLibraryAsLoader("librecord.so", {d + "first", d + "second"}, d + "none"),
              Files{d + "second/librecord.so"});
    EXPECT_EQ(FindLibraryAsLoader("libvantreo-none.so", {d + "first", d + "second"}, d + "none"), Files{});
#if defined(__x86_64__)
    EXPECT_EQ(FindLibraryAsLoader("libc.so.6", {d + "empty"}, d + "none"), Files{"/lib/x86_64-linux-gnu/libc.so.6"});
#endif
    // The loader's own cache, made by its own tool over one more folder.
    const char* ldconfig = "/sbin/ldconfig";
    if (::access(ldconfig, X_OK) != 0) GTEST_SKIP() << "no ldconfig to make a cache with";
    dir.Write("ld.so.conf", d + "cached\n");
    const platform::CommandResult made =
        platform::RunCommand({ldconfig, "-X", "-C", d + "ld.so.cache", "-f", d + "ld.so.conf"}, 60s);
    ASSERT_TRUE(made.exited && made.exitCode == 0) << made.output;
    EXPECT_EQ(FindLibraryAsLoader("librecord.so", {d + "empty"}, d + "ld.so.cache"), Files{d + "cached/librecord.so"});
    EXPECT_EQ(FindLibraryAsLoader("libvantreo-none.so", {}, d + "ld.so.cache"), Files{});
    // A cache that claims more entries than it holds names nothing.
    dir.Write("bad.cache", std::string("glibc-ld.so.cache1.1\xff\xff\xff\x7f", 24) + std::string(24, '\0'));
    EXPECT_EQ(FindLibraryAsLoader("librecord.so", {}, d + "bad.cache"), Files{});
}

// The run path a program carries, with $ORIGIN its real folder: the java
// launcher's names its own folder and the JDK's lib folder.
TEST(LibraryLookup, ProgramRunPath) {
    TempRoot dir;
    dir.Write("text", "#!/bin/sh\n");
    EXPECT_EQ(ProgramRunPath(dir.path() + "text"), Files{});
    EXPECT_EQ(ProgramRunPath("/bin/true"), Files{});
    const std::string java = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";
    if (::access(java.c_str(), X_OK) != 0) GTEST_SKIP() << "no JDK 17 here";
    const std::string bin = fs::canonical(java).parent_path().string();
    EXPECT_EQ(ProgramRunPath(java), (Files{bin, bin + "/../lib"}));
}

TEST(LibraryLookup, EnginesAsOpenSslFindsThem) {
    EXPECT_EQ(OpenSslEngineFile("/e/x.so", {}, "/w"), "/e/x.so");
    EXPECT_EQ(OpenSslEngineFile("e/x.so", {}, "/w"), "/w/e/x.so");
    EXPECT_EQ(OpenSslEngineFile("pkcs11", {{"OPENSSL_ENGINES", "/eng/"}}, "/w"), "/eng/pkcs11.so");
    const std::string builtIn = OpenSslEngineFile("pkcs11", {}, "/w");
    EXPECT_EQ(builtIn.front(), '/');
    EXPECT_TRUE(builtIn.ends_with("/pkcs11.so")) << builtIn;
    EXPECT_EQ(builtIn.rfind("/w/", 0), std::string::npos) << builtIn;
}

}  // namespace
