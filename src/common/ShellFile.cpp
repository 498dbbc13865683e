/*
 * Copies and deletes paths, choosing a single-file or a whole-tree operation by what the source
 * path turns out to be.
 */
#include "common/ShellFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/DirTree.h"
#include "common/FileCopy.h"
#include "common/Utf8Conv.h"

namespace {

// Trailing slashes are dropped first, so "a/b//" yields "b".
std::string BaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ShellCopyFile(const std::string& source, const std::string& target) {
    struct stat src {};
    // stat follows symbolic links, so a link to a folder is copied as that folder's whole tree.
    if (source.empty() || target.empty() || stat(source.c_str(), &src) != 0) return false;
    std::string destination = target;
    struct stat dst {};
    if (stat(target.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) destination = target + "/" + BaseName(source);
    if (S_ISDIR(src.st_mode)) return CopyDirRecursive(source, destination);
    return CopyRegularFile(source, destination, true);
}

bool ShellCopyFile(const std::wstring& source, const std::wstring& target) {
    return ShellCopyFile(WideToUtf8(source), WideToUtf8(target));
}

bool ShellDeleteFile(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is removed by unlink as a link, and the
    // folder itself stays.
    if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return RemoveDirRecursive(path);
    return unlink(path.c_str()) == 0;
}

bool ShellDeleteFile(const std::wstring& path) { return ShellDeleteFile(WideToUtf8(path)); }
