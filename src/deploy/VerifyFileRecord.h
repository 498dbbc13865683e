#pragma once
// The domain check's files in the sites' folders (auth/auth.txt and the
// auth/ folders made for it) are public proof for the gateway only. Each is
// noted in Config/VerifyFiles.xml beside the program before it is made: the
// exact path, and for the file the digest of what is written. Whatever ends
// a run (a kill included), what the record names is removed later while it
// is still what we made: a file only while its content is unchanged, a
// folder only while it is empty. What existed before is never noted.
//
//   <config><folder path="/srv/site/auth/"/><file path="/srv/site/auth/auth.txt" sha256="…"/></config>
#include <string>
#include <vector>

class VerifyFileRecord {
public:
    // configDir: a program's Config/ folder (ending with "/").
    explicit VerifyFileRecord(std::wstring configDir);

    // Notes every missing folder of `folder` and above it, down from the
    // highest, before they are made.
    void NoteFolders(const std::wstring& folder);
    // Notes the file about to be written with `content`, unless a file that
    // is not ours stands there now (a link there is replaced, so noted). Throws when the record cannot be written
    // (the file must then not be written).
    void NoteFile(const std::wstring& path, const std::string& content);

    // Removes what the record names and is still ours, files before the
    // folders that hold them, and keeps in the record only what could not
    // be removed for a passing reason. Never throws.
    void RemoveOurs() noexcept;

    // The record's path for a Config/ folder.
    static std::wstring PathIn(const std::wstring& configDir);

private:
    struct Entry {
        std::wstring path;
        std::string sha256;  // empty for a folder
    };
    void Load();
    void Save() const;
    bool IsNoted(const std::wstring& path) const;

    std::wstring configDir_;
    std::vector<Entry> entries_;
};

// The leftovers of the programs whose Config/ folders are given: each
// program's record is acted on unless that program's gateway state holds an
// issue still deferred (the gateway fetches the file later). A record in a
// folder others could change is not acted on, save our own (`ownConfigDir`).
void RemoveVerifyLeftovers(const std::vector<std::wstring>& configDirs, const std::wstring& ownConfigDir) noexcept;
