// Checking and unpacking update packages into the update folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/PublisherCertificate.h"
#include "app/UpdatePackage.h"
#include "common/FileIo.h"
#include "support/TestGatewaySite.h"
#include "support/UpdatePackageFixture.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Covers an executable mode, a nested folder, binary content with an embedded NUL (the length
// argument keeps the bytes after the NUL, which a plain literal would cut off), an empty file and
// the stricter mode 0600.
const std::vector<PackageEntry> kFiles = {
    {"Vantreo", "#!new program", 0755},
    {"Config/x.xml", "<x/>", 0644},
    {"skin/en.zip", std::string("PK\0\1", 4), 0644},
    {"empty.txt", "", 0600},
};

// Keeping listed and stored apart lets a case sign a manifest for one set of files while packing
// another. The manifest and its signature are appended after the stored files.
std::vector<PackageEntry> Signed(const std::vector<PackageEntry>& listed, const std::vector<PackageEntry>& stored,
                                 const std::string& version = "1.2.0.0", const Signer& signer = TestPublisher()) {
    const std::string manifest = ManifestText(version, listed);
    std::vector<PackageEntry> entries = stored;
    entries.push_back({"update.manifest", manifest});
    entries.push_back({"update.manifest.p7s", SignText(manifest, signer)});
    return entries;
}

// Everything below a folder: relative path -> content ("<dir>" for folders).
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    // recursive_directory_iterator throws on a missing folder, so a missing root gives an empty
    // map.
    if (!fs::exists(root)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        std::string bytes = "<dir>";
        if (!e.is_directory()) ReadFileBytes(e.path().string(), bytes);
        tree[rel] = bytes;
    }
    return tree;
}

// The package and the update folder sit side by side in one temporary folder, so the whole folder
// can be snapshotted.
class UnpackTest : public ::testing::Test {
protected:
    GatewayTempDir dir;
    std::string package = dir.Path() + "/Vantreo_tmp.zip";
    std::string updateDir = dir.Path() + "/Vantreo_tmp";

    bool Unpack(std::string* why, const std::wstring& running = L"1.1.0.0") {
        PackageManifest manifest;
        return UnpackUpdatePackage({package, updateDir, std::string(PublisherCertificatePem()), running}, manifest, why);
    }
};

}  // namespace

TEST_F(UnpackTest, GoodPackageBecomesTheUpdateFolder) {
    // A leftover update folder from an earlier attempt is replaced whole.
    fs::create_directories(updateDir + "/stale");
    WriteZip(package, Signed(kFiles, kFiles));
    std::string why;
    ASSERT_TRUE(Unpack(&why)) << why;
    for (const PackageEntry& e : kFiles) {
        std::string bytes;
        ASSERT_TRUE(ReadFileBytes(updateDir + "/" + e.name, bytes)) << e.name;
        EXPECT_EQ(bytes, e.bytes) << e.name;
        struct stat st;
        ASSERT_EQ(stat((updateDir + "/" + e.name).c_str(), &st), 0);
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so every mode must match
        // exactly; for example, empty.txt must come out as 0600.
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    }
    EXPECT_FALSE(fs::exists(updateDir + "/stale"));
    EXPECT_TRUE(fs::exists(updateDir + "/update.manifest"));
    EXPECT_TRUE(fs::exists(updateDir + "/update.manifest.p7s"));
    // Nothing is left beside it but the package and the folder.
    EXPECT_EQ(Tree(dir.Path()).size(), Tree(updateDir).size() + 2);
}

