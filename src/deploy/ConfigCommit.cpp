/*
 * Writes a planned set of configuration files and links together, or none of them. FileChanges
 * collects UTF-8 paths, contents, optional tree rules and links. ConfigCommit checks each of them
 * against the server's folders when it is built or added to, and checks the files again just
 * before writing. Commit makes the links first. CommitStaged then stages every new file and a copy
 * of each existing original, and only after all are staged renames the new files into place in
 * plan order. A failed rename puts back the files renamed before it, and a throw from the file
 * step removes the links again.
 */
#include "deploy/ConfigCommit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "deploy/PathInside.h"
#include "platform/FileRead.h"
#include "platform/TreeFile.h"

namespace {

// One change under commit. path points into the ConfigCommit's own change list, so that list must
// not change while Staged values live. next is renamed into place; original is committed back only
// on a rollback.
struct Staged {
    const std::string* path;
    platform::StagedFile next;
    platform::StagedFile original;  // empty when the file is new
    platform::UniqueFd folder;      // for a file in the tree: its folder, opened without links
    std::string leaf;

    // Takes a file that was new away again.
    bool Remove() const {
        // A tree file is unlinked through its folder descriptor, so a link planted on the way
        // after staging is not followed; any other file goes by its full path.
        return (folder ? unlinkat(folder.get(), leaf.c_str(), 0) : unlink(path->c_str())) == 0;
    }
};

// Called only before any rename has happened, which is what keeps the message's promise true;
// f.error is an errno value.
[[noreturn]] void Unchanged(const platform::ReplaceFailure& f, const std::string& path) {
    ThrowEx(L"%s failed for file %s: %s; no configuration file was changed", f.step, path, std::strerror(f.error));
}

// The new file and the original of one under a TreeFileRule: the folder is
// opened without following links, the original kept by a second name.
void StageInTree(const std::string& path, const std::string& bytes, const TreeFileRule& rule, Staged& s,
                 const platform::TempNotes* notes) {
    std::string base, relative;
    platform::SplitBelow(path, rule.levels, base, relative);
    // An empty relative part is refused as EINVAL before any folder is opened.
    if (relative.empty()) Unchanged({"open folder", EINVAL}, path);
    if (platform::ReplaceFailure f = platform::OpenFolderBelow(base, relative, true, 0755, s.folder, s.leaf)) {
        Unchanged(f, path);
    }
    struct stat existing {};
    // With AT_SYMLINK_NOFOLLOW, a link at the leaf counts as existing and is described itself
    // rather than its target.
    const bool exists = fstatat(s.folder.get(), s.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (rule.keepExisting) {
        if (!exists) Unchanged({"stat", errno}, path);
        if (!S_ISREG(existing.st_mode)) Unchanged({"refuse link", ELOOP}, path);
    }
    // A kept file never gains permission bits: an existing 0644 under a rule mode of 0600 gives
    // 0600. It also keeps its owner; otherwise the rule's owner applies, or with none the null
    // owner.
    const mode_t mode = rule.keepExisting ? (existing.st_mode & rule.mode) : rule.mode;
    const struct stat* owner = rule.keepExisting ? &existing : (rule.owner ? &*rule.owner : nullptr);
    if (platform::ReplaceFailure f = platform::StageEntryAt(s.folder.get(), s.leaf, bytes, mode, owner, s.next, notes)) {
        Unchanged(f, path);
    }
    // Only an entry that was already there gets a kept original; without one, Staged::Remove is
    // the rollback.
    if (exists) {
        if (platform::ReplaceFailure f = platform::StageKeepEntryAt(s.folder.get(), s.leaf, s.original, notes)) {
            Unchanged(f, path);
        }
    }
}

}  // namespace

void FileChanges::Add(const std::wstring& path, std::string bytes) {
    // Paths are held as UTF-8 for the system calls; a plain Add carries no tree rule.
    changes_.push_back(Change{WideToUtf8(path), std::move(bytes), std::nullopt});
}

void FileChanges::AddInTree(const std::wstring& path, std::string bytes, const TreeFileRule& rule) {
    changes_.push_back(Change{WideToUtf8(path), std::move(bytes), rule});
}

void FileChanges::AddLink(const std::wstring& path, std::string target) {
    links_.push_back(Link{WideToUtf8(path), std::move(target)});
}

void FileChanges::StageIn(const std::wstring& folder) {
    // Trailing slashes are trimmed, but a lone "/" stays: "/var/stage//" becomes "/var/stage".
    stagingDir_ = WideToUtf8(folder);
    while (stagingDir_.size() > 1 && stagingDir_.back() == '/') stagingDir_.pop_back();
}

namespace {

[[noreturn]] void Outside(const std::string& path) {
    ThrowEx(L"%s leads outside the web server's folder; no configuration file was changed", path);
}

bool Inside(const std::string& narrow, const std::optional<TreeFileRule>& rule,
            const std::vector<std::wstring>& folders) {
    const std::wstring path = Utf8ToWide(narrow);
    // With replaceLink the entry itself may be a link, so only where it lies is checked; otherwise
    // the path is judged with links resolved.
    return rule && rule->replaceLink ? EntryStaysInsideAny(path, folders) : StaysInsideAny(path, folders);
}

}  // namespace

ConfigCommit::ConfigCommit(std::vector<std::wstring> folders, FileChanges changes)
    : folders_(std::move(folders)), changes_(std::move(changes)) {
    // Checked at construction, so a plan that reaches outside the folders throws before any file
    // is touched.
    for (const FileChanges::Change& c : changes_.changes_) {
        if (!Inside(c.path, c.inTree, folders_)) Outside(c.path);
    }
    for (const FileChanges::Link& l : changes_.links_) {
        // A link path is checked as an entry, since once made it is itself a link.
        if (!EntryStaysInsideAny(Utf8ToWide(l.path), folders_)) Outside(l.path);
    }
}

void ConfigCommit::Add(const std::wstring& path, std::string bytes) {
    if (!StaysInsideAny(path, folders_)) Outside(WideToUtf8(path));
    changes_.Add(path, std::move(bytes));
}

void ConfigCommit::AddInTree(const std::wstring& path, std::string bytes, const TreeFileRule& rule) {
    if (!Inside(WideToUtf8(path), rule, folders_)) Outside(WideToUtf8(path));
    changes_.AddInTree(path, std::move(bytes), rule);
}

void ConfigCommit::StageIn(const std::wstring& folder) { changes_.StageIn(folder); }

void ConfigCommit::MakeLinks() {
    for (std::size_t i = 0; i < changes_.links_.size(); ++i) {
        const FileChanges::Link& l = changes_.links_[i];
        if (symlink(l.target.c_str(), l.path.c_str()) == 0) continue;
        // errno is saved before the cleanup unlinks can overwrite it.
        const int error = errno;
        // Only the links made by this call (those before index i) are removed, so the throw leaves
        // no link of this plan behind.
        for (std::size_t j = 0; j < i; ++j) unlink(changes_.links_[j].path.c_str());
        ThrowEx(L"cannot create the link %s: %s; no configuration file was changed", l.path, std::strerror(error));
    }
}

void ConfigCommit::RemoveLinks() const noexcept {
    // Failures are ignored, since this runs while another error is being thrown.
    for (const FileChanges::Link& l : changes_.links_) unlink(l.path.c_str());
}

namespace {

// The staging folder made for one commit; empty (staged beside the targets)
// when it cannot be made, or is not a real folder of ours.
std::string MakeStagingDir(const std::string& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // A missing folder is made 0700 and checked again; any failure falls back to staging
        // beside the targets.
        if (mkdir(path.c_str(), 0700) != 0 || lstat(path.c_str(), &st) != 0) return {};
    }
    // Never a link someone planted there.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    // An existing folder of ours is tightened to 0700 as well; the result of chmod is not checked.
    chmod(path.c_str(), 0700);
    return path;
}

}  // namespace

