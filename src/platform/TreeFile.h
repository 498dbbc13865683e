#pragma once
// Files written below a folder that others may write into (a web site's
// folder, a server's tree): no symbolic link at or below the folder is ever
// followed, so a link planted in place of a folder or a file cannot send the
// write (made with our rights) anywhere else.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/AtomicReplace.h"
#include "platform/UniqueFd.h"

namespace platform {

// Writes base/relative whole and atomically. `base` is taken as it is (the
// administrator chose it); each element of `relative` ("auth/auth.txt") is
// opened without following links: a folder that is a link fails the write
// with step "refuse link" (ELOOP), missing folders are made with folderMode,
// and a file or link already at the last element is replaced, never written
// through. The new file belongs to this process and has exactly `mode`.
ReplaceFailure WriteFileBelow(const std::string& base, const std::string& relative, std::string_view bytes,
                              mode_t mode, mode_t folderMode = 0755);

// Removes base/relative (a file or a link, never what a link points to),
// under the same rule for the folders on the way. A missing file is no
// failure.
ReplaceFailure RemoveFileBelow(const std::string& base, const std::string& relative);

// Opens the folder that holds the last element of base/relative under the
// same rule (missing folders made with folderMode when `create`), and names
// that last element: for writers that stream into the file themselves.
ReplaceFailure OpenFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t folderMode,
                               UniqueFd& folder, std::string& leaf);

// Splits a path into the folder above its last `levels` elements and those
// elements: ("/srv/site/auth/auth.txt", 2) gives "/srv/site" and
// "auth/auth.txt". Empty relative when the path has too few elements.
void SplitBelow(const std::string& path, int levels, std::string& base, std::string& relative);

}  // namespace platform
