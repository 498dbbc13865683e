#pragma once
// A site's owner: a real unprivileged user ("nobody") making moves in the
// site's folder between our steps, in a child process with that user's ids.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

struct SiteOwner {
    uid_t uid = 0;
    gid_t gid = 0;

    // The user when this process may act as it (root), else none.
    static std::optional<SiteOwner> Find() {
        if (::geteuid() != 0) return std::nullopt;
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) return std::nullopt;
        return SiteOwner{pw->pw_uid, pw->pw_gid};
    }

    // Runs `move` as the owner; true when every step of it worked.
    bool Do(const std::function<bool()>& move) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                            ::setresuid(uid, uid, uid) == 0 && move();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Steps of a move.
    static bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && ok && ::chmod(path.c_str(), mode) == 0;
    }
};

}  // namespace testsupport
