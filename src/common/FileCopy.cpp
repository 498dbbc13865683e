/*
 * Copies a regular file by streaming it in 64 KiB chunks into a temporary file beside the target,
 * then renaming that over the target; reads and writes interrupted by a signal are retried.
 */
#include "common/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyContent(int from, int to) {
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = read(from, chunk.data(), chunk.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!WriteAll(to, chunk.data(), static_cast<std::size_t>(n))) return false;
    }
}

}  // namespace

bool CopyRegularFile(const std::string& source, const std::string& target, bool followLink) {
    platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!in) return false;
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    // The temporary file sits in the target's folder so the final rename stays on one file system;
    // a target "/a/b" gives the pattern "/a/.copy.XXXXXX".
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string pattern = folder + ".copy.XXXXXX";
    platform::UniqueFd out(mkostemp(pattern.data(), O_CLOEXEC));
    if (!out) return false;
    const std::string temp = pattern;

    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = CopyContent(in.get(), out.get()) && fchmod(out.get(), st.st_mode & 0777) == 0 &&
              futimens(out.get(), times) == 0;
    // close runs whether or not the copy succeeded, and its own failure also fails the copy.
    ok = close(out.release()) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the target is untouched.
    if (!ok) unlink(temp.c_str());
    return ok;
}
