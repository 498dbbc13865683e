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

// The entry at path (a file, or a link that is never followed) lies inside
// one of folders: its folder, links resolved, is one of them or inside one.
bool EntryStaysInsideAny(const std::wstring& path, const std::vector<std::wstring>& folders);

// The same for a folder that may also be one of folders itself.
bool FolderWithinAny(const std::wstring& folder, const std::vector<std::wstring>& folders);

// The path with every symbolic link resolved; empty when it does not exist.
std::wstring RealPathOf(const std::wstring& path);
