// Backup of configuration files, the undo record and the undo, on real files
// in a private program folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/ConfigCommit.h"
#include "deploy/DeploymentRecord.h"
#include "deploy/KeltoBase.h"
#include "deploy/ServerFiles.h"
#include "support/FreePort.h"
#include "deploy/PrivateProgramDir.h"
#include "support/KeltoTestAccess.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Operate {
    std::wstring type, src, bak;
};

std::vector<Operate> ReadOperates(const fs::path& xml) {
    CXmlDocument doc;
    std::vector<Operate> out;
    if (!doc.LoadFile(xml.string()) || !doc.FindElement(L"config") || !doc.EnterElement()) return out;
    while (doc.FindElement(L"operate")) {
        out.push_back({doc.GetAttribute(L"type"), doc.GetAttribute(L"srcFilePath"), doc.GetAttribute(L"bakFilePath")});
    }
    return out;
}

// A folder of its own outside the program's, removed afterwards: where a
// server may keep configuration besides its root.
struct FolderElsewhere {
    fs::path path;
    FolderElsewhere() {
        char pattern[] = "/tmp/vantreo-elsewhere.XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
    }
    ~FolderElsewhere() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

class BackupKelto : public KeltoBase {
public:
    // The stand-in server listens on its HTTP port: a deployment needs one,
    // and an undo checks that the server listens again.
    explicit BackupKelto(const fs::path& root) {
        StateOf(*this).webRoot = Utf8ToWide(root.string() + "/");
        StateOf(*this).httpPort = server.Port();
    }
    testsupport::HeldPort server;
    std::vector<fs::path> files;
    std::vector<fs::path> moreFolders;  // where the server keeps configuration besides its root

    std::vector<std::wstring> ConfigFolders() const override {
        std::vector<std::wstring> all = KeltoBase::ConfigFolders();
        for (const fs::path& f : moreFolders) all.push_back(Utf8ToWide(f.string() + "/"));
        return all;
    }
    bool failStart = false;
    int restarts = 0;

    void BackupWeb() override {
        BackupFileMap map;
        for (const fs::path& f : files) map[Utf8ToWide(f.string())] = L"";
        BackupWebConfig(map);
        lastMap = map;
    }
    void StopWebService() override {}
    void StartWebService() override {
        ++restarts;
        if (failStart) ThrowEx(L"start failed");
    }
    BackupFileMap lastMap;
};

std::string Try(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class KeltoBackup : public ::testing::Test {
protected:
    // Returns false in the original process, whose copy ran the test.
    bool Enter() {
        const std::string dir = RunInPrivateProgramDir();
        if (dir.empty()) return false;
        program = dir;
        root = program / "web";
        xml = program / "Config" / "Backup" / "Backup.xml";
        WriteAll(xml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n"
                      "\t<operate type=\"backupSite\" siteName=\"Default\"/>\r\n</config>\r\n");
        conf = root / "conf" / "nginx.conf";
        mime = root / "conf" / "mime.types";
        // CR LF, bytes that are no UTF-8, no final line end: all must come back.
        WriteAll(conf, "server {\r\n\tlisten 80;\xff\xfe\r\n}");
        WriteAll(mime, "types { text/html html; }\n");
        ::chmod(conf.c_str(), 0640);
        return true;
    }
    fs::path program, root, xml, conf, mime;
};

TEST_F(KeltoBackup, UndoRestoresTheBytesExactlyAndASecondUndoHasNothingToUndo) {
    if (!Enter()) return;
    const std::string confBefore = ReadAll(conf), mimeBefore = ReadAll(mime);
    BackupKelto k(root);
    k.files = {conf, mime};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");

    // Entries in source-path order; the IIS entry of an earlier run is gone.
    std::vector<Operate> ops = ReadOperates(xml);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].type, L"modifyFile");
    EXPECT_EQ(ops[0].src, Utf8ToWide(mime.string()));
    EXPECT_EQ(ops[1].src, Utf8ToWide(conf.string()));
    for (const Operate& o : ops) EXPECT_EQ(fs::path(WideToUtf8(o.bak)).parent_path(), program / "Config" / "Backup");

