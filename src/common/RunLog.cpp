#include "common/RunLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/Utf8Conv.h"
#include "platform/SelfPath.h"

namespace {

// The log's process-wide state; the mutex keeps lines whole and in order, and
// covers the folder update and the rotation.
struct LogState {
    std::mutex mutex;
    std::string dir;
    bool dirIsCustom = false;
};

LogState& State() {
    static LogState state;
    return state;
}

std::string ExecutableName() {
    std::string path = platform::SelfExecutablePath();
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DefaultLogDir() {
    std::string path = platform::SelfExecutablePath();
    std::size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    return dir + "RunLog/";
}

std::string LocalStamp(const char* format, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Gives the log a new name that must not exist yet. A hard link never
// replaces a file; a file system without hard links gets a rename that
// refuses to replace one, or, where even that is missing, a rename after a
// look (the log's own lock keeps this process's threads apart).
bool MoveAside(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Moves an oversized log aside under a name that no earlier rotation holds,
// so two rotations within one second keep both files.
void RotateIfLarge(const std::string& logPath) {
    struct stat st {};
    if (stat(logPath.c_str(), &st) != 0 || st.st_size <= kLogRotateAbove) return;
    std::string base = logPath.size() >= 4 ? logPath.substr(0, logPath.size() - 4) : logPath;
    std::string stamp = LocalStamp("%Y-%m-%d %H-%M-%S", std::time(nullptr));
    for (int n = 1; n < 1000; ++n) {
        std::string rotated = base + "_" + stamp + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".log";
        if (MoveAside(logPath, rotated)) return;
        if (errno != EEXIST) return;  // the log keeps growing; the next line tries again
    }
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string GetLogFilePath() {
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    return (s.dirIsCustom ? s.dir : DefaultLogDir()) + ExecutableName() + ".log";
}

void WriteLogLine(LogLevel level, std::wstring_view message) {
    try {
        static constexpr const wchar_t* tags[] = {L"", L"[Info] ", L"[Warn] ", L"[Error] "};
        std::string line = "[" + LocalStamp("%Y-%m-%d %H:%M:%S", std::time(nullptr)) + "] " +
                           WideToUtf8Lenient(tags[static_cast<int>(level)]) + WideToUtf8Lenient(message) + "\n";
        LogState& s = State();
        std::lock_guard lock(s.mutex);
        if (!s.dirIsCustom) {
            s.dir = DefaultLogDir();
            mkdir(s.dir.c_str(), 0755);
        }
        std::string path = s.dir + ExecutableName() + ".log";
        RotateIfLarge(path);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line: lines of other processes appending to the same file stay whole too.
        WriteAll(fd, line);
        close(fd);
    } catch (...) {
        // The log never fails its caller.
    }
}

bool SetLogDir(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string dir(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0) return false;
    } else if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    // Only "/" separates folders here; a trailing backslash is part of a name.
    if (dir.back() != '/') dir += '/';
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    s.dir = dir;
    s.dirIsCustom = true;
    return true;
}
