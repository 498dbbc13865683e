#pragma once
// What a deployment creates in a server's tree besides the files it edits
// (certificate folder and files, module links, a keystore), recorded in the
// undo record so that an undone deployment leaves nothing of its own behind.
// Each entry counts as ours only once identified as made (deploy/OwnEntry.h:
// device, inode, owner, a file's digest), at once after the step that made
// it; the undo removes it under that one rule. An entry noted by path only
// (one planned before it exists, or from an older record) is never removed.
// An entry is identified and recorded at the path the configuration names,
// reached without following a link: a link swapped in on the way, before or
// after it is recorded, leads to something that is not ours.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deploy/OwnEntry.h"

class CXmlDocument;

class CreatedEntries {
public:
    // The paths among `paths` that exist now (links not followed).
    static std::vector<std::wstring> Existing(const std::vector<std::wstring>& paths);

    void Clear();
    // Makes the folder with exactly `mode` when nothing stands there, and
    // notes it as made.
    void CreateFolder(const std::wstring& folder, mode_t mode);
    // Notes as made what of `watched` exists now but not in `existed`.
    void Note(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed);
    // Starts over, watching `files`: what of them exists now was not made
    // by us. Then runs step (the gateway's part), noting what it made also
    // when it throws. (The domain check's files have their own record,
    // deploy/VerifyFileRecord.h.)
    void Watch(std::vector<std::wstring> files, const std::function<void()>& step);
    // Notes what of the watched entries has appeared since.
    void NoteWatched();
    // Notes an entry this run is about to make (a module link, a keystore):
    // recorded by path, it counts as ours only once Identify() finds it made.
    void Add(const std::wstring& path);
    // Identifies the entries added before they existed that exist now: to be
    // called right after the step that makes them.
    void Identify();

    // Writes what was noted or identified since the last call to the undo
    // record `doc` and writes it to recordPath.
    void Record(CXmlDocument& doc, const std::wstring& recordPath);
    bool HasUnrecorded() const;

    // Appends to the undo record `to` (positioned inside its root) the
    // entries `from` lists that it lacks, in their order.
    static void CarryOver(CXmlDocument& from, CXmlDocument& to);

    // Removes the entries an undo record lists, newest first: a file that
    // `inForce` (the restored configuration's text) names stays, a folder
    // goes only when empty, only entries inside `folders` are touched, and
    // only what is still the entry made. `who` names the configurator in
    // the log. Each entry is reached from "/" without following a link: one
    // on the way leaves the entry where it is. Returns the symbolic links it
    // removed; `left` gets the entries it found not ours to remove.
    static std::vector<std::wstring> RemoveRecorded(CXmlDocument& doc, const std::string& inForce,
                                                    const std::vector<std::wstring>& folders, const wchar_t* who,
                                                    std::vector<std::wstring>* left = nullptr);

    // Whether an entry the undo record lists inside `folders` is still the
    // entry made, so that an undo may still have it to remove.
    static bool AnyStillOurs(CXmlDocument& doc, const std::vector<std::wstring>& folders);

    // A run that does not succeed: removes, newest first and under the
    // same rule, what this object identified as made. Returns the paths
    // removed.
    std::vector<std::wstring> RemoveMade(const std::string& inForce, const std::vector<std::wstring>& folders,
                                         const wchar_t* who);
    // Drops from the undo record `doc` the entries of these paths.
    static void Forget(CXmlDocument& doc, const std::vector<std::wstring>& paths);

private:
    struct Removal {
        std::vector<std::wstring> removed;
        std::vector<std::wstring> links;
        std::vector<std::wstring> left;  // not ours to remove, logged
    };
    // Files before the folders that hold them: `created` oldest first.
    static Removal RemoveEntries(std::vector<std::pair<std::wstring, OwnEntry>> created, const std::string& inForce,
                                 const std::vector<std::wstring>& folders, const wchar_t* who);
    struct Item {
        std::wstring path;  // as the configuration names it
        OwnEntry made;      // identified once made
        bool recorded = false;
    };
    void NoteMade(const std::wstring& path, const OwnEntry& made);

    std::vector<Item> entries_;
    std::vector<std::wstring> watched_;
    std::vector<std::wstring> existed_;
};