    WriteAll(conf, "changed by the deployment\n");
    WriteAll(mime, "changed too\n");
    UndoOutcome outcome = UndoOutcome::NothingToUndo;
    ASSERT_EQ(Try([&] { outcome = k.RestoreWeb(); }), "");
    EXPECT_EQ(outcome, UndoOutcome::Undone);
    EXPECT_EQ(ReadAll(conf), confBefore);
    EXPECT_EQ(ReadAll(mime), mimeBefore);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(k.restarts, 1);
    for (const Operate& o : ops) EXPECT_FALSE(fs::exists(WideToUtf8(o.bak)));
    // The entries stay; the record only notes that they were undone.
    const std::vector<Operate> kept = ReadOperates(xml);
    ASSERT_EQ(kept.size(), ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(kept[i].src, ops[i].src);
        EXPECT_EQ(kept[i].bak, ops[i].bak);
    }

    // The copies are gone: nothing is restored, the server is not touched
    // and the record stays as the undo left it.
    const std::string xmlAfterUndo = ReadAll(xml);
    WriteAll(conf, "edited after the undo\n");
    ASSERT_EQ(Try([&] { outcome = k.RestoreWeb(); }), "");
    EXPECT_EQ(outcome, UndoOutcome::NothingToUndo);
    EXPECT_EQ(ReadAll(conf), "edited after the undo\n");
    EXPECT_EQ(k.restarts, 1);
    EXPECT_EQ(ReadAll(xml), xmlAfterUndo);
}

// The copies hold what the server's files hold (pass phrases among them):
// they and the record are root's alone, even in a folder an older
// installation left open, and a file gone by the undo comes back with the
// mode it had, not the copy's.
TEST_F(KeltoBackup, CopiesAreRootsAloneAndAFileGoneComesBackWithItsOwnMode) {
    if (!Enter()) return;
    const fs::path backupDir = program / "Config" / "Backup";
    ::chmod(backupDir.c_str(), 0755);
    ::chmod(xml.c_str(), 0644);
    ::chmod(mime.c_str(), 0644);
    const std::string confBefore = ReadAll(conf);
    BackupKelto k(root);
    k.files = {conf, mime};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode(backupDir), 0700u);
    EXPECT_EQ(mode(xml), 0600u);
    const std::vector<Operate> ops = ReadOperates(xml);
    ASSERT_EQ(ops.size(), 2u);
    for (const Operate& o : ops) EXPECT_EQ(mode(WideToUtf8(o.bak)), 0600u) << WideToUtf8(o.bak);

    fs::remove(conf);
    ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "");
    EXPECT_EQ(ReadAll(conf), confBefore);
    EXPECT_EQ(mode(conf), 0640u);
    EXPECT_EQ(mode(mime), 0644u);
}

