// The relaunched copy's installation of the update folder, and the worker
// test the self-update waits on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/PublisherCertificate.h"
#include "app/UpdateInstall.h"
#include "app/UpdatePackage.h"
#include "app/WorkerState.h"
#include "common/FileIo.h"
#include "support/TestGatewaySite.h"
#include "support/UpdatePackageFixture.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Reads a whole file. A failed read is recorded as a non-fatal failure naming the path, and the
// bytes gathered so far are returned, so later comparisons still run and report.
std::string Read(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path, bytes)) << path;
    return bytes;
}

// Maps each entry below root, keyed by its path relative to root, to its content. Folders read
// "<dir>" and links read "<link>" without being followed, so swapping a file or folder for a link
// shows up as a changed entry.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string bytes = "<dir>";
        if (e.is_symlink()) bytes = "<link>";
        else if (!e.is_directory()) ReadFileBytes(e.path().string(), bytes);
        tree[fs::relative(e.path(), root).string()] = bytes;
    }
    return tree;
}

// An installation with its state, and an update folder unpacked from a
// package of the given files.
class InstallTest : public ::testing::Test {
public:
    // The installation is the temporary folder itself. install keeps a trailing slash so the other
    // paths are built by plain concatenation.
    GatewayTempDir dir;
    std::string install = dir.Path() + "/";
    std::string updateDir = install + "Vantreo_tmp";

    // Lays out an old installation: a program file plus records, request state, backups, a log and
    // a key file. kNewFiles ships some of the same names, so the tests can tell which files an
    // install must leave alone.
    void SetUp() override {
        fs::create_directories(install + "Config/Backup");
        fs::create_directories(install + "RunLog");
        WriteTextFile(ByteText::FromBytes("old program"), install + "Vantreo");
        WriteTextFile(ByteText::FromBytes("<record/>"), install + "Config/Kestrane.xml");
        WriteTextFile(ByteText::FromBytes("<trace state/>"), install + "Config/Trace.xml");
        WriteTextFile(ByteText::FromBytes("<backup/>"), install + "Config/Backup/Backup.xml");
        WriteTextFile(ByteText::FromBytes("log line"), install + "RunLog/Vantreo.log");
        WriteTextFile(ByteText::FromBytes("site key"), install + "site.pfx");
    }

    // Builds a package the way the publisher would: a manifest for the version and files, plus a
    // signature over that exact manifest text made with TestPublisher. It then runs the real
    // unpacker with an empty running version.
    void Unpack(const std::vector<PackageEntry>& files, const std::string& version = "1.2.0.0") {
        const std::string manifest = ManifestText(version, files);
        std::vector<PackageEntry> entries = files;
        entries.push_back({"update.manifest", manifest});
        entries.push_back({"update.manifest.p7s", SignText(manifest, TestPublisher())});
        const std::string zip = dir.Path() + "/Vantreo_tmp.zip";
        WriteZip(zip, entries);
        PackageManifest parsed;
        std::string why;
        ASSERT_TRUE(UnpackUpdatePackage({zip, updateDir, std::string(PublisherCertificatePem()), L""}, parsed, &why))
            << why;
        // The zip lies inside the installation folder, so it is removed to keep it out of the
        // snapshots and the leftover checks.
        fs::remove(zip);
    }

    // The installation without the update folder.
    std::map<std::string, std::string> Installed() {
        auto tree = Tree(install);
        // rfind with position 0 is a starts-with test, so the update folder, everything under it
        // and any other name beginning "Vantreo_tmp" are dropped.
        std::erase_if(tree, [](const auto& kv) { return kv.first.rfind("Vantreo_tmp", 0) == 0; });
        return tree;
    }

    bool Install(std::string* why) {
        // The publisher certificate is passed again, so the installer checks the manifest
        // signature itself; the "manifest changed" and "signature removed" cases depend on that.
        return InstallUpdateFiles(updateDir + "/", install, "Vantreo", PublisherCertificatePem(), why);
    }
};

