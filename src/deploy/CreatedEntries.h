#pragma once
// What a deployment creates in a server's tree besides the files it edits
// (certificate folders and files, the domain check's auth/ and auth.txt),
// recorded in the undo record as "createEntry" operations and removed by the
// undo: an undone deployment leaves nothing of its own behind.
#include <sys/types.h>

#include <string>
#include <vector>

class CXmlDocument;

// The paths of the list that exist now (a folder path ends with "/").
std::vector<std::wstring> ExistingEntries(const std::vector<std::wstring>& paths);

// Makes a folder (one level) with exactly `mode` and notes it in `created`;
// an existing folder is left as it is and not noted.
void MakeCreatedFolder(const std::wstring& folder, mode_t mode, std::vector<std::wstring>& created);

// Notes in `created` each watched path that exists now and did not before.
void NoteCreated(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed,
                 std::vector<std::wstring>& created);

// Appends the created entries to the undo record `doc` and writes it to `path`.
void RecordCreatedEntries(CXmlDocument& doc, const std::wstring& path, const std::vector<std::wstring>& created);

// The created entries an undo record lists, in the order recorded.
std::vector<std::wstring> CreatedEntriesIn(CXmlDocument& doc);

// Removes the recorded entries, files before the folders that hold them:
// only where a deployment creates them (inside `folders`, or a site's
// auth/ and auth/auth.txt), a folder only when empty, and a file only when
// the restored configuration (`inForce`, its text) does not name it.
// `who` prefixes the log lines.
void RemoveCreatedEntries(std::vector<std::wstring> created, const std::string& inForce,
                          const std::vector<std::wstring>& folders, const wchar_t* who);
