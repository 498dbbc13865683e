#pragma once
// Our older certificate sets in a server's certificate folder: every
// deployment and renewal writes a new set (base, base(1), ...) beside the
// ones a site may still read, so once a run is served the sets that nothing
// names any more go. A file goes only when all of this holds:
//   - this program recorded writing it (deploy/WrittenFiles.h) and it is
//     still as recorded: the same content, a regular file with one link;
//   - it is not of the set just written;
//   - no file of its set is named by a file of the server's configuration
//     trees (read as text: a name appearing anywhere keeps the set), by a
//     link there, or by any file of a backup folder (the configuration
//     copies an undo of any program may put back).
// Nothing goes at all when a file or folder that could name a set cannot be
// read whole (size, permission, the reading budget, an unreadable list of
// backup folders), or when a configuration names certificate files through
// a variable ("$name", "${name}"): what the name stands for is known only to
// the server.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "deploy/WrittenFiles.h"
#include "platform/UniqueFd.h"

struct CertSetPruneRequest {
    std::wstring certFolder;  // ends with "/"
    // Elements of certFolder's last part opened without following links
    // (as the files were written: kServerCertFileLevels - 1 for the folder).
    int folderLevels = 1;
    std::wstring keepName;                    // the set just written
    std::vector<std::wstring> configFolders;  // the server's configuration trees
    // Files in force outside those trees (one a server includes from
    // elsewhere): what they name stays too.
    std::vector<std::wstring> configFiles;
    std::vector<std::wstring> backupFolders;  // folders of configuration copies
    // False when some program's backup folder may be missing from
    // backupFolders (its list could not be read): nothing goes.
    bool backupFoldersKnown = true;
    std::vector<WrittenFile> written;  // this program's record
    // Bytes read from all those folders at the most: a configuration tree
    // is small; one that is not (a whole application folder) is read up to
    // this, else nothing goes.
    std::size_t readBudget = 128u << 20;
    // Asked once the old sets are set aside: false (the server's own test of
    // its configuration fails without them) puts them back.
    std::function<bool()> stillValid;
};

// Our old sets while they wait, renamed ".pruning-<name>" in their folder,
// until the server's own test and the check of what it serves have passed:
// Remove() then removes them; otherwise they come back under their names
// when this goes (a run killed meanwhile leaves them for the next one to
// judge again).
class CertSetsAside {
public:
    CertSetsAside() = default;
    CertSetsAside(CertSetsAside&&) noexcept = default;
    CertSetsAside& operator=(CertSetsAside&& other) noexcept;
    CertSetsAside(const CertSetsAside&) = delete;
    CertSetsAside& operator=(const CertSetsAside&) = delete;
    ~CertSetsAside() { PutBack(); }

    bool Empty() const { return held_.empty(); }
    // Every file under its own name again.
    void PutBack() noexcept;
    // Removes them; the paths (UTF-8) removed.
    std::vector<std::string> Remove() noexcept;

    // Recorded files that are no longer ours (gone, or changed by someone
    // else): their entries may go from the record.
    std::vector<std::string> notOurs;
    // The files of our sets that stay (names).
    std::vector<std::wstring> kept;
    // False: nothing was set aside for a reason the log gives.
    bool judged = false;

private:
    friend CertSetsAside SetAsideOldCertSets(const CertSetPruneRequest& request);
    struct Held {
        std::string name;  // its own name
        dev_t dev = 0;
        ino_t ino = 0;
    };
    platform::UniqueFd folder_;
    std::string folderPath_;  // UTF-8, ends with "/"
    std::vector<Held> held_;
};

struct CertSetPruneResult {
    std::vector<std::wstring> removed;  // file names
    std::vector<std::wstring> kept;     // file names of our sets that stay
    std::vector<std::string> notOurs;   // as CertSetsAside::notOurs
    bool done = false;                  // false: nothing was removed, see the log
};

// The set name of one of our certificate files ("a.test(2)" for
// "a.test(2).chain.crt"); false for a name that is not of our form.
bool CertSetOfFileName(const std::wstring& fileName, std::wstring& setName);

// Sets aside the files that may go. Never throws.
CertSetsAside SetAsideOldCertSets(const CertSetPruneRequest& request);

// All at once: sets aside, asks request.stillValid, removes. Never throws; a
// file that cannot be removed is only logged.
CertSetPruneResult PruneOldCertSets(const CertSetPruneRequest& request);
