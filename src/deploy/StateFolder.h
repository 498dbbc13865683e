#pragma once
// A program's Config/ folder holds its state: the request state, the
// deployment record, the undo record Backup/Backup.xml (with the web
// server's whole command line and environment), copies of the server's
// configuration files (pass phrases among them) and keys. All of it is
// root's alone: folders 0700, files 0600. Only the user manual beside them
// stays open to everyone.
#include <string>

// The user manual, relative to a program folder.
inline constexpr const wchar_t* kUserManualPath = L"Config/norvane Vantreo操作手册 - cn.docx";

// Takes from other users what an older installation left them under
// programDir's Config/ (programDir ends with "/"). Run at each start, before
// anything there is read; what cannot be changed is logged by name.
void TightenProgramState(const std::wstring& programDir);
