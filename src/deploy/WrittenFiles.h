#pragma once
// What this program itself made in a web server's tree, recorded before it
// was made: the certificate files of each run (path and SHA-256 of the
// content, and once written its device, inode and owner) and the temporary
// files of a commit (their exact names). Only
// what is recorded here, and is still as recorded, is ever removed as ours:
// a name matching our pattern proves nothing. Each program keeps its own
// record in its Config/ folder ("WrittenFiles"), replaced whole and
// atomically; one program never removes what another recorded.
#include <string>
#include <string_view>
#include <vector>

#include "deploy/OwnEntry.h"
#include "platform/AtomicReplace.h"

struct WrittenFile {
    enum class Kind { File, Temp };
    Kind kind = Kind::File;
    std::string path;
    std::string digest;  // SHA-256 of the content (files; empty for temporaries)
    // A file as it was made (deploy/OwnEntry.h), noted once written: until
    // then (and in older records) it is never provably ours.
    OwnEntry made{};
};

class WrittenFiles {
public:
    explicit WrittenFiles(std::string recordPath);

    // Every entry. False (entries empty) when the record exists but cannot
    // be read whole or is not ours to read: nothing can then be told ours.
    bool Load(std::vector<WrittenFile>& entries) const;
    // Adds entries; false, logged, when the record cannot be written (the
    // files are then never taken for ours); `why` then names the record and
    // the reason.
    bool Note(const std::vector<WrittenFile>& entries, std::wstring* why = nullptr);
    // Drops the entries of these paths.
    bool Forget(const std::vector<std::string>& paths);

    // What a commit tells of its temporary files (deploy/ConfigCommit.h):
    // each noted here before it is made, and forgotten when its name was
    // another's. The object must outlive the commit.
    platform::TempNotes TempNotes();

    // Removes the temporaries recorded that a killed run left behind: a
    // regular file of that exact name that belongs to this process's user.
    // Their entries go.
    void RemoveLeftoverTemps();

    const std::string& Path() const { return path_; }

private:
    bool Save(const std::vector<WrittenFile>& entries, std::wstring* why = nullptr);
    std::string path_;
};

// The digest WrittenFile::digest holds for these bytes.
std::string ContentDigest(std::string_view bytes);
