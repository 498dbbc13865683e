#pragma once
// Small fixtures of the foundation tests: a private temporary folder, whole
// files, and running a piece of a test in a child process (to drop root or
// change process-wide limits without touching the test program itself).
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "common/DirTree.h"

namespace foundation_test {

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/vantreo-common-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        // Tests that drop root for a moment must still reach their files.
        chmod(path_.c_str(), 0777);
    }
    ~TempDir() {
        if (!path_.empty()) RemoveDirRecursive(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test paths are ASCII.
inline std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs body in a forked child and gives its exit code (body's result), or -1
// when the child died. Messages for failures go to stderr from the child.
inline int RunInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Drops to the unprivileged "nobody" when running as root, so that file
// permissions apply; true when the process is unprivileged afterwards.
inline bool BecomeUnprivileged() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace foundation_test
