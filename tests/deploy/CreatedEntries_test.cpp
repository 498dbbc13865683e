// What a deployment made in a server's tree goes with the undo only while it
// is still the entry made: one put in its place since, or one an older
// record names by path alone, stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CreatedEntries.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

std::string Text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

CXmlDocument Undo(const std::string& record) {
    CXmlDocument doc;
    EXPECT_TRUE(doc.LoadFile(record) && doc.FindElement(L"config") && doc.EnterElement());
    return doc;
}

struct Row {
    const char* name;
    std::function<void(const std::string& ssl)> since;  // what happens after the run, before the undo
    bool folderGoes;
    bool fileGoes;
};

TEST(CreatedEntries, UndoRemovesOnlyWhatIsStillAsMade) {
    const Row rows[] = {
        {"as made", [](const std::string&) {}, true, true},
        {"file replaced by another of the same content",
         [](const std::string& ssl) {
             std::ofstream(ssl + "a.crt.new") << "pem\n";
             fs::rename(ssl + "a.crt.new", ssl + "a.crt");
         },
         false, false},
        {"file changed in place", [](const std::string& ssl) { std::ofstream(ssl + "a.crt") << "other\n"; }, false,
         false},
        {"folder replaced by another",
         [](const std::string& ssl) {
             fs::rename(ssl, ssl.substr(0, ssl.size() - 1) + ".old");
             fs::create_directories(ssl);
             std::ofstream(ssl + "a.crt") << "pem\n";
         },
         false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot root;
        const std::string conf = root.path() + "conf/";
        const std::string ssl = conf + "ssl/";
        const std::string record = root.path() + "Backup.xml";
        fs::create_directories(conf);
        std::ofstream(record) << "<config>\n</config>\n";
        CreatedEntries created;
        created.Watch({Utf8ToWide(ssl + "a.crt")}, [] {});
        created.CreateFolder(Utf8ToWide(ssl), 0700);
        std::ofstream(ssl + "a.crt") << "pem\n";
        created.NoteWatched();
        CXmlDocument doc = Undo(record);
        created.Record(doc, Utf8ToWide(record));

        row.since(ssl);
        CXmlDocument undo = Undo(record);
        CreatedEntries::RemoveRecorded(undo, "", {Utf8ToWide(conf)}, L"Test");
        EXPECT_EQ(!Exists(ssl + "a.crt"), row.fileGoes);
        EXPECT_EQ(!Exists(ssl), row.folderGoes);
    }
}

// An entry noted by path before it was made counts once identified after
// the step that made it; an older record's entry by path alone never does.
TEST(CreatedEntries, NotedByPathCountsOnlyOnceIdentified) {
    TempRoot root;
    const std::string conf = root.path() + "conf/";
    const std::string record = root.path() + "Backup.xml";
    fs::create_directories(conf + "mods-enabled");
    std::ofstream(record) << "<config>\n<operate type=\"createEntry\" path=\"" + conf + "old.load\"/>\n</config>\n";
    std::ofstream(conf + "old.load") << "LoadModule\n";
    CreatedEntries created;
    created.Add(Utf8ToWide(conf + "mods-enabled/ssl.load"));
    created.Add(Utf8ToWide(conf + "never.load"));
    {
        CXmlDocument doc = Undo(record);
        created.Record(doc, Utf8ToWide(record));
    }
    fs::create_symlink("../mods-available/ssl.load", conf + "mods-enabled/ssl.load");
    created.Identify();
    {
        CXmlDocument doc = Undo(record);
        created.Record(doc, Utf8ToWide(record));
    }
    std::ofstream(conf + "never.load") << "made by someone else afterwards\n";
    CXmlDocument undo = Undo(record);
    const std::vector<std::wstring> links = CreatedEntries::RemoveRecorded(undo, "", {Utf8ToWide(conf)}, L"Test");
    EXPECT_FALSE(Exists(conf + "mods-enabled/ssl.load"));
    EXPECT_EQ(links, std::vector<std::wstring>{Utf8ToWide(conf + "mods-enabled/ssl.load")});
    EXPECT_TRUE(Exists(conf + "never.load"));
    EXPECT_TRUE(Exists(conf + "old.load"));
}

// A link swapped in above the entries a run made (the server's user may
// write the folder that holds them): whether it stands when the run records
// them, when it records again, or when the undo runs, nothing it leads to is
// removed, and the undo names what it left.
TEST(CreatedEntries, LinkAboveTheEntriesLeavesWhatItLeadsTo) {
    enum When { BeforeRecord, BeforeRecordAgain, BeforeUndo };
    for (const When when : {BeforeRecord, BeforeRecordAgain, BeforeUndo}) {
        SCOPED_TRACE(when);
        TempRoot root;
        const std::string conf = root.path() + "conf/";
        const std::string hosts = conf + "Catalina/";
        const std::string other = root.path() + "other/";  // another folder of ours, outside the tree
        const std::string record = root.path() + "Backup.xml";
        fs::create_directories(hosts);
        fs::create_directories(other + "www.site.test");  // an empty folder
        std::ofstream(other + "site.test") << "not the server's\n";  // a file of one link
        std::ofstream(record) << "<config>\n</config>\n";
        const std::wstring hostFolder = Utf8ToWide(hosts + "site.test/");
        const std::wstring twinFolder = Utf8ToWide(hosts + "www.site.test/");
        auto recordNow = [&](CreatedEntries& c) {
            CXmlDocument doc = Undo(record);
            c.Record(doc, Utf8ToWide(record));
        };
        auto swapIn = [&] {
            fs::rename(hosts, conf + "Catalina.real");
            fs::create_directory_symlink(other, conf + "Catalina");
        };
        auto swapBack = [&] {
            fs::remove(conf + "Catalina");
            fs::rename(conf + "Catalina.real", hosts);
        };

        // Noted before the server makes them: one by path, one watched.
        CreatedEntries created;
        created.Watch({twinFolder}, [] {});
        created.Add(hostFolder);
        recordNow(created);
        fs::create_directory(hosts + "site.test");
        fs::create_directory(hosts + "www.site.test");
        if (when == BeforeRecord) swapIn();
        created.Identify();
        created.NoteWatched();
        recordNow(created);
        if (when == BeforeRecordAgain) {
            swapIn();
            created.Identify();
            created.NoteWatched();
            recordNow(created);
        }
        if (when == BeforeUndo) {
            swapIn();
        } else {
            swapBack();
        }

        CXmlDocument undo = Undo(record);
        std::vector<std::wstring> left;
        CreatedEntries::RemoveRecorded(undo, "", {Utf8ToWide(conf)}, L"Test", &left);
        EXPECT_EQ(Text(other + "site.test"), "not the server's\n");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(other + "www.site.test")));
        std::sort(left.begin(), left.end());
        if (when == BeforeRecordAgain) {
            // Recorded as made before the link came: found again and removed.
            EXPECT_TRUE(left.empty());
            EXPECT_FALSE(Exists(hosts + "site.test"));
            EXPECT_FALSE(Exists(hosts + "www.site.test"));
        } else {
            // A watched entry is recorded only once identified: never, here,
            // when the link stood before the record.
            const std::vector<std::wstring> named =
                when == BeforeRecord ? std::vector<std::wstring>{hostFolder} : std::vector<std::wstring>{hostFolder, twinFolder};
            EXPECT_EQ(left, named);
            const std::string real = when == BeforeUndo ? conf + "Catalina.real/" : hosts;
            EXPECT_TRUE(Exists(real + "site.test"));
            EXPECT_TRUE(Exists(real + "www.site.test"));
        }
    }
}

}  // namespace
