#pragma once
// Our older certificate sets in a server's certificate folder: every
// deployment and renewal writes a new set (base, base(1), ...) beside the
// ones a site may still read, so once a run is served the sets that nothing
// names any more go. What stays, whatever else:
//   - the set just written;
//   - every set one of whose files is named by a file of the server's
//     configuration trees (the configuration in force, read as text: a
//     name appearing anywhere keeps the set), or by a link there;
//   - every set named by a file of a backup folder (the configuration
//     copies an undo may put back);
//   - every file that is not ours by name: base or base(N), base our
//     default name or a domain name, with our suffixes;
//   - links, and anything that is no regular file.
// When a configuration tree cannot be read whole (too many or too large
// files, a folder that cannot be opened), nothing goes.
#include <functional>
#include <string>
#include <vector>

struct CertSetPruneRequest {
    std::wstring certFolder;  // ends with "/"
    // Elements of certFolder's last part opened without following links
    // (as the files were written: kServerCertFileLevels - 1 for the folder).
    int folderLevels = 1;
    std::wstring keepName;                    // the set just written
    std::vector<std::wstring> configFolders;  // the server's configuration trees
    std::vector<std::wstring> backupFolders;  // folders of configuration copies
    // Asked once the old sets are set aside: false (the server's own test of
    // its configuration fails without them) puts them back.
    std::function<bool()> stillValid;
};

struct CertSetPruneResult {
    std::vector<std::wstring> removed;  // file names
    std::vector<std::wstring> kept;     // file names of our sets that stay
    bool done = false;                  // false: nothing was removed, see the log
};

// The set name of one of our certificate files ("a.test(2)" for
// "a.test(2).chain.crt"); false for a name that is not ours.
bool CertSetOfFileName(const std::wstring& fileName, std::wstring& setName);

// Removes our sets that nothing names. Never throws; a file that cannot be
// removed is only logged.
CertSetPruneResult PruneOldCertSets(const CertSetPruneRequest& request);