// A deployment narrows a configuration that comes to name a pass phrase
// (0644 to 0640); the copy put back names none, so the file opens as it was.
// A mode the administrator set since stays.
TEST_F(KeltoBackup, ModeNarrowedForAPassPhraseGoesWithItAndAnAdministratorsModeStays) {
    if (!Enter()) return;
    struct Row {
        mode_t before;
        mode_t setSince;  // by the administrator after the deployment; 0: none
        mode_t undone;
    };
    for (const Row& r : {Row{0644, 0, 0644}, Row{0664, 0, 0664}, Row{0644, 0600, 0600}, Row{0644, 0664, 0664}}) {
        SCOPED_TRACE(::testing::Message() << std::oct << r.before << " set since " << r.setSince);
        ASSERT_EQ(::chmod(conf.c_str(), r.before), 0);
        const std::string before = ReadAll(conf);
        BackupKelto k(root);
        k.files = {conf};
        ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
        ConfigCommit commit(k.ConfigFolders());
        commit.AddInTree(Utf8ToWide(conf.string()), "names a pass phrase\n", ConfigHoldingSecretRule(2));
        commit.Commit();
        struct stat st {};
        ASSERT_EQ(::stat(conf.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, r.before & kConfigSecretMask);
        if (r.setSince != 0) {
            ASSERT_EQ(::chmod(conf.c_str(), r.setSince), 0);
        }

        ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "");
        EXPECT_EQ(ReadAll(conf), before);
        ASSERT_EQ(::stat(conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.undone);
    }
}

// A copy gone since the backup: the undo cannot put every file back, so it
// puts none back, restarts nothing, keeps the record, and says which.
TEST_F(KeltoBackup, MissingCopyFailsTheUndoAndChangesNoFile) {
    if (!Enter()) return;
    // One copy of two gone, and the record's only copy gone: neither is
    // "nothing to undo".
    for (const bool both : {true, false}) {
        SCOPED_TRACE(both ? "one of two copies" : "the only copy");
        BackupKelto k(root);
        k.files = both ? std::vector<fs::path>{conf, mime} : std::vector<fs::path>{conf};
        WriteAll(conf, "old conf\n");
        WriteAll(mime, "old mime\n");
        ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
        const std::string copy = WideToUtf8(k.lastMap[Utf8ToWide(conf.string())]);
        fs::rename(copy, copy + ".aside");

        WriteAll(conf, "new conf\n");
        WriteAll(mime, "new mime\n");
        const std::string record = ReadAll(xml);
        const std::string failure = Try([&] { k.RestoreWeb(); });
        EXPECT_NE(failure.find(copy), std::string::npos) << failure;
        EXPECT_NE(failure.find(conf.string()), std::string::npos) << failure;
        EXPECT_EQ(ReadAll(conf), "new conf\n");
        EXPECT_EQ(ReadAll(mime), "new mime\n");
        EXPECT_EQ(k.restarts, 0);
        EXPECT_EQ(ReadAll(xml), record);

        // Back in place, the undo works.
        fs::rename(copy + ".aside", copy);
        ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "");
        EXPECT_EQ(ReadAll(conf), "old conf\n");
        if (both) EXPECT_EQ(ReadAll(mime), "old mime\n");
    }
}

TEST_F(KeltoBackup, RepeatedDeploymentsKeepOnlyTheCopiesUndoNeeds) {
    if (!Enter()) return;
    const fs::path dir = program / "Config" / "Backup";
    // Left by runs that never removed their copies, and a file that is not ours.
    WriteAll(dir / "nginx.conf.7", "stale\n");
    WriteAll(dir / "mime.types", "stale\n");
    WriteAll(dir / "nginx.conf.old", "the administrator's\n");
    std::string lastConf, lastMime;
    BackupKelto k(root);
    k.files = {conf, mime};
    for (int run = 0; run < 5; ++run) {
        lastConf = "conf before run " + std::to_string(run) + "\n";
        lastMime = "mime before run " + std::to_string(run) + "\n";
        WriteAll(conf, lastConf);
        WriteAll(mime, lastMime);
        ASSERT_EQ(Try([&] { k.BackupWeb(); }), "") << run;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Backup.xml, the administrator's file, one copy of each configuration file.
        ASSERT_EQ(names.size(), 4u) << run << ": " << ::testing::PrintToString(names);
        EXPECT_EQ(names[0], "Backup.xml");
        EXPECT_TRUE(fs::exists(dir / "nginx.conf.old"));
        for (const Operate& o : ReadOperates(xml)) EXPECT_TRUE(fs::exists(WideToUtf8(o.bak))) << run;
    }
    WriteAll(conf, "deployed\n");
    WriteAll(mime, "deployed\n");
    ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "");
    EXPECT_EQ(ReadAll(conf), lastConf);
    EXPECT_EQ(ReadAll(mime), lastMime);
}

