#pragma once
// What this program made in folders others may write into, and the one rule
// by which any of it is ever removed. An entry is ours only by its making:
// created exclusively (mkdirat, openat O_CREAT|O_EXCL), its device, inode
// and owner taken from the new entry at once, and for a file the digest of
// what we wrote. A name recorded before the thing existed proves nothing:
// someone else may have made it first, or later in its place.
//
// Removal walks the recorded path from "/" one element at a time without
// following a link, and takes the entry away only while it is still that
// inode of that owner (and, for a file, holds what we wrote): a folder
// swapped for a link, or an entry replaced since, is left alone.
#include <sys/types.h>

#include <string>

#include "platform/UniqueFd.h"

class CXmlDocument;

struct OwnEntry {
    enum class Kind { Folder, File, Link };
    Kind kind = Kind::File;
    // Absolute, as the kernel named the folder it was made in: no link in it.
    std::string path;
    // False for an entry of an older record that named only the path: never
    // provably ours, so never removed.
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::string sha256;  // a file: SHA-256 of the content we wrote
};

// The absolute path of an open folder as the kernel names it; empty when it
// has none (removed meanwhile).
std::string PathOfFolder(int dirFd);

// Opens the folder at an absolute path from "/" without following a link
// at any element. On failure errno tells why (ELOOP: a link on the way).
platform::UniqueFd OpenFolderNoLinks(const std::string& path);

// Fills kind, path and identity from the entry `name` of dirFd as it is now
// (not followed). False when it is missing or its folder has no path.
bool IdentifyAt(int dirFd, const std::string& name, OwnEntry& entry);

// The same from an open descriptor of the entry `name` of dirFd.
bool IdentifyOpened(int dirFd, const std::string& name, int fd, OwnEntry& entry);

// Whether st is the entry recorded (device, inode, owner, kind).
bool SameEntry(const OwnEntry& entry, const struct stat& st);

// Makes the folder `name` in dirFd only if nothing stands there. Made: the
// folder is new, has exactly `mode`, and `made` identifies it. Exists:
// something stood there already (not ours). Otherwise errno tells why.
enum class MakeResult { Made, Exists, Failed };
MakeResult MakeFolderAt(int dirFd, const std::string& name, mode_t mode, OwnEntry& made);

// Creates the file `name` in dirFd only if nothing stands there, with
// exactly `mode`, open for writing; `made` identifies it (sha256 left to the
// caller). An empty descriptor with EEXIST when something stood there.
platform::UniqueFd CreateFileAt(int dirFd, const std::string& name, mode_t mode, OwnEntry& made);

// Reads a regular file's whole content through fd, at most maxBytes.
bool ReadOpened(int fd, std::size_t maxBytes, std::string& bytes);
// Replaces a file's content in place through fd: same inode, owner and mode.
bool RewriteOpened(int fd, const std::string& bytes);

enum class OwnRemoval {
    Removed,
    Gone,      // nothing at the path, or the way to it is gone
    NotOurs,   // something else stands there now, or the way to it is a link
    NotEmpty,  // our folder holds entries: they are not ours to take
    Failed,    // a passing failure: worth trying again
};
// The one removal rule, for every record of what this program made.
OwnRemoval RemoveIfOurs(const OwnEntry& entry);
// The rule's check alone: for entries that go together or not at all.
bool StillOurs(const OwnEntry& entry);

// The entry as the attributes of the current element of an XML record
// (path, dev, ino, uid, sha256), and back. Reading fails for a path that is
// not absolute or names "..". An element without identity reads as
// unidentified.
// `pathAttribute` names the attribute that holds the path; "kind" is written
// and, when present, read in place of the given kind.
bool SetEntryAttributes(CXmlDocument& doc, const OwnEntry& entry, const wchar_t* pathAttribute = L"path");
bool GetEntryAttributes(CXmlDocument& doc, OwnEntry::Kind kind, OwnEntry& entry,
                        const wchar_t* pathAttribute = L"path");

// Identifies the entry at an absolute path as it is now, with the digest of
// a file's content: for what a step of ours has just made. Its folder is
// reached from "/" without following a link (errno ELOOP when one is on the
// way), so the entry is recorded at the path it was asked for and found
// again there by the removal's walk.
bool IdentifyPath(const std::string& path, OwnEntry& entry);

// "dev:ino:uid" for a one-line record; empty for an unidentified entry.
std::string IdentityText(const OwnEntry& entry);
bool ParseIdentity(const std::string& text, OwnEntry& entry);