TEST_F(UnpackTest, RefusedPackagesLeaveNothingBehind) {
    GatewayTempDir other;
    // A signer with a key of its own, made in a separate temporary folder.
    const Signer stranger = MakeOtherSigner(other.Path());
    std::vector<PackageEntry> altered = kFiles;
    // The replacement has the same length, so only a content hash, not a size check, can detect
    // the change.
    altered[0].bytes = "#!bad program";  // same size, other bytes
    std::vector<PackageEntry> unsignedEntries = kFiles;
    // A manifest with no .p7s signature beside it.
    unsignedEntries.push_back({"update.manifest", ManifestText("1.2.0.0", kFiles)});
    std::vector<PackageEntry> withExtra = kFiles;
    withExtra.push_back({"extra.so", "unlisted"});
    // Drops the first listed file, the program, from the stored entries while the manifest still
    // lists it.
    std::vector<PackageEntry> missing(kFiles.begin() + 1, kFiles.end());

    struct Case {
        const char* what;
        std::vector<PackageEntry> entries;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"unsigned", unsignedEntries, "not signed"},
        {"signed by another key", Signed(kFiles, kFiles, "1.2.0.0", stranger), "not the publisher"},
        {"altered file", Signed(kFiles, altered), "altered"},
        {"unlisted file", Signed(kFiles, withExtra), "not in the manifest"},
        {"listed file missing", Signed(kFiles, missing), "missing"},
        {"older than running", Signed(kFiles, kFiles, "1.0.9.9"), "not newer"},
        {"same as running", Signed(kFiles, kFiles, "1.1.0.0"), "not newer"},
    };
    // Each name would resolve outside the update folder: a parent step, an absolute path, a climb
    // hidden behind a subfolder, a backslash parent step, and a drive-letter path.
    for (const char* name : {"../x", "/x", "a/../../x", "..\\x", "C:/x"}) {
        std::vector<PackageEntry> escaping = kFiles;
        escaping.push_back({name, "outside"});
        // Added twice: here the name is only packed, while the signed manifest does not list it.
        cases.push_back({name, Signed(kFiles, escaping), "leave the update folder"});
        // Even the publisher may not name such a path.
        cases.push_back({name, Signed(escaping, escaping), "leave the update folder"});
    }
    // An earlier, complete update folder stays as it was.
    fs::create_directories(updateDir);
    WriteTextFile(ByteText::FromBytes("earlier"), updateDir + "/earlier.txt");
    // Taken before any package exists, so the final comparison shows that the earlier update
    // folder survived every refusal.
    const auto before = Tree(dir.Path());
    // The shared temporary folder may hold an "x" of someone else's.
    const fs::path besideDir = fs::path(dir.Path()).parent_path() / "x";
    const bool besideDirWasThere = fs::exists(besideDir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh package is written for each case and included in withPackage. Equality after a
        // refused unpack therefore means the unpacker neither removed the package or the earlier
        // folder nor left new files.
        fs::remove(package);
        WriteZip(package, c.entries);
        const auto withPackage = Tree(dir.Path());
        std::string why;
        EXPECT_FALSE(Unpack(&why));
        EXPECT_FALSE(why.empty());
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(Tree(dir.Path()), withPackage) << why;
        // dir/x is where "../x" and "a/../../x" land when resolved against the update folder.
        // besideDir, one level higher, only has to keep its earlier state.
        EXPECT_FALSE(fs::exists(dir.Path() + "/x")) << why;
        EXPECT_EQ(fs::exists(besideDir), besideDirWasThere) << why;
    }
    fs::remove(package);
    // With the package removed, the folder must match the first snapshot exactly.
    EXPECT_EQ(Tree(dir.Path()), before);
}

// The package is built from a plain folder by SignPackageFolder. The test checks the version taken
// from the manifest, the mode taken from the file permissions, and a name with a space inside a
// subfolder.
TEST_F(UnpackTest, SigningToolMakesAnInstallablePackage) {
    GatewayTempDir source;
    fs::create_directories(source.Path() + "/skin");
    WriteTextFile(ByteText::FromBytes("#!program"), source.Path() + "/Vantreo");
    fs::permissions(source.Path() + "/Vantreo", fs::perms(0755));
    WriteTextFile(ByteText::FromBytes("layout"), source.Path() + "/skin/Version Wnd.xml");
    SignPackageFolder(source.Path(), "2.0.0.1", package, TestPublisher());
    PackageManifest manifest;
    std::string why;
    ASSERT_TRUE(UnpackUpdatePackage({package, updateDir, std::string(PublisherCertificatePem()), L"2.0.0.0"}, manifest,
                                    &why))
        << why;
    EXPECT_EQ(manifest.version, L"2.0.0.1");
    EXPECT_EQ(manifest.files.at("Vantreo").mode, 0755u);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(updateDir + "/skin/Version Wnd.xml", bytes));
    EXPECT_EQ(bytes, "layout");
}