TEST_F(KeltoBackup, BackupKeepsTheRecordOfTheDeploymentInForce) {
    if (!Enter()) return;
    const fs::path record = program / "machine" / "var" / "lib" / "kestrane" / "Config" / "Kestrane.xml";
    auto recordText = [](int year, const char* site) {
        return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n<webServer type=\"3\"/>\n"
                           "<siteInfo siteHttpPort=\"80\" siteHttpsPort=\"443\"><site siteAddr=\"") +
               site + "\"/></siteInfo>\n<certExpireTime year=\"" + std::to_string(year) +
               "\" month=\"3\" day=\"9\"/>\n<update interval=\"60\"/>\n<certType type=\"1\"/>\n</config>\n";
    };
    BackupKelto k(root);
    k.files = {conf};
    auto recordAtBackup = [](DeploymentRecord& r) { return KeltoBase::RecordAtBackup(r); };
    struct Case {
        const char* what;
        int year;  // 0: no deployment in force; -1: no record at all
        bool kept;
    };
    for (const Case& c : {Case{"no record", -1, false}, Case{"undone record", 0, false},
                          Case{"deployment in force", 2031, true}, Case{"nothing in force again", 0, false}}) {
        if (c.year < 0) fs::remove(record);
        else WriteAll(record, recordText(c.year, "first.test"));
        ASSERT_EQ(Try([&] { k.BackupWeb(); }), "") << c.what;
        // What the next deployment writes must not change what the backup holds.
        WriteAll(record, recordText(2040, "second.test"));
        DeploymentRecord r;
        EXPECT_EQ(recordAtBackup(r), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(r.certExpireTime.wYear, c.year);
            EXPECT_EQ(r.certExpireTime.wDay, 9);
            EXPECT_EQ(r.sites, SiteAddrList{L"first.test"});
        }
        // Only the latest backup's copy of the record stays.
        int recordCopies = 0;
        for (const auto& e : fs::directory_iterator(program / "Config" / "Backup"))
            recordCopies += e.path().filename().string().rfind("Kestrane.xml", 0) == 0;
        EXPECT_EQ(recordCopies, c.kept ? 1 : 0) << c.what;
    }
}

TEST_F(KeltoBackup, FailedCopyFailsTheBackupAndKeepsTheRecord) {
    if (!Enter()) return;
    BackupKelto k(root);
    k.files = {conf};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    const std::string record = ReadAll(xml);
    const auto before = std::distance(fs::directory_iterator(xml.parent_path()), fs::directory_iterator());

    // mime.types is copied first (map order), then the missing file fails.
    k.files = {mime, root / "conf" / "missing.conf"};
    const std::string failure = Try([&] { k.BackupWeb(); });
    EXPECT_NE(failure.find("missing.conf"), std::string::npos) << failure;
    EXPECT_NE(failure.find(std::strerror(ENOENT)), std::string::npos) << failure;
    EXPECT_EQ(ReadAll(xml), record);
    EXPECT_EQ(std::distance(fs::directory_iterator(xml.parent_path()), fs::directory_iterator()), before);
}

TEST_F(KeltoBackup, FailedRestartKeepsTheCopiesForAnotherUndo) {
    if (!Enter()) return;
    const std::string original = ReadAll(conf);
    BackupKelto k(root);
    k.files = {conf};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    WriteAll(conf, "broken\n");

    // Neither the restored nor the previous files start: what the server
    // ran on before the undo stays on disk, and so does the copy.
    k.failStart = true;
    const std::string failure = Try([&] { k.RestoreWeb(); });
    EXPECT_NE(failure.find("start failed; the configuration that served before the undo did not start either"),
              std::string::npos)
        << failure;
    EXPECT_EQ(ReadAll(conf), "broken\n");
    EXPECT_TRUE(fs::exists(WideToUtf8(k.lastMap.begin()->second)));

    WriteAll(conf, "broken again\n");
    k.failStart = false;
    EXPECT_EQ(Try([&] { k.RestoreWeb(); }), "");
    EXPECT_EQ(ReadAll(conf), original);
    EXPECT_FALSE(fs::exists(WideToUtf8(k.lastMap.begin()->second)));
}

