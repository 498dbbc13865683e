#pragma once
// What a deployment creates in a server's tree besides the files it edits
// (certificate folder and files, module links),
// recorded in the undo record so that an undone deployment leaves nothing of
// its own behind.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>


class CXmlDocument;

class CreatedEntries {
public:
    // The paths among `paths` that exist now (links not followed).
    static std::vector<std::wstring> Existing(const std::vector<std::wstring>& paths);

    void Clear();
    // Makes the folder with exactly `mode` when it is missing, and notes it.
    void CreateFolder(const std::wstring& folder, mode_t mode);
    // Notes what of `watched` exists now but not in `existed`.
    void Note(const std::vector<std::wstring>& watched, const std::vector<std::wstring>& existed);
    // Starts over, watching `files`: what of them exists now was not made
    // by us. Then runs step (the gateway's part), noting what it made also
    // when it throws. (The domain check's files have their own record,
    // deploy/VerifyFileRecord.h.)
    void Watch(std::vector<std::wstring> files, const std::function<void()>& step);
    // Notes what of the watched entries has appeared since.
    void NoteWatched();
    // Notes one entry this run made itself.
    void Add(const std::wstring& path);

    // Appends what was noted since the last call to the undo record `doc`
    // and writes it to recordPath.
    void Record(CXmlDocument& doc, const std::wstring& recordPath);
    bool HasUnrecorded() const { return recorded_ < entries_.size(); }

    // Appends to the undo record `to` (positioned inside its root) the
    // entries `from` lists that it lacks, in their order.
    static void CarryOver(CXmlDocument& from, CXmlDocument& to);

    // Removes the entries an undo record lists, newest first: a file that
    // `inForce` (the restored configuration's text) names stays, a folder
    // goes only when empty, and only entries inside `folders` are touched. `who` names the configurator in the log. Returns
    // the symbolic links it removed.
    static std::vector<std::wstring> RemoveRecorded(CXmlDocument& doc, const std::string& inForce, const std::vector<std::wstring>& folders,
                               const wchar_t* who);

private:
    std::vector<std::wstring> entries_;
    std::vector<std::wstring> watched_;
    std::vector<std::wstring> existed_;
    std::size_t recorded_ = 0;
};
