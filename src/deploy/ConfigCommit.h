#pragma once
// Several configuration files of one server changed together (httpd.conf and
// its SSL file): the server must never start on a mix of old and new ones.
// Every new file is first written whole and flushed beside its target; only
// then are they renamed into place, and should one rename fail, the files
// already renamed get their originals back. No temporary file is left.
#include <string>
#include <string_view>
#include <vector>

#include "platform/AtomicReplace.h"

class ConfigCommit {
public:
    // folders: the server's own (KeltoBase::ConfigFolders). A file that,
    // with links resolved, lies outside all of them is refused before
    // anything is written (deploy/PathInside.h).
    explicit ConfigCommit(std::vector<std::wstring> folders);

    // The whole new content of path. An existing file keeps owner and mode; a
    // new one gets 0644.
    void Add(const std::wstring& path, std::string bytes);

    // Writes them all, or none. Throws ExceptionEx naming the file and the
    // reason; the files are then as they were before (or, should putting one
    // back fail as well, the message names the files left new).
    void Commit(const platform::StagedFile::RenameAt& rename = {});

private:
    struct Change {
        std::string path;
        std::string bytes;
    };
    std::vector<std::wstring> folders_;
    std::vector<Change> changes_;
};