// Each entry tests one rule. There is a program to replace, a library in a folder the installation
// lacks, state files that already exist and must stay as they are, one state file that is absent
// and must be added, and an empty log that must not clear the real one.
const std::vector<PackageEntry> kNewFiles = {
    {"Vantreo", "new program", 0755},
    {"lib/helper.so", "new helper", 0644},
    {"Config/Kestrane.xml", "<shipped default/>", 0644},
    {"Config/Backup/Backup.xml", "<empty/>", 0644},
    {"Config/Added.xml", "<added/>", 0644},
    {"RunLog/Vantreo.log", "", 0644},
};

}  // namespace

TEST_F(InstallTest, ReplacesProgramFilesAndKeepsState) {
    Unpack(kNewFiles);
    std::string why;
    ASSERT_TRUE(Install(&why)) << why;
    EXPECT_EQ(Read(install + "Vantreo"), "new program");
    EXPECT_EQ(Read(install + "lib/helper.so"), "new helper");
    struct stat st;
    ASSERT_EQ(stat((install + "Vantreo").c_str(), &st), 0);
    // The mode comes from the package: the manifest's 0755 for the program must reach the
    // installed file.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The deployment record, request state, backups and logs are the installation's own.
    EXPECT_EQ(Read(install + "Config/Kestrane.xml"), "<record/>");
    EXPECT_EQ(Read(install + "Config/Trace.xml"), "<trace state/>");
    EXPECT_EQ(Read(install + "Config/Backup/Backup.xml"), "<backup/>");
    EXPECT_EQ(Read(install + "RunLog/Vantreo.log"), "log line");
    EXPECT_EQ(Read(install + "site.pfx"), "site key");
    // A state file the installation lacks is added.
    EXPECT_EQ(Read(install + "Config/Added.xml"), "<added/>");
    // No temporary or set-aside file is left.
    for (const auto& [path, bytes] : Installed())
        EXPECT_EQ(path.find(".update-"), std::string::npos) << path;
    for (const auto& [path, bytes] : Installed())
        EXPECT_EQ(path.find(".previous-"), std::string::npos) << path;
}

