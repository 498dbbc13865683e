#pragma once
// Copying and deleting single files (or whole folders) by path, silently and
// without confirmation. Paths are UTF-8; the wide forms convert them.
#include <string>

// Copies source to target, replacing an existing target file. When target is
// an existing folder, the copy goes into it under the source's name; a source
// folder is copied with its whole tree. True when everything was copied.
bool ShellCopyFile(const std::string& source, const std::string& target);
bool ShellCopyFile(const std::wstring& source, const std::wstring& target);

// Deletes a file, a symbolic link (never what it points to) or a folder with
// its whole tree. True on success; a missing path is a failure.
bool ShellDeleteFile(const std::string& path);
bool ShellDeleteFile(const std::wstring& path);
