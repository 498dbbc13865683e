#pragma once
// Whole folder trees. Symbolic links inside a tree are handled as links and
// never followed, so neither operation reaches outside the tree it was given.
// Paths are UTF-8; the wide forms convert them.
#include <string>
#include <string_view>

// True for the entries "." and "..".
bool IsDotEntry(std::string_view name);
bool IsDotEntry(std::wstring_view name);

// Deletes the folder with everything in it; entries are removed even from
// sub-folders without write permission. Removes as much as it can, and is
// true only when the folder itself is gone. A path that is a symbolic link is
// refused.
bool RemoveDirRecursive(const std::string& path);
bool RemoveDirRecursive(const std::wstring& path);

// Copies the tree of source into target (created when missing; an existing
// folder is merged into, its files with the same names replaced). Links are
// copied as links. Copies as much as it can, and is true only when every
// entry was copied.
bool CopyDirRecursive(const std::string& source, const std::string& target);
bool CopyDirRecursive(const std::wstring& source, const std::wstring& target);
