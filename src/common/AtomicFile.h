#pragma once
// The throwing form of platform::AtomicReplaceFile (platform/AtomicReplace.h):
// whole-file replacement through a temporary file, fsync and rename. Owner and
// mode of an existing target are kept; a new file gets newFileMode. A target
// that is a symbolic link stays one: the file it points to is replaced.
#include <sys/types.h>

#include <string>
#include <string_view>

// Throws ExceptionEx naming the path and the system's reason on any failure;
// the target is then unchanged.
void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode = 0644);

// For private keys and other secrets: the file ends up with exactly `mode`
// even where it replaces an older file that others could read, and the
// bytes are never readable under a looser mode, not even for a moment.
void ReplaceSecretFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// For files below a folder that others may write into (a web site, a
// server's tree): the last `levels` elements of path ("auth/auth.txt" for 2)
// are written without following any link (platform/TreeFile.h); the file is
// ours with exactly `mode`. Throws like ReplaceFileAtomic, also when one of
// those folders is a link.
void WriteFileInTree(const std::string& path, int levels, std::string_view bytes, mode_t mode);
// Removes such a file (a missing one is fine) under the same rule.
void RemoveFileInTree(const std::string& path, int levels);
