#pragma once
// Whether a configuration file a deployment would change lies inside the
// server's folders once symbolic links are resolved: a link planted in the
// server's tree must never send our writes (made as root) to a file elsewhere.
#include <string>
#include <vector>

// The path is absolute, names no "." or ".." element and, with symbolic
// links resolved, stays inside folder.
bool StaysInside(const std::wstring& path, const std::wstring& folder);

bool StaysInsideAny(const std::wstring& path, const std::vector<std::wstring>& folders);