TEST_F(KeltoBackup, RecordEntriesOutsideTheirFoldersAreRefused) {
    if (!Enter()) return;
    const fs::path outside = program / "outside.conf";
    WriteAll(outside, "must stay\n");
    const fs::path copy = program / "Config" / "Backup" / "copy.conf";
    const fs::path stray = program / "stray.conf";
    const FolderElsewhere elsewhere;
    ASSERT_FALSE(elsewhere.path.empty());
    const fs::path open = elsewhere.path;
    WriteAll(open / "f.conf", "must stay\n");
    ::chmod(open.c_str(), 0777);
    fs::create_symlink(program, root / "linked");
    WriteAll(conf, "must stay too\n");
    const std::string c = copy.string(), s = stray.string(), o = outside.string(), n = conf.string();
    struct Case {
        const char* what;
        std::string src, bak, more = "";
    };
    const Case cases[] = {
        {"source outside the server root", o, c},
        {"source climbing out of the root", root.string() + "/conf/../../outside.conf", c},
        {"relative source", "web/conf/nginx.conf", c},
        {"copy outside the backup folder", n, s},
        {"copy climbing out of the backup folder", n, (program / "Config" / "Backup" / ".." / ".." / "stray.conf").string()},
        // The real path and the folder the deployment wrote in, as recorded.
        {"real path outside", n, c, "realFilePath=\"" + o + "\""},
        {"path as named outside", o, c, "realFilePath=\"" + n + "\""},
        {"real path outside, its folder recorded", n, c,
         "realFilePath=\"" + o + "\" configFolder=\"" + program.string() + "/\""},
        {"real path in a folder others may write", n, c,
         "realFilePath=\"" + (open / "f.conf").string() + "\" configFolder=\"" + open.string() + "/\""},
        {"real path through a folder linked outside", n, c,
         "realFilePath=\"" + (root / "linked" / "outside.conf").string() + "\""},
    };
    for (const Case& cs : cases) {
        WriteAll(copy, "planted\n");
        WriteAll(stray, "planted\n");
        WriteAll(xml, "<config>\r\n<operate type=\"modifyFile\" srcFilePath=\"" + cs.src + "\" bakFilePath=\"" + cs.bak +
                          "\" " + cs.more + "/>\r\n</config>\r\n");
        BackupKelto k(root);
        // The entry is refused and the undo says so instead of "succeed".
        EXPECT_NE(Try([&] { k.RestoreWeb(); }).find("leads outside the web server's folder"), std::string::npos)
            << cs.what;
        EXPECT_EQ(ReadAll(outside), "must stay\n") << cs.what;
        EXPECT_EQ(ReadAll(open / "f.conf"), "must stay\n") << cs.what;
        EXPECT_EQ(ReadAll(conf), "must stay too\n") << cs.what;
        EXPECT_EQ(k.restarts, 1) << cs.what;
    }
    (void)s;
}

// A configuration file linked to a file outside the server's folder is
// neither backed up nor recorded: the deployment stops before any edit.
TEST_F(KeltoBackup, ConfigurationLinkedOutsideTheTreeIsRefused) {
    if (!Enter()) return;
    const fs::path outside = program / "elsewhere.conf";
    WriteAll(outside, "other file\n");
    fs::remove(conf);
    fs::create_symlink(outside, conf);
    const std::string before = ReadAll(xml);
    BackupKelto k(root);
    k.files = {conf};
    EXPECT_NE(Try([&] { k.BackupWeb(); }).find("leads outside"), std::string::npos);
    EXPECT_EQ(ReadAll(xml), before);
    EXPECT_EQ(ReadAll(outside), "other file\n");

    // Linked inside the tree is the administrator's layout and is followed.
    fs::remove(conf);
    WriteAll(root / "conf" / "real.conf", "inside\n");
    fs::create_symlink(root / "conf" / "real.conf", conf);
    EXPECT_EQ(Try([&] { k.BackupWeb(); }), "");
}

