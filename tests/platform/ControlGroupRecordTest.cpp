// Groups of ours left behind are removed by whoever comes by, proven ours by
// the identity recorded at their creation. Plain folders stand in for the
// groups here (an empty one can be removed, one holding anything cannot, as
// a group holding a process cannot); the real groups are driven in
// tests/integration/server_outlives.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ControlGroupRecord.h"
#include "support/TempRoot.h"
#include "support/TestGatewaySite.h"

namespace {

namespace fs = std::filesystem;

// The records that name the group `name`.
int RecordsNaming(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(platform::ControlGroupRecordFolder(), ec)) {
        const std::string text = testsupport::ReadFileForTest(e.path().string());
        if (text.size() > name.size() && text.ends_with("\n" + name)) ++n;
    }
    return n;
}

class RecordedGroups : public ::testing::Test {
protected:
    void SetUp() override {
        mount_ = root_.path() + "cgroup";
        fs::create_directories(mount_ + "/service.slice");
    }

    // Makes the group and records it as its maker does; the record is held
    // while the returned object lives.
    std::unique_ptr<platform::ControlGroupRecord> Make(const std::string& name) {
        const std::string dir = mount_ + name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        struct stat st {};
        EXPECT_EQ(::stat(dir.c_str(), &st), 0);
        std::string why;
        auto record = platform::ControlGroupRecord::Write(name, st.st_dev, st.st_ino, &why);
        EXPECT_TRUE(record) << why;
        return record;
    }

    TempRoot root_;
    std::string mount_;
};

TEST_F(RecordedGroups, OnlyEmptyUnheldGroupsStillTheOnesRecordedAreRemoved) {
    struct Row {
        const char* what;
        std::string name;
        std::function<void(const std::string& dir)> after;  // what happens once its maker is gone
        bool held;
        bool groupStays;
        bool recordStays;
    };
    auto nothing = [](const std::string&) {};
    const std::vector<Row> rows = {
        {"empty, its maker gone", "/service.slice/vantreo-server-10-0", nothing, false, false, false},
        {"still in use", "/service.slice/vantreo-server-11-0",
         [](const std::string& dir) { std::ofstream(dir + "/cgroup.procs") << "4242\n"; }, false, true, true},
        {"its maker still holds it", "/service.slice/vantreo-server-12-0", nothing, true, true, true},
        {"replaced by another of that name", "/service.slice/vantreo-server-13-0",
         [](const std::string& dir) {
             // Made while the first still stands, so it cannot get its inode.
             fs::create_directory(dir + ".new");
             fs::remove(dir);
             fs::rename(dir + ".new", dir);
         },
         false, true, false},
        {"gone already", "/service.slice/vantreo-server-14-0", [](const std::string& dir) { fs::remove(dir); },
         false, false, false},
    };
    std::vector<std::unique_ptr<platform::ControlGroupRecord>> held;
    for (const Row& row : rows) {
        std::unique_ptr<platform::ControlGroupRecord> record = Make(row.name);
        ASSERT_TRUE(record);
        row.after(mount_ + row.name);
        if (row.held) held.push_back(std::move(record));
    }
    // Named as ours are, but never recorded.
    const std::string stranger = "/service.slice/vantreo-server-15-0";
    ASSERT_TRUE(fs::create_directory(mount_ + stranger));

    EXPECT_EQ(platform::RemoveEmptyRecordedGroups(mount_), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(fs::exists(mount_ + row.name), row.groupStays);
        EXPECT_EQ(RecordsNaming(row.name), row.recordStays ? 1 : 0);
    }
    EXPECT_TRUE(fs::exists(mount_ + stranger));

    // Once its maker lets go, the group held until then goes with the next sweep.
    held.clear();
    EXPECT_EQ(platform::RemoveEmptyRecordedGroups(mount_), 1);
    EXPECT_FALSE(fs::exists(mount_ + rows[2].name));
    EXPECT_EQ(RecordsNaming(rows[2].name), 0);
    EXPECT_TRUE(fs::exists(mount_ + rows[1].name));
    EXPECT_EQ(RecordsNaming(rows[1].name), 1);
}

// The records are root's alone, and what is in their folder is judged only
// as a record: a file that is none is dropped and names nothing removed.
TEST_F(RecordedGroups, RecordsArePrivateAndForeignTextRemovesNothing) {
    const std::string name = "/service.slice/vantreo-server-20-0";
    ASSERT_TRUE(Make(name));
    const std::string folder = platform::ControlGroupRecordFolder();
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const std::string victim = "/service.slice/victim";
    ASSERT_TRUE(fs::create_directory(mount_ + victim));
    struct stat st {};
    ASSERT_EQ(::stat((mount_ + victim).c_str(), &st), 0);
    // Right identity and name, but not in the form of a record; a climb out of the mount.
    std::ofstream(folder + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino)) << "remove " << victim;
    std::ofstream(folder + "/1-2") << "control-group 1\n1\n2\n/../../etc";
    EXPECT_EQ(platform::RemoveEmptyRecordedGroups(mount_), 1);
    EXPECT_TRUE(fs::exists(mount_ + victim));
    EXPECT_FALSE(fs::exists(mount_ + name));
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
