/*
 * Checks a downloaded update package and turns it into the update folder. VerifyManifest checks
 * the manifest's signature and then parses it. UnpackUpdatePackage first reads the archive's
 * directory, then the manifest and signature, then checks the version and the program entry, and
 * only then compares the entries against the manifest. Files are extracted into a staging folder
 * beside the update folder and checked against the manifest's size and SHA-256. The staging folder
 * replaces the update folder only at the very end. On any earlier failure, StagingFolder's
 * destructor removes the half-made staging folder.
 */
#include "app/UpdatePackage.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "common/AtomicFile.h"
#include "common/CompareVersion.h"
#include "common/DirTree.h"
#include "common/PathTool.h"
#include "common/Utf8Conv.h"
#include "common/ZipArchive.h"
#include "platform/DigestHex.h"
#include "platform/PackageSignature.h"

namespace {

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// The whole entry, refusing one that holds more than limit bytes.
bool ReadEntry(ZipArchive& zip, int index, std::uint64_t limit, std::string& bytes) {
    // The buffer holds one byte more than the limit. An entry that still has data once limit+1
    // bytes are filled is refused at the top of the loop. For limit 4, a 5-byte entry fills all 5
    // bytes and fails, while a 4-byte entry stops at filled 4.
    bytes.assign(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) return false;  // more than the limit
        std::size_t delivered = 0;
        int rc = zip.ExtractEntry(index, bytes.data() + filled, bytes.size() - filled, kZipMemory, &delivered);
        if (rc == kZipMoreData) {
            filled += delivered;
        } else if (rc == kZipOk) {
            bytes.resize(filled);
            return true;
        } else {
            return false;
        }
    }
}

// Removes a half-made staging folder unless it was handed over.
struct StagingFolder {
    // Cleared once the folder has been renamed into place, so the destructor leaves the
    // handed-over folder alone.
    std::string path;
    ~StagingFolder() {
        if (!path.empty()) RemoveDirRecursive(path);
    }
};

}  // namespace

bool VerifyManifest(std::string_view manifestText, std::string_view signature, std::string_view publisherCertPem,
                    PackageManifest& manifest, std::string* why) {
    std::string reason;
    // The signature covers the raw manifest bytes and is checked before parsing, so the parser
    // only ever sees text the publisher signed.
    if (!platform::VerifyPublisherSignature(manifestText, signature, publisherCertPem, &reason))
        return Fail(why, "signature refused: " + reason);
    if (!ParsePackageManifest(manifestText, manifest, &reason)) return Fail(why, reason);
    return true;
}