// The administrator's link to a configuration file inside the tree stays a
// link through deployment and undo, and the file it names gets its bytes
// back; records written without the real path undo the same way.
TEST_F(KeltoBackup, UndoPutsTheLinkedFileBackAndKeepsTheLink) {
    if (!Enter()) return;
    const fs::path real = root / "sites" / "main.conf";
    fs::create_directories(real.parent_path());
    fs::rename(conf, real);
    ::chmod(real.c_str(), 0640);
    fs::create_symlink("../sites/main.conf", conf);
    const std::string before = ReadAll(real);
    for (const bool olderRecord : {false, true}) {
        BackupKelto k(root);
        k.files = {conf};
        ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
        if (olderRecord) {
            const std::string record = ReadAll(xml);
            ASSERT_NE(record.find("realFilePath=\"" + real.string() + "\""), std::string::npos) << record;
            WriteAll(xml, std::regex_replace(record, std::regex(" (realFilePath|configFolder)=\"[^\"]*\""), ""));
        }
        // The deployment edits the file the link names.
        ConfigCommit commit(k.ConfigFolders());
        commit.Add(Utf8ToWide(conf.string()), "deployed\n");
        commit.Commit();
        ASSERT_EQ(ReadAll(real), "deployed\n");

        ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "") << olderRecord;
        EXPECT_TRUE(fs::is_symlink(conf)) << olderRecord;
        EXPECT_EQ(fs::read_symlink(conf), "../sites/main.conf") << olderRecord;
        EXPECT_EQ(ReadAll(real), before) << olderRecord;
        struct stat st {};
        ASSERT_EQ(::lstat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << olderRecord;
    }

    // The link names another file by the time of the undo: the copy still
    // goes to the file that was backed up, the other one is not touched.
    BackupKelto k(root);
    k.files = {conf};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    WriteAll(real, "deployed\n");
    const fs::path other = root / "sites" / "other.conf";
    WriteAll(other, "another site\n");
    fs::remove(conf);
    fs::create_symlink("../sites/other.conf", conf);
    ASSERT_EQ(Try([&] { k.RestoreWeb(); }), "");
    EXPECT_EQ(ReadAll(real), before);
    EXPECT_EQ(ReadAll(other), "another site\n");
    EXPECT_EQ(fs::read_symlink(conf), "../sites/other.conf");
}

// A folder the deployment wrote in that the configurator does not find at
// undo time (a server down, its configuration kept outside its root) is
// still undone, from the record; a link planted since in place of the file
// is replaced, never written through.
TEST_F(KeltoBackup, UndoCoversTheFoldersTheDeploymentWrote) {
    if (!Enter()) return;
    const FolderElsewhere elsewhere;
    ASSERT_FALSE(elsewhere.path.empty());
    const fs::path etc = elsewhere.path;
    const fs::path xmlConf = etc / "server.xml";
    WriteAll(xmlConf, "<Server/>\n");
    BackupKelto deploy(root);
    deploy.moreFolders = {etc};
    deploy.files = {conf, xmlConf};
    ASSERT_EQ(Try([&] { deploy.BackupWeb(); }), "");
    WriteAll(conf, "deployed\n");
    WriteAll(xmlConf, "<Server deployed=\"1\"/>\n");
    const fs::path victim = program / "victim.txt";
    WriteAll(victim, "someone else's\n");

    for (const bool planted : {false, true}) {
        if (planted) {
            ASSERT_EQ(Try([&] { deploy.BackupWeb(); }), "");
            fs::remove(xmlConf);
            fs::create_symlink(victim, xmlConf);
        }
        BackupKelto undo(root);  // finds only its root now
        ASSERT_EQ(Try([&] { undo.RestoreWeb(); }), "") << planted;
        EXPECT_EQ(ReadAll(xmlConf), "<Server/>\n") << planted;
        EXPECT_FALSE(fs::is_symlink(xmlConf)) << planted;
        EXPECT_EQ(ReadAll(victim), "someone else's\n") << planted;
    }
}

TEST_F(KeltoBackup, MissingRecordIsNamed) {
    if (!Enter()) return;
    fs::remove(xml);
    BackupKelto k(root);
    k.files = {conf};
    for (const std::string& failure : {Try([&] { k.BackupWeb(); }), Try([&] { k.RestoreWeb(); })}) {
        EXPECT_NE(failure.find(xml.string()), std::string::npos) << failure;
        EXPECT_NE(failure.find(std::strerror(ENOENT)), std::string::npos) << failure;
    }
    EXPECT_EQ(k.restarts, 0);
    // No copy is left behind without a record naming it.
    EXPECT_EQ(std::distance(fs::directory_iterator(xml.parent_path()), fs::directory_iterator()), 0);
}

