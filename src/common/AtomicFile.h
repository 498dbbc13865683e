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
