/*
 * Finds a running Tomcat's home and base folders from the JVM's environment or its -D options. It
 * also picks the conf folder to write to, following a conf symbolic link only when the link, its
 * folder and its target pass owner and write-permission checks. IsJavaLauncher recognises the
 * launcher by file name alone. No function keeps state between calls.
 */
#include "deploy/tomcat/TomcatHome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/FileIo.h"
#include "common/Utf8Conv.h"
#include "platform/TrustedProgram.h"

namespace {

// Only trailing slashes go, and a lone "/" is kept: "/opt/tomcat//" becomes "/opt/tomcat", and "/"
// stays "/".
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string OptionValue(const std::vector<std::string>& argv, const std::string& option) {
    // Matched as a prefix, so "-Dcatalina.home=" with nothing after it yields an empty value,
    // which the caller treats as not given.
    const std::string prefix = "-D" + option + "=";
    std::string value;
    // The last one wins, as in the JVM.
    for (const std::string& arg : argv) {
        if (arg.compare(0, prefix.size(), prefix) == 0) value = arg.substr(prefix.size());
    }
    return value;
}

}  // namespace

bool TomcatFoldersOf(const std::map<std::string, std::string>& environment, const std::vector<std::string>& argv,
                     TomcatFolders& folders) {
    auto env = [&](const char* name) {
        auto it = environment.find(name);
        return it == environment.end() ? std::string() : it->second;
    };
    std::string home = env("CATALINA_HOME");
    std::string base = env("CATALINA_BASE");
    if (home.empty()) home = OptionValue(argv, "catalina.home");
    if (base.empty()) base = OptionValue(argv, "catalina.base");
    // Base falls back to home only after both its sources came up empty; without a home from
    // either source the call fails even if a base was found.
    if (home.empty()) return false;
    folders.home = Trimmed(home);
    folders.base = Trimmed(base.empty() ? home : base);
    return true;
}

namespace {

// Owned by root or by us, and writable by nobody else.
bool OnlyOurs(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::wstring TomcatConfFolder(const std::wstring& root, bool& linked) {
    linked = false;
    const std::wstring plain = root + L"conf/";
    const std::string link = WideToUtf8(root + L"conf");
    struct stat st {}, folder {};
    // lstat, not stat, so the link itself is examined; a conf that is a real folder, or is
    // missing, gives the plain path.
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return plain;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return plain;
    // The folder holding the link must also pass OnlyOurs, since anyone who can write there can
    // replace the link.
    if (::stat(WideToUtf8(root).c_str(), &folder) != 0 || !OnlyOurs(folder)) return plain;
    // realpath resolves every link on the way and returns a malloc'd buffer, freed as soon as it
    // is copied.
    char* real = ::realpath(link.c_str(), nullptr);
    if (!real) return plain;
    const std::string target(real);
    std::free(real);
    // The target folder and every folder above it must be as trustworthy.
    std::string why;
    struct stat t {};
    if (::stat(target.c_str(), &t) != 0 || !S_ISDIR(t.st_mode) || !OnlyOurs(t) ||
        !platform::IsTrustedProgram(target + "/server.xml", geteuid(), &why)) {
        return plain;
    }
    linked = true;
    return Utf8ToWideLenient(target) + L"/";
}

bool IsJavaLauncher(const std::wstring& exePath) {
    const std::wstring::size_type slash = exePath.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
    // Only these three spellings match; "javaw" or "java.exe" do not.
    return name == L"java" || name == L"Java" || name == L"JAVA";
}
