#pragma once
// Reading a whole file into memory: the one read that every layer uses
// (common's FileIo wraps it for the foundation and above).
#include <cstddef>
#include <limits>
#include <string>

namespace platform {

// The whole file, read to its end (files under /proc report size 0). False
// when it cannot be opened or read, is no regular file (a folder, FIFO or
// device), or holds more than `limit` bytes; `bytes` is then empty.
bool ReadWholeFile(const std::string& path, std::string& bytes,
                   std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace platform
