#pragma once
// Moves of an unprivileged local user (nobody) for the tests that show what
// such a user can no longer do to root's state and locks. Needs root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/UniqueFd.h"

namespace testsupport {

// Runs `move` as the unprivileged user nobody in a child process, which then
// stays (holding whatever it opened) until the object goes away. The
// move's result (an errno value, 0 for done) comes back through a pipe.
class AsNobody {
public:
    static bool Possible() { return ::geteuid() == 0 && ::getpwnam("nobody"); }

    explicit AsNobody(const std::function<int()>& move) {
        const passwd* pw = ::getpwnam("nobody");
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        int result[2], hold[2];
        if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(result[0]);
            ::close(hold[1]);
            int outcome = 0;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) outcome = 255;
            else outcome = move();
            const unsigned char byte = static_cast<unsigned char>(outcome);
            (void)!::write(result[1], &byte, 1);
            char c;
            (void)!::read(hold[0], &c, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(result[1]);
        ::close(hold[0]);
        hold_ = platform::UniqueFd(hold[1]);
        unsigned char byte = 254;
        if (pid_ > 0 && ::read(result[0], &byte, 1) == 1) result_ = byte;
        ::close(result[0]);
    }
    ~AsNobody() {
        hold_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int result() const { return result_; }

private:
    pid_t pid_ = -1;
    platform::UniqueFd hold_;
    int result_ = -1;
};

// Opens path (made 0666 when missing) and takes an exclusive flock on it; the
// descriptor stays open until the process ends. 0, or the errno value.
inline int OpenAndHold(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);  // kept open until the child ends
    if (fd < 0) return errno;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

}  // namespace testsupport
