// What a run records having made is what the next one may remove: a commit
// killed at any rename leaves temporaries (one holding a key), which the
// next run removes; a file of the same pattern that was not recorded stays.
#include "deploy/WrittenFiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Utf8Conv.h"
#include "deploy/ConfigCommit.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().find(".vantreo-tmp.") != std::string::npos) found.push_back(e.path());
    }
    return found;
}

TEST(WrittenFiles, TemporariesOfAKilledCommitGoNextRunAndOnlyThey) {
    for (int killAt : {1, 2}) {
        SCOPED_TRACE(killAt);
        TempRoot root;
        ASSERT_FALSE(root.path().empty());
        const std::string conf = root.path() + "conf/";
        root.Write("conf/httpd.conf", "old\n");
        root.Write("conf/sslcert/keep.txt", "\n");
        const std::string record = root.path() + "Config/WrittenFiles";
        // Not ours though named like ours, owned by us all the same.
        const std::string foreign = conf + "sslcert/.site.test.pfx.vantreo-tmp.1.n1";
        root.Write("conf/sslcert/.site.test.pfx.vantreo-tmp.1.n1", "theirs\n");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            WrittenFiles written(record);
            ConfigCommit commit({Utf8ToWide(conf)});
            commit.StageIn(Utf8ToWide(conf + ".vantreo-staging"));
            commit.Add(Utf8ToWide(conf + "httpd.conf"), "new\n");
            commit.AddInTree(Utf8ToWide(conf + "sslcert/site.test.pfx"), "key\n", TreeFileRule{2, 0600, {}, false});
            commit.NoteTemps(written.TempNotes());
            int renames = 0;
            // Killed at that rename: nothing is cleaned up.
            commit.Commit([&](int fromDir, const char* from, int toDir, const char* to) {
                if (++renames == killAt) ::_exit(0);
                return ::renameat(fromDir, from, toDir, to);
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_GT(Temporaries(conf).size(), 1u);

        WrittenFiles(record).RemoveLeftoverTemps();
        EXPECT_EQ(Temporaries(conf), std::vector<std::string>{foreign});
        std::vector<WrittenFile> entries;
        ASSERT_TRUE(WrittenFiles(record).Load(entries));
        for (const WrittenFile& e : entries) EXPECT_NE(e.kind, WrittenFile::Kind::Temp) << e.path;
    }
}

TEST(WrittenFiles, AnUnreadableRecordTellsNothingOurs) {
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    const std::string record = root.path() + "Config/WrittenFiles";
    WrittenFiles written(record);
    ASSERT_TRUE(written.Note({WrittenFile{WrittenFile::Kind::File, "/srv/a.crt", ContentDigest("a")}}));
    std::vector<WrittenFile> entries;
    ASSERT_TRUE(written.Load(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].digest, ContentDigest("a"));
    // A path the record cannot hold on one line is refused, not cut.
    EXPECT_FALSE(written.Note({WrittenFile{WrittenFile::Kind::File, "/srv/a\n/etc/passwd", ContentDigest("a")}}));
    root.Write("Config/WrittenFiles", "F 00 /srv/a.crt\ngarbage\n");
    EXPECT_FALSE(written.Load(entries));
    EXPECT_TRUE(entries.empty());
    // Nor is anything added on top of what cannot be read.
    EXPECT_FALSE(written.Note({WrittenFile{WrittenFile::Kind::File, "/srv/b.crt", ContentDigest("b")}}));
}

// A file noted as made reads back with its identity; one noted before it
// was written (as older records hold every file) reads back without.
TEST(WrittenFiles, KeepsTheIdentityOfWhatWasMade) {
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    root.Write("srv/with space.crt", "a");
    WrittenFile made{WrittenFile::Kind::File, root.path() + "srv/with space.crt", ContentDigest("a")};
    ASSERT_TRUE(IdentifyPath(made.path, made.made));
    WrittenFiles written(root.path() + "Config/WrittenFiles");
    ASSERT_TRUE(written.Note({made, WrittenFile{WrittenFile::Kind::File, "/srv/b.crt", ContentDigest("b")}}));
    std::vector<WrittenFile> entries;
    ASSERT_TRUE(written.Load(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, made.path);
    EXPECT_TRUE(entries[0].made.identified);
    EXPECT_EQ(entries[0].made.ino, made.made.ino);
    EXPECT_EQ(entries[0].made.dev, made.made.dev);
    EXPECT_FALSE(entries[1].made.identified);
}

}  // namespace