bool UnpackUpdatePackage(const UnpackRequest& request, PackageManifest& manifest, std::string* why) {
    ZipArchive zip;
    const std::wstring widePath = Utf8ToWideLenient(request.packagePath);
    if (zip.Open(widePath.c_str(), 0, kZipFileName) != kZipOk) return Fail(why, "the package is no readable ZIP archive");

    // Names first: every entry is accounted for before anything is extracted.
    struct Item {
        int index;
        std::string name;
        bool folder;
    };
    std::vector<Item> items;
    std::set<std::string> seen;
    int manifestIndex = -1, signatureIndex = -1;
    for (int i = 0; i < zip.EntryCount(); ++i) {
        ZipEntry entry;
        if (zip.GetEntry(i, &entry) != kZipOk) return Fail(why, "the package directory is unreadable");
        std::string name = WideToUtf8(entry.name);
        // The trailing "/" marks a folder and is stripped before the checks. A file and a folder
        // with the same name therefore count as a duplicate.
        bool folder = !name.empty() && name.back() == '/';
        if (folder) name.pop_back();
        if (!IsSafePackagePath(name)) return Fail(why, "entry \"" + name + "\" would leave the update folder");
        if (!seen.insert(name).second) return Fail(why, "entry \"" + name + "\" appears twice");
        if (folder && entry.uncompressedSize != 0) return Fail(why, "entry \"" + name + "\" is a folder with content");
        // The manifest and its signature are kept out of items; they are written separately after
        // the listed files.
        if (name == kManifestName) manifestIndex = i;
        else if (name == kManifestSignatureName) signatureIndex = i;
        else items.push_back({i, name, folder});
    }
    if (manifestIndex < 0 || signatureIndex < 0) return Fail(why, "the package is not signed");

    std::string manifestText, signature, reason;
    if (!ReadEntry(zip, manifestIndex, kManifestMaxBytes, manifestText) ||
        !ReadEntry(zip, signatureIndex, kSignatureMaxBytes, signature))
        return Fail(why, "the manifest or its signature is unreadable");
    if (!VerifyManifest(manifestText, signature, request.publisherCertPem, manifest, why)) return false;
    // An equal version is refused as well as an older one.
    if (CompareVersion(manifest.version, request.runningVersion) <= 0)
        return Fail(why, "the package (" + WideToUtf8(manifest.version) + ") is not newer than the running program (" +
                             WideToUtf8(request.runningVersion) + ")");

    // The new copy is started under the running program's name; a package
    // without it would leave nothing to start.
    if (!request.programName.empty()) {
        auto program = manifest.files.find(request.programName);
        // 0100 is the owner's execute bit, so the program entry must be listed as executable.
        if (program == manifest.files.end() || (program->second.mode & 0100) == 0)
            return Fail(why, "the package holds no program \"" + request.programName + "\"");
    }

    // Every listed file exactly once, every file listed.
    std::set<std::string> pending;
    for (const auto& [path, file] : manifest.files) pending.insert(path);
    for (const Item& item : items) {
        if (item.folder) continue;
        if (!manifest.files.count(item.name)) return Fail(why, "file \"" + item.name + "\" is not in the manifest");
        pending.erase(item.name);
    }
    // Of several missing files, the message names the one that sorts first.
    if (!pending.empty()) return Fail(why, "file \"" + *pending.begin() + "\" of the manifest is missing");

    // Unpack into a fresh folder beside the update folder, which takes its
    // place only when every file has been checked.
    StagingFolder staging;
    // mkdtemp replaces the six X's, giving a sibling such as "<updateDir>.a1b2c3". Because it sits
    // in the same parent folder, the final rename stays on one file system.
    std::string pattern = request.updateDir + ".XXXXXX";
    if (!mkdtemp(pattern.data())) return Fail(why, "cannot make a folder beside " + request.updateDir);
    staging.path = pattern;
    for (const Item& item : items) {
        const std::string target = staging.path + "/" + item.name;
        if (item.folder) {
            if (!CPathTool::CreateDirectories(Utf8ToWide(target))) return Fail(why, "cannot make folder " + item.name);
            continue;
        }
        const ManifestFile& file = manifest.files.at(item.name);
        std::string bytes;
        // The manifest's size is the read limit, so an entry larger than listed stops reading
        // early instead of filling memory.
        if (!ReadEntry(zip, item.index, file.size, bytes) || bytes.size() != file.size)
            return Fail(why, "file \"" + item.name + "\" does not have the listed size");
        if (platform::Sha256Hex(bytes.data(), bytes.size()) != file.sha256) return Fail(why, "file \"" + item.name + "\" was altered");
        // target always contains the "/" added above, so slash is never npos.
        const std::size_t slash = target.rfind('/');
        if (!CPathTool::CreateDirectories(Utf8ToWide(target.substr(0, slash))))
            return Fail(why, "cannot make the folder of " + item.name);
        try {
            ReplaceFileAtomic(target, bytes, file.mode);
        } catch (const std::exception& e) {
            return Fail(why, e.what());
        }
    }
    try {
        // The manifest and signature go into the folder too, because the relaunched copy checks
        // them again before installing.
        ReplaceFileAtomic(staging.path + "/" + kManifestName, manifestText, 0644);
        ReplaceFileAtomic(staging.path + "/" + kManifestSignatureName, signature, 0644);
    } catch (const std::exception& e) {
        return Fail(why, e.what());
    }
    // mkdtemp makes the folder readable only by its owner; 0755 gives it the usual folder
    // permissions.
    chmod(staging.path.c_str(), 0755);

    struct stat st;
    if (lstat(request.updateDir.c_str(), &st) == 0 && !RemoveDirRecursive(request.updateDir))
        return Fail(why, "cannot remove the old " + request.updateDir);
    if (rename(staging.path.c_str(), request.updateDir.c_str()) != 0)
        return Fail(why, "cannot move the checked files to " + request.updateDir);
    // From here on the folder belongs to updateDir, and clearing the path stops the destructor
    // from deleting it.
    staging.path.clear();
    return true;
}
