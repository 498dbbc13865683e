#pragma once
// The domain check's files in the sites' folders (auth/auth.txt and the
// auth/ folder made for it) are public proof for the gateway only, and the
// site's folder belongs to whoever runs the site. This record writes them
// and notes in Config/VerifyFiles.xml, its path before and its identity at
// once after each is made, what this program made (deploy/OwnEntry.h: path, device, inode, owner, and for the
// file the digest of the proof). Whatever ends a run (a kill included),
// what the record names is removed later only while it is still what we
// made. A folder or file that stood there before is never removed: a file
// of the site's gets the proof written into it in place, and its own
// content back afterwards, with its owner and mode unchanged; a link of the
// site's there is set aside under another name and put back.
//
//   <config>
//     <folder path="/srv/site/auth" dev=".." ino=".." uid=".."/>
//     <file path="/srv/site/auth/auth.txt" dev=".." ino=".." uid=".." sha256="…"/>
//     <kept path="…" dev=".." ino=".." uid=".." sha256="(ours)" original="(hex of the site's bytes)"/>
//     <aside path="…/auth.txt" name=".auth.txt.vantreo-aside.…" kind="link" dev=".." ino=".." uid=".."/>
//   </config>
//
// An entry without dev/ino (a path noted before its making, which a kill cut
// short, or an older record) is not provably ours: it is dropped and what it
// names stays.
#include <string>
#include <vector>

#include "deploy/OwnEntry.h"

// A file of the site's at the verification file's place larger than this is
// no proof of anyone's, and is not written into.
inline constexpr long kMaxSiteVerifyFileBytes = 64 * 1024;

// How a verification file's place is named: below a site's folder as
// auth/auth.txt (auth/ ours to make, never followed), or as a file the
// server's configuration names itself (an alias), whose folder is the
// configuration's: followed as configured, made only where missing.
enum class VerifyFilePlace { SiteFolder, NamedFile };

class VerifyFileRecord {
public:
    // configDir: a program's Config/ folder (ending with "/").
    explicit VerifyFileRecord(std::wstring configDir);

    // Writes `content` as path (<site folder>/auth/auth.txt, or a file the
    // configuration names): a missing folder is made, the file created, or
    // an existing plain file of the site's rewritten in place. Nothing on the way below the site's folder
    // is followed when it is a link. Each thing is noted as it is made;
    // throws when it cannot be written or noted, having removed what it made.
    void Write(const std::wstring& path, const std::string& content,
               VerifyFilePlace place = VerifyFilePlace::SiteFolder);

    // Removes what the record names and is still ours, files before the
    // folders that hold them, and gives back the site's files their own
    // content; keeps in the record only what could not be done for a
    // passing reason. Never throws.
    void RemoveOurs() noexcept;

    // The record's path for a Config/ folder.
    static std::wstring PathIn(const std::wstring& configDir);

private:
    struct Entry {
        OwnEntry own;
        bool kept = false;     // a file of the site's that we wrote into
        std::string original;  // its own content, to put back
        // A link of the site's in the file's place, renamed to this name in
        // its folder while our file stands there, and renamed back after.
        std::string aside;
    };
    void Load();
    void Save() const;
    void Add(Entry entry);
    // Before an entry is made: its path, noted without identity (which a
    // later run drops, removing nothing); NoteMade then puts the entry as
    // made in its place. Both throw when the record cannot be written.
    void NoteIntent(OwnEntry::Kind kind, int dirFd, const std::string& name);
    void NoteMade(Entry made);
    // Removes what the failed Write made, while it is still ours.
    void TakeBackMadeNow() noexcept;
    void WriteNoted(const std::wstring& path, const std::string& content, VerifyFilePlace place);
    // Opens `folder` (an absolute path) for writing path in it, making and
    // noting what of it is missing; its last element is not followed when
    // it is ours (auth/).
    platform::UniqueFd OpenOrMake(const std::wstring& path, const std::string& folder, bool lastIsOurs);

    std::wstring configDir_;
    std::vector<Entry> entries_;
    std::vector<OwnEntry> madeNow_;  // what the Write under way made
};

// The leftovers of the programs whose Config/ folders are given: each
// program's record is acted on unless that program's gateway state holds an
// issue still deferred (the gateway fetches the file later). A record in a
// folder others could change is not acted on, save our own (`ownConfigDir`).
void RemoveVerifyLeftovers(const std::vector<std::wstring>& configDirs, const std::wstring& ownConfigDir) noexcept;