// A damaged record: the undo names the file and what is wrong and touches
// nothing; a new deployment keeps the damaged file aside and starts a new one.
TEST_F(KeltoBackup, DamagedRecordIsReportedAndKept) {
    if (!Enter()) return;
    for (const char* r : {"<other/>", "<config><operate></config"}) {
        fs::remove(xml.string() + ".damaged");
        WriteAll(xml, r);
        BackupKelto k(root);
        k.files = {conf};
        const std::string undo = Try([&] { k.RestoreWeb(); });
        EXPECT_NE(undo.find(xml.string() + " is damaged ("), std::string::npos) << undo;
        EXPECT_EQ(k.restarts, 0);
        EXPECT_EQ(Try([&] { k.BackupWeb(); }), "") << r;
        EXPECT_EQ(ReadAll(xml.string() + ".damaged"), r);
        EXPECT_EQ(ReadOperates(xml).size(), 1u) << r;
    }
}

TEST_F(KeltoBackup, ShippedRecordTakesEntriesAndAnEmptyMapClearsThem) {
    if (!Enter()) return;
    fs::copy_file(std::string(VANTREO_SOURCE_DIR) + "/data/Config/Backup/Backup.xml", xml,
                  fs::copy_options::overwrite_existing);
    BackupKelto k(root);
    k.files = {conf};
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    EXPECT_EQ(ReadOperates(xml).size(), 1u);
    k.files.clear();
    ASSERT_EQ(Try([&] { k.BackupWeb(); }), "");
    EXPECT_TRUE(ReadOperates(xml).empty());
    CXmlDocument doc;
    EXPECT_TRUE(doc.LoadFile(xml.string()));
    EXPECT_TRUE(doc.FindElement(L"config"));
}

}  // namespace

namespace {

// A whole deployment against files: the certificate step does nothing, the
// configuration step edits nginx.conf, and the server's test and start fail
// as told.
class GuardKelto : public BackupKelto {
public:
    explicit GuardKelto(const fs::path& root) : BackupKelto(root) {
        StateOf(*this).exePath = Utf8ToWide((root / "nginx").string());
    }
    bool configAccepted = true;
    int startFailures = 0;  // how many starts fail before one succeeds
    fs::path conf;

    std::string edit = "edited by the deployment\n";
    void GetCertificate() override {}
    void ConfigCert() override { WriteAll(conf, edit); }
    bool inForceAccepted = true;
    // Refuses what the deployment wrote, or what it found.
    bool TestWebConfig(std::wstring& output) override {
        const bool edited = ReadAll(conf) == edit;
        output = edited ? L"duplicate directive" : L"unknown directive in blog.conf";
        return edited ? configAccepted : inForceAccepted;
    }
    void StartWebService() override {
        ++restarts;
        if (startFailures > 0) {
            --startFailures;
            ThrowEx(L"start failed");
        }
    }
    std::string State() {
        std::wstring exe;
        bool running = false;
        if (!ReadDeploymentRecord(exe, running)) return "none";
        return running ? "running" : "done";
    }
};

}  // namespace