void ConfigCommit::Commit(const platform::StagedFile::RenameAt& rename) {
    // The staging folder goes after every staged file has gone (the
    // temporaries are removed when `staged` below is destroyed).
    struct RemoveStaging {
        std::string dir;
        ~RemoveStaging() {
            if (!dir.empty()) rmdir(dir.c_str());
        }
    } removeStaging{MakeStagingDir(changes_.stagingDir_)};
    // Links are made before any file is renamed; if the file step throws they are removed again.
    MakeLinks();
    try {
        CommitStaged(removeStaging.dir, rename);
    } catch (...) {
        RemoveLinks();
        throw;
    }
}

void ConfigCommit::CommitStaged(const std::string& stagingDir, const platform::StagedFile::RenameAt& rename) {
    // Checked again at the last moment: a link may have been planted since.
    for (const FileChanges::Change& c : changes_.changes_) {
        // A folder on the way may have been swapped for a link since construction, so the check is
        // repeated before anything is staged.
        if (!Inside(c.path, c.inTree, folders_)) Outside(c.path);
    }

    // Everything written and flushed first, the originals kept aside beside
    // their targets: a failure up to here changes nothing.
    std::vector<Staged> staged;
    staged.reserve(changes_.changes_.size());
    for (const FileChanges::Change& c : changes_.changes_) {
        Staged s{&c.path, {}, {}, {}, {}};
        if (c.inTree) {
            StageInTree(c.path, c.bytes, *c.inTree, s, &notes_);
            staged.push_back(std::move(s));
            continue;
        }
        // Plain files are staged with KeepExisting, so an existing target keeps its owner and
        // mode, and 0644 applies only to a new file.
        if (platform::ReplaceFailure f = platform::StageReplaceFileIn(stagingDir, c.path, c.bytes, 0644,
                                                                       platform::ReplaceMode::KeepExisting, s.next,
                                                                       &notes_)) {
            Unchanged(f, c.path);
        }
        struct stat st {};
        // stat follows links, so an existing target is read whole and staged as the original for a
        // rollback; a failed read that leaves errno at 0 is reported as EIO.
        if (stat(c.path.c_str(), &st) == 0) {
            std::string old;
            platform::ReplaceFailure f{};
            if (!platform::ReadWholeFile(c.path, old)) {
                f = platform::ReplaceFailure{"read", errno ? errno : EIO};
            } else {
                f = platform::StageReplaceFileIn(stagingDir, c.path, old, 0644, platform::ReplaceMode::KeepExisting,
                                                 s.original, &notes_);
            }
            if (f) {
                ThrowEx(L"keeping the original of %s failed (%s: %s); no configuration file was changed", c.path,
                        f.step, std::strerror(f.error));
            }
        }
        staged.push_back(std::move(s));
    }

    // Renames run in plan order. If rename i fails, files 0 to i-1 are restored. For example, with
    // three files and the third failing, the first two are put back and the third target was never
    // replaced. Temporaries that were never renamed go when staged is destroyed.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        platform::ReplaceFailure f = staged[i].next.Commit(rename);
        if (!f) continue;
        std::string notBack;
        for (std::size_t j = 0; j < i; ++j) {
            // original.Commit() reports a failure as a true value, so back is its negation;
            // Remove() returns true on success.
            const bool back = staged[j].original ? !staged[j].original.Commit() : staged[j].Remove();
            if (!back) notBack += (notBack.empty() ? "" : ", ") + *staged[j].path;
        }
        if (!notBack.empty()) {
            ThrowEx(L"rename failed for file %s: %s; putting back the files renamed before it failed too, these "
                    L"hold the new configuration: %s",
                    *staged[i].path, std::strerror(f.error), notBack);
        }
        ThrowEx(L"rename failed for file %s: %s; the configuration files are as they were", *staged[i].path,
                std::strerror(f.error));
    }
}
