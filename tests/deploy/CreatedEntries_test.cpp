// What a deployment made in a server's tree goes with the undo only while it
// is still the entry made: one put in its place since, or one an older
// record names by path alone, stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/CreatedEntries.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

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

}  // namespace