// What the server refuses, or cannot start on, is taken back: the file is as
// before, the server runs on it, and the record says no deployment is under way.
TEST_F(KeltoBackup, RefusedOrFailedConfigurationIsTakenBack) {
    if (!Enter()) return;
    const std::string before = ReadAll(conf);
    struct Case {
        const char* what;
        bool accepted;
        int startFailures;
        const char* text;  // part of the failure
        int restarts;
        bool inForceAccepted = true;
    } cases[] = {
        {"test refuses", false, 0, "refuses the new configuration, which was taken back: duplicate directive", 0},
        {"start fails", true, 1, "start failed; the previous configuration was put back", 2},
        {"old one fails too", true, 2, "the previous configuration did not start either", 2},
        {"all well", true, 0, "", 1},
        // Refused before anything is asked or written: no backup, no record.
        {"test refuses what is in force", true, 0,
         "configuration in force already fails its own test, so nothing was changed and no certificate was requested: "
         "unknown directive in blog.conf",
         0, false},
    };
    for (const Case& c : cases) {
        WriteAll(conf, before);
        const std::string xmlBefore = ReadAll(xml);
        const std::vector<std::string> copiesBefore = Listing(program / "Config" / "Backup");
        GuardKelto k(root);
        k.conf = conf;
        k.files = {conf};
        k.configAccepted = c.accepted;
        k.inForceAccepted = c.inForceAccepted;
        k.startFailures = c.startFailures;
        std::string failure = Try([&] { k.BindCertToSite({L"site.test"}, 1); });
        EXPECT_NE(failure.find(c.text), std::string::npos) << c.what << ": " << failure;
        EXPECT_EQ(c.text[0] == '\0', failure.empty()) << c.what;
        EXPECT_EQ(k.restarts, c.restarts) << c.what;
        const bool kept = c.startFailures == 2;
        EXPECT_EQ(ReadAll(conf), c.text[0] == '\0' ? "edited by the deployment\n" : before) << c.what;
        if (!c.inForceAccepted) {
            EXPECT_EQ(ReadAll(xml), xmlBefore) << c.what;
            EXPECT_EQ(Listing(program / "Config" / "Backup"), copiesBefore) << c.what;
            continue;
        }
        // Only a server left down keeps the record for the next run's repair.
        EXPECT_EQ(k.State(), kept ? "running" : "done") << c.what;
        if (kept) {
            GuardKelto next(root);
            next.conf = conf;
            WriteAll(conf, "half-way\n");
            EXPECT_EQ(Try([&] { next.RestoreWeb(); }), "") << c.what;
            EXPECT_EQ(ReadAll(conf), before);
            EXPECT_EQ(next.State(), "done");
        }
    }
}

namespace {

std::vector<std::wstring> Copies(const std::vector<Operate>& ops) {
    std::vector<std::wstring> copies;
    for (const Operate& o : ops) copies.push_back(o.src + L" <- " + o.bak);
    return copies;
}

}  // namespace

// A run after a successful one that is refused, fails to start or is left
// half-way (and repaired by the next run): the undo still goes back to before
// the run that succeeded, and nothing of the failed run's record is left.
TEST_F(KeltoBackup, FailedRunKeepsTheUndoOfTheLastSuccess) {
    if (!Enter()) return;
    const std::string before = ReadAll(conf);
    struct Case {
        const char* what;
        bool accepted;
        int startFailures;
        bool repaired;
    } cases[] = {
        {"test refuses", false, 0, false},
        {"start fails", true, 1, false},
        {"left running, repaired", true, 2, true},
    };
    for (const Case& c : cases) {
        WriteAll(conf, before);
        GuardKelto first(root);
        first.conf = conf;
        first.files = {conf};
        ASSERT_EQ(Try([&] { first.BindCertToSite({L"site.test"}, 1); }), "") << c.what;
        const std::vector<std::wstring> undoOfFirst = Copies(ReadOperates(xml));
        ASSERT_FALSE(undoOfFirst.empty());

        GuardKelto second(root);
        second.conf = conf;
        second.files = {conf};
        second.edit = "edited by the second run\n";
        second.configAccepted = c.accepted;
        second.startFailures = c.startFailures;
        EXPECT_NE(Try([&] { second.BindCertToSite({L"site.test"}, 1); }), "") << c.what;
        if (c.repaired) {
            EXPECT_EQ(second.State(), "running") << c.what;
            GuardKelto next(root);
            next.conf = conf;
            EXPECT_EQ(Try([&] { KeltoTestAccess::RepairInterruptedRun(next); }), "") << c.what;
        }
        EXPECT_EQ(ReadAll(conf), "edited by the deployment\n") << c.what;
        EXPECT_EQ(Copies(ReadOperates(xml)), undoOfFirst) << c.what;
        EXPECT_EQ(second.State(), "done") << c.what;
        EXPECT_FALSE(fs::exists(program / "Config" / "BackupBefore")) << c.what;

        GuardKelto undo(root);
        undo.conf = conf;
        EXPECT_EQ(Try([&] { undo.RestoreWeb(); }), "") << c.what;
        EXPECT_EQ(ReadAll(conf), before) << c.what;
    }
}