// Each case spoils either the freshly unpacked folder or the installation after unpacking. The
// install must then fail, with the reason text in why, and leave every installed file unchanged.
TEST_F(InstallTest, RefusedUpdateLeavesTheInstallationAsItWas) {
    struct Case {
        const char* what;
        std::function<void(InstallTest&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"file changed after unpacking",
         [](InstallTest& t) { WriteTextFile(ByteText::FromBytes("evil helper"), t.updateDir + "/lib/helper.so"); }, "does not match"},
        {"file replaced by a link",
         [](InstallTest& t) {
             fs::remove(t.updateDir + "/lib/helper.so");
             // The link points at a system file. A link where a file is expected must be refused
             // as a mismatch, not read through.
             fs::create_symlink("/etc/hostname", t.updateDir + "/lib/helper.so");
         },
         "does not match"},
        {"manifest changed", [](InstallTest& t) { WriteTextFile(ByteText::FromBytes("vantreo-update-manifest 1\nversion 9\n"), t.updateDir + "/update.manifest"); },
         "signature"},
        {"signature removed", [](InstallTest& t) { fs::remove(t.updateDir + "/update.manifest.p7s"); }, "no signed manifest"},
        // The second file cannot be placed: the first must not be placed either.
        {"folder in the way", [](InstallTest& t) { fs::create_directories(t.install + "lib/helper.so"); }, "folder"},
        {"link in the path", [](InstallTest& t) {
             fs::create_directories(t.dir.Path() + "/elsewhere");
             // Turns the installation's lib folder into a link to a folder outside it, so placing
             // lib/helper.so would write outside the installation.
             fs::create_directory_symlink(t.dir.Path() + "/elsewhere", t.install + "lib");
         }, "folders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts clean. remove_all on the lib link removes only the link, not the folder
        // it points at, and the lib folder made by an earlier case is cleared too.
        fs::remove_all(updateDir);
        fs::remove_all(install + "lib");
        Unpack(kNewFiles);
        c.spoil(*this);
        // The snapshot is taken after the spoil, so any change the spoil made is part of the
        // expected state and only the installer's own changes count.
        const auto before = Installed();
        std::string why;
        EXPECT_FALSE(Install(&why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(Installed(), before);
        EXPECT_EQ(Read(install + "Vantreo"), "old program");
    }
}

TEST_F(InstallTest, RefusesAnUpdateOlderThanTheInstalledProgram) {
    // The test stand-in carries the version record 1.0.0.0.
    fs::copy_file(VANTREO_BINARY_DIR "/tests/update_standin", install + "Vantreo", fs::copy_options::overwrite_existing);
    // Installed leaves out the update folder, so this snapshot is still valid after Unpack creates
    // it.
    const auto before = Installed();
    Unpack(kNewFiles, "0.9.0.0");
    std::string why;
    EXPECT_FALSE(Install(&why));
    EXPECT_NE(why.find("older"), std::string::npos) << why;
    EXPECT_EQ(Installed(), before);
    // The same version may be installed again (a repeated relaunch).
    fs::remove_all(updateDir);
    // Equal versions pass, so only a strictly older update is refused.
    Unpack(kNewFiles, "1.0.0.0");
    EXPECT_TRUE(Install(&why)) << why;
}

// A result is expected only when the program folder ends in "/" and its last name is exactly
// "Vantreo_tmp"; the result is the parent with a trailing slash, and every other case gives an
// empty string. For example, "/opt/vantreo/Vantreo_tmp/" gives "/opt/vantreo/", and "Vantreo_tmp/"
// gives "" because it has no parent in the path.
TEST(UpdateInstallFolder, OnlyTheUpdateFolderItselfHasAnInstallation) {
    const struct {
        const char* programDir;
        const char* installDir;
    } cases[] = {
        {"/opt/vantreo/Vantreo_tmp/", "/opt/vantreo/"},
        {"/srv/Vantreo_tmp/x/Vantreo_tmp/", "/srv/Vantreo_tmp/x/"},  // the last name counts
        {"/opt/vantreo/", ""},
        {"/opt/Vantreo_tmp/sub/", ""},       // below an update folder
        {"/opt/Vantreo_tmp_old/", ""},       // the name inside a longer one
        {"/opt/myVantreo_tmp/", ""},
        {"/opt/vantreo/Vantreo_tmp", ""},    // no folder path
        {"Vantreo_tmp/", ""},
        {"/Vantreo_tmp/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateInstallFolder(c.programDir), c.installDir) << c.programDir;
}

// Workers() is process-wide state, and the step reader lets the test control the live step. While
// executeRunning is set, the worker is busy at every live step except 2.
TEST(WorkerBusy, DeploymentCountsAsBusyExceptWhileTheIssueIsDeferred) {
    WorkerState& w = Workers();
    int liveStep = 2;
    SetCurrentStepReader([&] { return liveStep; });
    EXPECT_FALSE(IsWorkerBusy());
    w.executeRunning = true;
    w.lastStep = 2;  // what the progress display saw before it stopped
    EXPECT_FALSE(IsWorkerBusy());
    // lastStep stays 2 while only the live step changes, and the worker turns busy. So busyness
    // follows the reader, not lastStep.
    for (int step : {0, 1, 3, 4, 5}) {
        liveStep = step;
        EXPECT_TRUE(IsWorkerBusy()) << "step " << step;
    }
    w.executeRunning = false;
    EXPECT_FALSE(IsWorkerBusy());
    // Each remaining flag is set alone and then cleared, so each check proves that one flag on its
    // own makes the worker busy.
    for (std::atomic<bool>* flag : {&w.progressRunning, &w.restoreRunning, &w.versionCheckRunning,
                                    &w.installStatRunning, &w.actionReportRunning}) {
        *flag = true;
        EXPECT_TRUE(IsWorkerBusy());
        *flag = false;
    }
    // Clears the reader because it captures the local liveStep by reference; a later call after
    // this test returns would read a dead variable.
    SetCurrentStepReader({});
}
