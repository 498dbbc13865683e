// Several configuration files replaced together: all new or all as before,
// never a temporary file left beside them.
#include "deploy/ConfigCommit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "support/TempRoot.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; callers test fs::exists first and record "<absent>" for a missing
// file.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Walks the folder recursively and returns every path whose name contains the commit's temporary
// marker.
std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().find(".vantreo-tmp.") != std::string::npos) found.push_back(e.path());
    }
    return found;
}

// Each fault picks how the commit is made to fail: a failing second rename, the same with the
// first file newly created, or a link leading out of the tree.
enum class Fault { None, SecondRenameFails, FirstIsNewSecondRenameFails, ThirdIsLinkLeadingOut };

// An empty messagePart matches any message, since find("") returns 0.
struct Row {
    const char* name;
    Fault fault;
    bool committed;
    const char* messagePart;
};

TEST(ConfigCommit, ReplacesAllFilesOrNoneAsATable) {
    const Row rows[] = {
        {"all_succeed", Fault::None, true, ""},
        {"second_of_three_renames_fails", Fault::SecondRenameFails, false, "as they were"},
        {"new_file_taken_away_again", Fault::FirstIsNewSecondRenameFails, false, "as they were"},
        {"link_leading_out_refused", Fault::ThirdIsLinkLeadingOut, false, "leads outside"},
    };
    // Every row runs twice, with temporaries staged in a separate folder and with them written
    // beside their targets.
    for (const Row& row : rows)
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (staged ? " staged apart" : " staged beside"));
        TempRoot temp;
        const std::string root = temp.path() + "srv";
        temp.Write("srv/conf/httpd.conf", "Listen 80\n");
        temp.Write("srv/conf/extra/httpd-ssl.conf", "Listen 443\n");
        temp.Write("srv/conf/extra/httpd-vhosts.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
        temp.Write("elsewhere/secret.conf", "not the server's\n");
        const std::string files[] = {root + "/conf/httpd.conf", root + "/conf/extra/httpd-ssl.conf",
                                     root + "/conf/extra/httpd-vhosts.conf"};
        // The 0640 mode set here is checked after the run, whether the file was replaced or left
        // as it was.
        ASSERT_EQ(chmod(files[1].c_str(), 0640), 0);
        // With the first file missing, the commit must create it and, on failure, remove it again
        // so it reads "<absent>".
        if (row.fault == Fault::FirstIsNewSecondRenameFails) fs::remove(files[0]);
        if (row.fault == Fault::ThirdIsLinkLeadingOut) {
            fs::remove(files[2]);
            // The third target becomes a link to a file outside the tree, which the commit must
            // refuse and leave as a link.
            fs::create_symlink(temp.path() + "elsewhere/secret.conf", files[2]);
        }
        std::map<std::string, std::string> before;
        for (const std::string& f : files) before[f] = fs::exists(f) ? Read(f) : "<absent>";

        ConfigCommit commit({Utf8ToWide(root + "/")});
        const std::string staging = root + "/conf/.staging";
        if (staged) commit.StageIn(Utf8ToWide(staging));
        int renames = 0;
        // Commit performs its renames through this hook, passing folder descriptors and names as
        // renameat takes them.
        auto rename = [&](int fromDir, const char* from, int toDir, const char* to) {
            // Staged apart, the folders the server reads never hold one.
            if (staged) {
                for (const std::string& t : Temporaries(root + "/conf"))
                    EXPECT_EQ(t.rfind(staging + "/", 0), 0u) << t;
            }
            // Only the two rename-fault rows count calls; the second call fails with EIO and the
            // rest go through renameat.
            const bool fail = row.fault != Fault::None && row.fault != Fault::ThirdIsLinkLeadingOut && ++renames == 2;
            if (fail) {
                errno = EIO;
                return -1;
            }
            return renameat(fromDir, from, toDir, to);
        };
        std::string message;
        // Add sits inside the try as well, so a refusal it raises is caught like one from Commit.
        try {
            for (const std::string& f : files) commit.Add(Utf8ToWide(f), "new " + fs::path(f).filename().string() + "\n");
            commit.Commit(rename);
        } catch (const ExceptionEx& e) {
            message = e.what();
        }

        EXPECT_EQ(message.empty(), row.committed) << message;
        EXPECT_NE(message.find(row.messagePart), std::string::npos) << message;
        for (const std::string& f : files) {
            const std::string now = fs::exists(f) ? Read(f) : "<absent>";
            if (row.committed) {
                EXPECT_EQ(now, "new " + fs::path(f).filename().string() + "\n") << f;
            } else {
                EXPECT_EQ(now, before[f]) << f;
            }
        }
        struct stat st {};
        ASSERT_EQ(stat(files[1].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode of a replaced file is kept";
        EXPECT_EQ(Read(temp.path() + "elsewhere/secret.conf"), "not the server's\n");
        if (row.fault == Fault::ThirdIsLinkLeadingOut) {
            EXPECT_TRUE(fs::is_symlink(files[2]));
        }
        // The search covers the whole temporary root, including the staging folder and the outside
        // file's folder.
        EXPECT_EQ(Temporaries(temp.path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(staging)) << "the staging folder goes with its files";
    }
}

// A run killed between the renames: with a staging folder, nothing of ours is
// left where the server reads, however far the commit had got.
TEST(ConfigCommit, KilledCommitLeavesNoTemporaryWhereTheServerReads) {
    // killAt 1 kills before any rename; killAt 2 kills after the first file is in place but before
    // the second.
    for (int killAt = 1; killAt <= 2; ++killAt) {
        SCOPED_TRACE(killAt);
        TempRoot temp;
        const std::string root = temp.path() + "srv";
        temp.Write("srv/conf/httpd.conf", "Include conf/sites/\n");
        temp.Write("srv/conf/sites/a.conf", "a\n");
        temp.Write("srv/conf/sites/b.conf", "b\n");
        const std::string staging = root + "/conf/.staging";
        // The commit runs in a child, so SIGKILL ends only the child and never the test runner.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ConfigCommit commit({Utf8ToWide(root + "/")});
            commit.StageIn(Utf8ToWide(staging));
            int renames = 0;
            commit.Add(Utf8ToWide(root + "/conf/sites/a.conf"), "new a\n");
            commit.Add(Utf8ToWide(root + "/conf/sites/b.conf"), "new b\n");
            try {
                commit.Commit([&](int fromDir, const char* from, int toDir, const char* to) {
                    // The signal comes before renameat, so the call that triggers it never
                    // renames.
                    if (++renames == killAt) raise(SIGKILL);
                    return renameat(fromDir, from, toDir, to);
                });
            } catch (...) {
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must have died by the signal, not reached its _exit.
        ASSERT_TRUE(WIFSIGNALED(status));
        // A temporary may survive only inside the staging folder, never elsewhere under conf.
        for (const std::string& t : Temporaries(root + "/conf")) EXPECT_EQ(t.rfind(staging + "/", 0), 0u) << t;
    }
}

// An edit planned as file changes with the links it makes (a module enabled
// by a link): the links stand only when every file is in place.
TEST(ConfigCommit, PlannedLinksStandOnlyWithTheirFiles) {
    enum class Case { Written, RenameFails, LinkLeadsOut };
    for (const Case c : {Case::Written, Case::RenameFails, Case::LinkLeadsOut}) {
        SCOPED_TRACE(static_cast<int>(c));
        TempRoot temp;
        const std::string root = temp.path() + "etc/srv";
        temp.Write("etc/srv/mods-available/ssl.load", "LoadModule ssl\n");
        temp.Write("etc/srv/mods-enabled/.keep", "");
        temp.Write("etc/srv/ports.conf", "Listen 80\n");
        // In the LinkLeadsOut case the link sits in etc, outside the etc/srv tree given to the
        // commit.
        const std::string link =
            c == Case::LinkLeadsOut ? temp.path() + "etc/ssl.load" : root + "/mods-enabled/ssl.load";

        FileChanges changes;
        changes.Add(Utf8ToWide(root + "/ports.conf"), "Listen 80\nListen 443\n");
        // The relative target is resolved from the link's own folder, mods-enabled.
        changes.AddLink(Utf8ToWide(link), "../mods-available/ssl.load");
        ASSERT_FALSE(changes.Empty());
        std::string message;
        try {
            // The constructor is inside the try too, so an error it raises is caught like one from
            // Commit.
            ConfigCommit commit({Utf8ToWide(root + "/")}, std::move(changes));
            commit.Commit([&](int fromDir, const char* from, int toDir, const char* to) {
                // The link is there before the files go into place.
                EXPECT_TRUE(fs::is_symlink(link));
                if (c == Case::RenameFails) {
                    errno = EIO;
                    return -1;
                }
                return renameat(fromDir, from, toDir, to);
            });
        } catch (const ExceptionEx& e) {
            message = e.what();
        }
        EXPECT_EQ(message.empty(), c == Case::Written) << message;
        if (c == Case::LinkLeadsOut) {
            EXPECT_NE(message.find("leads outside"), std::string::npos) << message;
        }
        // After a failure the link has been taken away again, so it exists only when every file
        // was written.
        EXPECT_EQ(fs::is_symlink(link), c == Case::Written);
        EXPECT_EQ(Read(root + "/ports.conf"), c == Case::Written ? "Listen 80\nListen 443\n" : "Listen 80\n");
        if (c == Case::Written) {
            EXPECT_EQ(fs::read_symlink(link), "../mods-available/ssl.load");
        }
        // No temporary may remain anywhere in the root, whether the commit succeeded or failed.
        EXPECT_EQ(Temporaries(temp.path()), std::vector<std::string>{});
    }
}

}  // namespace
