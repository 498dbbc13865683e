#pragma once
// What kind of thing a path names, following links as opening it would.
#include <string>

namespace platform {

// True when the path names a regular file (not a folder, FIFO or device).
bool IsRegularFile(const std::string& path);
// True when the path names a folder.
bool IsFolder(const std::string& path);

}  // namespace platform
