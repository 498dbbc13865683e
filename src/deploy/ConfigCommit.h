#pragma once
// Several configuration files of one server changed together (httpd.conf and
// its SSL file): the server must never start on a mix of old and new ones.
// Every new file is first written whole and flushed beside its target (or in
// a staging folder of the server's); only
// then are they renamed into place, and should one rename fail, the files
// already renamed get their originals back. No temporary file is left.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AtomicReplace.h"

// How a file below a folder that others may write (the server's tree) is
// replaced: no link at or below it is followed (platform/TreeFile.h), and the
// file gets the owner and mode set here rather than those of what it replaces.
struct TreeFileRule {
    int levels = 1;  // the last path elements opened without following links
    mode_t mode = 0600;
    // A new file belongs to this owner (as far as this process may), else to us.
    std::optional<struct stat> owner;
    // The file must already be there as a regular file (a link in its place
    // is refused); it keeps its owner, and its mode within `mode`.
    bool keepExisting = false;
    // A link at the path itself is replaced like a file (a file put back
    // where one was planted since): only the folder it lies in must be
    // inside the server's folders.
    bool replaceLink = false;
};

// The whole new content of every file one edit changes, and the links it
// makes, planned in memory before anything is written: what a server's
// configurator returns for ConfigCommit to write.
class FileChanges {
public:
    // An existing file keeps owner and mode; a new one gets 0644.
    void Add(const std::wstring& path, std::string bytes);
    // A file in the server's tree under `rule` (a keystore, a configuration
    // that names its pass phrase).
    void AddInTree(const std::wstring& path, std::string bytes, const TreeFileRule& rule);
    // A link at path to target (as given: relative to the link's folder, as
    // a layout's own tool makes it). Made just before the files are renamed
    // into place, and removed again when they cannot be.
    void AddLink(const std::wstring& path, std::string target);
    // Stages the new files (and the originals kept for taking them back) in
    // this folder, made 0700 when missing, instead of beside their targets:
    // for a server that reads every file of an included folder, so that a
    // run killed mid-commit leaves nothing it would read. A folder on
    // another file system than a target is not used for that target. The
    // folder goes again once the commit has ended and it is empty.
    void StageIn(const std::wstring& folder);

    bool Empty() const { return changes_.empty() && links_.empty(); }

private:
    friend class ConfigCommit;
    struct Change {
        std::string path;
        std::string bytes;
        std::optional<TreeFileRule> inTree;
    };
    struct Link {
        std::string path;
        std::string target;
    };
    std::vector<Change> changes_;
    std::vector<Link> links_;
    std::string stagingDir_;
};

class ConfigCommit {
public:
    // folders: the server's own (KeltoBase::ConfigFolders). A file or link
    // that, with links resolved, lies outside all of them is refused before
    // anything is written (deploy/PathInside.h).
    explicit ConfigCommit(std::vector<std::wstring> folders, FileChanges changes = {});

    // The same as FileChanges', each refused at once when it lies outside
    // the folders.
    void Add(const std::wstring& path, std::string bytes);
    void AddInTree(const std::wstring& path, std::string bytes, const TreeFileRule& rule);
    void StageIn(const std::wstring& folder);
    // Told every temporary file's name before it is made (a kill before the
    // commit ends would leave it).
    void NoteTemps(platform::TempNotes notes) { notes_ = std::move(notes); }

    // Writes them all, or none. Throws ExceptionEx naming the file and the
    // reason; the files are then as they were before (or, should putting one
    // back fail as well, the message names the files left new).
    void Commit(const platform::StagedFile::RenameAt& rename = {});

private:
    void CommitStaged(const std::string& stagingDir, const platform::StagedFile::RenameAt& rename);
    // Makes the links; on a failure those already made go again.
    void MakeLinks();
    void RemoveLinks() const noexcept;
    std::vector<std::wstring> folders_;
    FileChanges changes_;
    platform::TempNotes notes_;
};
